// Runs one file of JavaScript tests: `test(name, fn)` registers a test, the file
// is evaluated in a context with the binding installed, then every test runs in
// order. Prints one line per test and exits with 1 when one failed.
//
// Helpers the file gets: assert(condition, message), assertEqual(actual,
// expected, message), assertThrows(fn, message text), callNative(fn), which
// calls fn from native code through a method thunk, and runLoopUntil(fn,
// milliseconds), which runs the thread's event loop (where change
// notifications are delivered) until fn() is truthy or the time is up, and
// answers fn(), and collectGarbage(), which runs a full collection at once
// (from a callback the binding runs, it frees whatever the binding holds where
// the collector cannot see it), and notifiersHeld(db.path), the number of
// collection notifiers the coordinator of that open file still holds (0 when
// the file is not open), writeFile(path, text), which makes a file of the
// user's (and the folders on its way), and folderContents(path), an object of
// every name under the folder (as "folder/name") to the file's text, or to
// "<folder>" and "<other>", and moveFile(from, to), which renames a file over
// another. Relative database paths, and those from the working
// directory ("./x"), lie in a new temporary documents directory, removed
// afterwards: runs of one file at once (with and without frequent collection)
// must not share a database.

#include "core/util/event_loop.hpp"
#include "core/util/file.hpp"
#include "js/value/js_file_operations.hpp"
#include "js/classes/js_ombix.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/sync/sync_manager.hpp"
#include "js/jsc/jsc_class.hpp"
#include "test/support/working_folder.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <unistd.h>

using namespace ombix;

// The engine's own synchronous collection, exported for debugging.
extern "C" void JSSynchronousGarbageCollectForDebugging(JSContextRef ctx);

namespace {

const char* const prelude = R"(
var __tests = [];
function test(name, fn) { __tests.push({name, fn}); }
function assert(condition, message) { if (!condition) throw new Error(message || 'assertion failed'); }
function assertEqual(actual, expected, message) {
    if (actual !== expected)
        throw new Error((message ? message + ': ' : '') + 'expected ' + String(expected) + ', got ' + String(actual));
}
function assertThrows(fn, text) {
    try { fn(); } catch (e) {
        if (text !== undefined && e.message !== text)
            throw new Error('expected the message "' + text + '", got "' + e.message + '"');
        return e;
    }
    throw new Error('expected an exception' + (text ? ' "' + text + '"' : ''));
}
)";

const char* const run_all = R"(
(function() {
    var failed = 0;
    for (var t of __tests) {
        try { t.fn(); console.log('ok   ' + t.name); }
        catch (e) { ++failed; console.log('FAIL ' + t.name + ': ' + e.message + '\n' + (e.stack || '')); }
    }
    console.log(__tests.length + ' tests, ' + failed + ' failed');
    return failed;
})()
)";

void log(JSContextRef ctx, JSObjectRef, js::Arguments& args, js::ReturnValue&)
{
    std::cout << js::ValueOps::to_string(ctx, args[0]).str() << std::endl;
}

void call_native(JSContextRef ctx, JSObjectRef self, js::Arguments& args, js::ReturnValue& result)
{
    args.validate_count(1);
    result.set(js::FunctionOps::call(ctx, js::ValueOps::validated_to_function(ctx, args[0]), self, 0, nullptr));
}

void collect_garbage(JSContextRef ctx, JSObjectRef, js::Arguments& args, js::ReturnValue&)
{
    args.validate_maximum(0);
    JSSynchronousGarbageCollectForDebugging(ctx);
}

void notifiers_held(JSContextRef ctx, JSObjectRef, js::Arguments& args, js::ReturnValue& result)
{
    args.validate_count(1);
    auto coordinator =
        _impl::OmbixCoordinator::get_existing_coordinator(js::ValueOps::validated_to_string(ctx, args[0]).str());
    result.set(double(coordinator ? coordinator->notifier_count() : 0));
}

void run_loop_until(JSContextRef ctx, JSObjectRef self, js::Arguments& args, js::ReturnValue& result)
{
    args.validate_maximum(2);
    JSObjectRef condition = js::ValueOps::validated_to_function(ctx, args[0]);
    const double milliseconds = args.size() > 1 ? js::ValueOps::validated_to_number(ctx, args[1]) : 5000;
    auto done = [&] { return js::ValueOps::to_boolean(ctx, js::FunctionOps::call(ctx, condition, self, 0, nullptr)); };
    result.set(util::EventLoop::current()->run_until(done, std::chrono::milliseconds(int64_t(milliseconds))));
}

// makeLink(target, path): a symbolic link, whose target need not exist; a link
// already at `path` is turned to `target` at once, as an installer does.
void make_link(JSContextRef ctx, JSObjectRef, js::Arguments& args, js::ReturnValue&)
{
    args.validate_count(2);
    const std::string target = js::ValueOps::validated_to_string(ctx, args[0]).str();
    const std::string path = js::ValueOps::validated_to_string(ctx, args[1]).str();
    const std::string made = path + ".new-link";
    if (::symlink(target.c_str(), made.c_str()) != 0)
        throw std::runtime_error("symlink() failed for " + made);
    if (::rename(made.c_str(), path.c_str()) != 0)
        throw std::runtime_error("rename() failed for " + path);
}

// moveFile(from, to): renames `from` over `to`, as a restore of a backup by
// moving it does.
void move_file(JSContextRef ctx, JSObjectRef, js::Arguments& args, js::ReturnValue&)
{
    args.validate_count(2);
    const std::string from = js::ValueOps::validated_to_string(ctx, args[0]).str();
    const std::string to = js::ValueOps::validated_to_string(ctx, args[1]).str();
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw std::runtime_error("rename() failed for " + to);
}

void write_file(JSContextRef ctx, JSObjectRef, js::Arguments& args, js::ReturnValue&)
{
    args.validate_count(2);
    const std::string path = js::ValueOps::validated_to_string(ctx, args[0]).str();
    const std::string text = js::ValueOps::validated_to_string(ctx, args[1]).str();
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        util::make_dir(path.substr(0, slash));
    util::File file(path, util::File::access_ReadWrite, util::File::create_Auto, util::File::flag_Trunc);
    file.write(text.data(), text.size());
}

void folder_contents(JSContextRef ctx, JSObjectRef, js::Arguments& args, js::ReturnValue& result)
{
    args.validate_count(1);
    JSObjectRef contents = JSObjectMake(ctx, nullptr, nullptr);
    for (const auto& entry : test::folder_contents(js::ValueOps::validated_to_string(ctx, args[0]).str()))
        js::ObjectOps::set_property(ctx, contents, entry.first, js::ValueOps::from_string(ctx, entry.second));
    result.set(contents);
}

bool evaluate(JSGlobalContextRef ctx, const std::string& script, const std::string& source, JSValueRef* result)
{
    JSValueRef exception = nullptr;
    *result = JSEvaluateScript(ctx, js::String(script), nullptr, js::String(source), 1, &exception);
    if (exception) {
        std::cout << source << ": " << js::ValueOps::to_string(ctx, exception).str() << std::endl;
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " test-file.js\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 2;
    }
    std::ostringstream text;
    text << in.rdbuf();

    char documents[] = "/tmp/ombix_js_runner_XXXXXX";
    if (!::mkdtemp(documents)) {
        std::cerr << "cannot make a temporary directory\n";
        return 2;
    }
    js::set_documents_directory_path(documents);
    if (::chdir(documents) != 0) {
        std::cerr << "cannot enter " << documents << "\n";
        return 2;
    }

    JSGlobalContextRef ctx = JSGlobalContextCreate(nullptr);
    int status = 1;
    try {
        js::install_global_constructor(ctx);
        JSObjectRef global = JSContextGetGlobalObject(ctx);
        JSObjectRef console = JSObjectMake(ctx, nullptr, nullptr);
        js::ObjectOps::set_property(ctx, console, "log", JSObjectMakeFunctionWithCallback(ctx, nullptr, js::wrap<log>));
        js::ObjectOps::set_property(ctx, global, "console", console);
        js::ObjectOps::set_property(ctx, global, "callNative",
                                    JSObjectMakeFunctionWithCallback(ctx, nullptr, js::wrap<call_native>));
        js::ObjectOps::set_property(ctx, global, "runLoopUntil",
                                    JSObjectMakeFunctionWithCallback(ctx, nullptr, js::wrap<run_loop_until>));
        js::ObjectOps::set_property(ctx, global, "notifiersHeld",
                                    JSObjectMakeFunctionWithCallback(ctx, nullptr, js::wrap<notifiers_held>));
        js::ObjectOps::set_property(ctx, global, "collectGarbage",
                                    JSObjectMakeFunctionWithCallback(ctx, nullptr, js::wrap<collect_garbage>));
        js::ObjectOps::set_property(ctx, global, "makeLink",
                                    JSObjectMakeFunctionWithCallback(ctx, nullptr, js::wrap<make_link>));
        js::ObjectOps::set_property(ctx, global, "moveFile",
                                    JSObjectMakeFunctionWithCallback(ctx, nullptr, js::wrap<move_file>));
        js::ObjectOps::set_property(ctx, global, "writeFile",
                                    JSObjectMakeFunctionWithCallback(ctx, nullptr, js::wrap<write_file>));
        js::ObjectOps::set_property(ctx, global, "folderContents",
                                    JSObjectMakeFunctionWithCallback(ctx, nullptr, js::wrap<folder_contents>));
        JSValueRef result = nullptr;
        if (evaluate(ctx, prelude, "prelude", &result) && evaluate(ctx, text.str(), argv[1], &result) &&
            evaluate(ctx, run_all, "runner", &result))
            status = js::ValueOps::to_number(ctx, result) == 0 ? 0 : 1;
    }
    catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
    }
    JSGlobalContextRelease(ctx);
    SyncManager::shared().stop_client();
    _impl::OmbixCoordinator::clear_all_caches();
    util::remove_dir_recursive(documents);
    return status;
}
