#ifndef OMBIX_TEST_SUPPORT_PROGRAM_STARTED_AGAIN_HPP
#define OMBIX_TEST_SUPPORT_PROGRAM_STARTED_AGAIN_HPP

// The other process of a test whose threads run when it needs one: this test
// program started again to run one test of its own. A forked child would
// inherit the memory of threads it does not have (their stacks, the locks
// they held), and a child that starts threads of its own over that is not
// sound under the sanitizers or the C library.

#include "test/support/child_process.hpp"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace ombix::test {

/// The variable that tells the program started again what its test is to do.
inline constexpr const char* role_variable = "OMBIX_TEST_ROLE";

/// This program started again to run only `test` ("Suite.Name"), with `role`
/// in its environment.
inline ChildProcess start_program_again(const std::string& test, const std::string& role)
{
    return ChildProcess({"/proc/self/exe", "--gtest_filter=" + test}, "", {std::string(role_variable) + "=" + role});
}

/// What this program was started again for, or null when it was not: the
/// test then skips.
inline const char* started_again_role()
{
    return std::getenv(role_variable);
}

/// Whether the program started again ran its one test and passed it within
/// `limit_ms`; its output says why not.
inline ::testing::AssertionResult passes(ChildProcess& child, int limit_ms = 60000)
{
    const std::string passed = "[  PASSED  ] 1 test.";
    const std::string output = child.read_until(passed, limit_ms);
    if (output.find(passed) == std::string::npos)
        return ::testing::AssertionFailure() << output;
    const int status = child.wait();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return ::testing::AssertionFailure() << "exit status " << status << "\n" << output;
    return ::testing::AssertionSuccess();
}

} // namespace ombix::test

#endif
