/*
 * Turns the change sets of a collection's notifier into calls of JavaScript functions. A
 * registration has two halves: the ChangeCallback that the notifier owns and calls, and the
 * ListenerRegistration in the collection's own list, which holds the token, the function and the
 * host's hold. Dropping the second half gives up the token and so ends the first. The hold, the
 * error reporter and the count of first calls still due are kept per thread, so the host sets them
 * on the thread that registers listeners.
 */
#include "js/value/js_collection_listeners.hpp"

#include "js/jsc/jsc_arguments.hpp"
#include "js/jsc/jsc_class.hpp"
#include "js/jsc/jsc_object.hpp"
#include "js/value/js_ombix_delegate.hpp"

#include <atomic>
#include <memory>
#include <utility>

namespace ombix {
namespace js {

namespace {

thread_local std::function<std::shared_ptr<void>()> t_listener_hold;
thread_local std::function<void(JSContextRef, const Exception&)> t_listener_error_reporter;
// Shared with the callbacks: a notifier may let one go on another thread.
thread_local const auto t_awaiting_first_call = std::make_shared<std::atomic<size_t>>(0);

JSObjectRef index_array(JSContextRef ctx, const IndexRangeSet& set)
{
    std::vector<JSValueRef> values;
    for (uint64_t index : set.indexes())
        values.push_back(JSValueMakeNumber(ctx, double(index)));
    return ObjectOps::make_array(ctx, values);
}

// Owned by the notifier for as long as the registration lives; keeps the
// collection object, the context and the callback alive that long.
class ChangeCallback final : public CollectionChangeCallback::Base {
public:
    // Keeps the global context rather than `ctx`, since deliveries go on after the call that
    // passed `ctx` has returned. The counter is the constructing thread's, and the copied pointer
    // lets a destructor on another thread lower that same one.
    ChangeCallback(JSContextRef ctx, JSObjectRef collection, JSObjectRef callback)
        : m_collection(ctx, collection)
        , m_context(JSContextGetGlobalContext(ctx))
        , m_callback(ctx, callback)
        , m_awaiting(t_awaiting_first_call)
    {
        // Relaxed order is enough: only the number matters, and no other data is published through
        // it.
        m_awaiting->fetch_add(1, std::memory_order_relaxed);
    }
    ~ChangeCallback()
    {
        // A registration that ends before its first delivery must still leave the count, or a host
        // waiting for zero would wait forever.
        called();
    }

    void before(const CollectionChangeSet&) override {}
    void after(const CollectionChangeSet& changes) override
    {
        deliver(changes, nullptr);
    }
    // A failure must not look like an empty change: the error follows the
    // empty change set, which a callback that reads two arguments still gets.
    void error(std::exception_ptr error) override
    {
        JSValueRef error_value = nullptr;
        try {
            std::rethrow_exception(error);
        }
        catch (const std::exception& e) {
            error_value = Exception::value(m_context, e);
        }
        catch (...) {
            error_value = make_error_value(m_context, "Unknown error while computing changes");
        }
        deliver(CollectionChangeSet{}, error_value);
    }

private:
    Protected<JSObjectRef> m_collection;
    Protected<JSGlobalContextRef> m_context;
    Protected<JSObjectRef> m_callback;
    std::shared_ptr<std::atomic<size_t>> m_awaiting; // null once called

    void called() noexcept
    {
        // Emptying the pointer makes the decrement happen once: with two listeners waiting, the
        // first delivery to one takes the count from 2 to 1, and its later deliveries and
        // destructor leave it at 1.
        if (m_awaiting)
            std::exchange(m_awaiting, nullptr)->fetch_sub(1, std::memory_order_relaxed);
    }

    void deliver(const CollectionChangeSet& changes, JSValueRef error)
    {
        // Counted before the function runs, so a listener that throws has had its first call too.
        called();
        JSGlobalContextRef ctx = m_context;
        const JSValueRef arguments[] = {m_collection.get(), change_set_object(ctx, changes), error};
        try {
            // The count hides the null third element when there is no error, so the listener then
            // sees two arguments.
            FunctionOps::call(ctx, m_callback, m_collection, error ? 3 : 2, arguments);
        }
        catch (const Exception& e) {
            // Left to the notifier, it would cut short the delivery to the
            // other listeners, whose change sets would be lost.
            if (!report_listener_error(ctx, e))
                throw;
        }
    }
};

} // namespace

JSObjectRef change_set_object(JSContextRef ctx, const CollectionChangeSet& changes)
{
    JSObjectRef object = JSObjectMake(ctx, nullptr, nullptr);
    JSObjectRef deletions;
    // A set that covers every position counts as npos and becomes [null], while deletions at 1 and
    // 3 become [1, 3].
    if (changes.deletions.count(0) == IndexRangeSet::npos) {
        const JSValueRef everything[] = {JSValueMakeNull(ctx)};
        deletions = ObjectOps::make_array(ctx, 1, everything);
    }
    else {
        deletions = index_array(ctx, changes.deletions);
    }
    static const String deletions_name("deletions");
    static const String insertions_name("insertions");
    static const String modifications_name("modifications");
    ObjectOps::set_property(ctx, object, deletions_name, deletions);
    ObjectOps::set_property(ctx, object, insertions_name, index_array(ctx, changes.insertions));
    ObjectOps::set_property(ctx, object, modifications_name, index_array(ctx, changes.modifications));
    return object;
}

void set_listener_hold(std::function<std::shared_ptr<void>()> hold)
{
    t_listener_hold = std::move(hold);
}

std::shared_ptr<void> hold_host_thread()
{
    return t_listener_hold ? t_listener_hold() : nullptr;
}

void set_listener_error_reporter(std::function<void(JSContextRef, const Exception&)> report)
{
    t_listener_error_reporter = std::move(report);
}

size_t listeners_awaiting_first_call() noexcept
{
    return t_awaiting_first_call->load(std::memory_order_relaxed);
}

bool report_listener_error(JSContextRef ctx, const Exception& e)
{
    // False makes the delivery rethrow. An empty std::function must not be called either, as that
    // would throw std::bad_function_call.
    if (!t_listener_error_reporter)
        return false;
    t_listener_error_reporter(ctx, e);
    return true;
}

void CollectionListeners::add_registration(JSContextRef ctx, JSObjectRef callback, CallbackToken token,
                                           const SharedOmbix& ombix)
{
    auto live = std::make_shared<ListenerRegistration>(
        ListenerRegistration{Protected<JSObjectRef>(ctx, callback), hold_host_thread(), {}});
    live->tokens.push_back(std::move(token));
    // Given to the delegate while `live` still points to the registration; the move into the list
    // below leaves it null.
    if (OmbixDelegate* delegate = ombix ? delegate_of(*ombix) : nullptr)
        delegate->end_with_handle(live);
    m_registrations.push_back(std::move(live));
}

CollectionListeners::~CollectionListeners()
{
    // Popped one by one because the vector's own destructor promises no order for its elements.
    while (!m_registrations.empty())
        m_registrations.pop_back();
}

JSObjectRef CollectionListeners::checked_callback(JSContextRef ctx, const Arguments& args)
{
    args.validate_maximum(1);
    return ValueOps::validated_to_function(ctx, args[0]);
}

CollectionChangeCallback make_change_callback(JSContextRef ctx, JSObjectRef collection, JSObjectRef callback)
{
    return CollectionChangeCallback(std::make_shared<ChangeCallback>(ctx, collection, callback));
}

// Splits the list into kept and ended registrations: with f, g, f registered, removing f keeps g
// and ends both others. The swap comes before the ended ones are destroyed, so the list is already
// complete when their tokens go.
void CollectionListeners::remove(JSContextRef ctx, const Arguments& args)
{
    JSObjectRef callback = checked_callback(ctx, args);
    JSGlobalContextRef global = JSContextGetGlobalContext(ctx);
    std::vector<std::shared_ptr<ListenerRegistration>> kept;
    // Reserved before anything is moved out, so a failed allocation leaves the list as it was.
    kept.reserve(m_registrations.size());
    for (std::shared_ptr<ListenerRegistration>& registration : m_registrations) {
        // One the close of its database ended has no function left to match.
        const Protected<JSObjectRef>& held = registration->callback;
        // Functions are compared only within one global context; a registration from another is
        // kept. One without a function is dropped here whatever the argument.
        if (held && (held.context() != global || !JSValueIsStrictEqual(ctx, held, callback)))
            kept.push_back(std::move(registration));
    }
    // The removed ones end here, with the vector that still holds them.
    std::swap(m_registrations, kept);
}

void CollectionListeners::remove_all(const Arguments& args)
{
    // Checked first, so a call refused for an extra argument ends no registration.
    args.validate_maximum(0);
    while (!m_registrations.empty())
        m_registrations.pop_back();
}

} // namespace js
} // namespace ombix
