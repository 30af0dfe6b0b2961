#ifndef OMBIX_OBJECT_STORE_SYNC_PARTIAL_SYNC_HPP
#define OMBIX_OBJECT_STORE_SYNC_PARTIAL_SYNC_HPP

// Query subscriptions of a partially synchronised database. A subscription is
// a row of the synchronised object type "__ResultSets" naming the query, its
// object type and the subscription; the server fills in the row's status,
// error text and a link list of the matching objects, and sends those objects.
//
// Rows are written on the coordinator's background worker, which opens the
// file on its own; everything else runs on the thread of the database handle.
// A `Subscription` follows its registration through a notifier of its own,
// whose phase changes reach the handle's thread like any collection change.

#include "core/util/optional.hpp"
#include "object-store/src/callback_token.hpp"
#include "object-store/src/impl/collection_notifier.hpp"
#include "object-store/src/object.hpp"
#include "object-store/src/object_schema.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/results.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace ombix {

class Group;

namespace partial_sync {

/// Negative and small values are the device's; every other value is the
/// server's status of the row, passed on unchanged.
enum class SubscriptionState : int8_t {
    Failed = -1,
    /// A row as the device writes it, not yet handled by the server.
    Waiting = 0,
    Registering = 2,
    Removed = 3,
};

/// Both callbacks of `Subscription::add_notification_callback`; destroying
/// the token removes them.
struct SubscriptionNotificationToken {
    CallbackToken registration_token{nullptr, 0};
    CallbackToken result_sets_token{nullptr, 0};
};

class Subscription {
public:
    class Notifier;

    Subscription(Subscription&&) = default;
    Subscription& operator=(Subscription&& other);
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

    /// `Registering` until the worker's result has been delivered on this
    /// thread; then `Failed`, the row's status, or `Removed`.
    SubscriptionState state() const;
    /// The registration's failure, else the server's error text of the row
    /// as a `std::runtime_error`, else null.
    std::exception_ptr error() const;
    /// The subscription's row once its successful registration has been
    /// delivered and the row is visible to this handle.
    util::Optional<Object> result_set_object() const;
    /// `callback` runs after every delivered phase change and every change of
    /// the row, and on errors.
    SubscriptionNotificationToken add_notification_callback(std::function<void()> callback);
    /// `callback` runs after every delivered phase change only. Unlike the
    /// above it may be added inside a write transaction.
    CallbackToken add_phase_callback(std::function<void()> callback);
    /// The handle the subscription was made on.
    const SharedOmbix& ombix() const noexcept
    {
        return m_result_sets.get_ombix();
    }

private:
    ObjectSchema m_result_sets_schema;
    mutable Results m_result_sets;
    std::shared_ptr<Notifier> m_notifier;

    Subscription(std::string name, std::string object_type, const SharedOmbix& ombix);

    friend Subscription subscribe(const Results&, util::Optional<std::string>);
    friend void unsubscribe(Subscription&);
};

/// Registers the query of `results` (its description, one space and the
/// description of its ordering) under `name`, by default "[type] query".
/// Throws `std::logic_error` unless the handle is partially synchronised. A
/// name already registered with another query or object type makes the
/// subscription `Failed`, with a `std::runtime_error` saying which differs.
Subscription subscribe(const Results& results, util::Optional<std::string> name);

/// Removes the subscription's row in the background; a subscription still
/// registering is removed once its registration ends, one that failed becomes
/// `Removed` at once. The subscription must stay alive until it is removed.
void unsubscribe(Subscription& subscription);

/// Follows one registration for its subscription. Its phase moves from
/// registering (0) to finished (1, with or without an error) and to removed
/// (2); the worker sets the pending phase, and the change takes effect when
/// the notifier delivers on the handle's thread.
class Subscription::Notifier : public _impl::CollectionNotifier {
public:
    enum Phase : uint32_t { Registering = 0, Registered = 1, Removed = 2 };

    explicit Notifier(const SharedOmbix& ombix);

    /// Any thread: the registration ended, with `error` when it failed. The
    /// phase moves at a run of `version` or later, which shows its rows.
    void finished_subscribing(std::exception_ptr error, uint64_t version);
    /// Any thread: the row is gone, or there was none to remove, from `version` on.
    void finished_unsubscribing(uint64_t version);

    /// Handle's thread: the delivered phase and error.
    uint32_t phase() const;
    std::exception_ptr error() const;

private:
    // The file whose listeners a phase change wakes. Not the coordinator: a
    // worker holding it while the handle's thread closes the file would end
    // the coordinator, and its session, on the worker after the close.
    const std::string m_path;
    mutable std::mutex m_mutex;
    // A phase goes from the worker (pending) to a run, which takes it, to the
    // handover, which gives it to the handle, to the packaging, which gives
    // the callbacks its change, to the delivery. Taken at any other step, it
    // could reach the handle with no callback told.
    struct Outcome {
        uint32_t phase = Registering;
        std::exception_ptr error;
        // Numbers the worker's outcomes.
        uint64_t count = 0;
    };
    Outcome m_pending;
    uint64_t m_pending_version = 0;
    // The listener's group while attached: the version a run reads.
    SharedGroup* m_run_group = nullptr;
    util::Optional<Outcome> m_run_outcome;
    util::Optional<Outcome> m_handed_outcome;
    uint32_t m_phase = Registering;
    std::exception_ptr m_error;
    uint64_t m_delivered_count = 0;

    void wake();

    void run() override;
    void do_prepare_handover(SharedGroup&) override;
    bool prepare_to_deliver() override;
    void deliver(SharedGroup&) override;
    void release_data() noexcept override {}
    void do_attach_to(SharedGroup& sg) override
    {
        m_run_group = &sg;
    }
    void do_detach(SharedGroup&) override
    {
        m_run_group = nullptr;
    }
    bool do_add_required_change_info(_impl::TransactionChangeInfo&) override
    {
        return false;
    }
};

} // namespace partial_sync
} // namespace ombix

#endif
