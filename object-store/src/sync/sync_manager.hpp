#ifndef OMBIX_OBJECT_STORE_SYNC_SYNC_MANAGER_HPP
#define OMBIX_OBJECT_STORE_SYNC_SYNC_MANAGER_HPP

// The process-wide owner of what synchronisation keeps between database
// handles: the layout of synchronised files on disk, the sync metadata
// database, the users known to the device, one session per synchronised file
// and the one sync client.
//
// A process forked from one that synchronises keeps the manager's
// configuration and users, but starts with no client and no sessions: it
// makes its own when it opens a synchronised file, and never reaches the
// parent's sockets or threads. A fork waits while another thread holds a
// mutex of the manager or of a user.
//
// Locks: the user mutex guards the user maps, the file-system mutex the path
// and metadata managers, the client mutex the client, the session mutex the
// session map. A user mutex may be held when the
// file-system mutex is taken (users write their metadata), and
// `configure_storage` and `reset` release the file-system mutex before they
// take the user mutex. The session mutex
// may be held when a session's or a user's mutex is taken, never the reverse;
// the client mutex is never held when the session mutex is taken, except in
// `reset`.

#include "core/util/logger.hpp"
#include "core/util/optional.hpp"
#include "object-store/src/sync/sync_user_key.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace ombix {

class FileActionMetadataRecord;
class SyncMetadataManager;
class SyncPathManager;
class SyncSession;
class SyncUser;
struct SyncConfig;
namespace _impl {
class SyncClient;
}

class SyncManager {
public:
    enum class MetadataMode : int32_t {
        /// The metadata database in a plain file (refresh tokens in the clear).
        Plain = 0,
        /// Encrypted with the given key, or the key of the key file.
        Encrypted = 1,
        /// No metadata database: users live in memory only.
        Disabled = 2,
    };

    /// The one manager of the process; never destroyed.
    static SyncManager& shared();

    /// Sets the base directory (the first call's stays until `reset`) and
    /// opens the metadata database, unless one is open or `mode` is
    /// `Disabled`; then carries out pending file actions, deletes the
    /// directories and records of users marked for removal, and loads the
    /// users that have a token. With `reset_metadata_on_error`, an encrypted
    /// database that cannot be opened (`OmbixFileException`) is deleted and
    /// made anew. Errors leave the call with no metadata database kept, so a
    /// later call tries again.
    void configure_storage(const std::string& base_directory, MetadataMode mode = MetadataMode::Encrypted,
                           util::Optional<std::vector<char>> key = util::none, bool reset_metadata_on_error = false);

    /// Runs `fn` on the metadata database under the file-system mutex; false,
    /// without running it, when there is none.
    bool update_metadata(const std::function<void(const SyncMetadataManager&)>& fn) const;

    /// Carries out the pending file action of the database path, deleting its
    /// record; false when there is none or it did not succeed. Throws
    /// std::logic_error, touching nothing, while a database of the path is open
    /// in this or another process.
    bool run_file_action_for_path(const std::string& path);
    /// Returns once the sessions whose handles have all closed have let go of
    /// the file at `path`: the one that goes on uploading after the close (its
    /// stop policy) is waited for until its uploads are done, for up to
    /// `closed_session_wait`, and the sync client closes the file of every
    /// ended session on its own thread a moment later. The file counts as open
    /// until then: deleting or replacing it waits for this. False when the
    /// wait ended with the closed session still uploading (its server cannot
    /// be reached, say): it holds the file until it is done, or until it is
    /// stopped by its user's log-out.
    bool wait_for_ended_sessions(const std::string& path);
    static constexpr std::chrono::milliseconds closed_session_wait{10000};

    /// The user of `key`, given the token; a new one when unknown; null when
    /// the user is in the Error state (the token is then not stored).
    std::shared_ptr<SyncUser> get_user(const SyncUserKey& key, std::string refresh_token);
    /// The admin-token user of the server URL (identity "__auth"); an existing
    /// one keeps its token.
    std::shared_ptr<SyncUser> admin_user(const std::string& server_url, const std::string& token);
    /// Active normal users, then every admin user.
    std::vector<std::shared_ptr<SyncUser>> all_users() const;
    /// The user of `key` when it is active, else null.
    std::shared_ptr<SyncUser> get_existing_user(const SyncUserKey& key) const;

    /// Where the user's database of the server URL lives. Throws
    /// `std::logic_error` before `configure_storage`, and the path manager's
    /// `std::invalid_argument` for reserved names.
    std::string path_for_synced_file(const SyncUser& user, const std::string& server_url) const;
    /// The directory of recovered files (made when missing); `std::logic_error`
    /// before `configure_storage`.
    std::string recovery_directory() const;

    /// The client UUID of the metadata database; `util::BadOptionalAccess`
    /// without one (metadata disabled or not configured).
    std::string client_uuid() const;

    /// The threshold of the logger of a client made later; a client that
    /// exists keeps its own.
    void set_log_level(util::Logger::Level level) noexcept;
    /// The sync client, made (and its worker started) on first use.
    _impl::SyncClient& sync_client();

    /// An external reference to the session of the database path, made on
    /// first use from `config` (a copy), and filed with the configuration's
    /// user. Exceptions of the session's history check leave the call.
    std::shared_ptr<SyncSession> get_session(const std::string& path, const SyncConfig& config);
    /// The session's live external reference, or null.
    std::shared_ptr<SyncSession> find_live_session(const std::string& path) const;
    /// Erases the path's session unless a database still references it. The
    /// path must have a session.
    void forget_session(const std::string& path) noexcept;
    /// Every session tries to connect at once.
    void reconnect_all_sessions();
    /// Stops the sync client's worker, if one was made, for good. A program
    /// calls it before it exits: the worker must not run on while the
    /// libraries it calls (TLS, random numbers) are torn down at exit.
    void stop_client();

    /// Back to unconfigured: no base directory, metadata database, users,
    /// sessions or client; the log level is "info" again. Every database of a
    /// synchronised file must be closed first.
    void reset();

private:
    SyncManager() = default;

    /// fork()'s handlers: the mutexes of the manager and of every user are
    /// held across a fork, taken in the order of their use (the user mutex,
    /// each user's, the file-system mutex, the client UUID's), so that a
    /// child finds them free and what they guard whole. They run before the
    /// handlers of the lower layers, which register as the program starts,
    /// since a thread holding one of these may be writing the metadata
    /// database. The client and session mutexes are the calling process's
    /// own (live).
    static void lock_for_fork() noexcept;
    static void unlock_after_fork() noexcept;

    std::atomic<util::Logger::Level> m_log_level{util::Logger::Level::info};

    mutable std::mutex m_user_mutex;
    std::unordered_map<SyncUserKey, std::shared_ptr<SyncUser>> m_users;
    std::unordered_map<std::string, std::shared_ptr<SyncUser>> m_admin_users;

    mutable std::mutex m_file_system_mutex;
    std::unique_ptr<SyncPathManager> m_file_manager;
    std::unique_ptr<SyncMetadataManager> m_metadata_manager;

    /// The client and the sessions of the calling process (see the .cpp).
    struct Live;
    Live& live() const;

    // Its own mutex: it is read by the partial-sync identifier, which may be
    // computed while the file-system mutex is held.
    mutable std::mutex m_client_uuid_mutex;
    util::Optional<std::string> m_client_uuid;

    enum class FileActionOutcome { done, waits, file_open };
    FileActionOutcome run_file_action(const FileActionMetadataRecord& record) const;
    const SyncPathManager& file_manager() const;
};

} // namespace ombix

#endif
