#include "js/value/js_ombix_delegate.hpp"

#include "js/value/js_collection_listeners.hpp"
#include "js/value/js_instances.hpp"
#include "js/jsc/jsc_class.hpp"
#include "js/jsc/jsc_heap.hpp"
#include "js/jsc/jsc_object.hpp"
#include "js/jsc/jsc_value.hpp"

#include <algorithm>
#include <stdexcept>

namespace ombix {
namespace js {

OmbixDelegate::OmbixDelegate(const SharedOmbix& ombix, JSContextRef ctx, JSObjectRef opened_as)
    : m_global_context(JSContextGetGlobalContext(ctx))
    , m_handle(ombix)
    , m_collections_sooner(ctx, opened_as)
{
}

void OmbixDelegate::opened_again(JSObjectRef object)
{
    m_collections_sooner.opened_again(object);
}

OmbixDelegate::~OmbixDelegate()
{
    for (const std::weak_ptr<ListenerRegistration>& weak : m_listener_registrations) {
        if (std::shared_ptr<ListenerRegistration> registration = weak.lock()) {
            registration->tokens.clear();
            registration->hold.reset();
            registration->callback = {};
        }
    }
}

void OmbixDelegate::end_with_handle(const std::shared_ptr<ListenerRegistration>& registration)
{
    m_listener_registrations.erase(std::remove_if(m_listener_registrations.begin(), m_listener_registrations.end(),
                                                  [](const auto& weak) { return weak.expired(); }),
                                   m_listener_registrations.end());
    m_listener_registrations.push_back(registration);
}

void OmbixDelegate::did_change(const std::vector<ObservedRow>&, const std::vector<void*>&, bool version_changed)
{
    // The listeners hear of each new version once: a rollback, or a write
    // begun on the newest version, brings none.
    if (version_changed)
        call_listeners("change");
}

void OmbixDelegate::call_listeners(const char* name)
{
    SharedOmbix ombix = m_handle.lock();
    if (!ombix)
        throw std::runtime_error("Ombix no longer exists");
    JSContextRef ctx = m_global_context;
    // The database object holds the handle for the whole delivery.
    const Ombix& handle = *ombix;
    JSObjectRef database = create_ombix_instance(ctx, std::move(ombix));
    // Protected while the listeners run: a listener may trigger a collection.
    Protected<JSValueRef> kept(ctx, database);
    JSValueRef arguments[] = {database, ValueOps::from_string(ctx, name)};
    // A listener may add or remove listeners, or close the handle (which
    // keeps this delegate until the delivery returns): the copy is what this
    // delivery walks, and it calls only those still registered while the
    // handle is open. One added meanwhile hears the next version.
    const std::vector<ChangeListener> listeners = m_change_listeners;
    for (const ChangeListener& listener : listeners) {
        if (handle.is_closed())
            return;
        if (!is_registered(listener.registration))
            continue;
        try {
            FunctionOps::call(ctx, listener.function, database, 2, arguments);
        }
        catch (const Exception& e) {
            // A script's commit takes it back. From the loop nobody would
            // catch it, and it would cost the later listeners and those of
            // the collections this change.
            if (ScriptCallScope::any() || !report_listener_error(ctx, e))
                throw;
        }
    }
}

bool OmbixDelegate::is_registered(uint64_t registration) const noexcept
{
    return std::any_of(m_change_listeners.begin(), m_change_listeners.end(),
                       [&](const ChangeListener& held) { return held.registration == registration; });
}

void OmbixDelegate::add_listener(JSObjectRef function)
{
    const bool held = std::any_of(m_change_listeners.begin(), m_change_listeners.end(),
                                  [&](const ChangeListener& listener) { return listener.function.get() == function; });
    if (!held)
        m_change_listeners.push_back({++m_last_registration, {m_global_context.get(), function}});
    hold_handle_while_listened();
}

void OmbixDelegate::remove_listener(JSObjectRef function)
{
    auto it = std::find_if(m_change_listeners.begin(), m_change_listeners.end(),
                           [&](const ChangeListener& held) { return held.function.get() == function; });
    if (it != m_change_listeners.end())
        m_change_listeners.erase(it);
    hold_handle_while_listened();
}

void OmbixDelegate::remove_all_listeners()
{
    m_change_listeners.clear();
    hold_handle_while_listened();
}

void OmbixDelegate::hold_handle_while_listened()
{
    // The caller holds the handle too: letting go here never ends it under
    // the call.
    if (m_change_listeners.empty())
        m_held_handle.reset();
    else if (!m_held_handle)
        m_held_handle = m_handle.lock();
}

OmbixDelegate* delegate_of(const Ombix& ombix) noexcept
{
    return dynamic_cast<OmbixDelegate*>(ombix.binding_context());
}

} // namespace js
} // namespace ombix
