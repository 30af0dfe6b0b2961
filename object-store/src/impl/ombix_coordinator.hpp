#ifndef OMBIX_OBJECT_STORE_IMPL_OMBIX_COORDINATOR_HPP
#define OMBIX_OBJECT_STORE_IMPL_OMBIX_COORDINATOR_HPP

// One coordinator per database path in the process. It checks each open
// request against the configuration in force for the path, hands out handles
// (reusing the cached handle of the same thread or execution context when
// allowed), keeps the list of the path's handles for change delivery and
// caches the file's schema for them.
//
// Lock order: the global registry mutex is always taken alone. A coordinator's
// handle mutex may be held while its schema-cache mutex is taken. No
// coordinator mutex is held while a schema update, a migration function or a
// binding callback runs.

#include "object-store/src/shared_ombix.hpp"
#include "object-store/src/util/background_job_queue.hpp"
#include "object-store/src/util/event_loop_signal.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ombix {
namespace _impl {

class ExternalCommitHelper;

/// The coordinator's entry for one handle: a weak reference and a signal of
/// the handle thread's event loop, which makes that loop call the handle's
/// `notify` when raised from any thread.
struct WeakOmbixNotifier {
    /// On the handle's thread: the signal joins that thread's event loop.
    WeakOmbixNotifier(const SharedOmbix& ombix, bool cache);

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
    bool cache;
    // Shared, so that copies of the entry keep one signal.
    std::shared_ptr<util::EventLoopSignal> signal;
};

class OmbixCoordinator : public std::enable_shared_from_this<OmbixCoordinator> {
public:
    /// The live coordinator of `path`, made when there is none. Any thread.
    static std::shared_ptr<OmbixCoordinator> get_coordinator(StringData path);
    /// The live coordinator of `path`, or none. Any thread.
    static std::shared_ptr<OmbixCoordinator> get_existing_coordinator(StringData path);
    /// Empties the registry and closes every handle that was open (after
    /// releasing the registry's mutex).
    static void clear_cache();
    static void clear_all_caches();

    OmbixCoordinator();
    ~OmbixCoordinator();

    /// A handle for `config`: checks it against the configuration in force,
    /// reuses a cached handle or makes one, and updates the schema when the
    /// request carries one (after the handle mutex is released).
    SharedOmbix get_ombix(Ombix::Config config);
    /// Checks `config` and makes it the configuration in force when no handle
    /// of the path is alive. Called with the handle mutex held.
    void set_config(const Ombix::Config& config);
    void unregister_ombix(const Ombix* ombix);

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

    void promote_to_write(Ombix& ombix);
    void commit_write(Ombix& ombix);
    bool advance_to_latest(Ombix& ombix);
    void advance_to_ready(Ombix& ombix);
    void process_available_async(Ombix& ombix);

    // ---- change notification

    /// The listener thread, after any process committed: runs the notifiers,
    /// then wakes every handle of the path.
    void on_change();
    /// Wakes the listeners of every process with the file open; any thread.
    void notify_others();

private:
    friend class ExternalCommitHelper;

    Ombix::Config m_config;

    mutable std::mutex m_schema_cache_mutex;
    util::Optional<Schema> m_cached_schema;
    // Read without the mutex by set_config and Ombix::get_schema_version.
    std::atomic<uint64_t> m_schema_version{uint64_t(-1)};
    uint64_t m_schema_transaction_version_min = 0;
    uint64_t m_schema_transaction_version_max = 0;

    std::mutex m_handle_mutex;
    std::vector<WeakOmbixNotifier> m_weak_notifiers;

    // Made for the first writable handle with automatic notifications, under
    // the handle mutex; the pointer is read and replaced under its own mutex,
    // since commits signal from any thread. Declared after everything its
    // listener uses, so that it stops first.
    std::mutex m_commit_signal_mutex;
    std::shared_ptr<ExternalCommitHelper> m_commit_signal;

    BackgroundJobQueue m_work_queue;
};

} // namespace _impl
} // namespace ombix

#endif
