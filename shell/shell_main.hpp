#ifndef OMBIX_SHELL_SHELL_MAIN_HPP
#define OMBIX_SHELL_SHELL_MAIN_HPP

// The shell's entry: `ombix_shell [resource-directory]` runs the bundle
// "main.jsbundle" of the directory (by default the executable's own) as the
// application module "mirovel". Headless, the bridge with its module name is
// the whole root view: there is no window, view or colour to make.

namespace ombix {
namespace shell {

/// The process's exit status: the script's, 1 after an uncaught exception, 2
/// when there is no bundle to run.
int run_shell(int argc, char** argv);

} // namespace shell
} // namespace ombix

#endif
