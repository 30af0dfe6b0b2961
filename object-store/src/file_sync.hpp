#ifndef OMBIX_OBJECT_STORE_FILE_SYNC_HPP
#define OMBIX_OBJECT_STORE_FILE_SYNC_HPP

// What the handle and its coordinator know of synchronisation: a file opened
// with a sync configuration has a sync session, held by the file's coordinator
// while handles are open, and a sync history. How sessions, users and servers
// work is the business of object-store/src/sync/, which implements FileSync
// and registers it as soon as a sync configuration or the sync manager is made.

#include "core/util/optional.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ombix {

struct OmbixConfig;
struct SyncConfig;

/// A coordinator's hold on the sync session of its file; the session lives
/// at least as long as this.
class FileSyncSession {
public:
    virtual ~FileSyncSession() = default;
    /// The file has reached `version`, by a commit of this process or of
    /// another: the session uploads every commit up to it. Versions come in
    /// ascending order.
    virtual void commit_seen(uint64_t version) = 0;
};

class FileSync {
public:
    /// The registered implementation. Throws `std::logic_error` when none is,
    /// which means no sync configuration or sync manager was ever made.
    static const FileSync& get();
    /// Registers `impl`, which lives until the program ends.
    static void set(const FileSync& impl) noexcept;

    /// Opens or joins the session of the file of `config`, which has a sync
    /// configuration. `on_download` runs on the session's thread after the
    /// session wrote what it downloaded. `tell_newest_version` runs, on the
    /// caller's thread and without the session's locks, before the session
    /// registers a wait that counts uploads: it calls `commit_seen` with the
    /// file's newest version. Throws `std::logic_error` when the file's
    /// encryption key and the sync configuration's disagree.
    virtual std::shared_ptr<FileSyncSession> open_session(const OmbixConfig& config,
                                                          std::function<void()> on_download,
                                                          std::function<void()> tell_newest_version) const = 0;
    /// The first difference that keeps two sync configurations from sharing
    /// one file, as a message with "%1" for the path; nullptr when none.
    virtual const char* mismatch(const SyncConfig& in_force, const SyncConfig& requested) const = 0;
    virtual bool is_partial(const SyncConfig& config) const = 0;
    /// The identity of the user of a partially synchronised file, else none.
    virtual util::Optional<std::string> partial_sync_user(const SyncConfig& config) const = 0;
    /// The identity of the user whose privileges the file's permissions limit:
    /// a partially synchronised file's user unless that user is an admin.
    virtual util::Optional<std::string> restricted_user(const SyncConfig& config) const = 0;
    /// A new path in the sync manager's recovery directory, for moving aside
    /// a synchronised file that cannot be opened any more.
    virtual std::string reserve_recovery_path() const = 0;

protected:
    ~FileSync() = default;
};

} // namespace ombix

#endif
