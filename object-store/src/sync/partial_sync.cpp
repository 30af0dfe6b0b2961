/*
 * Creates, follows and removes query subscriptions on the handle's side, leaving the row writes to
 * queued jobs. Subscribing builds a Subscription, whose constructor registers its notifier, and
 * then queues the registration; the job's outcome returns through a weak pointer to that notifier.
 * State and error are worked out on request from the notifier's delivered phase and error, then
 * from the row found by a stored query. Unsubscribing depends on the same information: it queues a
 * removal when there is a row, finishes at once after a failure, or waits for a pending
 * registration.
 */
#include "object-store/src/sync/partial_sync.hpp"

#include "core/util/format.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/sync/partial_sync_jobs.hpp"

#include <stdexcept>
#include <utility>

namespace ombix {
namespace partial_sync {

namespace {

// Both conditions must hold, so a row of the same name for another object type is not found. For
// type "Person" the second value is "Person_matches", the same text the registration job writes.
Results result_sets_for(const SharedOmbix& ombix, const std::string& name, const std::string& object_type)
{
    TableRef table = ObjectStore::existing_table_for_object_type(ombix->read_group(), result_sets_type_name);
    Query query(*table);
    query.equal(table->get_column_index("name"), StringData(name))
        .equal(table->get_column_index("matches_property"), StringData(object_type + "_matches"));
    return Results(ombix, std::move(query));
}

} // namespace

Subscription::Subscription(std::string name, std::string object_type, const SharedOmbix& ombix)
    : m_result_sets_schema(ombix->read_group(), result_sets_type_name, size_t(-1))
    , m_result_sets(result_sets_for(ombix, name, object_type))
    , m_notifier(std::make_shared<Notifier>(ombix))
{
    // Happens before subscribe queues its job, so the notifier is already registered when the
    // outcome arrives.
    _impl::OmbixCoordinator::register_notifier(m_notifier);
}

// Written out because the replaced notifier must be unregistered, not merely released. Without the
// self-assignment test an object assigned to itself would unregister its own notifier. Afterwards
// the other object's notifier is null, which its destructor allows for.
Subscription& Subscription::operator=(Subscription&& other)
{
    if (this != &other) {
        if (m_notifier)
            m_notifier->unregister();
        m_result_sets_schema = std::move(other.m_result_sets_schema);
        m_result_sets = std::move(other.m_result_sets);
        m_notifier = std::move(other.m_notifier);
    }
    return *this;
}

Subscription::~Subscription()
{
    if (m_notifier)
        m_notifier->unregister();
}

util::Optional<Object> Subscription::result_set_object() const
{
    // A failed registration has no row: a row of the same name belongs to the
    // subscription that registered it, and unsubscribing must not remove it.
    if (m_notifier->phase() != Notifier::Registered || m_notifier->error())
        return util::none;
    util::Optional<RowExpr> row = m_result_sets.first();
    if (!row)
        return util::none;
    return Object(m_result_sets.get_ombix(), m_result_sets_schema, *row);
}

// The phase is looked at before the error, so a delivered removal reads as Removed whatever error
// is held. A finished registration whose row is not found still reads as Registering.
SubscriptionState Subscription::state() const
{
    switch (m_notifier->phase()) {
        case Notifier::Registering:
            return SubscriptionState::Registering;
        case Notifier::Removed:
            return SubscriptionState::Removed;
        default:
            break;
    }
    if (m_notifier->error())
        return SubscriptionState::Failed;
    if (util::Optional<Object> object = result_set_object()) {
        const Table& table = *object->row().get_table();
        const int64_t status = table.get_int(table.get_column_index("status"), object->row().get_index());
        // The server's status values pass through, cut to the state's width.
        return SubscriptionState(int8_t(status));
    }
    return SubscriptionState::Registering;
}

std::exception_ptr Subscription::error() const
{
    if (std::exception_ptr error = m_notifier->error())
        return error;
    if (util::Optional<Object> object = result_set_object()) {
        const Table& table = *object->row().get_table();
        const StringData message =
            table.get_string(table.get_column_index("error_message"), object->row().get_index());
        // An empty message means the row reports no error. The text is copied into the exception,
        // which can therefore outlive the row.
        if (message.size() != 0)
            return std::make_exception_ptr(std::runtime_error(std::string(message)));
    }
    return nullptr;
}

// The callback gets neither the changes nor the error, so it has to ask state() and error(). It is
// copied into both registrations, and state it holds by value is not shared between them.
SubscriptionNotificationToken Subscription::add_notification_callback(std::function<void()> callback)
{
    auto wrapped = [callback = std::move(callback)](const CollectionChangeSet&, std::exception_ptr) {
        callback();
    };
    const uint64_t id = m_notifier->add_callback(wrapped);
    // Made before the second registration, so that if that one throws, this token's destructor
    // removes the first callback.
    CallbackToken registration_token(m_notifier, id);
    return SubscriptionNotificationToken{std::move(registration_token),
                                         m_result_sets.add_notification_callback(wrapped)};
}

CallbackToken Subscription::add_phase_callback(std::function<void()> callback)
{
    auto wrapped = [callback = std::move(callback)](const CollectionChangeSet&, std::exception_ptr) {
        callback();
    };
    return CallbackToken(m_notifier, m_notifier->add_callback(std::move(wrapped)));
}

Subscription subscribe(const Results& results, util::Optional<std::string> name)
{
    const SharedOmbix& ombix = results.get_ombix();
    if (!ombix->is_partial())
        throw std::logic_error("A partial sync query can only be registered in a partially synced Ombix");

    // Without an ordering the text still ends in the separating space.
    const std::string query = results.get_query().get_description() + ' ' +
                              results.get_descriptor_ordering().get_description(*results.get_table());
    const std::string object_type(results.get_object_type());
    // With a query described as "age > 3" on type "Person" and no ordering, the default name is
    // "[Person] age > 3 ", ending in a space. Subscribing to the same query again by default thus
    // gives the same name and finds the existing row.
    std::string subscription_name =
        name ? std::move(*name) : util::format("[%1] %2", {object_type, query});

    Subscription subscription(subscription_name, object_type, ombix);
    // Weak, so a queued job does not keep the notifier alive; if the subscription is gone when the
    // job ends, the outcome is dropped.
    std::weak_ptr<Subscription::Notifier> notifier = subscription.m_notifier;
    enqueue_registration(*ombix, object_type, query, std::move(subscription_name),
                         [notifier](std::exception_ptr error, uint64_t version) {
                             if (auto live = notifier.lock())
                                 live->finished_subscribing(std::move(error), version);
                         });
    return subscription;
}

void unsubscribe(Subscription& subscription)
{
    std::weak_ptr<Subscription::Notifier> notifier = subscription.m_notifier;
    // A row is found just for a registration delivered without error, so a failed subscription
    // cannot remove another's row here.
    if (util::Optional<Object> object = subscription.result_set_object()) {
        enqueue_unregistration(*object, [notifier](std::exception_ptr error, uint64_t version) {
            auto live = notifier.lock();
            if (!live)
                return;
            // A removal that could not be carried out leaves the subscription
            // failed with its cause rather than removed.
            if (error)
                live->finished_subscribing(std::move(error), version);
            else
                live->finished_unsubscribing(version);
        });
        return;
    }

    switch (subscription.state()) {
        case SubscriptionState::Failed:
            // There is no commit to wait for, and version 0 lets the phase move at whatever
            // version the next run reads.
            subscription.m_notifier->finished_unsubscribing(0);
            break;
        case SubscriptionState::Registering: {
            // Waits for the registration to end, then tries again; the
            // callback owns the holder of its own token and empties it.
            // Only the phase is watched: a result set cannot take a callback
            // inside a write, and the registration ending is what is waited for.
            auto holder = std::make_shared<CallbackToken>(nullptr, 0);
            // The callback keeps this address, so the subscription must be neither moved nor
            // destroyed while it waits.
            Subscription* target = &subscription;
            *holder = subscription.add_phase_callback([target, holder]() mutable {
                // An empty holder means the retry has already been made; a state still Registering
                // means waiting goes on.
                if (!holder || target->state() == SubscriptionState::Registering)
                    return;
                unsubscribe(*target);
                // The holder, its token and this callback keep one another alive until the token
                // is emptied. Moving the holder to a local first keeps it valid even if emptying
                // the token destroys the callback that owned it.
                auto self = std::move(holder);
                *self = CallbackToken(nullptr, 0);
            });
            break;
        }
        // Removed ends up here, so unsubscribing again after the removal does nothing.
        default:
            break;
    }
}

} // namespace partial_sync
} // namespace ombix
