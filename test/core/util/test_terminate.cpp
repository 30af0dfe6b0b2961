/*
 * Runs both terminating functions in death-test child processes and matches their stderr text:
 * location, tag and message, or message with named values.
 */
#include "core/util/terminate.hpp"

#include <gtest/gtest.h>

using namespace ombix::util;

TEST(TerminateDeathTest, ReportHasLocationTagAndValues)
{
    EXPECT_DEATH(terminate("Unreachable code", "file.cpp", 42), "file.cpp:42: \\[ombix-core-5.6.0\\] Unreachable code\n");
    EXPECT_DEATH(terminate_with_values("Assertion failed: a <= b", "f.cpp", 7, "(a, b)", {8u, 3u}),
                 "Assertion failed: a <= b with \\(a, b\\) =  \\[8, 3\\]\n");
}
