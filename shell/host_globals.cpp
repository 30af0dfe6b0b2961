#include "shell/host_globals.hpp"

#include "core/util/format.hpp"
#include "js/jsc/jsc_class.hpp"
#include "shell/bridge.hpp"
#include "shell/host_console.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

// Not in the engine's public headers: the function the engine calls with each
// promise rejected without a handler once its queued jobs have run.
extern "C" void JSGlobalContextSetUnhandledRejectionCallback(JSGlobalContextRef ctx, JSObjectRef function,
                                                             JSValueRef* exception);

namespace ombix {
namespace shell {

namespace {

// Ends the process here: an exception thrown to unwind the script would meet
// its catch and finally blocks, and a timer or job already due would run after
// it. The databases are left as a killed process leaves them, which their
// files are made to survive.
void shell_exit(JSContextRef ctx, JSObjectRef, js::Arguments& args, js::ReturnValue&)
{
    args.validate_maximum(1);
    const double number = args.size() ? js::ValueOps::validated_to_number(ctx, args[0], "status") : 0;
    // Refused rather than narrowed: the parent sees only the low byte of the
    // status, so 256 would read as success, and beyond an int the conversion
    // is undefined.
    if (!(number >= 0 && number < 256))
        throw std::range_error(util::format("status must lie between 0 and 255, got (%1)",
                                            {js::ValueOps::to_string(ctx, args[0]).str()}));
    const int status = int(number);
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

// Called with the promise and its reason: ends the program as an uncaught exception does.
void unhandled_rejection(JSContextRef ctx, JSObjectRef, js::Arguments& args, js::ReturnValue&)
{
    if (Bridge* bridge = Bridge::current())
        bridge->report_uncaught(ctx, args.size() > 1 ? args[1] : JSValueMakeUndefined(ctx), true);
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

JSObjectRef install_host_globals(JSGlobalContextRef ctx)
{
    JSObjectRef global = JSContextGetGlobalObject(ctx);
    JSObjectRef describe_thrown = install_console(ctx);
    JSValueRef exception = nullptr;
    JSGlobalContextSetUnhandledRejectionCallback(
        ctx, make_function(ctx, "unhandledRejection", js::wrap<unhandled_rejection>), &exception);
    js::check_exception(ctx, exception);
    JSObjectRef shell = JSObjectMake(ctx, nullptr, nullptr);
    js::ObjectOps::set_property(ctx, shell, "exit", make_function(ctx, "exit", js::wrap<shell_exit>));
    js::ObjectOps::set_property(ctx, global, "shell", shell, js::hidden);
    return describe_thrown;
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
