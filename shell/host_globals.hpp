#ifndef OMBIX_SHELL_HOST_GLOBALS_HPP
#define OMBIX_SHELL_HOST_GLOBALS_HPP

// What a headless script gets from its host: `console` (shell/host_console.hpp),
// `shell.exit(status)` (which ends the process at once: nothing of the script
// runs after it), `modules.<name>.<method>` for the methods the native
// modules export, and the report of a promise rejected with no handler, which
// ends the program as an uncaught exception does. The timers are the bridge's
// (shell/host_timers.hpp).

#include "js/jsc/jsc_forward.hpp"
#include "shell/native_module.hpp"

#include <memory>
#include <vector>

namespace ombix {
namespace shell {

/// On the bridge's JavaScript thread, before any script runs. Returns the
/// console's text of a thrown value (see install_console).
JSObjectRef install_host_globals(JSGlobalContextRef ctx);
/// On the bridge's JavaScript thread. Throws js::Exception.
void install_module_objects(JSGlobalContextRef ctx, const std::vector<std::shared_ptr<NativeModule>>& modules);

} // namespace shell
} // namespace ombix

#endif
