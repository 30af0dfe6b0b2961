#ifndef OMBIX_OBJECT_STORE_IMPL_OMBIX_COORDINATOR_HPP
#define OMBIX_OBJECT_STORE_IMPL_OMBIX_COORDINATOR_HPP

// One coordinator per database file in the process, whatever path leads to
// it. It checks each open request against the configuration in force for the
// file, hands out handles (reusing the cached handle of the same thread or
// execution context when allowed, whichever path opened it), keeps the list
// of the file's handles for change delivery and caches its schema for them.
//
// Lock order: the global registry mutex is always taken alone. A coordinator's
// handle mutex may be held while its schema-cache, record, commit-signal and
// sync-reader mutexes are taken. No coordinator mutex is held while a schema update, a
// migration function or a binding callback (the compact-on-launch function
// among them) runs, nor while a handle's session changes its file (a
// compaction, a reset): opens of the file wait for that on the handle mutex's
// condition, with the mutex released.

#include "core/group/group_shared.hpp"
#include "core/impl/replication.hpp"
#include "core/util/optional.hpp"
#include "object-store/src/ombix_config.hpp"
#include "object-store/src/util/background_job_queue.hpp"
#include "object-store/src/util/event_loop_signal.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ombix {

class BindingContext;
class FileSyncSession;

namespace _impl {

class ExternalCommitHelper;
class CollectionNotifier;
class SchemaInUse;
class OmbixCoordinator;

/// The parts of a handle that the coordinator moves through a transaction,
/// handed in by the handle for one call.
struct HandleTransaction {
    /// The handle, by identity: whose notifiers are delivered.
    const Ombix& ombix;
    /// Emptied when a callback closes the handle.
    std::unique_ptr<SharedGroup>& shared_group;
    BindingContext* binding_context;
    /// Whether the handle has a read transaction open.
    bool in_read;
    /// What the handle's schema reads: what another writer may not take away.
    std::shared_ptr<const SchemaInUse> schema_in_use;
};

/// The collection notifiers of one handle, packaged for delivery at one
/// version. The transaction functions call it around every advance of a
/// handle in a fixed order: package_and_wait, before_advance, the advance,
/// deliver, after_advance.
class NotifierBatch {
public:
    NotifierBatch() = default;
    NotifierBatch(std::exception_ptr error, std::vector<std::shared_ptr<CollectionNotifier>> notifiers,
                  OmbixCoordinator* coordinator);
    ~NotifierBatch();

    bool has_notifiers() const noexcept
    {
        return !m_notifiers.empty();
    }
    /// The version the notifiers have results for; none while they have none.
    const util::Optional<VersionID>& version() const noexcept
    {
        return m_version;
    }
    /// Packages the notifiers, waiting until those with callbacks have run for
    /// `target_version` when one is given; results older than the target are
    /// dropped. Raises LogicError instead of waiting for good when nothing in
    /// this process runs the notifiers.
    void package_and_wait(util::Optional<SharedGroup::version_type> target_version);
    void before_advance();
    /// Hands the results to the accessors, or reports the error.
    void deliver(SharedGroup& shared_group);
    void after_advance();

private:
    util::Optional<VersionID> m_version;
    std::vector<std::shared_ptr<CollectionNotifier>> m_notifiers;
    OmbixCoordinator* m_coordinator = nullptr;
    std::exception_ptr m_error;
};

/// The coordinator's entry for one handle: a weak reference and a signal of
/// the handle thread's event loop, which makes that loop call the handle's
/// `notify` when raised from any thread.
struct WeakOmbixNotifier {
    /// On the handle's thread: the signal joins that thread's event loop.
    WeakOmbixNotifier(const SharedOmbix& ombix, bool cache, bool offered);

    /// Any thread: the handle's thread calls `Ombix::notify` (once for raises
    /// that arrive before its loop runs), when the handle still exists.
    void notify() const noexcept
    {
        signal->notify();
    }

    std::weak_ptr<Ombix> ombix;
    /// The handle's address, kept after the handle is gone.
    const Ombix* ombix_key;
    ExecutionIdentity execution_context;
    // False while the open that made the handle asks its compact-on-launch
    // function: the handle is live (its configuration is in force, it holds
    // the file) but neither handed out from the cache nor listed by
    // handles_of, since what the function opens and closes must not be it.
    bool offered;
    // Whether later opens of the thread get it: not before it is offered.
    bool cache;
    // Shared, so that copies of the entry keep one signal.
    std::shared_ptr<util::EventLoopSignal> signal;
};

class OmbixCoordinator : public std::enable_shared_from_this<OmbixCoordinator> {
public:
    /// The live coordinator of the file `path` leads to now, made when there
    /// is none; `has_file_at_path`, when given, receives whether its live
    /// handles have that file open, for get_ombix. Any thread.
    static std::shared_ptr<OmbixCoordinator> get_coordinator(const std::string& path,
                                                             bool* has_file_at_path = nullptr);
    /// The live coordinator of the file `path` leads to now, or none: also
    /// none where the path's coordinator has another file open than the one
    /// there now (deleted and made anew). Any thread.
    static std::shared_ptr<OmbixCoordinator> get_existing_coordinator(const std::string& path);
    /// As get_existing_coordinator, or else the live coordinator whose
    /// handles hold an earlier file of `path`, moved over or deleted and made
    /// anew since they opened it: they hold the path's lock file still. No
    /// handle's path is resolved: the path's own file key finds it. Any
    /// thread.
    static std::shared_ptr<OmbixCoordinator> get_coordinator_holding(const std::string& path);
    /// Empties the registry and closes every handle that was open (after
    /// releasing the registry's mutex).
    static void clear_cache();
    static void clear_all_caches();
    /// The live handles of every path that belong to `identity`. Any thread.
    static std::vector<SharedOmbix> all_handles_of(const ExecutionIdentity& identity);

    OmbixCoordinator();
    ~OmbixCoordinator();

    /// A handle for `config`: checks it against the configuration in force,
    /// reuses a cached handle or makes one, and updates the schema when the
    /// request carries one (after the handle mutex is released). A cached
    /// handle is reused only where `has_file_at_path` (get_coordinator's):
    /// one of a file deleted since, or replaced at the path, is not the file
    /// the path names. A handle made here is offered to later opens only once
    /// its compact-on-launch function has answered and its compaction is
    /// done: what the function opens is a handle of its own, which closing
    /// leaves the one being made open, and which, left open, keeps the file
    /// from being compacted (as it keeps compact() from it).
    SharedOmbix get_ombix(OmbixConfig config, bool has_file_at_path);
    /// Checks `config` and makes it the configuration in force when no handle
    /// of the path is alive. Called with the handle mutex held.
    void set_config(const OmbixConfig& config);
    /// As a handle closes or goes. With the last live handle the coordinator
    /// forgets the file they had open: a file's number names it only while a
    /// descriptor holds it, and one freed is given to the next file made.
    void unregister_ombix(const Ombix* ombix);
    /// As a handle of the path is made, with the handle mutex held: `session`
    /// must have joined the record of the path's live handles, or be the first
    /// of them. Raises OmbixFileException otherwise: the file was deleted and
    /// made anew, and the handles would share versions and the commit signal
    /// of two files.
    void join_record(const SharedGroup& session);
    /// Every change of the file of `session`, a handle's, passes here: a
    /// compaction, in any of its callers, and a reset. On the handle's thread
    /// with no coordinator mutex held; `change` lets go of the session's file
    /// and opens another (it may throw, and leave `session` empty or
    /// detached), and its answer is returned. While it runs the coordinator
    /// names no file: the number of the file let go is given to the next
    /// file made (another file's compacted copy, on another thread), which
    /// would otherwise be taken for this file moved. Afterwards, thrown or
    /// not, it names the file the session has then (follow_session_file).
    /// Meanwhile no handle is made here: the session lets go of the record
    /// between the two files, and a session that came between would find the
    /// file its own (it might compact it under this one).
    template <class Change>
    bool change_session_file(const std::unique_ptr<SharedGroup>& session, Change&& change)
    {
        begin_file_change();
        bool changed;
        try {
            changed = change();
        }
        catch (...) {
            end_file_change(session.get());
            throw;
        }
        end_file_change(session.get());
        return changed;
    }
    /// Whether a handle of `file` opened by the path `resolved` is one of
    /// this coordinator's: its handles opened `file` by that path, or by one
    /// that the file has left since (moved behind a link left there, say).
    /// Another entry of the file (a hard link) is a path of its own, whose
    /// sessions name their companions after it. Any thread; no other mutex
    /// held.
    bool opens_file_as(const util::File::DeviceInode& file, const std::string& resolved);
    /// Whether the live handles have `file` open. Any thread; asked at each
    /// open of a cached handle, without a mutex.
    bool has_file_open(const util::File::DeviceInode& file) const noexcept
    {
        for (;;) {
            // Acquired loads, so that the second look at the count comes after them.
            const uint64_t count = m_file_count.load(std::memory_order_acquire);
            const int64_t device = m_file_device.load(std::memory_order_acquire);
            const uint64_t inode = m_file_inode.load(std::memory_order_acquire);
            if (count % 2 == 0 && m_file_count.load(std::memory_order_relaxed) == count)
                return inode != 0 && inode == file.inode && device == file.device;
        }
    }
    /// Whether the live handles have a file open other than `file` (none:
    /// no file). Any thread.
    bool has_other_file_open(const util::Optional<util::File::DeviceInode>& file);
    /// Wakes `ombix` on its thread, as a run of the notifiers does. Any thread.
    void wake_handle(const Ombix& ombix);
    /// The live handles of the path that belong to `identity`, but one whose
    /// open is still asking its compact-on-launch function. Any thread.
    std::vector<SharedOmbix> handles_of(const ExecutionIdentity& identity);
    /// Whether a live handle of the path belongs to `identity`, the one whose
    /// open is still asking its compact-on-launch function among them: what
    /// holds the file for it, with nothing handed out. Any thread.
    bool has_handle_of(const ExecutionIdentity& identity);

    bool get_cached_schema(Schema& schema, uint64_t& schema_version, uint64_t& transaction_version) const;
    void cache_schema(const Schema& new_schema, uint64_t new_schema_version, uint64_t transaction_version);
    void clear_schema_cache_and_set_schema_version(uint64_t new_schema_version);
    void advance_schema_cache(uint64_t previous, uint64_t next);
    /// The schema version last cached or set; all ones when unknown. Read
    /// without the schema-cache mutex.
    uint64_t cached_schema_version() const noexcept
    {
        return m_schema_version.load(std::memory_order_acquire);
    }

    BackgroundJobQueue& work_queue() noexcept
    {
        return m_work_queue;
    }

    // ---- transactions of a handle, with its notifiers delivered around them

    void promote_to_write(const HandleTransaction& handle);
    void commit_write(const HandleTransaction& handle);
    bool advance_to_latest(const HandleTransaction& handle);
    void advance_to_ready(const HandleTransaction& handle);
    void process_available_async(const HandleTransaction& handle);

    // ---- change notification

    /// The listener thread, after any process committed, or a handle's
    /// thread that would otherwise wait for it (package_notifiers): tells the
    /// sync session of the file's newest version, runs the notifiers, then
    /// wakes every handle of the path, so that whatever a handle sees of
    /// another process's commit the session has already heard of.
    void on_change();
    /// Wakes the listeners of every process with the file open; any thread.
    void notify_others();

    /// On the handle's thread: the notifier starts at its version and runs
    /// after the next wake-up of the listener.
    static void register_notifier(std::shared_ptr<CollectionNotifier> notifier);
    /// As `ombix` closes, on its thread: its notifiers let go of it (and
    /// their collections of what they read) and never run or deliver again;
    /// the coordinator drops them at once or, while a run is under way, at
    /// its end. The caller keeps `ombix` alive through the call.
    void unregister_notifiers(const Ombix& ombix);
    /// Once no handle of the file is open, on the thread of one closed from a
    /// callback (whose call keeps this coordinator): the commit signal stops
    /// and the sessions the notifiers ran on leave the file, as the
    /// coordinator's end leaves it (those unless a notifier is alive); a
    /// handle or a notifier made later makes them again. Waits for the
    /// signal's listener and a run under way.
    void leave_file_unless_used();
    /// Brings every notifier to the newest version and hands their results
    /// over. The listener thread, or a handle's thread when no listener runs.
    /// Notifiers it cannot bring there (another writer dropped or renamed a
    /// table or a column on their way) leave the runs for good; their handles
    /// report the error to their callbacks, and the other notifiers run as
    /// usual.
    void run_async_notifiers();
    /// Whether a listener runs the notifiers after every commit.
    bool has_running_listener();
    /// How many notifiers the coordinator holds: waiting for their first run,
    /// running, or failed and kept to report their failure. Any thread.
    size_t notifier_count();
    /// A handle's batch (`NotifierBatch::package_and_wait`): waits until those
    /// of `notifiers` with callbacks have run for `target_version`, when one is
    /// given, then keeps those with results to deliver and sets `version` to
    /// theirs. When no run is under way it runs them here, as the listener
    /// would, rather than wake the listener and wait for it; so too when
    /// nothing else runs them. An error of that run goes to `error` and
    /// leaves `notifiers` as they were.
    void package_notifiers(std::vector<std::shared_ptr<CollectionNotifier>>& notifiers,
                           util::Optional<SharedGroup::version_type> target_version,
                           util::Optional<VersionID>& version, std::exception_ptr& error);

private:
    /// get_existing_coordinator, or get_coordinator_holding where `holding`.
    static std::shared_ptr<OmbixCoordinator> existing_coordinator(const std::string& path, bool holding);

    OmbixConfig m_config;

    mutable std::mutex m_schema_cache_mutex;
    util::Optional<Schema> m_cached_schema;
    // Read without the mutex by set_config and Ombix::get_schema_version.
    std::atomic<uint64_t> m_schema_version{uint64_t(-1)};
    uint64_t m_schema_transaction_version_min = 0;
    uint64_t m_schema_transaction_version_max = 0;

    std::mutex m_handle_mutex;
    std::vector<WeakOmbixNotifier> m_weak_notifiers;
    // Under the handle mutex: set while a handle's session changes its file
    // (change_session_file); opens wait on the condition until it is done.
    bool m_file_changing = false;
    std::condition_variable m_file_change_done;

    // The shared record the live handles joined, none while there are none:
    // set under the handle mutex, read also by the coordinator's own sessions
    // (the listener's and the sync reader's), under its own mutex, which is
    // taken alone.
    std::mutex m_record_mutex;
    util::Optional<util::File::DeviceInode> m_record_id;
    // The file that record's sessions opened, and its path as they opened it
    // (SharedGroup::get_file_path), under the same mutex.
    util::Optional<util::File::DeviceInode> m_file;
    std::string m_file_path;
    // m_file as has_file_open reads it without the mutex (each open of a
    // cached handle asks): written with it by set_file, the count odd while
    // it changes; inode 0, which no file has: none.
    std::atomic<uint64_t> m_file_count{0};
    std::atomic<int64_t> m_file_device{0};
    std::atomic<uint64_t> m_file_inode{0};
    // The file the registry finds this coordinator by, under the registry's
    // mutex: m_file once a handle made here registered it.
    util::Optional<util::File::DeviceInode> m_registered_file;

    // Guards the notifier lists, the skip version and the notifiers' run
    // state. Taken before any notifier's callback mutex, never together with
    // the handle mutex.
    std::mutex m_notifier_mutex;
    std::condition_variable m_notifier_cv;
    std::vector<std::shared_ptr<CollectionNotifier>> m_new_notifiers;
    std::vector<std::shared_ptr<CollectionNotifier>> m_notifiers;
    // Notifiers a run could not carry on; kept, until they die, for their
    // handles to report the failure to callbacks added later.
    std::vector<std::shared_ptr<CollectionNotifier>> m_failed_notifiers;
    // The last commit of a handle with notifiers that have run; version 0: none.
    VersionID m_notifier_skip_version{0, 0};
    // Holds a read transaction while notifiers that have run exist.
    std::unique_ptr<Replication> m_notifier_history;
    std::unique_ptr<SharedGroup> m_notifier_sg;
    // Holds the oldest version of the new notifiers while there are any.
    std::unique_ptr<Replication> m_advancer_history;
    std::unique_ptr<SharedGroup> m_advancer_sg;
    std::exception_ptr m_async_error;
    // Set while run_async_notifiers works without the notifier mutex, so that
    // two threads never run the notifiers at once.
    bool m_running_notifiers = false;

    // The file's sync session, made with the first handle of a synchronised
    // configuration under the handle mutex, before any handle of it is
    // returned; read by commits after that, and by the listener under the
    // handle mutex.
    std::shared_ptr<FileSyncSession> m_sync_session;
    // The newest version the session was told of; the mutex is held while it
    // is told, so that it hears versions in ascending order.
    std::mutex m_sync_version_mutex;
    uint64_t m_sync_version_told = 0;
    // The group on a synchronised file from which the newest version is read
    // for the session, opened when first needed: by the listener, an upload
    // wait's registration (any thread) or the coordinator's end; under the
    // reader mutex.
    std::mutex m_sync_reader_mutex;
    std::unique_ptr<Replication> m_sync_version_history;
    std::unique_ptr<SharedGroup> m_sync_version_sg;

    // Made for the first writable handle with automatic notifications, under
    // the handle mutex; the pointer is read and replaced under its own mutex,
    // since commits signal from any thread. Declared after everything its
    // listener uses, so that it stops first.
    std::mutex m_commit_signal_mutex;
    std::shared_ptr<ExternalCommitHelper> m_commit_signal;

    BackgroundJobQueue m_work_queue;

    /// Without any coordinator mutex held: the registry finds this coordinator by the file its handles opened (m_file), also
    /// where their first open made it, and by no file it had before.
    void register_file();
    /// Once the handle's launch compaction is done: it is handed out from
    /// the cache and listed by handles_of.
    void offer(const Ombix& ombix);
    /// Before a change of the session's file, once no other change runs and
    /// no handle is being made: the record stays, the file is none
    /// (has_file_open and opens_file_as answer false for every file).
    void begin_file_change();
    /// After it: the coordinator follows the file of `session`, and handles
    /// are made again.
    void end_file_change(const SharedGroup* session);
    /// After a change of the file of `session` (none: closed): that file is
    /// the file of every path that led to the earlier one, and the session's
    /// record (by the file's own path, where a link led to it) is the one the
    /// handles join from now on; the commit signal goes beside the file's own
    /// path, where every session opened now has it. A session left without a
    /// file leaves the coordinator naming none.
    void follow_session_file(const SharedGroup* session);
    /// With the handle mutex held: where no handle lives, the file and the
    /// record they had open are forgotten.
    void forget_file_unless_open();
    /// The same, live handles or not.
    void forget_file();
    /// Under the record mutex.
    void set_file(const util::Optional<util::File::DeviceInode>& file) noexcept;
    void pin_advancer_version(VersionID version);
    void drop_dead_notifiers();
    void open_notifier_group();
    /// One run over the notifiers, entered and left with the notifier mutex
    /// held. A failure of the advance they share fails the notifiers it
    /// stopped short of and spares the rest; true when those have to run
    /// again at once.
    bool run_pass(std::unique_lock<std::mutex>& lock);
    /// Under the notifier mutex: `notifiers` leave the runs for good.
    void fail_notifiers(const std::vector<std::shared_ptr<CollectionNotifier>>& notifiers,
                        const std::exception_ptr& error);
    /// Under the notifier mutex, after the new notifiers' group failed; as run_pass.
    bool fail_new_notifiers(const std::vector<std::shared_ptr<CollectionNotifier>>& new_notifiers,
                            const std::exception_ptr& error);
    /// On the handle's thread, before its transaction moves: the handle's
    /// failed notifiers report their failure to the callbacks they have.
    /// False when a callback closed the handle.
    bool deliver_failures(const HandleTransaction& handle);
    bool open_group(std::unique_ptr<Replication>& history, std::unique_ptr<SharedGroup>& sg);
    /// Opens a session of the coordinator's own on the handles' record;
    /// throws what opening throws, and OmbixFileException when the path names
    /// another file by now.
    void open_own_session(std::unique_ptr<Replication>& history, std::unique_ptr<SharedGroup>& sg);
    [[noreturn]] void refuse_other_record() const;
    std::vector<std::shared_ptr<CollectionNotifier>> notifiers_for_handle(const Ombix& ombix);
    /// Once per coordinator, with the handle mutex held.
    void create_sync_session();
    /// Tells the sync session of `version` unless it heard of it or a newer one.
    void tell_sync_session(uint64_t version);
    /// Tells the sync session, when the file has one, of the file's newest
    /// version, whoever committed it: the listener thread, the thread that
    /// registers an upload wait, and the destructor.
    void tell_sync_session_of_newest_version();
    NotifierBatch make_batch(const Ombix& ombix);
};

} // namespace _impl
} // namespace ombix

#endif
