/*
 * Checks the shell at three levels. The end-to-end tests write a bundle into a temporary
 * directory, run the shell executable on it as a child process, and compare its exit status,
 * stdout and stderr. The bridge tests start bridges inside the test process and queue tasks on
 * their JavaScript threads, to pin down how threads start, fail, hand over and end. The module
 * tests register listeners on a module and emit events to them. Waits that could hang on a broken
 * thread are mostly bounded at 20 seconds, so that a failure shows as a wrong value.
 */
#include "shell/bridge.hpp"
#include "shell/bridge_module.hpp"

#include "core/util/event_loop.hpp"
#include "js/jsc/jsc_value.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/shared_ombix.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

using namespace ombix;
using namespace ombix::shell;
namespace fs = std::filesystem;

namespace {

// A directory that lives as long as the object. The process id keeps test processes running side
// by side apart, and the clock count separates directories made within one process, as in the test
// that holds two at once.
struct TempDir {
    fs::path path;
    TempDir()
    {
        path = fs::temp_directory_path() /
               ("ombix_shell_" + std::to_string(::getpid()) + "_" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(path);
    }
    ~TempDir()
    {
        // The overload taking an error code doesn't throw on a failed removal; an exception
        // leaving a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

struct RunResult {
    int status;
    std::string out;
    std::string err;
};

std::string read_file(const fs::path& path)
{
    std::ifstream in(path);
    // Copies raw characters up to the end of the file, so zero bytes and line ends survive. A file
    // that can't be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the shell executable on a resource directory, in `documents` (the
// resource directory when empty).
RunResult run_shell(const fs::path& resources, const fs::path& documents = {})
{
    const fs::path out = resources / "stdout.txt";
    const fs::path err = resources / "stderr.txt";
    // The `cd` sets the working directory, which is where a bundle's relative database paths land.
    // The output files are emptied by the redirection on each run, so a second run in the same
    // directory doesn't see the first one's text.
    const std::string command = "cd '" + (documents.empty() ? resources : documents).string() + "' && " +
                                std::string(OMBIX_SHELL_PATH) + " '" + resources.string() + "' >'" + out.string() +
                                "' 2>'" + err.string() + "'";
    const int raw = std::system(command.c_str());
    // `std::system` returns a wait status, not an exit code: an exit with 3 has to be unpacked to
    // give 3. -1 stands for a command that didn't exit normally.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out), read_file(err)};
}

void write_bundle(const fs::path& dir, const std::string& text)
{
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the shell starts. Opening it truncates, which lets a test replace its bundle between runs.
    std::ofstream(dir / "main.jsbundle") << text;
}

// The value of a script on the bridge's JavaScript thread, as text.
std::string eval_on(Bridge& bridge, const std::string& script)
{
    std::promise<std::string> result;
    bridge.run_on_js_thread([&](JSGlobalContextRef ctx) {
        JSValueRef exception = nullptr;
        JSValueRef value = JSEvaluateScript(ctx, js::String(script), nullptr, nullptr, 1, &exception);
        // A script that throws leaves its exception here, and its text becomes the result, so the
        // caller's comparison fails showing the error.
        result.set_value(js::ValueOps::to_string(ctx, exception ? exception : value));
    });
    auto future = result.get_future();
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        return "timed out";
    return future.get();
}

} // namespace

TEST(ShellEndToEnd, RunsTheBundleOfTheResourceDirectory)
{
    TempDir dir;
    write_bundle(dir.path, "console.log('Ombix is', typeof Ombix, Object.keys(Ombix.Sync).length);\n"
                           "console.error('to stderr');\n");
    RunResult r = run_shell(dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Ombix is function 0\n");
    EXPECT_EQ(r.err, "to stderr\n");
}

// A bundle is read to its last byte, and its output written whole: a zero
// byte in either is a character like any other.
TEST(ShellEndToEnd, ZeroBytesInTheBundleAndItsOutputAreKept)
{
    TempDir dir;
    // The explicit length is needed because a plain literal would be cut at its zero byte: 17
    // characters in the first line and 26 in the second make 43.
    write_bundle(dir.path, std::string("const s = 'a\0b';\nconsole.log(s.length, s);\n", 43));
    RunResult r = run_shell(dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("3 a\0b\n", 6));
}

TEST(ShellEndToEnd, TheExampleBundleKeepsItsDatabaseAcrossRuns)
{
    // Two directories, so that the bundle is found in one while the database is made in the other,
    // the working directory.
    TempDir resources;
    TempDir documents;
    fs::copy_file(fs::path(OMBIX_EXAMPLE_DIR) / "main.jsbundle", resources.path / "main.jsbundle");
    // Each run: the listener's first call, the query after the write, then
    // the one delivery the write brings.
    const std::string expected[] = {
        "Run 1: 0 adult(s), 0 new: \n1 dog(s) with a young owner\nRun 1: 1 adult(s), 1 new: Ada 1\n",
        "Run 2: 1 adult(s), 0 new: Ada 1\n2 dog(s) with a young owner\nRun 2: 2 adult(s), 1 new: Ada 1, Ada 2\n",
    };
    for (int run : {0, 1}) {
        // Both runs share `documents`, so the second starts with the adult the first one wrote:
        // "Run 2: 1 adult(s), 0 new".
        const RunResult r = run_shell(resources.path, documents.path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, expected[run]);
    }
    EXPECT_TRUE(fs::exists(documents.path / "example.ombix"));
}

TEST(ShellEndToEnd, FailuresHaveAMessageAndAStatus)
{
    TempDir dir;
    write_bundle(dir.path, "function inner() { throw new Error('bundle broke'); }\ninner();\n");
    RunResult r = run_shell(dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Uncaught Error: bundle broke"), std::string::npos) << r.err;
    // The message itself doesn't contain this function name, so finding it shows that the stack
    // was printed too.
    EXPECT_NE(r.err.find("inner"), std::string::npos) << "no stack in: " << r.err;

    write_bundle(dir.path, "console.log('before'); shell.exit(3); console.log('after');");
    r = run_shell(dir.path);
    EXPECT_EQ(r.status, 3);
    // "after" is missing because the exit takes effect within the call, while the line logged
    // before it still gets out.
    EXPECT_EQ(r.out, "before\n");
    EXPECT_EQ(r.err, "");

    fs::remove(dir.path / "main.jsbundle");
    r = run_shell(dir.path);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no bundle \"main.jsbundle\" in " + dir.path.string()), std::string::npos) << r.err;
}

TEST(Bridge, ReloadInstallsAfterThePreviousThreadEndedAndItsHandlesClosed)
{
    OmbixBridgeModule::register_module();
    TempDir dir;
    auto main_loop = std::make_shared<util::EventLoop>();
    auto first = Bridge::start("mirovel", "", main_loop);
    ASSERT_EQ(eval_on(*first, "typeof Ombix"), "function");

    // Held by the test to the end, so the closing checked below can't come from the last reference
    // going away.
    SharedOmbix handle;
    std::atomic<bool> first_done{false};
    std::promise<void> opened;
    first->run_on_js_thread([&](JSGlobalContextRef) {
        Ombix::Config config;
        config.path = (dir.path / "reload.ombix").string();
        handle = Ombix::get_shared_ombix(config);
        opened.set_value();
    });
    opened.get_future().wait();
    // The first thread is still busy when the second bridge starts.
    std::promise<void> busy;
    first->run_on_js_thread([&](JSGlobalContextRef) {
        busy.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        first_done = true;
    });
    busy.get_future().wait();
    first->invalidate();

    auto second = Bridge::start("mirovel", "", main_loop);
    // Queued behind the installation, so it sees what the installation waited for.
    EXPECT_EQ(eval_on(*second, "typeof Ombix"), "function");
    // Set only after the 300 ms sleep, so it would still be false had the second installation not
    // waited.
    EXPECT_TRUE(first_done);
    EXPECT_TRUE(first->js_thread()->finished());
    EXPECT_TRUE(handle->is_closed());
    second->invalidate();
    EXPECT_EQ(second->wait(), 0);
}

TEST(Bridge, InstallingAgainOnTheSameThreadDoesNotWaitForItself)
{
    OmbixBridgeModule::register_module();
    auto bridge = Bridge::start("mirovel", "", std::make_shared<util::EventLoop>());
    // The host hands the same bridge over again: the previous JavaScript thread
    // is the one the installation runs on.
    auto module = std::make_shared<OmbixBridgeModule>();
    module->set_bridge(bridge);
    // An installation that waited for its own thread would never finish, and this would give
    // "timed out".
    EXPECT_EQ(eval_on(*bridge, "typeof Ombix"), "function");
    bridge->invalidate();
}

TEST(Bridge, AnExceptionFromATaskIsReportedAndEndsTheThread)
{
    // One C++ exception and one carrying a JavaScript error, since both must end the thread with
    // status 1.
    const std::function<void(JSGlobalContextRef)> throwing[] = {
        [](JSGlobalContextRef) { throw std::runtime_error("task failed"); },
        [](JSGlobalContextRef ctx) {
            JSValueRef exception = nullptr;
            JSEvaluateScript(ctx, js::String("throw new Error('callback failed')"), nullptr, nullptr, 1, &exception);
            throw js::Exception(ctx, exception);
        },
    };
    for (const auto& task : throwing) {
        auto bridge = Bridge::start("mirovel", "", nullptr);
        std::atomic<bool> later_ran{false};
        bridge->run_on_js_thread(task);
        bridge->run_on_js_thread([&](JSGlobalContextRef) { later_ran = true; });
        // Ends by itself: nobody invalidates it.
        auto status = std::async(std::launch::async, [&] { return bridge->wait(); });
        if (status.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the thread went on after the task threw";
            bridge->invalidate();
        }
        EXPECT_EQ(status.get(), 1);
        EXPECT_FALSE(later_ran);
    }
}

TEST(BridgeModule, EmitCallsACopyOfTheHandlersInOrder)
{
    auto module = std::make_shared<OmbixBridgeModule>();
    std::vector<std::string> calls;
    OmbixBridgeModule::Handler second = std::make_shared<std::function<void(const std::string&)>>(
        [&](const std::string& object) { calls.push_back("second " + object); });
    OmbixBridgeModule::Handler first;
    // Captures `first` by reference, so the handler can remove itself without owning itself
    // through a reference cycle.
    first = std::make_shared<std::function<void(const std::string&)>>([&](const std::string& object) {
        calls.push_back("first " + object);
        // Takes effect from the next event.
        module->remove_listener("change", first);
        module->remove_listener("change", second);
    });
    OmbixBridgeModule::Handler failing = std::make_shared<std::function<void(const std::string&)>>(
        [](const std::string&) { throw std::runtime_error("handler failed"); });
    module->add_listener("change", first);
    module->add_listener("change", failing);
    // Adding the same handler twice counts once: the expected calls hold a single "first".
    module->add_listener("change", first);
    module->add_listener("change", second);
    module->emit_event("nothing", "1");
    module->emit_event("change", "{\"a\":1}");
    // Only `failing` is still registered by now, so nothing is added to `calls`. That "second"
    // heard the event before shows that the throw didn't stop the handlers after it.
    module->emit_event("change", "2");
    EXPECT_EQ(calls, (std::vector<std::string>{"first {\"a\":1}", "second {\"a\":1}"}));
}

TEST(BridgeModule, EmitFromJavaScriptReachesHandlersOnTheMainLoop)
{
    OmbixBridgeModule::register_module();
    auto main_loop = std::make_shared<util::EventLoop>();
    TempDir dir;
    write_bundle(dir.path, "modules.Ombix.emit('saved', {count: 2});");
    auto bridge = Bridge::start("mirovel", (dir.path / "main.jsbundle").string(), main_loop);
    auto module = std::dynamic_pointer_cast<OmbixBridgeModule>(bridge->modules().at(0));
    ASSERT_TRUE(module);
    std::string received;
    // The main loop is run only by `run_until` below, on this thread, so the listener is in place
    // before that loop delivers anything, and `received` needs no lock.
    module->add_listener("saved", std::make_shared<std::function<void(const std::string&)>>(
                                      [&](const std::string& object) { received = object; }));
    main_loop->run_until([&] { return !received.empty(); }, std::chrono::seconds(20));
    EXPECT_EQ(received, "{\"count\":2}");
    // No `invalidate` here: the thread ends with status 0 by itself once the bundle has nothing
    // left to do.
    EXPECT_EQ(bridge->wait(), 0);
}
