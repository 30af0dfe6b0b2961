/*
 * Makes the Session constructor and wraps weak session pointers in instances of the same class.
 */
#include "js/js_sync_session.hpp"

#include "js/jsc/jsc_class.hpp"

namespace ombix {
namespace js {

namespace {

using SessionPtr = std::weak_ptr<SyncSession>;

struct SessionClass : ClassDefinition<SessionPtr> {
    static JsClassDefinition definition()
    {
        JsClassDefinition def;
        def.name = "Session";
        return def;
    }
};

} // namespace

JSObjectRef create_session_constructor(JSContextRef ctx)
{
    return ObjectWrap<SessionClass>::create_constructor(ctx);
}

JSObjectRef create_session_object(JSContextRef ctx, std::weak_ptr<SyncSession> session)
{
    // The instance owns only this heap-allocated weak pointer; finalizing it deletes the pointer
    // and leaves the session's lifetime alone.
    return ObjectWrap<SessionClass>::create_instance(ctx, new SessionPtr(std::move(session)));
}

} // namespace js
} // namespace ombix
