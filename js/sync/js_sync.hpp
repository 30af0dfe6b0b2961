#ifndef OMBIX_JS_SYNC_JS_SYNC_HPP
#define OMBIX_JS_SYNC_JS_SYNC_HPP

// The classes of synchronisation: Sync (static members only), User, Session
// and Subscription.

#include "js/jsc/jsc_forward.hpp"

namespace ombix {
namespace js {

/// `Ombix.Sync` of a context, with `User` and `Session` hung from it.
/// Throws js::Exception.
JSObjectRef create_sync_constructor(JSContextRef ctx);

} // namespace js
} // namespace ombix

#endif
