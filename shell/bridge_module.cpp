#include "shell/bridge_module.hpp"

#include "core/util/event_loop.hpp"
#include "js/classes/js_ombix.hpp"
#include "js/jsc/jsc_arguments.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "shell/bridge.hpp"

#include <algorithm>
#include <iostream>
#include <mutex>

namespace ombix {
namespace shell {

namespace {

// Process-wide records; weak, so that they keep nothing alive.
std::mutex g_records_mutex;
std::weak_ptr<OmbixBridgeModule> g_last_module;
std::weak_ptr<JsThread> g_previous_js_thread;

std::string json_text(JSContextRef ctx, JSValueRef value)
{
    JSValueRef exception = nullptr;
    JSStringRef json = JSValueCreateJSONString(ctx, value, 0, &exception);
    js::check_exception(ctx, exception);
    return js::String::adopt(json);
}

} // namespace

void OmbixBridgeModule::register_module()
{
    ModuleRegistry::shared().add("Ombix", [] { return std::make_shared<OmbixBridgeModule>(); });
}

void OmbixBridgeModule::set_bridge(const std::shared_ptr<Bridge>& bridge)
{
    m_bridge = bridge;
    std::shared_ptr<OmbixBridgeModule> last;
    {
        std::lock_guard<std::mutex> lock(g_records_mutex);
        last = g_last_module.lock();
        g_last_module = shared_from_this();
    }
    if (last && last.get() != this)
        last->invalidate();
    // A debugging executor would be refused here; this host has none.
    bridge->run_on_js_thread([module = weak_from_this(), weak_bridge = std::weak_ptr<Bridge>(bridge)](
                                 JSGlobalContextRef ctx) {
        auto self = module.lock();
        auto strong_bridge = weak_bridge.lock();
        if (self && strong_bridge)
            self->install(*strong_bridge, ctx);
    });
}

void OmbixBridgeModule::install(Bridge& bridge, JSGlobalContextRef ctx)
{
    std::shared_ptr<JsThread> previous;
    {
        std::lock_guard<std::mutex> lock(g_records_mutex);
        previous = g_previous_js_thread.lock();
        g_previous_js_thread = bridge.js_thread();
    }
    // The previous context's handles must not be closed under its feet. When
    // the host runs this bridge on the previous one's thread there is nothing
    // to wait for, and waiting would never end.
    if (previous && !previous->is_current())
        previous->wait_finished();
    _impl::OmbixCoordinator::clear_all_caches();
    js::install_global_constructor(ctx);
}

std::map<std::string, NativeModule::ExportedMethod> OmbixBridgeModule::exported_methods()
{
    ExportedMethod emit = [module = weak_from_this()](JSContextRef ctx, size_t argc, const JSValueRef argv[]) {
        const js::Arguments args(ctx, argc, argv);
        args.validate_count(2);
        std::string event = js::ValueOps::validated_to_string(ctx, args[0], "eventName");
        std::string object = JSValueIsUndefined(ctx, args[1]) ? std::string() : json_text(ctx, args[1]);
        auto self = module.lock();
        auto bridge = self ? self->bridge() : nullptr;
        if (!bridge || !bridge->main_loop())
            return;
        // Handlers run on the main thread, as the module's other calls do.
        bridge->main_loop()->post([module, event = std::move(event), object = std::move(object)] {
            if (auto self = module.lock())
                self->emit_event(event, object);
        });
    };
    return {{"emit", std::move(emit)}};
}

void OmbixBridgeModule::add_listener(const std::string& event, Handler handler)
{
    std::vector<Handler>& handlers = m_event_handlers[event];
    if (std::find(handlers.begin(), handlers.end(), handler) == handlers.end())
        handlers.push_back(std::move(handler));
}

void OmbixBridgeModule::remove_listener(const std::string& event, const Handler& handler)
{
    auto found = m_event_handlers.find(event);
    if (found == m_event_handlers.end())
        return;
    auto& handlers = found->second;
    handlers.erase(std::remove(handlers.begin(), handlers.end(), handler), handlers.end());
}

void OmbixBridgeModule::emit_event(const std::string& event, const std::string& object)
{
    auto found = m_event_handlers.find(event);
    if (found == m_event_handlers.end())
        return;
    // A copy: handlers added or removed meanwhile count from the next event.
    const std::vector<Handler> handlers = found->second;
    for (const Handler& handler : handlers) {
        try {
            (*handler)(object);
        }
        catch (const std::exception& e) {
            std::cerr << "Uncaught exception in a handler of '" << event << "': " << e.what() << "\n";
        }
    }
}

} // namespace shell
} // namespace ombix
