#include "core/util/terminate.hpp"

#include <gtest/gtest.h>

using namespace ombix::util;

TEST(Format, Placeholders)
{
    struct Case {
        const char* fmt;
        std::initializer_list<TerminateArg> args;
        const char* expected;
    };
    const Case cases[] = {
        {"%1%%", {5}, "5%"},
        {"100%% done", {}, "100% done"},
        {"%2 and %1", {"a", "b"}, "b and a"},
        {"plain text", {}, "plain text"},
        {"", {}, ""},
        {"%1 %1 %2", {true, -7}, "true true -7"},
        {"%1", {uint64_t(18446744073709551615ull)}, "18446744073709551615"},
        {"%12", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, "twelfth"}, "twelfth"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format(c.fmt, c.args), c.expected) << c.fmt;
}

TEST(Format, ToStringQuotesText)
{
    EXPECT_EQ(to_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(to_string(true), "true");
    EXPECT_EQ(to_string(-5), "-5");
}

TEST(Format, PrintList)
{
    std::ostringstream out;
    const TerminateArg args[] = {1u, 2u};
    TerminateArg::print_list(out, args, 2, false);
    EXPECT_EQ(out.str(), " [1, 2]");
    std::ostringstream empty;
    TerminateArg::print_list(empty, args, 0, false);
    EXPECT_EQ(empty.str(), "");
}

TEST(TerminateDeathTest, ReportHasLocationTagAndValues)
{
    EXPECT_DEATH(terminate("Unreachable code", "file.cpp", 42), "file.cpp:42: \\[ombix-core-5.6.0\\] Unreachable code\n");
    EXPECT_DEATH(terminate_with_values("Assertion failed: a <= b", "f.cpp", 7, "(a, b)", {8u, 3u}),
                 "Assertion failed: a <= b with \\(a, b\\) =  \\[8, 3\\]\n");
}
