#include "core/util/collation.hpp"
#include "test/support/test_seed.hpp"

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace ombix;

namespace {

bool less(const std::string& a, const std::string& b)
{
    return utf8_collate_less(StringData(a), StringData(b));
}

std::string utf8(uint32_t cp)
{
    std::string s;
    if (cp < 0x80) {
        s += char(cp);
    }
    else if (cp < 0x800) {
        s += char(0xC0 | (cp >> 6));
        s += char(0x80 | (cp & 0x3F));
    }
    else {
        s += char(0xE0 | (cp >> 12));
        s += char(0x80 | ((cp >> 6) & 0x3F));
        s += char(0x80 | (cp & 0x3F));
    }
    return s;
}

// Reference: decode into a sequence of sort keys, then compare the sequences.
std::vector<uint32_t> keys(const std::string& s)
{
    std::vector<uint32_t> out;
    size_t i = 0;
    while (i < s.size()) {
        unsigned char b = s[i];
        size_t len = b >= 0xFC && b <= 0xFD ? 6 : b >= 0xF8 && b < 0xFC ? 5 : b >= 0xF0 && b < 0xF8 ? 4
                     : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xC0 && b < 0xE0 ? 2 : 1;
        uint32_t cp = b;
        if (len > 1 && len <= s.size() - i) {
            cp = b & (0x3F >> (len - 1));
            for (size_t k = 1; k < len; ++k)
                cp = cp * 64 + (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        else {
            len = 1;
        }
        out.push_back(cp < collation_table_size ? collation_weight(cp) : cp);
        i += len;
    }
    return out;
}

std::string random_bytes(std::mt19937& rng)
{
    // Mostly bytes that start or continue multi-byte sequences, so that cut
    // and malformed sequences are common.
    static const unsigned char pool[] = {'a', 'A', 'b', 'z', ' ', 0x00, 0x7F, 0x80, 0xA9, 0xBF, 0xC3,
                                         0xC5, 0xDF, 0xE0, 0xE2, 0xEF, 0xF0, 0xF4, 0xF8, 0xFC, 0xFE, 0xFF};
    std::string s(rng() % 7, '\0');
    for (char& c : s)
        c = char(pool[rng() % sizeof pool]);
    return s;
}

} // anonymous namespace

TEST(Collation, WeightTableIsPermutation)
{
    std::set<uint32_t> seen;
    for (uint32_t cp = 0; cp < collation_table_size; ++cp) {
        ASSERT_LT(collation_weight(cp), collation_table_size);
        seen.insert(collation_weight(cp));
    }
    EXPECT_EQ(seen.size(), size_t(collation_table_size));
    const std::pair<uint32_t, uint32_t> telling[] = {
        {0x0000, 0},   {0x00AD, 1},   {0x0001, 2},   {0x007F, 28},  {'\'', 29},    {' ', 31},     {'\t', 33},
        {'0', 128},    {'9', 146},    {'a', 147},    {'A', 148},    {0x00E1, 150}, {'b', 181},    {'s', 453},
        {'S', 454},    {0x00DF, 470}, {'y', 538},    {'Y', 539},    {0x00FC, 554}, {0x00DC, 555}, {'z', 556},
        {'Z', 557},    {0x00E6, 569}, {0x00E5, 587}, {0x00C5, 588}, {0x0241, 591},
    };
    for (auto [cp, weight] : telling)
        EXPECT_EQ(collation_weight(cp), weight) << std::hex << cp;
}

TEST(Collation, Examples)
{
    // Each list is in ascending order.
    const std::vector<std::vector<std::string>> chains = {
        {"", "a", "A", utf8(0xE1), "b"},           // a A á b
        {"y", utf8(0xFC), "z"},                    // ü between y and z
        {"z", utf8(0xF8), utf8(0xE5)},             // ø then å after z
        {"ab", "abc", "abd"},                      // a prefix first
        {utf8(0x3B1), utf8(0x3B2), utf8(0x4E00)},  // beyond U+024F by code point
        {utf8(0x24F), utf8(0x250)},
        {std::string(1, '\0'), "\t", "!", "0", "a"},
    };
    for (const auto& chain : chains) {
        for (size_t i = 0; i + 1 < chain.size(); ++i) {
            EXPECT_TRUE(less(chain[i], chain[i + 1])) << i;
            EXPECT_FALSE(less(chain[i + 1], chain[i])) << i;
        }
    }
    EXPECT_FALSE(utf8_collate_less(StringData(), StringData("")));
    EXPECT_FALSE(utf8_collate_less(StringData(""), StringData()));
    EXPECT_TRUE(utf8_collate_less(StringData(), StringData("a")));
    EXPECT_FALSE(less("abc", "abc"));
}

TEST(Collation, MatchesKeySequenceModel)
{
    unsigned seed = ombix::test::test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    for (int i = 0; i < 20000; ++i) {
        std::string a = random_bytes(rng), b = random_bytes(rng);
        if (rng() % 3 == 0)
            b = a.substr(0, a.size() / 2) + b; // shared prefixes
        ASSERT_EQ(less(a, b), keys(a) < keys(b)) << testing::PrintToString(a) << " " << testing::PrintToString(b);
    }
}

TEST(Collation, StrictWeakOrderOnInvalidUtf8)
{
    unsigned seed = ombix::test::test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);

    // A cut sequence at the end must not make a string equivalent to others
    // that differ: "x" + C3 is no longer equivalent to both "xa" and "xb".
    EXPECT_NE(less("x\xC3", "xa"), less("xa", "x\xC3"));

    std::vector<std::string> v(80);
    for (auto& s : v)
        s = random_bytes(rng);
    for (const auto& a : v) {
        ASSERT_FALSE(less(a, a));
        for (const auto& b : v) {
            bool ab = less(a, b), ba = less(b, a);
            ASSERT_FALSE(ab && ba);
            for (const auto& c : v) {
                bool bc = less(b, c), cb = less(c, b);
                if (ab && bc) {
                    ASSERT_TRUE(less(a, c));
                }
                // Incomparability is transitive.
                if (!ab && !ba && !bc && !cb) {
                    ASSERT_TRUE(!less(a, c) && !less(c, a));
                }
            }
        }
    }

    std::vector<std::string> big(3000);
    for (auto& s : big)
        s = random_bytes(rng);
    std::sort(big.begin(), big.end(), less);
    for (size_t i = 0; i < big.size(); ++i)
        for (size_t j = i + 1; j < std::min(big.size(), i + 50); ++j)
            ASSERT_FALSE(less(big[j], big[i]));
}

// The one-pass comparison against the model, over long shared prefixes (the
// word-at-a-time skip) with the difference at every offset: the key sequences
// decide, and the bytes where they are equal.
TEST(Collation, CompareMatchesModel)
{
    unsigned seed = ombix::test::test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    auto model = [](const std::string& a, const std::string& b) {
        const std::vector<uint32_t> ka = keys(a), kb = keys(b);
        if (ka != kb)
            return ka < kb ? -1 : 1;
        return a == b ? 0 : a < b ? -1 : 1; // std::string compares bytes as unsigned char
    };
    for (int i = 0; i < 20000; ++i) {
        std::string prefix(rng() % 40, 'a');
        for (char& c : prefix)
            c = char(rng() % 4 == 0 ? 0xC3 + rng() % 2 : 'a' + rng() % 26);
        const std::string a = prefix + random_bytes(rng), b = prefix + random_bytes(rng);
        ASSERT_EQ(utf8_collate_compare(StringData(a), StringData(b)), model(a, b))
            << testing::PrintToString(a) << " " << testing::PrintToString(b);
        ASSERT_EQ(utf8_collate_compare(StringData(a), StringData(a)), 0);
    }
    // Overlong "A" collates as "A", yet the two are different text.
    EXPECT_FALSE(less("\xC1\x81", "A"));
    EXPECT_FALSE(less("A", "\xC1\x81"));
    EXPECT_NE(utf8_collate_compare(StringData("\xC1\x81"), StringData("A")), 0);
    EXPECT_EQ(utf8_collate_compare(StringData(), StringData("")), 0);
}

// A prefix never contradicts the full comparison, and it separates text whose
// first six characters have weights and differ.
TEST(Collation, PrefixOrdersAsTheText)
{
    unsigned seed = ombix::test::test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    static const char* const pieces[] = {"a", "b", "B", "\xC3\xA9", "\xC3\x89", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                         "\xC1\x81", "A", " "};
    auto text = [&] {
        std::string s;
        for (size_t n = rng() % 9; n > 0; --n)
            s += pieces[rng() % (sizeof pieces / sizeof *pieces)];
        return rng() % 3 == 0 ? s + random_bytes(rng) : s;
    };
    for (int i = 0; i < 20000; ++i) {
        const std::string a = text(), b = text();
        const uint64_t pa = utf8_collate_prefix(StringData(a)), pb = utf8_collate_prefix(StringData(b));
        ASSERT_LT(pa, uint64_t(1) << 60);
        const int c = utf8_collate_compare(StringData(a), StringData(b));
        if (pa != pb) {
            ASSERT_EQ(c, pa < pb ? -1 : 1) << testing::PrintToString(a) << " " << testing::PrintToString(b);
        }
        const std::vector<uint32_t> ka = keys(a), kb = keys(b);
        const bool weighted = std::all_of(ka.begin(), ka.end(), [](uint32_t k) { return k < collation_table_size; }) &&
                              std::all_of(kb.begin(), kb.end(), [](uint32_t k) { return k < collation_table_size; });
        if (weighted && ka != kb && (ka.size() < 6 || kb.size() < 6 || !std::equal(ka.begin(), ka.begin() + 6, kb.begin()))) {
            ASSERT_NE(pa, pb) << testing::PrintToString(a) << " " << testing::PrintToString(b);
        }
        // Prefixes taken in turn go on ordering the text while each pair is
        // equal, of six weighted characters.
        size_t oa = 0, ob = 0;
        for (;;) {
            const uint64_t qa = utf8_collate_prefix(StringData(a), oa), qb = utf8_collate_prefix(StringData(b), ob);
            if (qa != qb) {
                ASSERT_EQ(c, qa < qb ? -1 : 1) << testing::PrintToString(a) << " " << testing::PrintToString(b);
                break;
            }
            const uint64_t last = qa & collation_prefix_unweighted;
            if (last == 0 || last == collation_prefix_unweighted)
                break;
        }
    }
    EXPECT_EQ(utf8_collate_prefix(StringData()), utf8_collate_prefix(StringData("")));
    EXPECT_LT(utf8_collate_prefix(StringData("")), utf8_collate_prefix(StringData("a")));
}
