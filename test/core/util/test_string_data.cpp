/*
 * Checks string and binary views against two yardsticks: std::string, on short random byte
 * strings, and a table of expected answers for null, empty and short values. The null state runs
 * through all of it: null differs from empty, sorts before it, converts to an empty std::string
 * and prints as nothing. The binary view gets the same pointer and size as the string view, so
 * both must give the same answers.
 */
#include "core/util/binary_data.hpp"
#include "core/util/string_data.hpp"

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace ombix;

TEST(StringData, NullAndEmptyDiffer)
{
    StringData null_value, from_tag = null(), from_null_ptr(static_cast<const char*>(nullptr));
    // A zero length with a real pointer gives an empty value, not null: the pointer decides.
    StringData empty(""), also_empty("xyz", 0);
    EXPECT_TRUE(null_value.is_null());
    EXPECT_TRUE(from_tag.is_null());
    EXPECT_TRUE(from_null_ptr.is_null());
    EXPECT_FALSE(empty.is_null());
    EXPECT_EQ(null_value, from_tag);
    EXPECT_EQ(empty, also_empty);
    EXPECT_NE(null_value, empty);
    EXPECT_FALSE(bool(null_value));
    EXPECT_TRUE(bool(empty));
    EXPECT_LT(null_value, empty);
    EXPECT_FALSE(empty < null_value);
    EXPECT_EQ(std::string(StringData("abc", 2)), "ab");
    EXPECT_EQ(std::string(null_value), "");
}

TEST(StringData, ComparisonMatchesStdString)
{
    // The fixed seed gives the same 5000 pairs on every run.
    std::mt19937 rng(99);
    for (int i = 0; i < 5000; ++i) {
        // Lengths of 0 to 3 over three letters make equal strings, prefixes and empty needles
        // frequent.
        std::string a(rng() % 4, '\0'), b(rng() % 4, '\0');
        for (char& c : a)
            c = char("a\x80\xff"[rng() % 3]);
        // Where char is signed, 0x80 and 0xff are negative; a signed comparison would sort them
        // before 'a', while std::string sorts them after it.
        for (char& c : b)
            c = char("a\x80\xff"[rng() % 3]);
        StringData sa(a), sb(b);
        ASSERT_EQ(sa == sb, a == b);
        ASSERT_EQ(sa < sb, a < b);
        ASSERT_EQ(sa >= sb, a >= b);
        ASSERT_EQ(sa.begins_with(sb), a.compare(0, b.size(), b) == 0 && b.size() <= a.size());
        // The size test comes first because a.size() - b.size() would wrap for a longer needle and
        // make compare() throw.
        ASSERT_EQ(sa.ends_with(sb), b.size() <= a.size() && a.compare(a.size() - b.size(), b.size(), b) == 0);
        ASSERT_EQ(sa.contains(sb), a.find(b) != std::string::npos);
        ASSERT_EQ(BinaryData(a.data(), a.size()) < BinaryData(b.data(), b.size()), a < b);
        ASSERT_EQ(BinaryData(a.data(), a.size()).contains(BinaryData(b.data(), b.size())),
                  a.find(b) != std::string::npos);
    }
}

TEST(StringData, NeedleTestsWithNulls)
{
    // Columns: needle (null / empty / "ab" / "abc"), value tested ("ab" / empty / null).
    const StringData n, e(""), ab("ab"), abc("abc");
    struct Case {
        StringData value, needle;
        bool begins, ends, contains, like;
    };
    // Each row gives the value first, then the needle. A null needle is found in every value, but
    // a null value contains only null, so {n, e} is false throughout. like() is stricter: null
    // matches null alone, so {ab, n} ends in false.
    const Case cases[] = {
        {n, n, true, true, true, true},      {ab, n, true, true, true, false},
        {e, n, true, true, true, false},     {n, e, false, false, false, false},
        {n, ab, false, false, false, false}, {ab, e, true, true, true, false},
        {e, e, true, true, true, true},      {ab, abc, false, false, false, false},
        {abc, ab, true, false, true, false}, {ab, ab, true, true, true, true},
    };
    for (const Case& c : cases) {
        // Null is spelled out because it converts to the same text as an empty string.
        SCOPED_TRACE(testing::Message() << "value " << (c.value.is_null() ? "null" : std::string(c.value))
                                        << ", needle " << (c.needle.is_null() ? "null" : std::string(c.needle)));
        EXPECT_EQ(c.value.begins_with(c.needle), c.begins);
        EXPECT_EQ(c.value.ends_with(c.needle), c.ends);
        EXPECT_EQ(c.value.contains(c.needle), c.contains);
        EXPECT_EQ(c.value.like(c.needle), c.like);
        BinaryData bv(c.value.data(), c.value.size()), bn(c.needle.data(), c.needle.size());
        EXPECT_EQ(bv.begins_with(bn), c.begins);
        EXPECT_EQ(bv.ends_with(bn), c.ends);
        EXPECT_EQ(bv.contains(bn), c.contains);
    }
    EXPECT_TRUE(StringData("").like(StringData("*")));
    // Even a lone star, which matches the empty string above, does not match null.
    EXPECT_FALSE(n.like(StringData("*")));
    // The two bytes are one UTF-8 character, so a single ? takes both.
    EXPECT_TRUE(StringData("\xC3\xA9").like(StringData("?")));
    EXPECT_TRUE(StringData("abc").like(StringData("a*c")));
}

TEST(StringData, Slices)
{
    StringData s("hello world");
    EXPECT_EQ(s.prefix(5), StringData("hello"));
    EXPECT_EQ(s.suffix(5), StringData("world"));
    EXPECT_EQ(s.substr(6, 3), StringData("wor"));
    EXPECT_EQ(s.find(StringData("o w")), 4u);
    // A zero-length prefix of null stays null instead of turning into empty.
    EXPECT_TRUE(StringData().prefix(0).is_null());
    std::ostringstream out;
    out << s << StringData() << StringData("!");
    EXPECT_EQ(out.str(), "hello world!");
}
