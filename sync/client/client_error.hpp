#ifndef OMBIX_SYNC_CLIENT_CLIENT_ERROR_HPP
#define OMBIX_SYNC_CLIENT_CLIENT_ERROR_HPP

// The category of the errors the sync client itself detects.

#include "sync/client/client.hpp"

#include <system_error>

namespace ombix {
namespace sync {

/// Category "ombix::sync::Client::Error"; "Unknown error" outside 100-122.
/// make_error_code(Client::Error) is declared with Client.
const std::error_category& client_error_category() noexcept;

} // namespace sync
} // namespace ombix

#endif
