#include "shell/host_globals.hpp"

#include "js/jsc/jsc_class.hpp"
#include "shell/bridge.hpp"

#include <cstdio>
#include <string>

namespace ombix {
namespace shell {

namespace {

// The arguments as text, separated by blanks; a value whose text cannot be
// made throws out of the call like any script error.
std::string join(JSContextRef ctx, js::Arguments& args)
{
    std::string line;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i)
            line += ' ';
        line += js::ValueOps::to_string(ctx, args[i]).str();
    }
    line += '\n';
    return line;
}

void console_log(JSContextRef ctx, JSObjectRef, js::Arguments& args, js::ReturnValue&)
{
    const std::string line = join(ctx, args);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void console_error(JSContextRef ctx, JSObjectRef, js::Arguments& args, js::ReturnValue&)
{
    const std::string line = join(ctx, args);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void shell_exit(JSContextRef ctx, JSObjectRef, js::Arguments& args, js::ReturnValue&)
{
    args.validate_maximum(1);
    const int status = args.size() ? int(js::ValueOps::validated_to_number(ctx, args[0], "status")) : 0;
    Bridge* bridge = Bridge::current();
    bridge->exit(status);
    // Unwinds the script; the bridge never reports this value.
    throw js::Exception(ctx, bridge->exit_marker());
}

JSObjectRef make_function(JSContextRef ctx, const char* name, JSObjectCallAsFunctionCallback callback)
{
    const js::String function_name(name);
    return JSObjectMakeFunctionWithCallback(ctx, function_name, callback);
}

// A function object for one exported method; it owns a copy of the method.
JSValueRef call_exported(JSContextRef ctx, JSObjectRef function, JSObjectRef, size_t argc, const JSValueRef argv[],
                         JSValueRef* exception)
{
    auto method = static_cast<NativeModule::ExportedMethod*>(JSObjectGetPrivate(function));
    try {
        (*method)(ctx, argc, argv);
    }
    catch (const std::exception& e) {
        js::set_exception(ctx, exception, e);
        return nullptr;
    }
    return JSValueMakeUndefined(ctx);
}

void finalize_exported(JSObjectRef function)
{
    delete static_cast<NativeModule::ExportedMethod*>(JSObjectGetPrivate(function));
}

JSClassRef exported_method_class()
{
    static const JSClassRef cls = [] {
        JSClassDefinition def = kJSClassDefinitionEmpty;
        def.className = "ExportedMethod";
        def.callAsFunction = call_exported;
        def.finalize = finalize_exported;
        return JSClassCreate(&def);
    }();
    return cls;
}

} // namespace

void install_host_globals(JSGlobalContextRef ctx)
{
    JSObjectRef global = JSContextGetGlobalObject(ctx);
    JSObjectRef console = JSObjectMake(ctx, nullptr, nullptr);
    js::ObjectOps::set_property(ctx, console, "log", make_function(ctx, "log", js::wrap<console_log>));
    js::ObjectOps::set_property(ctx, console, "error", make_function(ctx, "error", js::wrap<console_error>));
    js::ObjectOps::set_property(ctx, global, "console", console, js::hidden);
    JSObjectRef shell = JSObjectMake(ctx, nullptr, nullptr);
    js::ObjectOps::set_property(ctx, shell, "exit", make_function(ctx, "exit", js::wrap<shell_exit>));
    js::ObjectOps::set_property(ctx, global, "shell", shell, js::hidden);
}

void install_module_objects(JSGlobalContextRef ctx, const std::vector<std::shared_ptr<NativeModule>>& modules)
{
    JSObjectRef table = JSObjectMake(ctx, nullptr, nullptr);
    for (const auto& module : modules) {
        JSObjectRef object = JSObjectMake(ctx, nullptr, nullptr);
        for (auto& [name, method] : module->exported_methods()) {
            JSObjectRef function =
                JSObjectMake(ctx, exported_method_class(), new NativeModule::ExportedMethod(std::move(method)));
            js::ObjectOps::set_property(ctx, object, js::String(name), function, js::read_only_hidden);
        }
        js::ObjectOps::set_property(ctx, table, js::String(module->name()), object, js::read_only_hidden);
    }
    js::ObjectOps::set_property(ctx, JSContextGetGlobalObject(ctx), "modules", table, js::hidden);
}

} // namespace shell
} // namespace ombix
