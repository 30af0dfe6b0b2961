#ifndef OMBIX_SHELL_BRIDGE_MODULE_HPP
#define OMBIX_SHELL_BRIDGE_MODULE_HPP

// The database's native module, "Ombix". For each bridge it installs the
// JavaScript API on the bridge's JavaScript thread, once the previous bridge's
// JavaScript thread has ended and every database handle opened before has been
// closed. It also carries a small event channel from JavaScript
// (`modules.Ombix.emit(name, value)`) to native handlers on the main thread.

#include "shell/native_module.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ombix {
namespace shell {

class OmbixBridgeModule : public NativeModule, public std::enable_shared_from_this<OmbixBridgeModule> {
public:
    /// Gets the value given to emit, as JSON text ("" for undefined).
    using Handler = std::shared_ptr<const std::function<void(const std::string&)>>;

    /// Joins the module registry; the shell calls it once at start-up.
    static void register_module();

    std::string name() const override
    {
        return "Ombix";
    }
    /// Main thread. Invalidates the module that had the previous bridge, then
    /// queues the installation on the bridge's JavaScript thread.
    void set_bridge(const std::shared_ptr<Bridge>& bridge) override;
    std::map<std::string, ExportedMethod> exported_methods() override;
    std::shared_ptr<Bridge> bridge() const
    {
        return m_bridge.lock();
    }

    /// Main thread. A handler object is held once per event name.
    void add_listener(const std::string& event, Handler handler);
    void remove_listener(const std::string& event, const Handler& handler);
    /// Main thread. Calls the handlers of `event` that were registered when it
    /// started, in the order they were added; an exception from one is reported
    /// on stderr and the others still run.
    void emit_event(const std::string& event, const std::string& object);

private:
    std::weak_ptr<Bridge> m_bridge;
    std::map<std::string, std::vector<Handler>> m_event_handlers;

    void install(Bridge& bridge, JSGlobalContextRef ctx);
};

} // namespace shell
} // namespace ombix

#endif
