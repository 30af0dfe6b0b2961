#ifndef OMBIX_SYNC_CLIENT_CLIENT_ERROR_HPP
#define OMBIX_SYNC_CLIENT_CLIENT_ERROR_HPP

// The category of the errors the sync client itself detects.

#include "sync/client/client.hpp"

#include <system_error>

namespace ombix {
namespace sync {

/// Category "ombix::sync::Client::Error"; "Unknown error" outside 100-122.
const std::error_category& client_error_category() noexcept;
std::error_code make_error_code(Client::Error) noexcept;

} // namespace sync
} // namespace ombix

namespace std {
template <>
struct is_error_code_enum<ombix::sync::Client::Error> : true_type {};
} // namespace std

#endif
