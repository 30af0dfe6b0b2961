#ifndef OMBIX_JS_JS_OMBIX_HPP
#define OMBIX_JS_JS_OMBIX_HPP

// The binding's entry: installs the global constructor `Ombix`, with the
// classes hung from it, into a JavaScript context. Runs on the context's
// JavaScript thread.

#include "js/jsc/jsc_forward.hpp"

namespace ombix {
namespace js {

/// Defines `Ombix` (read-only, hidden, not deletable) on the context's global
/// object. When the environment holds OMBIX_DISABLE_SYNC_TO_DISK (whatever its
/// value), file syncing to stable storage stops for the rest of the process.
/// Throws js::Exception when the engine refuses a definition.
void install_global_constructor(JSGlobalContextRef ctx);

/// The `Ombix` constructor of a context with everything hung from it.
JSObjectRef create_ombix_constructor(JSContextRef ctx);

} // namespace js
} // namespace ombix

#endif
