/*
 * Common part of a protocol session: ties it to its connection, prefixes its log lines, as in
 * "Session[3]: ", and ends its active state.
 */
#include "sync/client/session_base.hpp"

#include "sync/client/connection.hpp"

namespace ombix {
namespace sync {

ClientImplBase::Session::Session(Connection& connection, uint64_t session_ident)
    : m_connection(connection)
    , m_logger("Session[" + std::to_string(session_ident) + "]: ", connection.logger())
    , m_session_ident(session_ident)
{
}

void ClientImplBase::Session::complete_deactivation()
{
    // From here is_active() is false, which marks the session for removal.
    m_active = false;
    m_logger.debug("Deactivation completed");
}

} // namespace sync
} // namespace ombix
