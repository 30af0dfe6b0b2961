#include "js/value/js_ombix_delegate.hpp"

#include "js/value/js_instances.hpp"
#include "js/jsc/jsc_object.hpp"
#include "js/jsc/jsc_value.hpp"

#include <algorithm>
#include <stdexcept>

namespace ombix {
namespace js {

OmbixDelegate::OmbixDelegate(const SharedOmbix& ombix, JSContextRef ctx)
    : m_global_context(JSContextGetGlobalContext(ctx))
    , m_handle(ombix)
{
}

void OmbixDelegate::did_change(const std::vector<ObservedRow>&, const std::vector<void*>&, bool)
{
    call_listeners("change");
}

void OmbixDelegate::call_listeners(const char* name)
{
    SharedOmbix ombix = m_handle.lock();
    if (!ombix)
        throw std::runtime_error("Ombix no longer exists");
    JSContextRef ctx = m_global_context;
    JSObjectRef database = create_ombix_instance(ctx, std::move(ombix));
    // Protected while the listeners run: a listener may trigger a collection.
    Protected<JSValueRef> kept(ctx, database);
    JSValueRef arguments[] = {database, ValueOps::from_string(ctx, name)};
    // A listener may add or remove listeners (or close the handle, which
    // destroys this delegate); the copy is what this delivery walks.
    const std::vector<Protected<JSObjectRef>> listeners = m_change_listeners;
    for (const Protected<JSObjectRef>& listener : listeners)
        FunctionOps::call(ctx, listener, database, 2, arguments);
}

void OmbixDelegate::add_listener(JSObjectRef function)
{
    auto same = [&](const Protected<JSObjectRef>& held) { return held.get() == function; };
    if (std::none_of(m_change_listeners.begin(), m_change_listeners.end(), same))
        m_change_listeners.emplace_back(m_global_context.get(), function);
}

void OmbixDelegate::remove_listener(JSObjectRef function)
{
    auto it = std::find_if(m_change_listeners.begin(), m_change_listeners.end(),
                           [&](const Protected<JSObjectRef>& held) { return held.get() == function; });
    if (it != m_change_listeners.end())
        m_change_listeners.erase(it);
}

void OmbixDelegate::remove_all_listeners()
{
    m_change_listeners.clear();
}

OmbixDelegate* delegate_of(const Ombix& ombix) noexcept
{
    return dynamic_cast<OmbixDelegate*>(ombix.binding_context());
}

} // namespace js
} // namespace ombix
