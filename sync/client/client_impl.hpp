#ifndef OMBIX_SYNC_CLIENT_CLIENT_IMPL_HPP
#define OMBIX_SYNC_CLIENT_CLIENT_IMPL_HPP

// The concrete sync client. Connections, engine sessions, files and waits are
// touched on the event-loop thread only. Other threads hand work over by
// posting to the event loop, or, for binding and abandoning a session, by
// putting it into one of two collections under the client mutex and firing
// the client's trigger, whose handler takes both at once. A SessionWrapper
// outlives its sync::Session: the owner's destruction only abandons it.

#include "core/util/net/deadline_timer.hpp"
#include "core/util/net/trigger.hpp"
#include "core/util/thread.hpp"
#include "sync/client/client.hpp"
#include "sync/client/client_impl_base.hpp"
#include "sync/client/connection.hpp"
#include "sync/client/file_access_cache.hpp"
#include "sync/client/session.hpp"

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace ombix {
namespace sync {

class SessionImpl;
class SessionWrapper;

/// The key under which sessions share a connection.
struct ServerEndpoint {
    Protocol protocol;
    std::string address;
    uint16_t port;
    std::string label;

    bool operator<(const ServerEndpoint& other) const noexcept
    {
        return std::tie(protocol, address, port, label) <
               std::tie(other.protocol, other.address, other.port, other.label);
    }
};

class ClientImpl;

class ConnectionImpl : public ClientImplBase::Connection {
public:
    ConnectionImpl(ClientImpl&, int64_t ident, const ServerEndpoint&, std::string authorization_header_name,
                   std::map<std::string, std::string> custom_http_headers, bool verify_server_certificate,
                   std::optional<std::string> trust_certificate_path, VerifyCallback, ReconnectInfo);

    int64_t ident() const noexcept
    {
        return m_ident;
    }
    const ServerEndpoint& endpoint() const noexcept
    {
        return m_endpoint;
    }
    sync::Session::ConnectionState connection_state() const noexcept
    {
        return m_state;
    }
    /// From the session most recently placed on the connection or refreshed.
    void set_session_settings(const std::string& service_identifier, const std::string& server_path,
                              const std::string& signed_user_token);

private:
    ClientImpl& m_client_impl;
    const int64_t m_ident;
    const ServerEndpoint m_endpoint;
    const std::string m_authorization_header_name;
    const std::map<std::string, std::string> m_custom_http_headers;
    std::string m_service_identifier;
    std::string m_server_path;
    std::string m_signed_user_token;
    sync::Session::ConnectionState m_state = sync::Session::ConnectionState::disconnected;

    void notify(sync::Session::ConnectionState, const sync::Session::ErrorInfo*);
    void report_connecting() override;
    void report_connected() override;
    void report_disconnected(std::error_code, bool is_fatal, const std::optional<std::string>&) override;
    void report_idle() override;
    std::string request_path() override;
    void request_headers(util::HTTPHeaders&) override;
};

class ClientImpl : public ClientImplBase {
public:
    explicit ClientImpl(const Client::Config&);
    /// After run() has returned.
    ~ClientImpl();

    FileAccessCache& file_access_cache() noexcept
    {
        return m_file_access_cache;
    }
    const std::shared_ptr<ChangesetCooker>& default_changeset_processor() const noexcept
    {
        return m_default_changeset_processor;
    }
    void wake_other_processes(const std::string& path) const
    {
        if (m_wake_other_processes)
            m_wake_other_processes(path);
    }

    /// Any thread: stops the event loop, finally.
    void stop() noexcept;
    /// Any thread, from bind(): the wrapper is actualized on the event loop.
    void initiate(std::shared_ptr<SessionWrapper>, ServerEndpoint);
    /// Any thread, from ~Session(): the wrapper is wound down on the event loop.
    void abandon(std::shared_ptr<SessionWrapper>);
    /// Any thread: whether a session of the file at `path` that held its
    /// role (it was not standing by) has been abandoned and the event loop
    /// has not yet closed its file.
    bool is_closing_session_of(const std::string& path);
    /// Any thread: whether a session of the file at `path` bound now starts
    /// standing by: another process holds the file's role, and no session of
    /// this client that held it is closing the file.
    bool stands_by_on_bind(const std::string& path);
    /// Any thread but the event loop's: returns once every session abandoned
    /// before the call has closed its file, or the client has stopped.
    void wait_for_abandoned_sessions();

    /// Event-loop thread: the connection for the endpoint, and whether it was made now.
    std::pair<ConnectionImpl*, bool> get_connection(const ServerEndpoint&, const SessionWrapper&);
    /// Event-loop thread: destroys the connection.
    void remove_connection(ConnectionImpl&) noexcept;
    /// Event-loop thread: the wrapper is finalized while standing by.
    void forget_standing_by(const SessionWrapper&) noexcept;

    /// How often a session that stands by looks for the file's role and
    /// reads its progress: an attempt to open the file, cheap next to a
    /// commit, while the wait for another process to end is long.
    static constexpr int64_t standby_period_ms = 250;

private:
    struct ServerSlot {
        ReconnectInfo reconnect_info;
        std::unique_ptr<ConnectionImpl> connection;
        std::map<int64_t, std::unique_ptr<ConnectionImpl>> per_session_connections;
    };

    FileAccessCache m_file_access_cache;
    const std::shared_ptr<ChangesetCooker> m_default_changeset_processor;
    const std::function<void(const std::string&)> m_wake_other_processes;
    util::network::Trigger m_actualize_and_finalize;
    util::network::DeadlineTimer m_keep_running_timer;
    util::network::DeadlineTimer m_standby_timer;
    bool m_standby_timer_running = false;
    // Each with the role of its file held by another process.
    std::vector<std::shared_ptr<SessionWrapper>> m_standing_by;
    std::map<ServerEndpoint, ServerSlot> m_server_slots;
    int64_t m_prev_connection_ident = 0;
    bool m_being_destroyed = false;

    util::Mutex m_mutex;
    // Guarded by m_mutex.
    bool m_stopped = false;
    bool m_actualization_needed = false;
    std::map<std::shared_ptr<SessionWrapper>, ServerEndpoint> m_unactualized_sessions;
    std::vector<std::shared_ptr<SessionWrapper>> m_abandoned_sessions; // oldest first
    // Counts of sessions abandoned after their file was opened, and of those
    // whose file has been closed since: a waiter waits for the second to
    // reach what the first was when it began.
    uint64_t m_abandoned_count = 0;
    // The files of those not finalized yet that held their file's role, each
    // with its count of sessions, and their paths in the order abandoned.
    std::map<std::string, size_t> m_closing_files;
    std::vector<std::string> m_closing_holders;
    uint64_t m_finalized_count = 0;
    util::CondVar m_finalized;

    void actualize_and_finalize();
    void actualize(const std::shared_ptr<SessionWrapper>&, const ServerEndpoint&);
    void start_keep_running_timer();
    void start_standby_timer();
    void check_standing_by();
};

} // namespace sync
} // namespace ombix

#endif
