/*
 * Presents sync users to JavaScript as objects that each own a shared pointer to a SyncUser, so a
 * user lives at least as long as a script can reach an object for it. The static functions get
 * users from the shared sync manager, and each sets up the manager's storage before asking it for
 * anything. What they get is wrapped by `create_user_object`; instance members unwrap it again
 * through `user`, and other code does so through `user_of`, which also checks the value's class.
 */
#include "js/sync/js_sync_user.hpp"

#include "js/sync/js_sync_handlers.hpp"
#include "js/sync/js_sync_session.hpp"
#include "js/jsc/jsc_class.hpp"
#include "object-store/src/sync/sync_manager.hpp"
#include "object-store/src/sync/sync_user.hpp"

#include <stdexcept>

namespace ombix {
namespace js {

namespace {

using UserPtr = std::shared_ptr<SyncUser>;

void get_server(JSContextRef ctx, JSObjectRef object, ReturnValue& result);
void get_identity(JSContextRef ctx, JSObjectRef object, ReturnValue& result);
void get_token(JSContextRef ctx, JSObjectRef object, ReturnValue& result);
void is_admin(JSContextRef ctx, JSObjectRef object, ReturnValue& result);
void is_admin_token(JSContextRef ctx, JSObjectRef object, ReturnValue& result);
void create_user(JSContextRef ctx, JSObjectRef, Arguments& args, ReturnValue& result);
void admin_user(JSContextRef ctx, JSObjectRef, Arguments& args, ReturnValue& result);
void get_existing_user(JSContextRef ctx, JSObjectRef, Arguments& args, ReturnValue& result);
void all_users(JSContextRef ctx, JSObjectRef, ReturnValue& result);
void logout(JSContextRef ctx, JSObjectRef this_object, Arguments&, ReturnValue&);
void session_for_on_disk_path(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result);

// Static members look users up or create them, and instance members act on the one user an object
// holds. "all" is a property with a getter, so each read asks the manager anew.
struct UserClass : ClassDefinition<UserPtr> {
    static JsClassDefinition definition()
    {
        JsClassDefinition def;
        def.name = "User";
        def.static_methods = {
            {"createUser", wrap<create_user>},
            {"_adminUser", wrap<admin_user>},
            {"_getExistingUser", wrap<get_existing_user>},
        };
        def.static_properties = {{"all", {wrap<all_users>}}};
        def.properties = {
            {"server", {wrap<get_server>}},
            {"identity", {wrap<get_identity>}},
            {"token", {wrap<get_token>}},
            {"isAdmin", {wrap<is_admin>}},
            {"isAdminToken", {wrap<is_admin_token>}},
        };
        def.methods = {
            {"_logout", wrap<logout>},
            {"_sessionForOnDiskPath", wrap<session_for_on_disk_path>},
        };
        return def;
    }
};

// Throws where there is no user, so that callers can use the result without a check. The reference
// is good for as long as the object keeps its pointer; code that needs the user for longer must
// take a shared pointer.
SyncUser& user(JSContextRef ctx, JSObjectRef object)
{
    UserPtr* user = ObjectWrap<UserClass>::get_own_internal(ctx, object);
    if (!user || !*user)
        throw std::logic_error("The User object holds no user");
    return **user;
}

void get_server(JSContextRef ctx, JSObjectRef object, ReturnValue& result)
{
    result.set(user(ctx, object).server_url());
}

void get_identity(JSContextRef ctx, JSObjectRef object, ReturnValue& result)
{
    result.set(user(ctx, object).identity());
}

// This is the user's refresh token, not the access token that a session is given through
// `_refreshAccessToken`.
void get_token(JSContextRef ctx, JSObjectRef object, ReturnValue& result)
{
    result.set(user(ctx, object).refresh_token());
}

// Either source is enough: a token of the admin type, or the admin flag on the user. A user of the
// normal type with the flag set answers true here and false for `isAdminToken`.
void is_admin(JSContextRef ctx, JSObjectRef object, ReturnValue& result)
{
    const SyncUser& u = user(ctx, object);
    result.set(u.token_type() == SyncUser::TokenType::Admin || u.is_admin());
}

void is_admin_token(JSContextRef ctx, JSObjectRef object, ReturnValue& result)
{
    result.set(user(ctx, object).token_type() == SyncUser::TokenType::Admin);
}

// Takes the server first, then the identity and the refresh token. Three to five arguments are
// accepted, and all three strings are validated before the manager is asked for the user.
void create_user(JSContextRef ctx, JSObjectRef, Arguments& args, ReturnValue& result)
{
    if (args.size() < 3 || args.size() > 5)
        throw std::invalid_argument("Invalid arguments");
    const std::string identity = ValueOps::validated_to_string(ctx, args[1], "identity");
    const std::string server = ValueOps::validated_to_string(ctx, args[0], "authServerUrl");
    configure_sync_manager_once();
    std::string token = ValueOps::validated_to_string(ctx, args[2], "refreshToken");
    // The identifier is built as identity, then server, the reverse of the script's argument
    // order. Both are strings, so swapping them would compile and look up a different user.
    UserPtr u = SyncManager::shared().get_user({identity, server}, std::move(token));
    // The manager hands out no user that the server has rejected: a User
    // object never stands for nobody.
    if (!u)
        throw std::runtime_error("The user '" + identity + "' of '" + server +
                                 "' is in the error state: log it out before logging it in again.");
    // Only a call with all five arguments touches the admin flag. With three or four the user
    // keeps the flag it has, which matters when the manager returns a user it already knew.
    if (args.size() == 5)
        u->set_is_admin(ValueOps::validated_to_boolean(ctx, args[4], "isAdmin"));
    result.set(create_user_object(ctx, std::move(u)));
}

// There is no identity argument: the manager is given just the server and the token.
void admin_user(JSContextRef ctx, JSObjectRef, Arguments& args, ReturnValue& result)
{
    if (args.size() != 2)
        throw std::invalid_argument("Invalid arguments");
    configure_sync_manager_once();
    const std::string server = ValueOps::validated_to_string(ctx, args[0], "authServerUrl");
    const std::string token = ValueOps::validated_to_string(ctx, args[1], "refreshToken");
    result.set(create_user_object(ctx, SyncManager::shared().admin_user(server, token)));
}

// Takes no token, since it only looks a user up. When the manager knows none with this identity
// and server, the result is left unset and nothing is thrown.
void get_existing_user(JSContextRef ctx, JSObjectRef, Arguments& args, ReturnValue& result)
{
    args.validate_count(2);
    configure_sync_manager_once();
    const std::string identity = ValueOps::validated_to_string(ctx, args[1], "identity");
    const std::string server = ValueOps::validated_to_string(ctx, args[0], "authServerUrl");
    if (UserPtr u = SyncManager::shared().get_existing_user({identity, server}))
        result.set(create_user_object(ctx, std::move(u)));
}

// Returns an object that maps identities to User objects, built at each read. It is a snapshot: a
// user added later shows up only in the next read.
void all_users(JSContextRef ctx, JSObjectRef, ReturnValue& result)
{
    JSObjectRef users = JSObjectMake(ctx, nullptr, nullptr);
    configure_sync_manager_once();
    for (UserPtr& u : SyncManager::shared().all_users()) {
        // Users with an admin token are left out; only the normal type is listed.
        if (u->token_type() != SyncUser::TokenType::Normal)
            continue;
        // Read before the next statement moves `u` away: afterwards the pointer is empty and the
        // identity could not be reached through it.
        const String name(u->identity());
        ObjectOps::set_property(ctx, users, name, create_user_object(ctx, std::move(u)),
                                kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontDelete);
    }
    result.set(users);
}

// Acts on the shared SyncUser, so every User object that holds the same user sees it logged out.
// The JavaScript object itself stays usable.
void logout(JSContextRef ctx, JSObjectRef this_object, Arguments&, ReturnValue&)
{
    user(ctx, this_object).log_out();
}

// The result is left unset when the user has no session for the path. The Session object does not
// keep the session alive, so a script may hold one whose session ends later.
void session_for_on_disk_path(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result)
{
    const std::string path = ValueOps::validated_to_string(ctx, args[0]);
    if (auto session = user(ctx, this_object).session_for_on_disk_path(path))
        result.set(create_session_object(ctx, session));
}

} // namespace

JSObjectRef create_user_constructor(JSContextRef ctx)
{
    return ObjectWrap<UserClass>::create_constructor(ctx);
}

// The new object takes over a shared pointer of its own on the heap. Two calls for one user give
// two JavaScript objects that share the same SyncUser.
JSObjectRef create_user_object(JSContextRef ctx, std::shared_ptr<SyncUser> user)
{
    return ObjectWrap<UserClass>::create_instance(ctx, new UserPtr(std::move(user)));
}

// The class is checked before the object is unwrapped, so a plain object with the same property
// names is refused. A User object that holds no user ends in the same type error, in which `name`
// tells the script which value was wrong. The caller gets a shared pointer and may keep the user
// after the object has been collected.
std::shared_ptr<SyncUser> user_of(JSContextRef ctx, JSValueRef value, const char* name)
{
    if (JSValueIsObjectOfClass(ctx, value, ObjectWrap<UserClass>::get_class())) {
        // The value is known to be an object here, so the conversion has nothing to throw and no
        // exception slot is passed.
        JSObjectRef object = JSValueToObject(ctx, value, nullptr);
        if (UserPtr* u = ObjectWrap<UserClass>::get_internal(ctx, object); u && *u)
            return *u;
    }
    throw TypeErrorException(name, "User", ValueOps::to_string(ctx, value));
}

} // namespace js
} // namespace ombix
