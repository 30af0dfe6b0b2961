#include "shell/shell_main.hpp"

#include "core/util/event_loop.hpp"
#include "js/value/js_file_operations.hpp"
#include "shell/bridge.hpp"
#include "shell/bridge_module.hpp"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <system_error>

namespace ombix {
namespace shell {

namespace {

std::filesystem::path executable_directory()
{
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : self.parent_path();
}

} // namespace

int run_shell(int argc, char** argv)
{
    if (argc > 2) {
        std::cerr << "usage: " << argv[0] << " [resource-directory]\n";
        return 2;
    }
    const std::filesystem::path resources = argc == 2 ? std::filesystem::path(argv[1]) : executable_directory();
    const std::filesystem::path bundle = resources / "main.jsbundle";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(bundle, ec)) {
        std::cerr << argv[0] << ": no bundle \"main.jsbundle\" in " << resources.string() << "\n";
        return 2;
    }

    // Database files shipped beside the bundle are the ones the application may copy.
    js::set_bundle_resource_directory_path(resources.string());
    OmbixBridgeModule::register_module();
    // The main thread's loop, where modules run their native side.
    auto main_loop = std::make_shared<util::EventLoop>();
    auto bridge = Bridge::start("mirovel", bundle.string(), main_loop);
    while (!bridge->js_thread()->finished()) {
        try {
            main_loop->run_once(std::chrono::milliseconds(1000));
        }
        catch (const std::exception& e) {
            std::cerr << "Uncaught " << e.what() << "\n";
        }
    }
    return bridge->wait();
}

} // namespace shell
} // namespace ombix
