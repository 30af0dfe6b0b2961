#ifndef OMBIX_JS_CLASSES_JS_OMBIX_HPP
#define OMBIX_JS_CLASSES_JS_OMBIX_HPP

// The binding's entry: installs the global constructor `Ombix`, with the
// classes hung from it, into a JavaScript context. Runs on the context's
// JavaScript thread.

#include "js/jsc/jsc_forward.hpp"
#include "js/value/js_instances.hpp"

#include <memory>

namespace ombix {

class Ombix;

namespace js {

/// Defines `Ombix` (read-only, hidden, not deletable) on the context's global
/// object. When the environment holds OMBIX_DISABLE_SYNC_TO_DISK (whatever its
/// value), file syncing to stable storage stops for the rest of the process.
/// Throws js::Exception when the engine refuses a definition.
void install_global_constructor(JSGlobalContextRef ctx);

/// The `Ombix` constructor of a context with everything hung from it.
JSObjectRef create_ombix_constructor(JSContextRef ctx);

/// Gives a database object `ombix` in place of the reference it held.
void set_ombix_instance(JSContextRef ctx, JSObjectRef object, std::shared_ptr<Ombix> ombix);
/// Drops the reference a database object holds; its methods then fail.
void release_ombix_instance(JSContextRef ctx, JSObjectRef object);

/// Closes every handle opened from the context `ctx`, rolling back a write
/// transaction left open. A host ending a context calls it first: a handle
/// keeps its context alive, so releasing the context ends neither, and an
/// open write transaction would hold the file's write lock for good.
void close_context_handles(JSGlobalContextRef ctx);

} // namespace js
} // namespace ombix

#endif
