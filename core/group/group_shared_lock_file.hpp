#ifndef OMBIX_GROUP_SHARED_LOCK_FILE_HPP
#define OMBIX_GROUP_SHARED_LOCK_FILE_HPP

// The coordination of all sessions of one database file: the shared record in
// "<db>.lock" with its version ring, the interprocess mutexes and condition
// variables in "<db>.management", the open (initialise or join) and close
// protocol, reader counts on ring entries (with the holds of each session
// recorded beside them, so that a dead session's are given back), numbered
// write turns and the publication of new versions. It knows nothing of the data in the database
// file: the shared group attaches and writes that through the callbacks below.

#include "core/alloc/alloc.hpp"
#include "core/group/group_session_file_lock.hpp"
#include "core/group/group_shared_readers.hpp"
#include "core/group/group_sync_agent_role.hpp"
#include "core/util/file.hpp"
#include "core/util/interprocess_condvar.hpp"
#include "core/util/interprocess_mutex.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombix {

/// How commits reach the file. `full`: every commit switches the header and
/// syncs. `mem_only`: commits never switch the header; the file is removed when
/// the last session closes. `async` is refused.
enum class Durability : uint16_t { full = 0, mem_only = 1, async = 2 };

/// A version of the database as the ring names it: the version number and the
/// ring entry that held it. A version of all ones means the newest.
struct VersionID {
    uint64_t version = uint64_t(-1);
    uint32_t index = 0;

    VersionID() noexcept = default;
    VersionID(uint64_t v, uint32_t i) noexcept : version(v), index(i) {}
    bool operator==(const VersionID& o) const noexcept { return version == o.version; }
    bool operator!=(const VersionID& o) const noexcept { return version != o.version; }
    bool operator<(const VersionID& o) const noexcept { return version < o.version; }
};

/// One published snapshot: 32 bytes in the lock file.
struct VersionRingEntry {
    uint64_t version;
    uint64_t file_size; ///< logical size the version's readers must map
    uint64_t top_ref;
    /// 2 per reader holding the entry; the low bit set means free (not yet or
    /// no longer published). Changed only by atomic read-modify-writes.
    std::atomic<uint32_t> count;
    uint32_t next; ///< index of the next entry in the ring
};
static_assert(sizeof(VersionRingEntry) == 32, "lock file layout");

/// The shared record at offset 0 of the lock file (1280 bytes with the first
/// 32 ring entries; a grown ring continues past the end, so the ring stays
/// the record's last member).
struct SharedInfo {
    static constexpr uint16_t current_version = 13;
    static constexpr uint32_t init_ring_entries = 32;

    std::atomic<uint8_t> init_complete; ///< written last, with release ordering
    uint8_t size_of_mutex;
    uint8_t size_of_condvar;
    std::atomic<uint8_t> commit_in_critical_phase;
    uint8_t file_format_version;
    int8_t history_type;
    uint16_t shared_info_version;
    uint16_t durability;
    uint16_t unused_10;
    uint32_t num_participants; ///< under the control mutex
    std::atomic<uint64_t> latest_version_number; ///< stored by the committer (under the write mutex)
    uint64_t session_initiator_pid; ///< only for encrypted files
    std::atomic<uint64_t> number_of_versions; ///< stored by the committer (under the write mutex)
    /// Under the control mutex, as the agent's fields below; the agent's flock
    /// says whether it lives.
    uint8_t sync_agent_present;
    uint8_t unused_41;
    uint8_t unused_42;
    uint8_t unused_43;
    uint16_t history_schema_version;
    uint16_t unused_46;
    uint8_t shared_write_mutex;
    uint8_t shared_control_mutex;
    /// Set by a committer from its header switch until its version is
    /// published; a later writer that finds it set checks the header.
    std::atomic<uint8_t> header_unpublished;
    uint8_t unused_51[5];
    /// The agent's process and the role file it locked (zero when written by
    /// an agent that did not record them): an agent whose file was unlinked
    /// under it holds the role while its process lives.
    uint64_t sync_agent_pid;
    int64_t sync_agent_device;
    uint64_t sync_agent_inode;
    /// The "<db>.management" folder the record's sessions share, made by the
    /// initialiser: a joiner that finds another one there (the folder was
    /// deleted under live sessions) would lock and wait on files nobody else
    /// has, and is refused.
    int64_t management_device;
    uint64_t management_inode;
    uint8_t unused_96[8];
    util::InterprocessCondVar::SharedPart new_commit;
    util::InterprocessCondVar::SharedPart pick_writer;
    std::atomic<uint32_t> next_ticket;
    std::atomic<uint32_t> next_served; ///< changed only by the holder of the write mutex
    std::atomic<uint32_t> ring_entries; ///< grown only under the write mutex
    std::atomic<uint32_t> put_pos; ///< newest entry; stored with release ordering
    std::atomic<uint32_t> old_pos; ///< oldest live entry; moved only by the committer
    uint32_t unused_156;
    /// The files in the folder above (the pipes may be in the fallback folder
    /// of util::open_named_pipe) as the initialiser made them; no other
    /// session makes them. A session that opens another file at one of their
    /// paths (the record's was deleted, and maybe made anew) would lock, wait
    /// on or count its readers in a file nobody else has, and is refused.
    util::File::DeviceInode write_mutex_file;
    util::File::DeviceInode control_mutex_file;
    util::File::DeviceInode readers_file;
    util::File::DeviceInode new_commit_pipe;
    util::File::DeviceInode pick_writer_pipe;
    /// The database file the record's versions are of, as the initiator
    /// attached it. The path may name another file by now (deleted or
    /// replaced, and made anew, while sessions keep the earlier one): a
    /// joiner that attached another one would read the versions of this
    /// one in it, and is refused.
    util::File::DeviceInode database_file;
    VersionRingEntry ring[init_ring_entries];
};
static_assert(sizeof(util::File::DeviceInode) == 16, "lock file layout");
static_assert(sizeof(SharedInfo) == 1280, "lock file layout");
static_assert(offsetof(SharedInfo, num_participants) == 12, "lock file layout");
static_assert(offsetof(SharedInfo, sync_agent_present) == 40, "lock file layout");
static_assert(offsetof(SharedInfo, history_schema_version) == 44, "lock file layout");
static_assert(offsetof(SharedInfo, shared_write_mutex) == 48, "lock file layout");
static_assert(offsetof(SharedInfo, sync_agent_pid) == 56, "lock file layout");
static_assert(offsetof(SharedInfo, management_device) == 80, "lock file layout");
static_assert(offsetof(SharedInfo, new_commit) == 104, "lock file layout");
static_assert(offsetof(SharedInfo, pick_writer) == 120, "lock file layout");
static_assert(offsetof(SharedInfo, next_ticket) == 136, "lock file layout");
static_assert(offsetof(SharedInfo, ring_entries) == 144, "lock file layout");
static_assert(offsetof(SharedInfo, write_mutex_file) == 160, "lock file layout");
static_assert(offsetof(SharedInfo, pick_writer_pipe) == 224, "lock file layout");
static_assert(offsetof(SharedInfo, database_file) == 240, "lock file layout");
static_assert(offsetof(SharedInfo, ring) == 256, "lock file layout");
static_assert(offsetof(SharedInfo, ring) + sizeof(SharedInfo::ring) == sizeof(SharedInfo),
              "the grown ring continues past the record's end");
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free &&
                  std::atomic<uint8_t>::is_always_lock_free,
              "shared between processes");

/// The session's hold on one ring entry.
struct SnapshotLock {
    uint64_t version = uint64_t(-1);
    uint32_t index = 0;
    NodeRef top_ref = 0;
    uint64_t file_size = 0;
};

/// The lock-file side of one session. One thread at a time.
class SharedLockFile {
public:
    /// A version that is no longer (or never was) held by the ring.
    class BadVersion : public std::exception {
    public:
        const char* what() const noexcept override
        {
            return "The version is no longer held: later commits may have reclaimed it";
        }
    };

    /// What the opening session brings to the record.
    struct Config {
        Durability durability = Durability::full;
        int8_t history_type = 0;
        uint16_t history_schema_version = 0;
        bool sync_agent = false;
        bool encrypted = false;
        std::string temp_dir;
        /// The database file's own path (util::resolved_path of the path
        /// given to `open`) where the caller has it already; empty to have
        /// `open` resolve it.
        std::string file_path;
    };

    /// What the opening session found in the database file.
    struct Attached {
        uint8_t target_format = 0;
        uint64_t version = 1;  ///< the initiator's: the file's version
        uint64_t file_size = 0;
        NodeRef top_ref = 0;
        util::File::DeviceInode file_id{}; ///< the database file attached
    };

    /// The database side of open and close, run with the control mutex held.
    class Handler {
    public:
        /// Attaches the database file.
        virtual Attached attach(bool session_initiator) = 0;
        /// Undoes `attach` when the open fails later, and on close.
        virtual void detach() noexcept = 0;
        /// On close of the last session of the file, after `detach`.
        virtual void last_session_closed() noexcept = 0;

    protected:
        ~Handler() = default;
    };

    SharedLockFile() = default;
    ~SharedLockFile() noexcept;
    SharedLockFile(const SharedLockFile&) = delete;
    SharedLockFile& operator=(const SharedLockFile&) = delete;

    /// Initialises (making "<db_path>.management" when missing) or joins the
    /// record of "<db_path>.lock", retrying a mismatching record up to 10
    /// times; both are named after the file's resolved path
    /// (util::resolved_path), whatever links the path takes and whether the
    /// file exists yet, so that every path to one file finds them. A session that would initialise a record
    /// while sessions of another one (whose lock file was deleted, or which
    /// opened the file under another path) still use the database file, or
    /// join one whose management folder or a file in it was deleted or
    /// replaced, or join one made for another database file than the one at
    /// the path now (deleted or replaced, and made anew, while the record's
    /// sessions keep the earlier one), is refused before it changes anything. An empty `db_path`
    /// names no file: File::AccessError before anything is read or made.
    /// Throws IncompatibleLockFile, the
    /// join errors (LogicError 24 to 26, MultipleSyncAgents,
    /// std::runtime_error for encrypted sharing) and whatever `handler.attach`
    /// throws; nothing stays open then.
    void open(const std::string& db_path, const Config& config, Handler& handler);
    /// Leaves the session (`control_held`: the caller holds the control mutex,
    /// which the close releases). Nothing when not open.
    /// With `reopening` the session opens again at once (compaction): a
    /// memory-only file is kept even when this was the last session.
    void close(Handler& handler, bool control_held = false, bool reopening = false) noexcept;
    bool is_open() const noexcept { return m_info != nullptr; }
    /// The lock file this session joined, as its descriptor names it: two
    /// sessions share versions only when they joined the same one.
    util::File::DeviceInode record_id() const noexcept { return m_record_id; }
    /// The database file this session attached, while it is open.
    util::File::DeviceInode file_id() const noexcept { return m_file_id; }
    /// In a process forked from the one that opened the session: lets go of
    /// this process's memory and descriptors alone. The maps of the lock and
    /// readers files are not in such a process, and the locks, the record and
    /// the mutexes are the opener's: nothing is written, unlocked or waited for.
    void abandon() noexcept;

    /// Runs `remove`, which deletes or replaces the database file at `db_path`
    /// (and may delete its lock file and coordination directory), and answers
    /// true; answers false, running nothing, while a session of this or any
    /// other process has the file open, by whatever path. A session opening meanwhile waits, and
    /// then opens the files as `remove` left them. `remove` deletes the lock
    /// file last, after "<db_path>.management": while the lock file is there,
    /// a session opening waits for it, and once it is gone a session starts
    /// on new files; one that came between would use a folder being deleted.
    /// Throws what opening "<db_path>.lock" throws (but for a missing
    /// directory, where nothing is open) and what `remove` throws. An empty
    /// `db_path` names no file, and one whose last name is "." or ".." or
    /// none (it ends in '/', or leads through a link to a name that does)
    /// names a folder, as one that leads to a folder does: File::AccessError,
    /// opening and running nothing.
    static bool remove_unless_open(const std::string& db_path, const std::function<void()>& remove);

    /// For `remove_unless_open`'s `remove`, once the database file is gone:
    /// deletes what sessions make beside the database file `file` (its
    /// resolved path, as they name their files after it), by name and nothing
    /// else: the files they make in "<file>.management", the folder once that
    /// leaves it empty (a folder holding anything else, or a link there,
    /// stays as it is), then "<file>.lock". Missing ones are no error. Throws
    /// File::AccessError (PermissionDenied) for one that cannot be deleted,
    /// and for an empty `file` or one naming a folder (as `remove_unless_open`
    /// refuses), deleting nothing.
    static void remove_session_files(const std::string& file);

    /// The first of the names `remove_session_files(file)` deletes that is a
    /// folder (which it cannot delete, and may be a user's), or the empty
    /// string: looked at before anything is removed, so that a removal that
    /// would stop half way is refused whole.
    static std::string folder_among_session_files(const std::string& file);

    /// Whether a live session of any process holds the sync agent role of the
    /// database at `db_path`, looked at without opening the database: for a
    /// session that must tell before it opens whether it will be the agent.
    /// The answer is the role's state at the call, which the holder's end
    /// changes at any time.
    static bool is_sync_agent_role_held(const std::string& db_path);

    /// For tests of the races between opening and removal: called by `open`
    /// and `remove_unless_open` after they opened "<db>.lock" and before they
    /// lock it, in every process forked after it was set; nullptr for none.
    using OpenHook = void (*)();
    static void set_before_lock_hook(OpenHook hook) noexcept;
    /// For tests of an opener that comes between an initialisation and the
    /// initialiser's join: called by `open` after it initialised the record
    /// and let its exclusive lock go, before it takes the shared lock, in
    /// every process forked after it was set; nullptr for none.
    static void set_initialised_hook(OpenHook hook) noexcept;

    /// For tests of writers drawing turns at once: called by a writer that
    /// waits for the write mutex after it marked the number it means to draw
    /// and before it claims it; nullptr for none.
    using TurnHook = void (*)();
    static void set_turn_marked_hook(TurnHook hook) noexcept;

    SharedInfo& info() const noexcept { return *m_info; }
    const std::string& lock_file_path() const noexcept { return m_lockfile_path; }
    const std::string& db_path() const noexcept { return m_db_path; }
    /// The database file's own path as this session's open resolved it, once:
    /// the database file and every file of its record are opened by it, so
    /// that a link re-pointed meanwhile leads none of them to another file.
    const std::string& file_path() const noexcept { return m_coordination_base; }
    util::InterprocessMutex& control_mutex() noexcept { return m_control_mutex; }
    /// Participant count, read under the control mutex.
    uint32_t num_participants();
    /// Number of versions held, as the last commit left it.
    uint64_t num_versions();

    // Reader counts

    /// The newest entry, or the given one; BadVersion when it has been reclaimed.
    void grab_read_lock(SnapshotLock& lock, VersionID id = VersionID());
    void release_read_lock(const SnapshotLock& lock) noexcept;
    /// Version number of the newest entry.
    uint64_t newest_version();

    // Write turns

    /// Waits for this session's turn (first come first served; the turn of a
    /// writer whose process died is passed on as soon as that is seen), then
    /// holds the write mutex. A ring left in doubt by a writer that died while
    /// publishing is put right first.
    void acquire_write_lock();
    /// Takes the write mutex only when that needs no waiting; puts the ring
    /// right as acquire_write_lock does.
    bool try_acquire_write_lock();
    void release_write_lock() noexcept;

    // Publication (write mutex held)

    /// Frees the ring entries no reader holds any more, oldest first, and
    /// answers the oldest version still held. An entry held up by sessions
    /// whose processes died is given back first.
    uint64_t reclaim();
    /// The versions of the entries from the oldest to the newest that a
    /// reader holds now, ascending, with the newest always among them (a
    /// reader may take it at any time). Call after reclaim.
    std::vector<uint64_t> held_versions();
    /// Grows the ring when the next publish would find no free entry: before
    /// a commit writes anything, so that a full disk fails it while the file
    /// is as it was. Throws OutOfDiskSpace then.
    void reserve_entry();
    /// Makes a written version the newest: after this, readers of every process
    /// see it. The data and header must already be in the file. Grows the
    /// ring as reserve_entry does when it was not called.
    void publish(uint64_t version, uint64_t file_size, NodeRef top_ref);
    /// Whether a writer switched the file header and did not publish (it died
    /// in between), as far as set_header_unpublished says.
    bool header_unpublished() const noexcept
    {
        return m_info->header_unpublished.load(std::memory_order_acquire) != 0;
    }
    void set_header_unpublished(bool value) noexcept
    {
        m_info->header_unpublished.store(value ? 1 : 0, std::memory_order_release);
    }

    /// Lets commit waiters of other sessions wake (under the control mutex).
    util::InterprocessCondVar& new_commit_condvar() noexcept { return m_new_commit; }

private:
    static std::atomic<OpenHook> s_before_lock_hook;
    static std::atomic<OpenHook> s_initialised_hook;
    static std::atomic<TurnHook> s_turn_marked_hook;

    static constexpr const char* sync_agent_file_suffix = ".sync_agent";

    std::string m_db_path, m_coordination_base, m_lockfile_path, m_coordination_dir, m_lock_prefix;
    Durability m_durability = Durability::full;
    bool m_sync_agent = false;
    util::File m_file;
    util::File::DeviceInode m_record_id{};
    util::File::DeviceInode m_file_id{};
    SessionFileLock m_db_lock;
    /// A sync agent's, held while it is open.
    SyncAgentRole m_agent_role;
    util::File::Map<SharedInfo> m_info_map;
    util::File::Map<char> m_ring_map;
    SharedInfo* m_info = nullptr;
    uint32_t m_mapped_entries = 0;
    util::InterprocessMutex m_write_mutex;
    util::InterprocessMutex m_control_mutex;
    util::InterprocessCondVar m_new_commit;
    util::InterprocessCondVar m_pick_writer;
    SharedReaders m_readers;
    /// The readers file as the record's initialiser made it, until it joins.
    util::File m_made_readers;
    // The oldest entry as reclaim last found it held, after looking for dead
    // readers: it looks again once that entry or its count changed, or after
    // that many reclaims found it unchanged.
    static constexpr uint32_t recheck_unchanged_hold_after = 8;
    uint32_t m_held_index = 0;
    uint64_t m_held_version = 0;
    uint32_t m_held_count = 0;
    uint32_t m_unchanged_holds = 0;

    VersionRingEntry& entry(uint32_t index);
    static void give_back(void* self, uint32_t index, uint32_t readers);
    void ensure_mapped(uint32_t index);
    /// Whether it made the management folder.
    bool initialise_record(const Config& config);
    /// After an open that made the session's files was refused because the
    /// database file is none: removes them unless another holds the lock file.
    void remove_files_made_for_refused_file(util::File::DeviceInode own_folder) noexcept;
    /// Locks the database file as the session's part in the record calls
    /// for; false when there is no file. Throws IncompatibleLockFile while
    /// sessions of another record use it. `initialised`: this open
    /// initialised the record.
    bool lock_database_file(bool initiator, bool initialised);
    /// The refusal's text where the database file is held by the sessions of
    /// another record, naming the path this session came by.
    std::string in_use_detail() const;
    std::string folder_replaced_detail() const;
    /// Throws IncompatibleLockFile where `file` is not the record's database file.
    void check_record_file(const util::File::DeviceInode& file) const;
    /// Whether "<db>.management" is the folder the record names.
    bool management_folder_is_shared() const;
    /// Throws IncompatibleLockFile naming the folder where it is not.
    void check_management_folder() const;
    /// Makes the files of the folder that the record names (`m_info` is not
    /// set yet), and keeps them open for this session to join with.
    void make_management_files(SharedInfo& info, const std::string& temp_dir);
    /// Whether the files make_management_files opened are those the record
    /// names (`m_info` set).
    bool made_files_are_recorded() const;
    /// Closes what make_management_files opened or the join opened of them.
    void close_management_files() noexcept;
    /// Inside a catch block of `open`: the refusal's detail when the
    /// exception says that the folder or a file in it is not the record's
    /// any more; empty otherwise.
    std::string lost_management_detail() const noexcept;
    void grow_ring();
    void repair_interrupted_publish();
    /// A turn number drawn with this session's mark on it.
    uint32_t draw_marked_turn();
    void unmap_all() noexcept;
    /// Under the control mutex; throws MultipleSyncAgents while a live
    /// session of any process holds the role.
    void take_sync_agent_role();
    static std::string sync_agent_file_path(const std::string& db_path);
};

} // namespace ombix

#endif
