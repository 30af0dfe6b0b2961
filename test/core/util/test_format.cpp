#include "core/util/format.hpp"

#include <gtest/gtest.h>

#include <sstream>

using namespace ombix::util;

TEST(Format, Placeholders)
{
    struct Case {
        const char* fmt;
        std::initializer_list<Printable> args;
        const char* expected;
    };
    // The last row needs a two-digit index: reading just %1 there would give "12", the first
    // argument followed by a literal 2.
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
    const Printable args[] = {1u, 2u};
    // The output brings its own leading space, and a count of zero leaves out even the brackets.
    Printable::print_list(out, args, 2, false);
    EXPECT_EQ(out.str(), " [1, 2]");
    std::ostringstream empty;
    Printable::print_list(empty, args, 0, false);
    EXPECT_EQ(empty.str(), "");
}
