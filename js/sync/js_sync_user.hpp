#ifndef OMBIX_JS_SYNC_JS_SYNC_USER_HPP
#define OMBIX_JS_SYNC_JS_SYNC_USER_HPP

// `Ombix.Sync.User`: the users of the sync manager as JavaScript sees them.
// JavaScript thread only.

#include "js/jsc/jsc_forward.hpp"

#include <memory>

namespace ombix {

class SyncUser;

namespace js {

JSObjectRef create_user_constructor(JSContextRef ctx);
/// A new `User` object holding `user` (one more strong reference).
JSObjectRef create_user_object(JSContextRef ctx, std::shared_ptr<SyncUser> user);
/// The user a `User` object holds. Anything else, other objects included, is
/// refused with the type error naming `name`.
std::shared_ptr<SyncUser> user_of(JSContextRef ctx, JSValueRef value, const char* name);

} // namespace js
} // namespace ombix

#endif
