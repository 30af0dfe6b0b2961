#ifndef OMBIX_SYNC_CLIENT_SESSION_BASE_HPP
#define OMBIX_SYNC_CLIENT_SESSION_BASE_HPP

// The protocol side of one sync session, as its connection sees it: the
// connection activates and deactivates it, lets it send one message at a time
// when it reaches the front of the send queue, hands it the messages the
// server sent to it, and resets it when the connection is lost. What the
// session sends and how it checks what it receives belong to the concrete
// session. Event-loop thread only.

#include "core/util/logger.hpp"
#include "sync/client/client_impl_base.hpp"
#include "sync/history_progress.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <system_error>
#include <vector>

namespace ombix {
namespace sync {

class ClientImplBase::Session {
public:
    Session(Connection& connection, uint64_t session_ident);
    virtual ~Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    uint64_t session_ident() const noexcept
    {
        return m_session_ident;
    }
    Connection& connection() noexcept
    {
        return m_connection;
    }
    util::Logger& logger() noexcept
    {
        return m_logger;
    }

    /// An inactive session is removed from its connection and destroyed.
    bool is_active() const noexcept
    {
        return m_active;
    }
    bool deactivation_initiated() const noexcept
    {
        return m_deactivation_initiated;
    }
    bool is_suspended() const noexcept
    {
        return m_suspended;
    }
    /// In the connection's send queue.
    bool is_enlisted() const noexcept
    {
        return m_enlisted;
    }
    void set_enlisted(bool enlisted) noexcept
    {
        m_enlisted = enlisted;
    }
    bool unbind_sent() const noexcept
    {
        return m_unbind_sent;
    }
    bool error_or_unbound_received() const noexcept
    {
        return m_error_received || m_unbound_received;
    }
    void mark_unbind_written() noexcept
    {
        m_unbind_written = true;
    }
    /// Makes a deactivating session inactive.
    void complete_deactivation();

    /// Reads the session's state and makes it active, which counts it with
    /// the connection's active sessions.
    virtual void start_session() = 0;
    virtual void begin_deactivation() = 0;
    /// Sends at most one message, through Connection::initiate_write_message.
    virtual void send_next() = 0;
    /// Forgets the exchange over the connection that was lost.
    virtual void reset_for_new_connection() = 0;

    // The messages the server sent to this session. An error ends the
    // connection as a protocol violation, with the session's own account of
    // it (error_detail) as its message where it gave one.
    virtual std::error_code handle_ident(uint64_t client_file_ident, int64_t client_file_ident_salt) = 0;
    virtual std::error_code handle_download(const ProgressRecord&, const std::vector<DownloadedChangeset>&) = 0;
    virtual std::error_code handle_mark(uint64_t request_ident) = 0;
    virtual std::error_code handle_alloc(uint64_t file_ident) = 0;
    virtual std::error_code handle_unbound() = 0;
    virtual std::error_code handle_error(int error_code, const char* message, size_t message_size,
                                         bool try_again) = 0;

    /// What the last error answered by a handler above said beyond its code,
    /// if anything; taken once.
    std::optional<std::string> take_error_detail() noexcept
    {
        return std::exchange(m_error_detail, std::nullopt);
    }

protected:
    Connection& m_connection;
    util::PrefixLogger m_logger;
    const uint64_t m_session_ident;

    bool m_active = false;
    bool m_deactivation_initiated = false;
    bool m_suspended = false;
    // The exchange over the current connection.
    bool m_enlisted = false;
    bool m_unbind_sent = false;
    bool m_unbind_written = false;
    bool m_error_received = false;
    bool m_unbound_received = false;
    std::optional<std::string> m_error_detail;
};

} // namespace sync
} // namespace ombix

#endif
