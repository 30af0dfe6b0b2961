#include "js/sync/js_sync_subscription.hpp"

#include "js/value/js_collection_listeners.hpp"
#include "js/value/js_ombix_delegate.hpp"
#include "js/sync/js_sync_handlers.hpp"
#include "js/jsc/jsc_class.hpp"
#include "js/jsc/jsc_protected.hpp"
#include "object-store/src/sync/partial_sync.hpp"

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ombix {
namespace js {

namespace {
namespace subscription_class {

struct SubscriptionData {
    explicit SubscriptionData(partial_sync::Subscription s)
        : subscription(std::move(s))
    {
    }
    partial_sync::Subscription subscription;
    // Declared after the subscription: the registrations end before it goes.
    std::vector<std::shared_ptr<ListenerRegistration>> listeners;
    // A removal asked for while the registration runs, carried out once it
    // has ended (see `unsubscribe`).
    bool removal_waits = false;
    std::shared_ptr<ListenerRegistration> removal;
};

void get_state(JSContextRef, JSObjectRef, ReturnValue&);
void get_error(JSContextRef, JSObjectRef, ReturnValue&);
void unsubscribe(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
void add_listener(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
void remove_listener(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
void remove_all_listeners(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);

struct SubscriptionClass : ClassDefinition<SubscriptionData> {
    static JsClassDefinition definition()
    {
        JsClassDefinition def;
        def.name = "Subscription";
        def.properties = {
            {"state", {wrap<get_state>}},
            {"error", {wrap<get_error>}},
        };
        def.methods = {
            {"unsubscribe", wrap<unsubscribe>},
            {"addListener", wrap<add_listener>},
            {"removeListener", wrap<remove_listener>},
            {"removeAllListeners", wrap<remove_all_listeners>},
        };
        return def;
    }
};

using Wrap = ObjectWrap<SubscriptionClass>;

SubscriptionData& data_of(JSContextRef ctx, JSObjectRef object)
{
    SubscriptionData* data = Wrap::get_internal(ctx, object);
    if (!data)
        throw std::runtime_error("Receiver holds no subscription");
    return *data;
}

JSValueRef state_value(JSContextRef ctx, const partial_sync::Subscription& subscription)
{
    return JSValueMakeNumber(ctx, double(int8_t(subscription.state())));
}

void get_state(JSContextRef ctx, JSObjectRef object, ReturnValue& result)
{
    result.set(state_value(ctx, data_of(ctx, object).subscription));
}

void get_error(JSContextRef ctx, JSObjectRef object, ReturnValue& result)
{
    std::exception_ptr error = data_of(ctx, object).subscription.error();
    if (!error)
        return result.set_undefined();
    try {
        std::rethrow_exception(error);
    }
    catch (const std::exception& e) {
        result.set(std::string(e.what()));
    }
    catch (...) {
        result.set("Unknown error");
    }
}

// Called by the subscription on the handle's thread; keeps the object, its
// context and the callback alive for as long as the registration lives.
class StateListener {
public:
    StateListener(JSContextRef ctx, JSObjectRef object, JSObjectRef callback)
        : m_context(JSContextGetGlobalContext(ctx))
        , m_object(ctx, object)
        , m_callback(ctx, callback)
    {
    }

    void operator()() const
    {
        JSGlobalContextRef ctx = m_context;
        SubscriptionData& data = data_of(ctx, m_object);
        const JSValueRef arguments[] = {m_object.get(), state_value(ctx, data.subscription)};
        call_sync_callback(ctx, m_callback, m_object, 2, arguments);
    }

private:
    Protected<JSGlobalContextRef> m_context;
    Protected<JSObjectRef> m_object;
    Protected<JSObjectRef> m_callback;
};

// Removes the subscription once its registration has ended. It keeps the
// object alive until then, so that the subscription it removes is still there.
class WaitingRemoval {
public:
    WaitingRemoval(JSContextRef ctx, JSObjectRef object)
        : m_context(JSContextGetGlobalContext(ctx))
        , m_object(ctx, object)
    {
    }

    void operator()() const
    {
        SubscriptionData& data = data_of(m_context, m_object);
        if (!data.removal_waits || data.subscription.state() == partial_sync::SubscriptionState::Registering)
            return;
        data.removal_waits = false;
        // Ends this registration when the scope ends; the notifier calls a
        // copy of this object, which keeps the object alive until it returns.
        std::shared_ptr<ListenerRegistration> registration = std::move(data.removal);
        partial_sync::unsubscribe(data.subscription);
    }

private:
    Protected<JSGlobalContextRef> m_context;
    Protected<JSObjectRef> m_object;
};

// A registration of the subscription, holding the host's thread (which ends
// once idle) while it lasts. The handle's close ends it, as it ends those of
// the handle's collections: a closed database must leave nothing waiting.
std::shared_ptr<ListenerRegistration> ended_with_handle(const partial_sync::Subscription& subscription,
                                                        partial_sync::SubscriptionNotificationToken token,
                                                        Protected<JSObjectRef> callback = {})
{
    auto live =
        std::make_shared<ListenerRegistration>(ListenerRegistration{std::move(callback), hold_host_thread(), {}});
    live->tokens.push_back(std::move(token.registration_token));
    live->tokens.push_back(std::move(token.result_sets_token));
    if (OmbixDelegate* delegate = delegate_of(*subscription.ombix()))
        delegate->end_with_handle(live);
    return live;
}

// A subscription still registering is removed once the registration ends,
// through a callback of the subscription. That callback keeps the object
// alive: one that nobody refers to any more must not be collected before,
// which would drop the removal. A host whose JavaScript thread ends once idle
// waits for it too.
void unsubscribe(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&)
{
    args.validate_maximum(0);
    SubscriptionData& data = data_of(ctx, this_object);
    if (data.subscription.state() != partial_sync::SubscriptionState::Registering)
        return partial_sync::unsubscribe(data.subscription);
    if (data.removal_waits)
        return;
    // The phase alone is watched, which may be done inside a write.
    data.removal = ended_with_handle(
        data.subscription,
        partial_sync::SubscriptionNotificationToken{data.subscription.add_phase_callback(WaitingRemoval(ctx, this_object)),
                                                    CallbackToken(nullptr, 0)});
    data.removal_waits = true;
}

JSObjectRef checked_callback(JSContextRef ctx, const Arguments& args)
{
    args.validate_maximum(1);
    return ValueOps::validated_to_function(ctx, args[0]);
}

void add_listener(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&)
{
    JSObjectRef callback = checked_callback(ctx, args);
    SubscriptionData& data = data_of(ctx, this_object);
    auto token = data.subscription.add_notification_callback(StateListener(ctx, this_object, callback));
    data.listeners.push_back(
        ended_with_handle(data.subscription, std::move(token), Protected<JSObjectRef>(ctx, callback)));
}

void remove_listener(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&)
{
    JSObjectRef callback = checked_callback(ctx, args);
    std::vector<std::shared_ptr<ListenerRegistration>>& listeners = data_of(ctx, this_object).listeners;
    JSGlobalContextRef global = JSContextGetGlobalContext(ctx);
    std::vector<std::shared_ptr<ListenerRegistration>> kept;
    kept.reserve(listeners.size());
    for (std::shared_ptr<ListenerRegistration>& listener : listeners) {
        // One the close of its database ended has no function left to match.
        const Protected<JSObjectRef>& held = listener->callback;
        if (held && (held.context() != global || !JSValueIsStrictEqual(ctx, held, callback)))
            kept.push_back(std::move(listener));
    }
    // The removed ones end here, with the vector that still holds them.
    std::swap(listeners, kept);
}

void remove_all_listeners(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&)
{
    args.validate_maximum(0);
    std::vector<std::shared_ptr<ListenerRegistration>>& listeners = data_of(ctx, this_object).listeners;
    while (!listeners.empty())
        listeners.pop_back();
}

} // namespace subscription_class
} // namespace

JSObjectRef create_subscription_object(JSContextRef ctx, partial_sync::Subscription subscription)
{
    return subscription_class::Wrap::create_instance(
        ctx, new subscription_class::SubscriptionData(std::move(subscription)));
}

} // namespace js
} // namespace ombix
