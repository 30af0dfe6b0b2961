#ifndef OMBIX_OBJECT_STORE_IMPL_COLLECTION_NOTIFIER_HPP
#define OMBIX_OBJECT_STORE_IMPL_COLLECTION_NOTIFIER_HPP

// A collection notifier watches one collection for the coordinator: on the
// listener thread it is attached to the coordinator's shared group, runs after
// each commit and hands its change over; on the handle's thread it is
// packaged at one version and delivers the change to its callbacks, around
// the handle's advance.
//
// Lock order: the coordinator's notifier mutex, then m_callback_mutex, then
// m_ombix_mutex. No lock is held while a callback runs or is destroyed.

#include "core/util/optional.hpp"
#include "object-store/src/collection_change_set.hpp"
#include "object-store/src/impl/change_set_builder.hpp"
#include "object-store/src/impl/deep_change_checker.hpp"
#include "object-store/src/impl/transact_log_handler.hpp"
#include "object-store/src/ombix_config.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/types.h>

namespace ombix {
namespace _impl {

class OmbixCoordinator;

class CollectionNotifier {
public:
    /// On the handle's thread; starts at the handle's current version.
    explicit CollectionNotifier(SharedOmbix ombix);
    virtual ~CollectionNotifier();
    CollectionNotifier(const CollectionNotifier&) = delete;
    CollectionNotifier& operator=(const CollectionNotifier&) = delete;

    // ---- handle's thread

    /// Raises IncorrectThreadException off the handle's thread.
    uint64_t add_callback(CollectionChangeCallback callback);
    /// Ignores ids that are not registered.
    void remove_callback(uint64_t id);
    /// The accessor lets go; the coordinator then drops the notifier. In a
    /// process forked from the one that made the notifier it does nothing, as
    /// `remove_callback` does: a thread of the maker's that the child does not
    /// have may have held the notifier's mutexes at the fork.
    void unregister() noexcept;
    /// The handle closes: as `unregister`, and first the watched collection
    /// lets go of what it read through the handle. The handle's thread.
    void close_handle() noexcept;
    bool is_alive() const noexcept;
    /// False in a process forked from the one that made the notifier: its
    /// accessor keeps it for life there (util::keep_for_life) rather than
    /// destroying what the maker's listener shares.
    bool made_in_this_process() const noexcept;
    bool is_for_handle(const Ombix& ombix) const noexcept;
    /// The coordinator of the handle; none after `unregister`.
    std::shared_ptr<OmbixCoordinator> coordinator() const noexcept;

    // ---- read under the coordinator's notifier mutex
    VersionID version() const noexcept
    {
        return m_version;
    }
    bool has_run() const noexcept
    {
        return m_has_run;
    }
    bool has_callbacks() const noexcept
    {
        return m_has_callbacks.load(std::memory_order_acquire);
    }
    /// Why the coordinator stopped running the notifier for good; none while
    /// it runs.
    const std::exception_ptr& failure() const noexcept
    {
        return m_failure;
    }
    /// Under the coordinator's notifier mutex, when a run cannot carry the
    /// notifier over a change (a schema change of another writer, say): it
    /// never runs again, and every later delivery of its handle reports
    /// `error` to the callbacks it has then.
    void fail(std::exception_ptr error) noexcept;

    // ---- listener thread, in this order
    void attach_to(SharedGroup& sg);
    void add_required_change_info(TransactionChangeInfo& info);
    virtual void run() = 0;
    /// `run`, keeping what it throws for the callbacks instead of raising it.
    void run_keeping_error() noexcept;
    /// Under the coordinator's notifier mutex. After a failed run only the
    /// error is handed over.
    void prepare_handover();
    void detach();
    /// Drops every accessor bound to a shared group.
    virtual void release_data() noexcept = 0;

    // ---- delivery on the handle's thread
    /// Under the coordinator's notifier mutex: readies the pending changes.
    bool package_for_delivery();
    void before_advance();
    virtual void deliver(SharedGroup&) {}
    /// `delivered_at`: the version the handle reads at for this delivery, if
    /// it reads at all. Once a callback (or a 'change' listener before them)
    /// moved the handle on by writing or refreshing, the callbacks left keep
    /// their changes for the next delivery: they lead only to that version.
    void after_advance(util::Optional<uint64_t> delivered_at = util::none);
    /// The version of the handle's transaction; none without one, or once closed.
    util::Optional<uint64_t> handle_version() const noexcept;
    /// Reports `error` to every callback once and removes them all.
    void deliver_error(std::exception_ptr error);

protected:
    std::unique_lock<std::mutex> lock_handle() const
    {
        return std::unique_lock<std::mutex>(m_ombix_mutex);
    }
    /// Whether the accessor still holds the notifier; with lock_handle() held.
    bool has_handle() const noexcept
    {
        return m_ombix != nullptr;
    }
    SharedGroup& handle_shared_group() const;
    /// Listener thread: every callback's pending changes absorb `changes`.
    void add_changes(ChangeSetBuilder changes);
    /// Watches `table` and every table reachable from it through links. A
    /// run whose advance changed the schema calls it again first: the tables
    /// are named by index.
    void set_root_table(const Table& table);
    /// The cheapest test of whether a row of `root_table` changed in the
    /// advance `info` describes, links followed. Valid during one run.
    /// `rows_asked`: about how many rows will be asked about (npos: unknown).
    std::function<bool(size_t)> get_modification_checker(TransactionChangeInfo& info, const Table& root_table,
                                                         size_t rows_asked = npos);

    std::vector<DeepChangeChecker::LinkedTable> m_linked_tables;

private:
    virtual void do_attach_to(SharedGroup& sg) = 0;
    virtual void do_detach(SharedGroup& sg) = 0;
    virtual void do_prepare_handover(SharedGroup& sg) = 0;
    /// False when there is nothing to watch.
    virtual bool do_add_required_change_info(TransactionChangeInfo& info) = 0;
    virtual bool prepare_to_deliver()
    {
        return true;
    }
    /// Under the coordinator's notifier mutex, as a failed run's error is
    /// packaged instead: what was handed over or packaged before it is of an
    /// older version than the handle's delivery, and must not reach it.
    virtual void drop_delivery() noexcept {}
    /// True for a list, whose set replaces the element at a position: a
    /// changed element is then never reported as moved.
    virtual bool sets_replace_elements() const noexcept
    {
        return false;
    }
    /// True for a notifier that works only for its callbacks, and that its
    /// accessor never reuses once they all went (a list's): removing the last
    /// one unregisters it.
    virtual bool ends_with_last_callback() const noexcept
    {
        return false;
    }
    /// Within `close_handle`, under the handle mutex, while the accessor is held.
    virtual void release_target() noexcept {}

    struct CallbackEntry {
        CollectionChangeCallback callback;
        ChangeSetBuilder pending_changes;
        CollectionChangeSet ready_changes;
        uint64_t id;
        bool first_delivery_done;
    };
    static constexpr size_t npos = size_t(-1);

    const pid_t m_owner_pid;
    mutable std::mutex m_ombix_mutex;
    SharedOmbix m_ombix;
    VersionID m_version;
    // Made on the handle's thread; read while the notifier's group advances.
    std::shared_ptr<const SchemaInUse> m_schema_in_use;
    SharedGroup* m_shared_group = nullptr;
    bool m_has_run = false;
    std::exception_ptr m_failure;
    // A failed run's error on its way to the callbacks: the listener's, then
    // handed over (under the notifier mutex), then packaged for the handle.
    std::exception_ptr m_run_error;
    std::exception_ptr m_handover_error;
    std::exception_ptr m_error_to_deliver;

    std::mutex m_callback_mutex;
    std::vector<CallbackEntry> m_callbacks;
    std::atomic<bool> m_has_callbacks{false};
    size_t m_delivery_index = npos;
    size_t m_delivery_count = npos;
    uint64_t m_next_callback_id = 0;

    template <class Process>
    void for_each_callback(Process&& process);
};

} // namespace _impl
} // namespace ombix

#endif
