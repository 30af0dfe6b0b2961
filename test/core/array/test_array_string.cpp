/*
 * Checks the short string leaf, which stores strings in slots of equal width and ends each slot
 * with a spare count that also encodes null. ShortStringOps plugs the leaf into the shared
 * differential and failed-split checks, in nullable and plain form. The other tests write to
 * leaves directly and look at their bytes, widths, searches, splits and slices. FilterPrefix
 * compares the prefix filter with a reading of the strings byte by byte.
 */
#include "core/array/array_string.hpp"

#include "test/support/leaf_test_util.hpp"

#include <optional>

using namespace ombix;
using namespace ombix::test;

namespace test_array_string {

namespace {

// Keeps null and the empty string apart, and takes the length from size(), so zero bytes inside a
// string survive.
std::optional<std::string> read(const ArrayString& a, size_t i)
{
    const StringData s = a.get(i);
    if (s.is_null())
        return std::nullopt;
    return std::string(s.data(), s.size());
}

StringData as_data(const std::optional<std::string>& v)
{
    return v ? StringData(v->data(), v->size()) : StringData();
}

// Works by node ref, with a new accessor for each call. Whether nulls exist is not told to
// create_node() but to the accessor, so each call has to pass the same nullable flag; through a
// plain accessor a null reads as an empty string.
struct ShortStringOps {
    using Value = std::optional<std::string>;
    // Stands first because the tests build this aggregate as {nullable} and as {nullable, true,
    // alloc}.
    bool nullable;
    bool can_erase = true;
    Allocator& alloc = Allocator::default_instance();

    ArrayString at(NodeRef ref)
    {
        ArrayString a(alloc, nullable);
        a.init_from_ref(ref);
        return a;
    }
    NodeRef create()
    {
        return ArrayString::create_node(alloc).m_ref;
    }
    void destroy(NodeRef ref)
    {
        at(ref).destroy_tree();
    }
    size_t size(NodeRef ref)
    {
        return at(ref).size();
    }
    Value get(NodeRef ref, size_t i)
    {
        return read(at(ref), i);
    }
    NodeRef insert_or_split(NodeRef& ref, size_t i, const Value& v, BpTreeInsertState& state)
    {
        ArrayString a = at(ref);
        // Has to exist before the insert, which runs inside the return statement and may change
        // which node a refers to.
        const KeepRef<ArrayString> keep(a, ref);
        return a.leaf_insert_or_split(i, as_data(v), state);
    }
    void set(NodeRef& ref, size_t i, const Value& v)
    {
        ArrayString a = at(ref);
        a.set(i, as_data(v));
        // A wider string or a read-only leaf makes set() move to another node, and the old ref
        // would then be out of date.
        ref = a.get_ref();
    }
    void erase(NodeRef& ref, size_t i)
    {
        ArrayString a = at(ref);
        a.erase(i);
        ref = a.get_ref();
    }
    Value random_value(std::mt19937& rng)
    {
        // Short strings for most of the run, so that every width is passed through.
        if (rng() % 8 == 0)
            return nullable ? Value() : Value("");
        // A slot of the widest size, 64, holds 63 bytes and its spare count, so 63 is the longest
        // string allowed. One string in sixteen may be that long; the others stop at 7 bytes,
        // which fit width 8.
        const size_t max_len = rng() % 16 == 0 ? 63 : 7;
        std::string s(rng() % (max_len + 1), '\0');
        for (char& c : s)
            c = char('a' + rng() % 3);
        return s;
    }
};

} // namespace

TEST(ArrayString, DifferentialAgainstVector)
{
    for (bool nullable : {true, false}) {
        SCOPED_TRACE(nullable ? "nullable" : "not nullable");
        ShortStringOps ops{nullable};
        run_leaf_differential(ops, test_seed(), 4000);
    }
}

// A longer string widens the cut-back leaf; failing there must leave it whole.
TEST(ArrayString, FailedSplitLeavesTheLeafWhole)
{
    TestAllocator alloc;
    for (bool nullable : {true, false}) {
        ShortStringOps ops{nullable, true, alloc};
        // One-letter fillers fit width 2, a letter and its spare count. The 15 bytes of the other
        // string need width 16.
        check_failed_splits<ShortStringOps>(
            ops, alloc, [](size_t i) -> ShortStringOps::Value { return std::string(1, char('a' + i % 26)); }, 600,
            std::string(15, 'w'));
    }
}

TEST(ArrayString, GoldenLayout)
{
    ArrayString a(Allocator::default_instance(), true);
    a.create();
    EXPECT_EQ(node_bytes(a.get_header()), (std::vector<uint8_t>{0x08, 0, 0, 0}));
    // The spare count is width - 1 - length: at width 4 "ab" ends in 1 and the empty string in 3.
    // A null holds the width itself, which no string can reach.
    a.add("ab");
    a.add(StringData());
    a.add("");
    // Byte-count width type (0x08), width 4 (code 3); each slot ends in its spare count, 4 for null.
    EXPECT_EQ(node_bytes(a.get_header()),
              (std::vector<uint8_t>{0x0B, 0, 0, 3, 'a', 'b', 0, 1, 0, 0, 0, 4, 0, 0, 0, 3}));
    // A 5-byte string widens every slot to 8; spare counts grow by 4, the null stays null.
    a.set(2, "hello");
    // At width 8 the counts are 5 for "ab", 8 for the null and 2 for "hello". The width code in
    // the first byte goes from 3 to 4.
    EXPECT_EQ(node_bytes(a.get_header()),
              (std::vector<uint8_t>{0x0C, 0, 0, 3, 'a', 'b', 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 8,
                                    'h', 'e', 'l', 'l', 'o', 0, 0, 2}));
    const std::string s63(63, 'x');
    a.set(0, s63);
    EXPECT_EQ(a.get_width(), 64u);
    // A string of 63 bytes fills its slot, so the spare count in the last byte is 64 - 1 - 63 = 0.
    EXPECT_EQ(a.get_data()[63], 0);
    EXPECT_EQ(read(a, 0), s63);
    EXPECT_EQ(read(a, 1), std::nullopt);
    EXPECT_EQ(read(a, 2), "hello");
    a.destroy_tree();
}

TEST(ArrayString, WidthZeroAndNullness)
{
    Allocator& alloc = Allocator::default_instance();
    ArrayString nullable(alloc, true), plain(alloc, false);
    nullable.create();
    plain.create();
    for (int i = 0; i < 3; ++i) {
        nullable.add(StringData());
        plain.add(StringData());
    }
    // Width 0 stores no slots, so what an element means depends on the accessor alone: null if
    // nullable, the empty string if not. The searches below have to follow the same reading.
    EXPECT_EQ(nullable.get_width(), 0u);
    EXPECT_EQ(plain.get_width(), 0u);
    EXPECT_TRUE(nullable.get(1).is_null());
    EXPECT_FALSE(plain.get(1).is_null());
    EXPECT_EQ(plain.get(1).size(), 0u);
    EXPECT_EQ(nullable.find_first(StringData()), 0u);
    EXPECT_EQ(nullable.find_first(""), Array::npos);
    EXPECT_EQ(plain.find_first(""), 0u);

    // "" into a width-0 nullable leaf widens to 1: last byte 0 for it, 1 (null) for the others.
    nullable.set(1, "");
    EXPECT_EQ(nullable.get_width(), 1u);
    EXPECT_EQ(node_bytes(nullable.get_header()), (std::vector<uint8_t>{0x09, 0, 0, 3, 1, 0, 1}));
    EXPECT_EQ(nullable.find_first(""), 1u);
    EXPECT_EQ(nullable.find_first(StringData(), 1), 2u);

    // A null stored into a non-nullable leaf reads, and is found, as "".
    plain.set(0, "abc");
    // "abc" has already widened the leaf to 4, so this null goes into a real slot and no longer
    // rests on the width 0 rule.
    plain.set(1, StringData());
    EXPECT_EQ(read(plain, 1), "");
    EXPECT_EQ(plain.find_first(""), 1u);
    nullable.destroy_tree();
    plain.destroy_tree();
}

TEST(ArrayString, FindFirst)
{
    ArrayString a(Allocator::default_instance(), true);
    a.create();
    for (const char* s : {"abcde", "abc", "ab", "abc"})
        a.add(s);
    EXPECT_EQ(a.find_first("abc"), 1u); // the 5-byte string with the same start does not match
    EXPECT_EQ(a.find_first("abc", 2), 3u);
    // The end is exclusive, so the match at 3 is out of reach.
    EXPECT_EQ(a.find_first("abc", 2, 3), Array::npos);
    EXPECT_EQ(a.find_first(std::string(8, 'a')), Array::npos); // longer than any slot holds
    EXPECT_EQ(a.find_first("x"), Array::npos);
    a.destroy_tree();
}

// The prefix test on the slots against a byte-by-byte reading of the strings:
// every slot width, nulls in nullable and plain leaves, letters in either case,
// the bytes a case fold would confuse ('@' and '`'), zero and multi-byte bytes.
TEST(ArrayString, FilterPrefix)
{
    // At most 8 bytes long, as the filter takes the prefix packed into 64-bit words.
    struct Needle {
        std::string bytes;
        bool ignore_case;
    };
    const Needle needles[] = {
        {"", false},        {"a", true},        {"aB", true},      {"a@", true},       {"`", false},
        {"@", true},        {"\xC3\xA9", true}, {std::string("a\0", 2), true},     {"abababab", true},
        {"AbAbAbAb", false}, {"b", false},
    };
    auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // Bit 0x20 is the difference between the cases of an ASCII letter: 0x61 is 'a' and 0x41 is
    // 'A'. Other bytes are returned unchanged, since flipping '@' would give '`'.
    auto other_case = [&](char c) { return is_letter(c) ? char(c ^ 0x20) : c; };
    const char alphabet[] = {'a', 'A', 'b', 'B', '@', '`', '\xC3', '\xA9', '\0'};
    const uint64_t seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // Longest strings 0 (every value null or empty), 1, 3, ... 63: slot widths 0 to 64.
    for (size_t longest : {size_t(0), size_t(1), size_t(3), size_t(7), size_t(15), size_t(31), size_t(63)}) {
        for (bool nullable : {true, false}) {
            ArrayString a(Allocator::default_instance(), nullable);
            a.create();
            std::vector<std::optional<std::string>> values;
            for (size_t i = 0; i < 70; ++i) {
                std::optional<std::string> v;
                if (longest > 0 && rng() % 6 != 0) {
                    // The first string, unless it is null, takes the full length, which brings the
                    // leaf to the slot width meant for this round.
                    v.emplace(i == 0 ? longest : rng() % (longest + 1), 'a');
                    // Two bytes in three come from the letters the needles use, so that matches
                    // are common; the rest come from the awkward bytes.
                    for (char& c : *v)
                        c = rng() % 3 == 0 ? alphabet[rng() % sizeof alphabet] : "aAbB"[rng() % 4];
                }
                a.add(as_data(v));
                // A plain leaf gives a null back as an empty string, so that is what the model has
                // to remember.
                values.push_back(nullable || v ? v : std::optional<std::string>(""));
            }
            for (const Needle& needle : needles) {
                ArrayString::Prefix prefix;
                prefix.size = needle.bytes.size();
                // Byte k of the prefix goes to bits 8k and up. Letters are stored in lower case
                // with 0x20 set in fold, so "aB" without regard to case gives bytes 0x6261 and
                // fold 0x2020. With "a@" the fold is 0x0020, as '@' must match exactly.
                for (size_t k = 0; k < needle.bytes.size(); ++k) {
                    // Unsigned, because a byte such as 0xC3 could otherwise be sign-extended and
                    // overwrite the bytes above it.
                    unsigned char c = static_cast<unsigned char>(needle.bytes[k]);
                    if (needle.ignore_case && is_letter(char(c))) {
                        c |= 0x20;
                        prefix.fold |= uint64_t(0x20) << (8 * k);
                    }
                    prefix.bytes |= uint64_t(c) << (8 * k);
                }
                for (size_t first : {size_t(0), size_t(5)}) {
                    SCOPED_TRACE("longest " + std::to_string(longest) + " nullable " + std::to_string(nullable) +
                                 " needle " + needle.bytes + " first " + std::to_string(first));
                    const size_t count = values.size() - first;
                    // The filter may clear entries but not set them. Entry 1 starts at 0 and has
                    // to stay 0 even if its string has the prefix, so that filters can be applied
                    // one after another.
                    std::vector<uint8_t> matches(count, 1);
                    matches[1] = 0;
                    a.filter_prefix(first, count, prefix, matches.data());
                    for (size_t i = 0; i < count; ++i) {
                        const std::optional<std::string>& v = values[first + i];
                        // A null does not match even the empty prefix, whereas an empty string
                        // does. Entry i of matches belongs to string first + i.
                        bool expected = i != 1 && v && v->size() >= needle.bytes.size();
                        for (size_t k = 0; expected && k < needle.bytes.size(); ++k) {
                            const char n = needle.bytes[k];
                            expected = (*v)[k] == n || (needle.ignore_case && (*v)[k] == other_case(n));
                        }
                        ASSERT_EQ(matches[i], expected) << "string " << first + i;
                    }
                }
            }
            a.destroy_tree();
        }
    }
}

TEST(ArrayString, EraseKeepsWidthAndSplitResetsIt)
{
    Allocator& alloc = Allocator::default_instance();
    ArrayString a(alloc, true);
    a.create();
    a.add("abcdef");
    a.erase(0);
    EXPECT_EQ(a.size(), 0u);
    // Erasing the last string leaves the slot width at 8, although nothing is stored any more.
    EXPECT_EQ(a.get_width(), 8u);

    for (int i = 0; i < 1000; ++i)
        a.add("abcdef");
    BpTreeInsertState state;
    // Inserting at the front of a leaf with 1000 strings moves them all to the fresh leaf and
    // leaves just the new null in a, hence the offset 1 and the total of 1001.
    const NodeRef fresh = a.leaf_insert_or_split(0, StringData(), state);
    EXPECT_EQ(state.m_split_offset, 1u);
    EXPECT_EQ(state.m_split_size, 1001u);
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(a.get_width(), 0u); // truncated to 0, then a null needs no room
    EXPECT_TRUE(a.get(0).is_null());
    ArrayString b(alloc, true);
    b.init_from_ref(fresh);
    EXPECT_EQ(b.size(), 1000u);
    EXPECT_EQ(read(b, 999), "abcdef");
    a.destroy_tree();
    b.destroy_tree();
}

TEST(ArrayString, SliceTakesTheWidthItsContentNeeds)
{
    Allocator& alloc = Allocator::default_instance();
    ArrayString a(alloc, true);
    a.create();
    for (const char* s : std::initializer_list<const char*>{"a", nullptr, "b", "a much longer string"})
        a.add(s ? StringData(s) : StringData());
    ArrayString b(alloc, true);
    // The 20-byte string had widened a to 32, but the slice leaves it out. What remains is two
    // single letters and a null, for which width 2 is enough.
    b.init_from_node(a.slice(0, 3, alloc));
    EXPECT_EQ(b.size(), 3u);
    EXPECT_EQ(b.get_width(), 2u);
    EXPECT_EQ(read(b, 0), "a");
    EXPECT_EQ(read(b, 1), std::nullopt);
    EXPECT_EQ(read(b, 2), "b");
    a.destroy_tree();
    b.destroy_tree();
}

TEST(ArrayString, UnchangedSetDoesNotCopyReadOnlyLeaf)
{
    ArrayString w(Allocator::default_instance(), true);
    w.create();
    w.add("abc");
    w.add(StringData());
    FrozenAllocator frozen;
    ArrayString a(frozen, true);
    // Opens the leaf written by w through the frozen allocator, where a real change has to go to a
    // copy. A changed ref thus reveals a write.
    a.init_from_ref(w.get_ref());
    const NodeRef before = a.get_ref();
    // Both calls store what is already there, so the leaf must compare before it copies. The null
    // counts as unchanged too.
    a.set(0, "abc");
    a.set(1, StringData());
    EXPECT_EQ(a.get_ref(), before);
    a.set(1, ""); // differs from null only by its spare count
    EXPECT_NE(a.get_ref(), before);
    EXPECT_EQ(read(a, 1), "");
    a.destroy_tree();
}

} // namespace test_array_string
