#ifndef OMBIX_SYNC_CLIENT_SESSION_WRAPPER_HPP
#define OMBIX_SYNC_CLIENT_SESSION_WRAPPER_HPP

// The per-session object of the sync client, shared between the application's
// threads (through sync::Session) and the event loop. It keeps the session's
// configuration, server path and token, callbacks, completion waits and file
// slot; while the session is actualized it has an engine session on a
// connection. Configuration and callbacks are written before bind() and only
// read afterwards; everything else is the event loop's.

#include "core/group/group_shared_lock_file.hpp"
#include "sync/client/client_history_adapter.hpp"
#include "sync/client/client_impl.hpp"
#include "sync/client/file_access_cache.hpp"
#include "sync/client/file_observer.hpp"
#include "sync/client/protocol_session.hpp"
#include "sync/client/session.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ombix {
namespace sync {

class SessionImpl;

class SessionWrapper : public std::enable_shared_from_this<SessionWrapper>,
                       public ClientHistory::SyncTransactReporter {
public:
    SessionWrapper(ClientImpl&, std::string local_path, sync::Session::Config);
    virtual ~SessionWrapper();

    // Before bind().
    sync::Session::TransactCallback transact_callback;
    sync::Session::ProgressHandler progress_handler;
    sync::Session::StateListener state_listener;

    /// From bind(), on its thread.
    void initiate(Protocol, std::string address, uint16_t port, std::string server_path,
                  std::string signed_user_token);
    /// From ~Session(), on its thread.
    void abandon() noexcept;

    // Posted by sync::Session to the event loop.
    void nonsync_transact_notify(uint64_t version);
    void cancel_reconnect_delay();
    void async_wait_for(bool upload, bool download, sync::Session::WaitHandler);
    void refresh(std::string signed_user_token);
    void override_server(std::string address, uint16_t port);

    /// Event loop, before actualizing: true when a live session of another
    /// process holds the file's sync agent role. The wrapper then stands by
    /// (unless the file cannot be read, which ends it with a fatal error):
    /// it binds nowhere, and answers its waits and reports its progress from
    /// what the holder records in the file, until `take_role_or_observe`
    /// finds the role free. Any other failure to open the file is left to
    /// the engine session, which reports it.
    bool stand_by_if_role_taken(const ServerEndpoint&);
    /// Event loop, standing by: true when the role was free and is now this
    /// wrapper's (the caller actualizes it on `standby_endpoint()`); else the
    /// waits and progress are brought up to date with the file.
    bool take_role_or_observe();
    const ServerEndpoint& standby_endpoint() const noexcept
    {
        return *m_standby_endpoint;
    }
    /// Any thread.
    bool is_standing_by() const noexcept
    {
        return m_standing_by.load(std::memory_order_acquire);
    }
    /// Event loop: the wrapper gets its engine session on the connection.
    void actualize(ConnectionImpl&, bool connection_made_now);
    /// Event loop: deactivates the engine session, closes the file and
    /// completes the waits.
    void finalize();

    void report_sync_transact(VersionID old_version, VersionID new_version) override;

    // Event loop, for the engine session.
    ClientImpl& client() noexcept
    {
        return m_client;
    }
    FileAccessCache::Slot& file_slot() noexcept
    {
        return m_file_slot;
    }
    ClientHistoryAdapter& history_adapter() noexcept
    {
        return m_history_adapter;
    }
    const std::string& server_path() const noexcept
    {
        return m_server_path;
    }
    const std::string& signed_user_token() const noexcept
    {
        return m_signed_user_token;
    }
    const sync::Session::Config& config() const noexcept
    {
        return m_config;
    }
    bool is_suspended() const noexcept
    {
        return m_suspended;
    }
    void report_progress();
    void on_download_received();
    void on_upload_completed();
    void on_download_completed();
    void on_suspended(std::error_code, const std::string& message, bool is_fatal);
    /// The session can go no further with its file (the file failed: a full
    /// disk, say): it lets go of the file, and of the file's sync role with
    /// it, until it is resumed.
    void on_local_failure();
    void on_resumed();

private:
    ClientImpl& m_client;
    const sync::Session::Config m_config;
    FileAccessCache::Slot m_file_slot;
    ClientHistoryAdapter m_history_adapter;
    std::string m_server_path;
    std::string m_signed_user_token;
    bool m_initiated = false;
    bool m_suspended = false;
    bool m_file_given_up = false;
    SessionImpl* m_session = nullptr; // owned by its connection
    std::vector<sync::Session::WaitHandler> m_upload_waits;
    std::vector<sync::Session::WaitHandler> m_download_waits;
    std::vector<sync::Session::WaitHandler> m_upload_download_waits;
    uint64_t m_progress_version = 0;
    // Holding the session: the newest download check that standing-by
    // processes asked for and this session has asked the server to answer.
    uint64_t m_download_check_asked = 0;
    uint64_t m_download_check_answered = 0;

    // Standing by (event loop, but the flag).
    struct StandbyWait {
        bool upload;
        bool download;
        uint64_t version; // the file's newest when the wait was made
        uint64_t download_check; // asked of the holder when the wait was made
        sync::Session::WaitHandler handler;
    };
    std::atomic<bool> m_standing_by{false};
    std::optional<ServerEndpoint> m_standby_endpoint;
    std::unique_ptr<FileObserver> m_observer;
    std::vector<StandbyWait> m_standby_waits;
    std::optional<FileObserver::Progress> m_standby_reported;

    SessionImpl& make_engine_session(ConnectionImpl&);
    /// Answers the standby waits that the file shows done and reports
    /// progress that changed; a file that cannot be read ends the standby.
    void observe_file();
    /// Ends the standby with a fatal error naming `reason`, answering its waits with it.
    void fail_standby(const std::string& reason);
    void add_standby_wait(bool upload, bool download, sync::Session::WaitHandler);
    /// The standby waits become the engine session's, made on actualizing.
    void end_standby() noexcept;
    void report_connection_state(ConnectionImpl&);
    /// Holding the session: asks the server for a download completion when a
    /// standing-by process has asked for a check not yet asked of the server.
    void serve_download_checks();
    static void call_all(std::vector<sync::Session::WaitHandler>&);
    friend class Session;
};

/// The engine session of an actualized SessionWrapper.
class SessionImpl : public ProtocolSession {
public:
    SessionImpl(SessionWrapper&, ConnectionImpl&, uint64_t session_ident);

    ConnectionImpl& connection_impl() noexcept
    {
        return m_connection_impl;
    }
    SessionWrapper& wrapper() noexcept
    {
        return m_wrapper;
    }

private:
    SessionWrapper& m_wrapper;
    ConnectionImpl& m_connection_impl;

    const std::string& server_path() override;
    const std::string& signed_user_token() override;
    SessionHistory& history() override;
    void report_download_received() override;
    void report_upload_completed() override;
    void report_download_completed() override;
    void report_suspended(std::error_code, const std::string& message, bool is_fatal) override;
    void report_local_failure(std::error_code, const std::string& message) override;
    void report_resumed() override;
};

} // namespace sync
} // namespace ombix

#endif
