/*
 * Tests the case-insensitive text functions, which ignore case for ASCII letters only and take the
 * needle or pattern as a ready-made pair of upper and lower case forms. Fixed examples cover case
 * changing, comparison, wildcards and edge cases. Random texts compare searching, with and without
 * a skip table, to a plain search over folded copies. The random seed is traced so that a failing
 * run can be repeated.
 */
#include "core/util/case_insensitive.hpp"
#include "test/support/test_seed.hpp"

#include <random>
#include <string>

#include <gtest/gtest.h>

using namespace ombix;

namespace {

// Touches only A to Z; bytes of multi-byte characters stay as they are, so the reference search
// compares non-ASCII text exactly.
std::string fold(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

std::string random_text(std::mt19937& rng, size_t max_len)
{
    // '@' and '[' are the neighbours of 'A' and 'Z', so a range check that is off by one shows up.
    // C3 A9 and C3 89 are é and É, whose second bytes differ by 0x20 just as ASCII cases do.
    static const char pool[] = {'a', 'A', 'b', 'B', 'z', 'Z', '@', '[', char(0xC3), char(0xA9), char(0x89)};
    std::string s(rng() % (max_len + 1), '\0');
    for (char& c : s)
        c = pool[rng() % sizeof pool];
    return s;
}

// Owns both case forms of one needle; the pointers handed to the search functions stay valid only
// while this object lives.
struct Forms {
    std::string upper, lower;
    explicit Forms(StringData needle)
        : upper(change_ascii_case_or_empty(needle, true))
        , lower(change_ascii_case_or_empty(needle, false))
    {
    }
};

} // anonymous namespace

TEST(CaseInsensitive, ChangeAsciiCase)
{
    EXPECT_EQ(*change_ascii_case(StringData("Straße"), true), "STRAßE");
    EXPECT_EQ(*change_ascii_case(StringData("StRAßE @[`{"), false), "straße @[`{");
    EXPECT_EQ(change_ascii_case_or_empty(StringData("az@AZ"), true), "AZ@AZ");
    // A null input still yields a result, and that result is an empty string.
    auto from_null = change_ascii_case(StringData(), true);
    ASSERT_TRUE(from_null);
    EXPECT_EQ(*from_null, "");
}

TEST(CaseInsensitive, EqualsWholeCharacters)
{
    EXPECT_TRUE(equals_ignoring_case(StringData("hELLo"), "HELLO", "hello"));
    EXPECT_FALSE(equals_ignoring_case(StringData("hELLp"), "HELLO", "hello"));
    EXPECT_TRUE(equals_ignoring_case(StringData(""), "", ""));
    // Forms whose two-byte characters differ in both bytes: a character
    // mixing the forms passes byte by byte but is not equal.
    const char upper[] = "X\xC4\x80";
    const char lower[] = "x\xC5\x81";
    EXPECT_TRUE(equals_ignoring_case(StringData("X\xC4\x80"), upper, lower));
    EXPECT_TRUE(equals_ignoring_case(StringData("x\xC5\x81"), upper, lower));
    EXPECT_FALSE(equals_ignoring_case(StringData("x\xC5\x80"), upper, lower));
    EXPECT_FALSE(equals_ignoring_case(StringData("x\xC4\x81"), upper, lower));
    // Non-ASCII letters are compared exactly: É and é differ.
    Forms e(StringData("\xC3\xA9"));
    EXPECT_FALSE(equals_ignoring_case(StringData("\xC3\x89"), e.upper.data(), e.lower.data()));
}

TEST(CaseInsensitive, FindAndContainsMatchNaiveSearch)
{
    unsigned seed = ombix::test::test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    for (int i = 0; i < 20000; ++i) {
        std::string hay = random_text(rng, 24);
        std::string needle = random_text(rng, i % 10 == 0 ? 8 : 3);
        // Purely random needles seldom match once they are longer, so about a third of the rounds
        // cut theirs from the haystack.
        if (rng() % 3 == 0 && !hay.empty()) {
            size_t at = rng() % hay.size();
            needle = hay.substr(at, rng() % 5); // a real occurrence, case to be flipped below
            for (char& c : needle)
                if (rng() % 2 && c >= 'a' && c <= 'z')
                    c = char(c - 'a' + 'A');
        }
        Forms f{StringData(needle)};
        size_t expected = fold(hay).find(fold(needle));
        // The search reports a miss as the haystack's size, not as npos.
        if (expected == std::string::npos)
            expected = hay.size();
        ASSERT_EQ(find_ignoring_case(StringData(hay), f.upper.data(), f.lower.data(), needle.size()), expected)
            << hay << " / " << needle;
        // An empty needle is the one case where the two functions disagree: find gives position 0,
        // while contains is true only for a non-empty haystack.
        bool contained = needle.empty() ? !hay.empty() : expected != hay.size();
        auto skip = make_case_insensitive_skip_table(f.upper.data(), f.lower.data(), needle.size());
        ASSERT_EQ(contains_ignoring_case(StringData(hay), f.upper.data(), f.lower.data(), needle.size(), skip),
                  contained)
            << hay << " / " << needle;
    }
}

TEST(CaseInsensitive, EdgeCases)
{
    Forms abc{StringData("abc")};
    // A needle longer than the haystack is a miss, so the result is the haystack's size, 2.
    EXPECT_EQ(find_ignoring_case(StringData("ab"), abc.upper.data(), abc.lower.data(), 3), 2u);
    EXPECT_EQ(find_ignoring_case(StringData(""), "", "", 0), 0u);
    EXPECT_EQ(find_ignoring_case(StringData(), "", "", 0), 0u);
    std::array<uint8_t, 256> none{};
    EXPECT_FALSE(contains_ignoring_case(StringData(""), "", "", 0, none));
    EXPECT_TRUE(contains_ignoring_case(StringData("x"), "", "", 0, none));

    // A needle longer than 255 bytes: skips are capped, matches still found.
    std::string needle(300, 'q');
    needle[0] = 'r';
    std::string hay = std::string(1000, 'Q') + "R" + std::string(299, 'Q') + "tail";
    Forms f{StringData(needle)};
    auto skip = make_case_insensitive_skip_table(f.upper.data(), f.lower.data(), needle.size());
    // 'r' stands at index 0, 299 bytes before the needle's last byte, and the table's 8-bit
    // entries hold at most 255.
    EXPECT_EQ(skip[uint8_t('r')], 255);
    // The last 'q' before the final byte is at index 298, so the skip is 299 - 298 = 1; the upper
    // case form has the same entry.
    EXPECT_EQ(skip[uint8_t('Q')], 1);
    EXPECT_TRUE(contains_ignoring_case(StringData(hay), f.upper.data(), f.lower.data(), needle.size(), skip));
    // This was the only 'R', so no position can match any more.
    hay[1000] = 's';
    EXPECT_FALSE(contains_ignoring_case(StringData(hay), f.upper.data(), f.lower.data(), needle.size(), skip));
}

TEST(CaseInsensitive, LikeIgnoringCase)
{
    Forms p{StringData("A?C*")};
    // The wildcard match takes the lower case form first, the reverse of the functions above.
    StringData lower(p.lower), upper(p.upper);
    EXPECT_TRUE(like_ignoring_case(StringData("abc"), lower, upper));
    // '?' consumes é as one character although it is two bytes. The literal is split because 'c'
    // is a hex digit and would otherwise extend the escape.
    EXPECT_TRUE(like_ignoring_case(StringData("A\xC3\xA9" "cDE"), lower, upper));
    EXPECT_FALSE(like_ignoring_case(StringData("abd"), lower, upper));
    EXPECT_FALSE(like_ignoring_case(StringData(), lower, upper));
    // A null pattern matches null text alone; empty text is not null and fails.
    EXPECT_TRUE(like_ignoring_case(StringData(), StringData(), StringData()));
    EXPECT_FALSE(like_ignoring_case(StringData(""), StringData(), StringData()));
}
