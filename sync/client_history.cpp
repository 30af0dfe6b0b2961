/*
 * Builds the concrete history behind the ClientHistory interface, so callers compile without the
 * noinst implementation header.
 */
#include "sync/client_history.hpp"

#include "noinst/client_history_impl.hpp"

namespace ombix {
namespace sync {

std::unique_ptr<ClientHistory> create_client_history(const std::string& database_path,
                                                     const ClientHistory::Config& config)
{
    // The caller becomes the sole owner.
    return std::unique_ptr<ClientHistory>(new HistoryImpl(database_path, config));
}

} // namespace sync
} // namespace ombix
