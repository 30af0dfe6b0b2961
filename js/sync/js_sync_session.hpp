#ifndef OMBIX_JS_SYNC_JS_SYNC_SESSION_HPP
#define OMBIX_JS_SYNC_JS_SYNC_SESSION_HPP

// `Ombix.Sync.Session`: the sync session of one database file as JavaScript
// sees it. An object holds its session weakly and never keeps it alive.
// JavaScript thread only.

#include "js/jsc/jsc_forward.hpp"

#include <memory>

namespace ombix {

class SyncSession;

namespace js {

JSObjectRef create_session_constructor(JSContextRef ctx);
/// A new `Session` object for `session`.
JSObjectRef create_session_object(JSContextRef ctx, std::weak_ptr<SyncSession> session);

} // namespace js
} // namespace ombix

#endif
