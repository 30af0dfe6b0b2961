#ifndef OMBIX_OBJECT_STORE_SYNC_SYNC_USER_HPP
#define OMBIX_OBJECT_STORE_SYNC_SYNC_USER_HPP

// One user of one authentication server as this device knows it: its
// identity, refresh token and server URL, the local identity that names its
// directory, and the sessions opened for its files. Sessions of a logged-out
// user wait until a token arrives; a user the server rejected (Error) hands
// out no sessions until it logs out.
//
// A user with a normal token mirrors its token, admin flag and log-out into
// its record of the sync metadata database, through the sync manager; an
// admin-token user lives in memory only. One mutex per user guards the state,
// the token, the admin flag and both session maps; metadata is written with
// it held (the user mutex comes before the manager's file-system mutex), and
// sessions are revived and logged out only after it is released. Errors of
// the metadata database leave the call after the mutex is released; what
// changed in memory before stays.
//
// The session maps hold the sessions of one process: a forked child's copy of
// the user starts with none (the parent's run on a client whose threads the
// child does not have) and lists those the child opens itself. Every user of
// the process is listed for fork()'s handlers, which hold each user's mutex
// across a fork: a child never inherits one held, nor a user half changed.

#include "core/util/optional.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <sys/types.h>

namespace ombix {

class SyncSession;

class SyncUser {
public:
    enum class State : int32_t { LoggedOut = 0, Active = 1, Error = 2 };
    enum class TokenType : int32_t { Normal = 0, Admin = 1 };

    /// A new active user. A normal-token user's metadata record is made (or
    /// unmarked) and given the token, and the record's local UUID becomes the
    /// local identity (the identity itself without metadata). An admin-token
    /// user needs `local_identity` (`util::BadOptionalAccess` otherwise).
    SyncUser(std::string refresh_token, std::string identity, util::Optional<std::string> server_url,
             util::Optional<std::string> local_identity = util::none, TokenType token_type = TokenType::Normal);

    /// Ignored in Error. A logged-out user becomes active and its waiting
    /// sessions still alive are revived.
    void update_refresh_token(std::string refresh_token);
    /// Logs out every live session and keeps it waiting; the metadata record
    /// is marked for removal. Nothing for an admin token or a logged-out user.
    void log_out();
    /// Nothing for an admin token.
    void set_is_admin(bool is_admin);
    void mark_error();

    State state() const;
    std::string refresh_token() const;
    /// The session of an active or logged-out user's active sessions for the
    /// database path; null in Error, for a waiting session, or when it has gone
    /// (the path is then forgotten).
    std::shared_ptr<SyncSession> session_for_on_disk_path(const std::string& path);
    /// Files the session under its path: it waits while logged out, is revived
    /// when active, and is not kept in Error.
    void add_session(std::shared_ptr<SyncSession> session);
    /// Drops `session`, which the sync manager has forgotten, from both
    /// session maps: whoever still holds it, a later log-in does not revive
    /// it beside the session made anew for its path.
    void forget_session(const SyncSession& session);

    const std::string& identity() const noexcept { return m_identity; }
    const std::string& server_url() const noexcept { return m_server_url; }
    const std::string& local_identity() const noexcept { return m_local_identity; }
    TokenType token_type() const noexcept { return m_token_type; }
    /// The admin flag of the metadata or of `set_is_admin` (not the token type).
    bool is_admin() const;

    /// For fork()'s handlers (the sync manager's): takes the mutex of every
    /// user of the process, and lets them go again in the parent and in the
    /// child. Nothing else may be listing or unlisting users meanwhile.
    static void lock_every_user() noexcept;
    static void unlock_every_user() noexcept;

private:
    State m_state = State::Active;
    std::string m_server_url;
    std::string m_local_identity;
    mutable std::mutex m_mutex;
    const TokenType m_token_type;
    bool m_is_admin = false;
    std::string m_refresh_token;
    const std::string m_identity;
    std::unordered_map<std::string, std::weak_ptr<SyncSession>> m_sessions;
    std::unordered_map<std::string, std::weak_ptr<SyncSession>> m_waiting_sessions;
    // The process whose sessions the maps hold.
    pid_t m_sessions_pid;

    // Lists the user while it lives: last, so that it is listed only once
    // made and unlisted before anything of it goes.
    class Listed {
    public:
        explicit Listed(SyncUser* user);
        ~Listed();
        Listed(const Listed&) = delete;
        Listed& operator=(const Listed&) = delete;

    private:
        SyncUser* const m_user;
    };
    Listed m_listed{this};

    /// Under the mutex, before the maps are read: in a process forked since
    /// they were filed they are emptied, and hold this process's from then on.
    void forget_sessions_of_other_process() noexcept;
};

} // namespace ombix

#endif
