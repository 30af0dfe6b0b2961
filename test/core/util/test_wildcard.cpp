/*
 * Checks the wildcard matcher against a table of cases and against a separate reference matcher on
 * random bytes. The table is run through both matchers, so the reference is itself checked before
 * the random test relies on it. Further tests cover the case-insensitive variant and the running
 * time with many stars.
 */
#include "core/util/wildcard.hpp"

#include "test/support/test_seed.hpp"
#include "test/support/wildcard_reference.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

using namespace ombix::util;

namespace {

bool match(const std::string& text, const std::string& pattern)
{
    return wildcard_match(text.data(), text.size(), pattern.data(), pattern.size());
}

} // anonymous namespace

TEST(Wildcard, Cases)
{
    struct Case {
        std::string pattern, text;
        bool expected;
    };
    const Case cases[] = {
        {"", "", true},
        {"", "a", false},
        {"*", "", true},
        {"*", "anything", true},
        {"**", "", true}, // trailing stars all match the end of the text
        {"**", "ab", true},
        {"a**", "a", true},
        {"a**", "ab", true},
        {"a*", "a", true},
        {"?", "a", true},
        {"?", "\xC3\xA9", true},
        {"?", "\xA9", true},
        {"?", "ab", false},
        {"?", "", false},
        {"??", "\xC3\xA9", false},
        {"?a", "\xC3" "a", true},
        {"*a", "bab", false},
        {"*a", "ba", true},
        {"a*b*c", "aXXbYc", true},
        {"a*b*c", "aXXcYb", false},
        {"a?c", "abbc", false},
        {"a*c", "abbc", true},
        {"%", "%", true},
        {"_", "x", false},
        {"*ab*ab", "xabyabab", true},
        {"*?", "\xC3\xA9", true},
        {"a*?*b", "ab", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(match(c.text, c.pattern), c.expected) << "'" << c.pattern << "' on '" << c.text << "'";
        EXPECT_EQ(ombix::test::wildcard_reference(c.text, c.pattern), c.expected) << "reference: '" << c.pattern << "'";
    }
}

TEST(Wildcard, MatchesReferenceOnRandomInput)
{
    unsigned seed = ombix::test::test_seed();
    // Printed on failure, so that the same input can be generated again.
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    // Holds a lead byte and continuation bytes as separate items, so random texts mix valid
    // characters with broken ones.
    const char text_pool[] = {'a', 'b', char(0xC3), char(0xA9), char(0x80)};
    const char pattern_pool[] = {'a', 'b', '*', '?', char(0xC3), char(0xA9)};
    for (int i = 0; i < 30000; ++i) {
        std::string t(rng() % 9, '\0'), p(rng() % 7, '\0');
        for (char& c : t)
            c = text_pool[rng() % sizeof text_pool];
        for (char& c : p)
            c = pattern_pool[rng() % sizeof pattern_pool];
        // PrintToString escapes the bytes that would be unreadable in the message.
        ASSERT_EQ(match(t, p), ombix::test::wildcard_reference(t, p)) << testing::PrintToString(p) << " on " << testing::PrintToString(t);
    }
}

TEST(Wildcard, CaseInsensitive)
{
    // The pattern is passed in upper and lower case with one length for both, so the two forms
    // must be equally long.
    auto ins = [](const std::string& t) { return wildcard_match_ins(t.data(), t.size(), "ABC*", "abc*", 4); };
    EXPECT_TRUE(ins("aBc"));
    EXPECT_TRUE(ins("ABCdef"));
    EXPECT_TRUE(ins("abc"));
    EXPECT_FALSE(ins("abd"));
}

TEST(Wildcard, ManyStarsStayFast)
{
    // Backtracking over every star would take exponential time here.
    std::string text(3000, 'a');
    // Forty "*a" pieces and a final "*b": without a 'b' in the text, every placement of the stars
    // ends in failure, the worst case for a backtracking matcher.
    std::string pattern;
    for (int i = 0; i < 40; ++i)
        pattern += "*a";
    pattern += "*b";
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(match(text, pattern));
    // One 'b' at the end turns the same pattern into a match.
    text += 'b';
    EXPECT_TRUE(match(text, pattern));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}
