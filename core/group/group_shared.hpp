#ifndef OMBIX_GROUP_SHARED_HPP
#define OMBIX_GROUP_SHARED_HPP

// A session of a database file shared by threads and processes: readers see
// consistent snapshots while one writer at a time commits.
//
// A session (one `SharedGroup`) is used by one thread at a time; sessions on
// other threads and in other processes run concurrently. Every session holds a
// shared flock on "<db>.lock" while open; see group_shared_lock_file.hpp for
// the record, the version ring and the lock order (write mutex before control
// mutex, never the other way round).

#include "core/group/group.hpp"
#include "core/group/group_shared_lock_file.hpp"
#include "core/impl/changeset_input_stream.hpp"
#include "core/impl/transact_log_handler.hpp"
#include "core/impl/transact_log_inverter.hpp"
#include "core/impl/transact_log_parser.hpp"
#include "core/util/process_id.hpp"
#include "core/table/handover_patch.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ombix {

class Replication;

enum TransactStage : int { transact_Ready = 0, transact_Reading = 1, transact_Writing = 2 };

/// $TMPDIR as it was at process start, or empty.
const std::string& shared_group_default_temp_dir();

struct SharedGroupOptions {
    Durability durability = Durability::full;
    const char* encryption_key = nullptr; ///< 64 bytes, or none
    bool allow_file_format_upgrade = true;
    /// Called with (old format, new format) after the file format was upgraded.
    std::function<void(int, int)> upgrade_callback;
    /// Where the named pipes go when the file system refuses them beside the
    /// database; by default $TMPDIR as it was at process start.
    std::string temp_dir = shared_group_default_temp_dir();
    bool enable_metrics = false;
    /// The database file's own path (util::resolved_path of the path) where
    /// the caller has resolved it already, to act on that file later: the
    /// session opens it without looking at the path's links again. Empty:
    /// the open resolves the path once itself.
    std::string file_path;
    /// A missing file is an error rather than made anew.
    bool no_create = false;

    SharedGroupOptions() = default;
    explicit SharedGroupOptions(Durability d) : durability(d) {}
};

class SharedGroup final : private SharedLockFile::Handler {
public:
    using version_type = uint64_t;
    using BadVersion = SharedLockFile::BadVersion;

    using OpenOptions = SharedGroupOptions;

    /// Opens (or creates, unless `no_create`) the database at `path` without a
    /// history. Throws what `do_open` throws.
    explicit SharedGroup(const std::string& path, bool no_create = false, const OpenOptions& options = OpenOptions());
    /// Opens the database of `history` (which must outlive the session); changes
    /// are logged through it.
    explicit SharedGroup(Replication& history, const OpenOptions& options = OpenOptions());
    /// Closes.
    ~SharedGroup() noexcept;
    SharedGroup(const SharedGroup&) = delete;
    SharedGroup& operator=(const SharedGroup&) = delete;

    /// Joins or starts the sessions of the file. Throws IncompatibleLockFile,
    /// InvalidDatabase, IncompatibleHistories, FileFormatUpgradeRequired,
    /// LogicError 24-26 (a mismatch with the sessions already open),
    /// MultipleSyncAgents, std::runtime_error (asynchronous durability,
    /// encrypted sharing between processes) and the util::File errors; the
    /// session is closed then.
    void do_open(const std::string& path, bool no_create, const OpenOptions& options);
    /// Ends a transaction in progress (a write is rolled back) and leaves the file.
    /// In a process other than the one that opened the session (one forked
    /// from it) it frees this process's memory alone: the transaction, the
    /// locks and the shared record are the opener's.
    void close() noexcept;
    /// False after `close`, and after a compaction that could not open the
    /// compacted file again; then every call that needs the file throws
    /// std::runtime_error.
    bool is_attached() const noexcept { return m_lock_file.is_open(); }

    // ---- every call below but get_transact_stage throws WrongProcess in a
    // process other than the one that opened the session (one forked from
    // it), which opens the file itself

    // ---- transactions (LogicError wrong_transact_state in the wrong stage)

    /// The group at the newest version or at `version` (BadVersion when the
    /// version is no longer held). Needs ready.
    const Group& begin_read(VersionID version = VersionID());
    /// Nothing when ready; throws when writing.
    void end_read() noexcept(false);
    /// Waits for this session's write turn; the group at the newest version,
    /// writable. Needs ready. Throws std::runtime_error when a writer of
    /// another process died while publishing a version.
    Group& begin_write();
    /// As begin_write, but false at once when another session is writing.
    bool try_begin_write(Group*& group);
    /// Makes the changes the newest version and answers its number; the
    /// session is ready afterwards. On failure the session stays writing and
    /// the file keeps the previous version.
    version_type commit();
    /// As commit, but the session goes on reading the new version with its
    /// accessors kept.
    version_type commit_and_continue_as_read();
    /// Discards the changes. Nothing when ready; throws when reading.
    void rollback();

    // ---- continuous transactions (need a replication with a history)
    //
    // An observer is a transaction-log handler (the interface of
    // _impl::NullInstructionObserver, `parse_complete` included); it may be null.

    /// Moves the read transaction to `version` (the newest by default) with
    /// every accessor kept and brought to that version. The observer first sees
    /// every instruction of the versions in between, then `parse_complete`.
    /// Answers false, parsing nothing, when the session holds that version
    /// already. Throws LogicError wrong_transact_state (not reading),
    /// bad_version (an older version), no_history; BadVersion; and
    /// _impl::TransactLogParser::BadTransactLog for a bad log. On any failure
    /// the session keeps its version; the table accessors are detached when the
    /// failure came after the observer's parse.
    template <class Observer>
    bool advance_read(Observer* observer, VersionID version = VersionID());
    bool advance_read(VersionID version = VersionID())
    {
        return advance_read<_impl::NullInstructionObserver>(nullptr, version);
    }
    /// Advances the read transaction to the newest version as `advance_read`
    /// does, then makes it the write transaction: the write lock is taken
    /// first, so no other commit comes between. Throws as `advance_read`
    /// (no_history also without a replication) and what beginning a write
    /// throws; on failure the session is still reading.
    template <class Observer>
    void promote_to_write(Observer* observer);
    void promote_to_write()
    {
        promote_to_write<_impl::NullInstructionObserver>(nullptr);
    }

    /// Discards the write transaction and goes on reading the version it
    /// started from, with every accessor kept and brought back: the
    /// transaction's log is inverted and replayed backwards on the accessors.
    /// The observer, when given and the log is not empty, first sees the
    /// inverse instructions, last change first, then `parse_complete`. Throws
    /// LogicError wrong_transact_state (not writing) and no_history; a bad
    /// log or a throwing observer (_impl::TransactLogParser::BadTransactLog or
    /// the observer's error) leaves the write transaction as it was. When the
    /// replay on the accessors fails the session still reads the old version,
    /// with every table accessor detached, and the error passes on.
    template <class Observer>
    void rollback_and_continue_as_read(Observer* observer);
    void rollback_and_continue_as_read()
    {
        rollback_and_continue_as_read<_impl::NullInstructionObserver>(nullptr);
    }

    TransactStage get_transact_stage() const noexcept { return m_transact_stage; }
    /// Moves the stage, completing and starting the metrics records.
    void set_transact_stage(TransactStage stage) noexcept;

    // ---- versions

    /// True when a version newer than this session's snapshot exists.
    bool has_changed();
    version_type get_latest_version();
    VersionID get_version_of_current_transaction() const noexcept
    {
        return VersionID(m_read_lock.version, m_read_lock.index);
    }
    /// Keeps this session's snapshot from reclamation until `unpin_version`.
    VersionID pin_version();
    void unpin_version(VersionID version) noexcept;
    /// Versions the ring holds (newest - oldest + 1).
    uint64_t get_number_of_versions();

    /// Rewrites the file without free space when no other session has it open;
    /// false otherwise. Needs ready. Every accessor is detached. The copy
    /// replaces the file's own entry that the session's path leads to by then
    /// (a link left at the path where the file was moved stays a link to it),
    /// and the session goes on by that entry's path. Throws where that entry is
    /// not the session's file, which the session then goes on with; a session
    /// that cannot open its copy again is left closed.
    bool compact();
    /// Whether another session, of this process or another, has the file
    /// open, which makes `compact` answer false. In any stage; the answer may
    /// change as soon as it is given.
    bool has_other_sessions();

    /// Free space and used space measured at this session's last commit.
    uint64_t get_free_space() const noexcept { return m_free_space; }
    uint64_t get_used_space() const noexcept { return m_used_space; }
    const std::string& get_path() const noexcept { return m_db_path; }
    /// The file the session opened, by its own path as the open resolved it
    /// (see SharedLockFile::file_path), or its last compaction; only while
    /// attached.
    const std::string& get_file_path() const noexcept { return m_lock_file.file_path(); }
    /// The shared record this session joined (see SharedLockFile::record_id).
    util::File::DeviceInode get_record_id() const noexcept { return m_lock_file.record_id(); }
    /// The file the session opened, or its last compaction's copy; only while
    /// attached.
    util::File::DeviceInode get_file_id() const noexcept { return m_lock_file.file_id(); }
    Group& get_group() noexcept { return m_group; }

    // ---- hand-over of accessors to another session at the same version
    // (group_shared_handover.cpp)

    /// An accessor's patch with the snapshot it was made in.
    template <class Patch>
    struct Handover {
        std::unique_ptr<Patch> m_patch;
        VersionID m_version;
    };

    /// Needs reading (LogicError wrong_transact_state); throws what
    /// `Table::generate_handover_patch` throws.
    Handover<TableHandoverPatch> export_table_for_handover(const TableRef& table);
    Handover<LinkViewHandoverPatch> export_linkview_for_handover(const LinkViewRef& list);
    /// The accessor in this session's group; BadVersion unless the package was
    /// made at this session's snapshot version. The package is consumed.
    TableRef import_table_from_handover(Handover<TableHandoverPatch> handover);
    LinkViewRef import_linkview_from_handover(Handover<LinkViewHandoverPatch> handover);

private:
    uint64_t m_free_space = 0;
    uint64_t m_used_space = 0;
    Group m_group;
    SnapshotLock m_read_lock;
    /// The snapshot of the group's parked table accessors, if it has any.
    SnapshotLock m_parked_snapshot;
    SharedLockFile m_lock_file;
    // The process that opened the session; 0 before the first open.
    pid_t m_owner_pid = 0;
    std::string m_db_path;
    const char* m_key = nullptr;
    TransactStage m_transact_stage = transact_Ready;
    // A failed commit may have stored its change set in the history and
    // changed the free lists in memory: only a rollback may follow.
    bool m_commit_failed = false;
    Durability m_durability = Durability::full;
    std::function<void(int, int)> m_upgrade_callback;
    std::shared_ptr<metrics::Metrics> m_metrics;
    Replication* m_replication = nullptr;
    // Open state handed from `attach` to `do_open`.
    bool m_no_create = false;
    bool m_initiator = false;
    // Set while compaction reopens the session: the rewritten file is kept.
    bool m_reopening = false;
    // The compacted copy that compaction moved onto the path and reopens.
    util::File::DeviceInode m_compacted_file{};
    int m_current_format = 0;
    int m_target_format = 0;
    // The history schema version the file holds, as the initiator read it.
    int m_stored_history_schema = 0;
    // The file header as this session last wrote or checked it, and the
    // version it selects (0: none).
    SlabAlloc::Header m_header{};
    version_type m_header_version = 0;

    /// Throws WrongProcess in another process than the opener, then
    /// std::runtime_error when closed.
    void verify_attached() const
    {
        if (!util::is_current_process(m_owner_pid) || !is_attached())
            refuse_call();
    }
    void verify_process() const
    {
        if (!util::is_current_process(m_owner_pid))
            refuse_call();
    }
    [[noreturn]] void refuse_call() const;
    /// close() in another process than the opener.
    void leave_in_forked_process() noexcept;

    // SharedLockFile::Handler
    SharedLockFile::Attached attach(bool session_initiator) override;
    void detach() noexcept override;
    void last_session_closed() noexcept override;

    /// Shows the changesets of a version range to an observer.
    class ObserverFeed {
    public:
        virtual void feed(_impl::History& history, version_type begin, version_type end) = 0;

    protected:
        ~ObserverFeed() = default;
    };
    template <class Observer>
    class ObserverFeedOf;

    bool do_advance_read(ObserverFeed* feed, VersionID version);
    /// The log of the write transaction, after the stage and history checks.
    BinaryData uncommitted_log_for_rollback() const;
    /// Replays the inverse log on the accessors and ends the write transaction.
    void finish_rollback(_impl::TransactLogInverter& inverter);
    void do_promote_to_write(ObserverFeed* feed);
    _impl::History& history_for_advance() const;
    /// Moves the read lock and the group to `version`; false when it is held already.
    bool advance_to(ObserverFeed* feed, VersionID version, _impl::History& history);

    void check_history(int stored_type, int stored_schema, bool new_file) const;
    void upgrade_file_format(bool allow, int target, int stored_schema, int own_schema);
    void do_begin_read(VersionID version, bool writable);
    /// Before the group attaches to the snapshot just locked: drops the parked
    /// accessors of tables that changed since they were parked (all of them
    /// for a write transaction, or when that cannot be told). True when the
    /// snapshot is the one they were parked at.
    bool keep_unchanged_accessors(bool writable) noexcept;
    void begin_write_read_side();
    /// With the write lock held and the newest version locked: makes the file
    /// header select that version (see the definition).
    void select_read_version_in_header();
    void restore_header() noexcept;
    version_type do_commit();
    void low_level_commit(version_type new_version);
    /// With `reopening` (compaction, the control mutex held) the file stays.
    void close_session(bool reopening) noexcept;
};

template <class Observer>
class SharedGroup::ObserverFeedOf final : public SharedGroup::ObserverFeed {
public:
    explicit ObserverFeedOf(Observer& observer) noexcept
        : m_observer(observer)
    {
    }
    void feed(_impl::History& history, version_type begin, version_type end) override
    {
        _impl::ChangesetInputStream in(history, begin, end);
        _impl::TransactLogParser parser;
        parser.parse(in, m_observer);
        m_observer.parse_complete();
    }

private:
    Observer& m_observer;
};

template <class Observer>
bool SharedGroup::advance_read(Observer* observer, VersionID version)
{
    if (!observer)
        return do_advance_read(nullptr, version);
    ObserverFeedOf<Observer> feed(*observer);
    return do_advance_read(&feed, version);
}

template <class Observer>
void SharedGroup::promote_to_write(Observer* observer)
{
    if (!observer)
        return do_promote_to_write(nullptr);
    ObserverFeedOf<Observer> feed(*observer);
    do_promote_to_write(&feed);
}

template <class Observer>
void SharedGroup::rollback_and_continue_as_read(Observer* observer)
{
    const BinaryData log = uncommitted_log_for_rollback();
    _impl::TransactLogInverter inverter;
    _impl::TransactLogParser parser;
    _impl::SimpleNoCopyInputStream forward(log.data(), log.size());
    parser.parse(forward, inverter);
    // The observer runs before anything changes, so that its failure leaves
    // the write transaction intact.
    if (observer && log.size() != 0) {
        _impl::ReversedNoCopyInputStream reversed = inverter.reversed_stream();
        parser.parse(reversed, *observer);
        observer->parse_complete();
    }
    finish_rollback(inverter);
}

} // namespace ombix

#endif
