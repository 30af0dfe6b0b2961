#ifndef OMBIX_JS_SYNC_JS_SYNC_SESSION_HPP
#define OMBIX_JS_SYNC_JS_SYNC_SESSION_HPP

// `Ombix.Sync.Session`: the sync session of one database file as JavaScript
// sees it. An object holds its session weakly and never keeps it alive.
// JavaScript thread only.

#include "js/jsc/jsc_forward.hpp"

#include <memory>
#include <string>

namespace ombix {

class SyncSession;

namespace js {

JSObjectRef create_session_constructor(JSContextRef ctx);
/// A new `Session` object for `session`.
JSObjectRef create_session_object(JSContextRef ctx, std::weak_ptr<SyncSession> session);
/// Moves the open handles of the file at `path` that belong to `context` to
/// the file's newest version, before a callback is told that a download is
/// done: the report may reach the JavaScript thread before the change that the
/// downloaded commit raised.
void show_downloaded(const std::string& path, JSGlobalContextRef context);

} // namespace js
} // namespace ombix

#endif
