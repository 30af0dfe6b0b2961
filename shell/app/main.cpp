/*
 * Hands the command line to run_shell, whose result becomes the exit status.
 */
#include "shell/shell_main.hpp"

int main(int argc, char** argv)
{
    return ombix::shell::run_shell(argc, argv);
}
