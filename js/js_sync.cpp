/*
 * Builds the Sync constructor and hangs the User and Session constructors from it, so scripts
 * reach them as properties of Sync.
 */
#include "js/js_sync.hpp"

#include "js/jsc/jsc_class.hpp"

#include <memory>

namespace ombix {

// Declarations are enough here: shared and weak pointers can be held and destroyed without the
// full type, since the deleter is fixed when the first owner is made.
class SyncUser;
class SyncSession;

namespace js {

namespace {

struct SyncClass : ClassDefinition<> {
    static JsClassDefinition definition()
    {
        JsClassDefinition def;
        def.name = "Sync";
        return def;
    }
};

// An instance shares ownership, so its user lives at least until the instance is finalized.
struct UserClass : ClassDefinition<std::shared_ptr<SyncUser>> {
    static JsClassDefinition definition()
    {
        JsClassDefinition def;
        def.name = "User";
        return def;
    }
};

// A weak pointer: an instance does not keep its session alive, and native code must lock the
// pointer and expect null.
struct SessionClass : ClassDefinition<std::weak_ptr<SyncSession>> {
    static JsClassDefinition definition()
    {
        JsClassDefinition def;
        def.name = "Session";
        return def;
    }
};

} // namespace

JSObjectRef create_sync_constructor(JSContextRef ctx)
{
    static const String user_name("User");
    static const String session_name("Session");
    JSObjectRef sync = ObjectWrap<SyncClass>::create_constructor(ctx);
    ObjectOps::set_property(ctx, sync, user_name, ObjectWrap<UserClass>::create_constructor(ctx), read_only_hidden);
    ObjectOps::set_property(ctx, sync, session_name, ObjectWrap<SessionClass>::create_constructor(ctx),
                            read_only_hidden);
    return sync;
}

} // namespace js
} // namespace ombix
