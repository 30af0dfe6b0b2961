/*
 * Tells from an error's code whether it calls for a client reset.
 */
#include "object-store/src/sync/sync_error.hpp"

#include "sync/client/protocol_error.hpp"

namespace ombix {

bool SyncError::requests_client_reset() const noexcept
{
    // The category is tested first because a number has meaning only within it: an equal value
    // from another category must not match a case below.
    if (error_code.category() != sync::protocol_error_category())
        return false;
    switch (static_cast<sync::ProtocolError>(error_code.value())) {
        case sync::ProtocolError::bad_server_file_ident:
        case sync::ProtocolError::bad_client_file_ident:
        case sync::ProtocolError::bad_server_version:
        case sync::ProtocolError::diverging_histories:
            return true;
        default:
            return false;
    }
}

} // namespace ombix
