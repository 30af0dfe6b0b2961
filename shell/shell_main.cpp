/*
 * Runs a script bundle headless from the command line and turns its outcome into the process's
 * exit status. run_shell settles the arguments and the bundle first, so a usage error or a missing
 * bundle ends with 2 before a bridge exists. It then registers the native module, starts the
 * bridge and serves the main thread's event loop until the JavaScript thread has finished, and
 * only after that collects the status and stops the sync client.
 */
#include "shell/shell_main.hpp"

#include "core/util/event_loop.hpp"
#include "js/value/js_file_operations.hpp"
#include "object-store/src/sync/sync_manager.hpp"
#include "shell/bridge.hpp"
#include "shell/bridge_module.hpp"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

namespace ombix {
namespace shell {

namespace {

std::filesystem::path executable_directory()
{
    std::error_code ec;
    // The link names the running binary itself, where argv[0] may be a bare name found through
    // PATH. If it cannot be read, the current folder stands in.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : self.parent_path();
}

void print_usage(std::ostream& out, const char* program)
{
    out << "usage: " << program << " [resource-directory]\n"
        << "Runs main.jsbundle of the resource directory (by default the folder of this executable) on a\n"
        << "JavaScript thread, headless, and ends once the bundle has nothing left to wait for: no queued\n"
        << "work, no collection listener and no pending timer. Database files are kept in the current\n"
        << "folder. The exit status is the one given to shell.exit(), 1 after an uncaught exception or an\n"
        << "unhandled promise rejection, 2 without a bundle.\n"
        << "Globals: Ombix, console.log, console.error, setTimeout, clearTimeout, setInterval,\n"
        << "clearInterval, shell.exit(status), modules.Ombix.emit(name, value).\n";
}

} // namespace

int run_shell(int argc, char** argv)
{
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        print_usage(std::cout, argv[0]);
        return 0;
    }
    if (argc > 2) {
        print_usage(std::cerr, argv[0]);
        return 2;
    }
    const std::filesystem::path resources = argc == 2 ? std::filesystem::path(argv[1]) : executable_directory();
    const std::filesystem::path bundle = resources / "main.jsbundle";
    std::error_code ec;
    // With the error code, a path that cannot be examined counts as no bundle instead of throwing.
    if (!std::filesystem::is_regular_file(bundle, ec)) {
        std::cerr << argv[0] << ": no bundle \"main.jsbundle\" in " << resources.string() << "\n";
        return 2;
    }

    // Database files shipped beside the bundle are the ones the application may copy.
    js::set_bundle_resource_directory_path(resources.string());
    // Must precede the bridge, which makes its modules from what the registry holds when it
    // starts.
    OmbixBridgeModule::register_module();
    // The main thread's loop, where modules run their native side.
    auto main_loop = std::make_shared<util::EventLoop>();
    auto bridge = Bridge::start("mirovel", bundle.string(), main_loop);
    while (!bridge->js_thread()->finished()) {
        try {
            // The time limit lets finished() be checked again even when no work reaches the main
            // thread.
            main_loop->run_once(std::chrono::milliseconds(1000));
        }
        catch (const std::exception& e) {
            std::cerr << "Uncaught " << e.what() << "\n";
        }
    }
    const int status = bridge->wait();
    SyncManager::shared().stop_client();
    return status;
}

} // namespace shell
} // namespace ombix
