#ifndef OMBIX_OBJECT_STORE_SYNC_SYNC_SESSION_HPP
#define OMBIX_OBJECT_STORE_SYNC_SYNC_SESSION_HPP

// The session of one synchronised database file: the sync manager keeps one
// per path, database handles hold it through external references, and once it
// has an access token it owns the sync client's session of the file.
//
// What a request does depends on the state: waiting for an access token,
// active, dying (uploading before it closes) or inactive. Every request takes
// the state mutex and hands itself to the current state object. Three paths
// release the mutex before they return: asking for a token (the bind-session
// handler is never called with it held), entering Inactive (before the sync
// manager's session mutex is taken), and the operations that lead to them.
//
// Lock order: the manager's session mutex, then a session's state mutex; the
// state mutex is never held while the manager's session mutex, a user's mutex
// or the manager's file-system mutex is taken. The progress notifier's own
// mutex comes last; the callbacks it drops are destroyed without the state
// mutex held.
//
// Progress callbacks end with the session's work: when the last database
// handle goes (whatever the stop policy keeps of the session), when the
// session becomes inactive, and when the client's session meets a fatal
// error. A later handle, or a revival, takes callbacks again.

#include "core/group/group_shared_lock_file.hpp"
#include "object-store/src/sync/sync_config.hpp"
#include "object-store/src/sync/sync_error.hpp"
#include "object-store/src/sync/sync_progress_notifier.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace ombix {

namespace _impl {
class SyncClient;
class SyncClientSession;
namespace sync_session_states {
struct WaitingForAccessToken;
struct Active;
struct Dying;
struct Inactive;
} // namespace sync_session_states
} // namespace _impl

class SyncSession : public std::enable_shared_from_this<SyncSession> {
public:
    enum class PublicState : int32_t { WaitingForAccessToken = 0, Active = 1, Dying = 2, Inactive = 3 };
    enum class ShouldBackup : int32_t { Backup = 0, NoBackup = 1 };

    using CompletionCallback = std::function<void(std::error_code)>;
    using ProgressCallback = _impl::SyncProgressNotifier::Callback;
    using TransactCallback = std::function<void(VersionID old_version, VersionID new_version)>;

    /// A new Inactive session on `client`. With the configuration's
    /// history-check flag, the file is opened once first; the open's
    /// exceptions leave the call. Only the sync manager makes sessions.
    static std::shared_ptr<SyncSession> create(_impl::SyncClient& client, std::string path, SyncConfig config);
    ~SyncSession();
    SyncSession(const SyncSession&) = delete;
    SyncSession& operator=(const SyncSession&) = delete;

    /// Called after the client integrated downloaded changes. Set once, before
    /// the session is given a token.
    void set_sync_transact_callback(TransactCallback);
    /// Tells the session (nonsync_transact_notify) of the file's newest
    /// version, whoever committed it; called, without the session's locks,
    /// before an upload wait is registered. Replaces the one set before.
    void set_newest_version_callback(std::function<void()>);
    /// The label of the sync session made with the next first token.
    void set_sync_label(std::string);

    /// Binds with the first token (and the server URL given with it), hands
    /// later ones over. Ignored when no URL is given and none is stored.
    void refresh_access_token(std::string access_token, std::optional<std::string> server_url);
    /// A local commit produced `version`; uploaded, or remembered until bound.
    void nonsync_transact_notify(uint64_t version);
    /// Wakes an inactive or dying session; an inactive one asks for a token,
    /// and so does one whose last handle closed while it waited for one.
    /// Throws `std::bad_function_call` without a bind-session handler.
    void revive();
    /// Tries to connect at once: asks for a token while waiting for one.
    void reconnect_now();
    /// Ends the session because its user logged out.
    void log_out();
    /// Ends the session for good as the sync manager lets go of its client
    /// (a reset): the waits still queued are canceled, and a token, a log-in
    /// or a revive that comes later (the application may still hold the
    /// session) has no client to reach and does nothing. Called by the sync
    /// manager, after the client has stopped and before it is destroyed.
    void end_with_client();
    /// `callback` gets no error when everything the server has is downloaded,
    /// the operation-canceled code when the last database handle goes or the
    /// session becomes inactive first (whether or not the wait had reached
    /// the client's session), and the error when the client's session meets a
    /// fatal one (at once when it met one already), a client reset included.
    bool wait_for_download_completion(CompletionCallback callback);
    /// Connects to another address and port from now on.
    void override_server(std::string address, int port);
    /// The error as the sync client reported it: classified, acted upon and,
    /// unless ignored, passed to the configuration's error handler. A fatal
    /// one then answers the waits started on the client's session with it,
    /// after the handler has been called (a host that ends once nothing is
    /// awaited hears the error first), and ends the progress callbacks.
    void handle_error(SyncError error);

    /// A token for `remove_progress_notification`; 0 when the callback is
    /// not kept (done at once, or the session's callbacks have ended). An
    /// upload callback for the outstanding work first has the session told of
    /// the file's newest version, so that it counts every commit made before.
    /// A download callback for the outstanding work of a session that stands
    /// by asks the holder for the same check as a download wait, and hears
    /// its first report once the holder has heard from the server after the
    /// registration (or this session, once it has taken the file's session).
    /// `ended`, when given, is set once the registration ends before its work
    /// is done (removed, or dropped as the callbacks end) and the callback is
    /// called no more: a callback that carries its reports to another thread
    /// checks it there, so that a report made before the end is not delivered
    /// after it.
    uint64_t add_progress_notification(ProgressCallback callback, ProgressDirection direction, bool is_streaming,
                                       std::shared_ptr<std::atomic<bool>> ended = nullptr);
    void remove_progress_notification(uint64_t token);

    /// Inactive too once the client's session has met a fatal error: the
    /// session syncs no more, whatever it does with the waits made later.
    PublicState state() const;
    /// Whether the client's session stands by while a live session of another
    /// process holds the file's: that process uploads this one's commits, and
    /// the waits and progress here follow what it records in the file.
    bool is_standing_by() const;
    const SyncConfig& config() const noexcept { return m_config; }
    const std::string& path() const noexcept { return m_path; }
    std::optional<std::string> server_url() const;

    /// A reference that marks the session as in use by a database handle:
    /// when the last one goes, the session closes by its stop policy, and one
    /// that has ended already (its user logged out) is forgotten.
    std::shared_ptr<SyncSession> external_reference();
    /// The live external reference, or null.
    std::shared_ptr<SyncSession> existing_external_reference();

    /// A path in the recovery directory that no file occupies.
    static std::string make_recovery_file_path();

    class State;

private:
    friend struct _impl::sync_session_states::WaitingForAccessToken;
    friend struct _impl::sync_session_states::Active;
    friend struct _impl::sync_session_states::Dying;
    friend struct _impl::sync_session_states::Inactive;

    class ExternalReference;
    class HandedWait;
    /// Starts a completion wait on the client's session.
    using QueuedWaiter = std::function<void(_impl::SyncClientSession&, CompletionCallback)>;
    struct QueuedWait {
        QueuedWaiter waiter;
        CompletionCallback callback;
    };

    SyncSession(_impl::SyncClient&, std::string path, SyncConfig);

    void external_reference_dropped();
    void advance_state(std::unique_lock<std::mutex>&, const State&);
    /// Releases the lock (when held) and calls the bind-session handler.
    void request_token(std::unique_lock<std::mutex>&);
    void create_sync_session();
    /// Starts the wait on the client's session, or, when that session met a
    /// fatal error, makes the wait due to be answered with it. State mutex held.
    void start_wait(const QueuedWaiter&, CompletionCallback);
    /// Answers the waits made due, without the state mutex (a callback may
    /// call the session); takes it first when the lock no longer holds it.
    void answer_due_waits(std::unique_lock<std::mutex>&);
    void fail_pending_waits();
    /// The callbacks of the waits started on the client's session that it has
    /// not answered, taken so that it answers them no more. State mutex held.
    std::vector<CompletionCallback> take_handed_waits();
    /// Ends the progress callbacks, setting the end flags they were given;
    /// hands them back to be destroyed without the state mutex.
    [[nodiscard]] std::vector<ProgressCallback> end_progress();
    /// Registers a download callback for the outstanding work that hears
    /// nothing until a download check made now is answered; before the
    /// token, until the role is known, then as `follow_role` says.
    uint64_t add_download_progress_after_check(ProgressCallback, const std::shared_ptr<std::atomic<bool>>& ended);
    /// State mutex held, a client session made: the held download callback
    /// `token` hears reports once a download check is answered when this
    /// session stands by, else at once (from `answer_due_waits`).
    void follow_role(uint64_t token, const std::shared_ptr<std::atomic<bool>>& ended);
    void update_error_and_mark_file_for_deletion(SyncError&, ShouldBackup);

    TransactCallback m_sync_transact_callback;
    std::function<void()> m_newest_version_callback; // under the state mutex

    mutable std::mutex m_state_mutex;
    const State* m_state;
    uint64_t m_death_count = 0;
    const SyncConfig m_config;
    const std::string m_path;
    _impl::SyncClient& m_client;
    /// Set by `end_with_client`: `m_client` is gone or going. State mutex.
    bool m_client_gone = false;
    std::vector<QueuedWait> m_completion_waits;
    std::optional<std::pair<std::string, int>> m_server_override;
    std::unique_ptr<_impl::SyncClientSession> m_session;
    bool m_session_has_been_bound = false;
    /// The fatal error the client's session met: it will complete no wait.
    std::error_code m_fatal_error;
    /// Waits started on the client's session, so that a fatal error answers them.
    std::vector<std::shared_ptr<HandedWait>> m_handed_waits;
    std::vector<std::pair<CompletionCallback, std::error_code>> m_due_answers;
    std::optional<uint64_t> m_deferred_commit_version;
    bool m_deferred_close = false;
    std::optional<std::string> m_server_url;
    std::string m_sync_label;

    _impl::SyncProgressNotifier m_progress_notifier;
    /// The end flags of the registrations that were given one, with their
    /// tokens, for `remove_progress_notification` and for the session's end,
    /// held until the registration goes; under the state mutex.
    std::vector<std::pair<uint64_t, std::weak_ptr<std::atomic<bool>>>> m_progress_end_flags;
    /// The held download callbacks registered before the client session was
    /// made, with their end flags; under the state mutex.
    std::vector<std::pair<uint64_t, std::shared_ptr<std::atomic<bool>>>> m_progress_awaiting_role;
    std::weak_ptr<ExternalReference> m_external_reference;
};

} // namespace ombix

#endif
