/*
 * Checks a string search index against a plain vector of the same values, driving it through the
 * nullable string column it is attached to. The Indexed fixture writes column and vector together;
 * a test that changes the column directly repeats the change on the vector, so that check() can
 * compare the two. The first tests pin down the key format and value order, the next the node
 * shapes these lead to (tagged rows, lists, sub-indexes, inner nodes), and the rest damaged nodes,
 * other key widths and random operations. Nodes outlive their accessors, so a column is destroyed
 * explicitly before live nodes are counted.
 */
#include "core/column/index_string.hpp"

#include "core/alloc/alloc_slab.hpp"
#include "core/column/bptree.hpp"
#include "core/column/column_string.hpp"

#include "test/support/index_test_util.hpp"
#include "test/support/test_allocator.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

using namespace ombix;
using namespace ombix::test;

namespace test_index_string {

namespace {

constexpr size_t npos = Array::npos;

// Keys are signed; the cast lets the tests write expected keys as plain hex, including those with
// a first byte of 0x80 or more.
uint32_t key_of(StringData v, size_t offset)
{
    return uint32_t(SearchIndex::create_key(v, offset));
}

/// A nullable string column with an index, filled from values.
struct Indexed {
    // Declared before the column, which is built on it and must be destroyed first.
    TestAllocator alloc;
    StringColumn column{alloc, StringColumn::create(alloc), true};
    Model model;

    explicit Indexed(const Model& values = {})
    {
        // The index exists before the first row, so the values reach it one by one through
        // column.add() rather than by a bulk build.
        column.create_search_index();
        for (auto& v : values)
            add(v);
    }
    ~Indexed()
    {
        column.destroy();
        EXPECT_EQ(alloc.live_writable(), 0u) << "every node freed";
    }

    // Keeps row r of the column equal to model[r]. Tests that insert, set or erase on the column
    // itself must make the same change to the model, or check() compares against the wrong rows.
    void add(const Value& v)
    {
        column.add(view(v));
        model.push_back(v);
    }
    SearchIndex& index() { return *column.get_search_index(); }
    std::vector<size_t> find_all(const Value& v, bool ins = false) { return index_find_all(index(), alloc, v, ins); }
    void check() { IndexChecker(alloc, model).check(index()); }

    /// The root node's keys and slots.
    std::vector<std::pair<uint32_t, int64_t>> root_entries()
    {
        const IndexArray& root = index().get_root_array();
        Array keys(alloc);
        keys.init_from_ref(NodeRef(root.get(0)));
        std::vector<std::pair<uint32_t, int64_t>> out;
        // Slot 0 of the node refers to its keys node, so key i belongs to slot i + 1. With a leaf
        // as root that slot is a tagged row, a list or a sub-index; with an inner node it is a
        // child.
        for (size_t i = 0; i < keys.size(); ++i)
            out.emplace_back(uint32_t(keys.get(i)), root.get(i + 1));
        return out;
    }
};

TEST(SearchIndex, Keys)
{
    // The explicit length keeps the zero bytes; built from the bare literal, the string would end
    // after its first byte.
    const std::string one_le("\x01\0\0\0\0\0\0\0", 8);
    struct Case {
        StringData value;
        size_t offset;
        uint32_t key;
    } cases[] = {
        {StringData(), 0, 0},
        {StringData(), 8, 0},
        {"", 0, 0x58000000},
        {"ab", 0, 0x61625800},
        {"ab", 4, 0}, // past the end
        {"abcd", 0, 0x61626364},
        {"abcd", 4, 0x58000000},
        {"abcde", 4, 0x65580000},
        {"\x80\xff", 0, 0x80ff5800},
        {one_le, 0, 0x01000000},
        {one_le, 4, 0},
        {one_le, 8, 0x58000000},
    };
    // A key is four bytes from the offset, first byte highest. A value that ends inside them adds
    // 0x58 and then zeros: "ab" gives 61 62 58 00, and "abcd" at offset 4 gives 58 00 00 00. Null,
    // and an offset beyond the end, give 0. The 0x58 is what tells "" from null and a finished
    // value from one that goes on with zero bytes.
    for (auto& c : cases)
        EXPECT_EQ(key_of(c.value, c.offset), c.key) << std::string(c.value) << " @" << c.offset;
    // Keys order as signed numbers: a first byte of 0x80 or more comes first.
    EXPECT_LT(SearchIndex::create_key("\x80", 0), SearchIndex::create_key("\x01", 0));
}

TEST(SearchIndex, ValueOrder)
{
    // The order is strict: null comes before the empty string, a value is not less than itself,
    // and a prefix comes before its extension.
    EXPECT_TRUE(SearchIndex::value_less(StringData(), ""));
    EXPECT_FALSE(SearchIndex::value_less("", StringData()));
    EXPECT_FALSE(SearchIndex::value_less(StringData(), StringData()));
    EXPECT_TRUE(SearchIndex::value_less("ab", "abc"));
    EXPECT_TRUE(SearchIndex::value_less("\xc3", "a")); // signed bytes
    // Keys rank this pair the other way round, since only the first byte carries a key's sign:
    // 0x61805800 is greater than 0x61015800. Key order and value order are therefore not
    // interchangeable.
    EXPECT_TRUE(SearchIndex::value_less("a\x80", "a\x01"));
    EXPECT_FALSE(SearchIndex::value_less("b", "ab"));
}

TEST(SearchIndex, EqualValuesShareAListAndUniqueOnesAreTagged)
{
    Indexed ix({"a", "a", "b"});
    const auto entries = ix.root_entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].first, 0x61580000u);
    EXPECT_EQ(entries[1].first, 0x62580000u);
    // A value held by one row needs no list: the slot stores the row as 2 * row + 1, and the odd
    // number tells it from a ref. Row 2 becomes 5.
    EXPECT_EQ(entries[1].second, 2 * 2 + 1);
    BpTree<int64_t> list(ix.alloc);
    list.init_from_ref(ix.alloc, NodeRef(entries[0].second));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.get(0), 0);
    EXPECT_EQ(list.get(1), 1);

    // Erasing one of two equal rows leaves a one-row list; the second removes the key.
    ix.column.erase(0, false);
    ix.model.erase(ix.model.begin());
    ix.check();
    ix.column.erase(0, false);
    ix.model.erase(ix.model.begin());
    ix.check();
    ASSERT_EQ(ix.root_entries().size(), 1u);
    // Both "a" rows are gone, so "b" has moved from row 2 to row 0 and its tagged slot from 5 to
    // 1.
    EXPECT_EQ(ix.root_entries()[0], std::make_pair(0x62580000u, int64_t(0 * 2 + 1)));
}

TEST(SearchIndex, DistinctFollowsKeyOrder)
{
    Indexed ix({"b", "a", "b"});
    // Key order puts "a" (row 1) before "b", and a value is reported by its lowest row, 0 for "b"
    // rather than 2.
    EXPECT_EQ(index_distinct(ix.index(), ix.alloc), (std::vector<size_t>{1, 0}));
}

TEST(SearchIndex, NullAndZeroBytesSeparateTwoLevelsDown)
{
    // At offset 8 the eight zero bytes have ended and give key 0x58000000, while null still gives
    // 0; this is the first level at which the two differ.
    const Value zero = std::string(8, '\0');
    Indexed ix({zero, Value()});
    ix.check();
    // Both have key 0 at offsets 0 and 4: a sub-index at offset 4, then one at 8.
    const auto entries = ix.root_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, 0u);
    EXPECT_EQ(ix.index().find_first(StringData()), 1u);
    EXPECT_EQ(ix.index().find_first(view(zero)), 0u);
    EXPECT_EQ(ix.find_all(Value()), (std::vector<size_t>{1}));
}

TEST(SearchIndex, LongSharedPrefixesEndInOneOrderedList)
{
    // Values are 205 bytes long and differ only in the last one. The key at offset 200 covers
    // bytes 200 to 203, all 'p', so the five rows still collide there and end up in one list,
    // sorted by value: rows 1, 4 ("a"), 0, 2 ("b"), 3 ("c").
    const std::string prefix(204, 'p');
    const Model values = {prefix + "b", prefix + "a", prefix + "b", prefix + "c", prefix + "a"};
    Indexed ix(values);
    ix.check();
    EXPECT_EQ(ix.find_all(prefix + "a"), (std::vector<size_t>{1, 4}));
    EXPECT_EQ(ix.find_all(prefix + "b"), (std::vector<size_t>{0, 2}));
    EXPECT_EQ(ix.find_all(prefix + "c"), (std::vector<size_t>{3}));
    EXPECT_EQ(index_no_copy(ix.index(), ix.alloc, prefix + "c"), (std::vector<size_t>{3}));
    EXPECT_EQ(index_no_copy(ix.index(), ix.alloc, prefix + "b"), (std::vector<size_t>{0, 2}));
    EXPECT_EQ(index_distinct(ix.index(), ix.alloc), (std::vector<size_t>{1, 0, 3}));
}

// A key covers four bytes only, and a list at offset 200 holds several
// values: a lookup that reaches a tagged row or a list must still confirm that
// the row holds the value searched for.
TEST(SearchIndex, LookupsConfirmEquality)
{
    const std::string prefix(204, 'p');
    Indexed ix({"abcdefgh", prefix + "b", prefix + "d", "wxyz1", "wxyz1"});
    // Each absent value aims at a different miss: "abcdzzzz" shares its first key with a tagged
    // row, "wxyz2" shares its first key with two equal rows, and the endings a, c and e fall
    // before, between and after the b and d stored under the long prefix. The bare prefix and null
    // are shorter than what is stored.
    const Value absent[] = {std::string("abcdzzzz"), prefix + "a", prefix + "c", prefix + "e", std::string("wxyz2"),
                            prefix, Value()};
    for (auto& v : absent) {
        // Long values are traced by their last two characters, the only part that tells them
        // apart.
        SCOPED_TRACE(v ? v->substr(v->size() > 8 ? v->size() - 2 : 0) : std::string("null"));
        EXPECT_EQ(ix.index().find_first(view(v)), npos);
        EXPECT_TRUE(ix.find_all(v).empty());
        EXPECT_TRUE(ix.find_all(v, true).empty());
        SearchIndex::InternalFindResult res;
        EXPECT_EQ(ix.index().find_all_no_copy(view(v), res), SearchIndex::FindResult::not_found);
    }
}

TEST(SearchIndex, NoCopyResults)
{
    Indexed ix({"x", "y", "y", "z", "y"});
    SearchIndex::InternalFindResult res;
    // A single match comes back as the plain row number, with the tag already removed.
    ASSERT_EQ(ix.index().find_all_no_copy("x", res), SearchIndex::FindResult::single);
    EXPECT_EQ(res.payload, 0);
    ASSERT_EQ(ix.index().find_all_no_copy("y", res), SearchIndex::FindResult::column);
    // The range counts positions inside the list, not rows: positions 0 to 2 hold rows 1, 2 and 4.
    EXPECT_EQ(res.start_ndx, 0u);
    EXPECT_EQ(res.end_ndx, 3u);
    EXPECT_EQ(index_no_copy(ix.index(), ix.alloc, std::string("y")), (std::vector<size_t>{1, 2, 4}));
}

TEST(SearchIndex, CaseInsensitiveFindsAsciiVariantsOnly)
{
    Indexed ix({"AB", "xx", "aB", "Ab", "ab", "abc", "a", "\xc3\xa9", "\xc3\x89", "A\xc3\xa9", "a\xc3\x89"});
    EXPECT_EQ(ix.find_all(std::string("ab"), true), (std::vector<size_t>{0, 2, 3, 4}));
    EXPECT_EQ(ix.find_all(std::string("aB"), true), (std::vector<size_t>{0, 2, 3, 4}));
    // Bytes of 0x80 and above match exactly.
    EXPECT_EQ(ix.find_all(std::string("\xc3\xa9"), true), (std::vector<size_t>{7}));
    // Only the ASCII letter folds: row 9 matches through its "A", while row 10 has the right "a"
    // but ends in 0x89 instead of 0xa9.
    EXPECT_EQ(ix.find_all(std::string("a\xc3\xa9"), true), (std::vector<size_t>{9}));
    EXPECT_EQ(ix.find_all(Value(), true), std::vector<size_t>{});
}

TEST(SearchIndex, InsertBeforeTheEndShiftsLaterRows)
{
    Indexed ix({"a", "b", "c"});
    // Three equal rows go in at row 1, so "b" moves from row 1 to 4 and "c" from 2 to 5; the index
    // has to renumber the stored rows as well as add the new key.
    ix.column.insert(1, "n", 3);
    ix.model.insert(ix.model.begin() + 1, 3, std::string("n"));
    ix.check();
    EXPECT_EQ(ix.find_all(std::string("n")), (std::vector<size_t>{1, 2, 3}));
    EXPECT_EQ(ix.index().find_first("c"), 5u);
}

// Writes the highest byte first, so the first key of the resulting string is i itself and, below
// 0x80000000, numeric order is key order.
std::string four_bytes(uint32_t i)
{
    return {char(i >> 24), char(i >> 16), char(i >> 8), char(i)};
}

// 1001 distinct keys: the full root leaf gives the new key a leaf of its own
// (keys at either end) or splits around it (a key in the middle). Erasing
// rows until the inner root has one child makes that child the root again.
TEST(SearchIndex, LeafSplitsAndRootCollapse)
{
    // The 1000 keys are odd offsets from 1 to 1999 and the extra one is even, so it is never a
    // duplicate: 0 lands below them all, 1000 between 999 and 1001, and 4000 above them all.
    for (uint32_t extra : {0u, 500u, 2000u}) {
        SCOPED_TRACE(extra);
        Indexed ix;
        for (uint32_t i = 0; i < 1000; ++i)
            ix.add(four_bytes(0x10000000 + 2 * i + 1));
        EXPECT_FALSE(ix.index().get_root_array().is_inner_bptree_node());
        ix.add(four_bytes(0x10000000 + 2 * extra));
        ASSERT_TRUE(ix.index().get_root_array().is_inner_bptree_node());
        ix.check();
        const auto root = ix.root_entries();
        ASSERT_EQ(root.size(), 2u);
        for (size_t r = 0; r < ix.model.size(); r += 97)
            EXPECT_EQ(ix.index().find_first(view(ix.model[r])), r);

        // Rows go from the end, so the extra key, added last, is erased first. At either end that
        // alone empties its leaf; after a split in the middle, more rows must follow before one
        // leaf is empty.
        while (ix.index().get_root_array().is_inner_bptree_node()) {
            ix.column.erase(ix.model.size() - 1, true);
            ix.model.pop_back();
        }
        ix.check();
    }
}

// A damaged index whose inner node names itself as a child: a walk down to a
// key ends in an error instead of going round for ever, with or without case.
TEST(SearchIndex, AnInnerNodeThatIsItsOwnChildIsDamage)
{
    Indexed ix;
    for (uint32_t i = 0; i < 1001; ++i)
        ix.add(four_bytes(0x10000000 + i));
    IndexArray& root = ix.index().get_root_array();
    ASSERT_TRUE(root.is_inner_bptree_node());
    const std::string last = four_bytes(0x10000000 + 1000);
    // Slot 2 is the child that leads to the highest key. Pointing it at the root sends a search
    // for that key back to where it started. The real ref is kept and restored at the end, because
    // the fixture's destructor has to walk the tree and free the real child.
    const int64_t second_child = root.get(2);
    root.set(2, int64_t(root.get_ref()));
    BpTree<int64_t> rows(ix.alloc);
    rows.create();
    EXPECT_THROW(ix.index().find_all(rows, view(last), true), InvalidDatabase);
    // The result list lives in the fixture's allocator, so it must be freed even though the search
    // threw, or the destructor's node count fails.
    rows.destroy();
    EXPECT_THROW(ix.index().find_first(last), InvalidDatabase);
    root.set(2, second_child);
}

// Keys nodes are written 32 bits wide; one of another width, as a file from
// elsewhere may hold, still gives its keys by value.
TEST(SearchIndex, KeysNodesOfAnotherWidthAreReadByValue)
{
    Indexed ix;
    for (uint32_t i = 0; i < 1001; ++i)
        ix.add(four_bytes(0x10000000 + 3 * i));
    IndexArray& root = ix.index().get_root_array();
    ASSERT_TRUE(root.is_inner_bptree_node());
    IndexArray child(ix.alloc);
    child.set_parent(&root, 1);
    child.init_from_ref(NodeRef(root.get(1)));
    // Both levels of the walk get wide keys: the root and its first child. The second child keeps
    // its own width, so the lookup of key 1000 crosses from a wide node to a narrow one.
    for (IndexArray* node : {&root, &child}) {
        Array keys(ix.alloc);
        // The parent is set first, so that if widening moves the keys node its new ref is written
        // back to slot 0 of the owner.
        keys.set_parent(node, 0);
        keys.init_from_ref(NodeRef(node->get(0)));
        keys.widen_for(std::numeric_limits<int64_t>::max());
        ASSERT_EQ(keys.get_width(), 64u);
    }
    for (uint32_t i : {0u, 1u, 499u, 500u, 1000u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ix.index().find_first(four_bytes(0x10000000 + 3 * i)), i);
        SearchIndex::InternalFindResult res;
        ASSERT_EQ(ix.index().find_all_no_copy(four_bytes(0x10000000 + 3 * i), res), SearchIndex::FindResult::single);
        EXPECT_EQ(res.payload, int64_t(i));
        // Stored keys are three apart, so one past a stored key is always absent. The two probes
        // after the loop lie below and above the whole range.
        EXPECT_EQ(ix.index().find_first(four_bytes(0x10000000 + 3 * i + 1)), npos);
    }
    EXPECT_EQ(ix.index().find_first(four_bytes(0x0FFFFFFF)), npos);
    EXPECT_EQ(ix.index().find_first(four_bytes(0x20000000)), npos);
}

// Enough distinct keys for inner nodes to fill up and split as well, at the
// top level and, under one shared first key, inside a sub-index.
TEST(SearchIndex, ManyKeysInRandomOrder)
{
    const uint64_t seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (std::string prefix : {"", "same"}) {
        std::vector<uint32_t> keys(4000);
        for (uint32_t i = 0; i < keys.size(); ++i)
            keys[i] = i * 1000003u;
        std::shuffle(keys.begin(), keys.end(), rng);
        Indexed ix;
        for (uint32_t k : keys)
            ix.add(prefix + four_bytes(k) + "tail");
        ix.check();
        // "same" fills the first key exactly, so the root has one entry and the 4000 keys sit in
        // the sub-index below it, which must have grown an inner node of its own.
        if (!prefix.empty()) {
            ASSERT_EQ(ix.root_entries().size(), 1u);
            const NodeRef sub = NodeRef(ix.root_entries()[0].second);
            EXPECT_TRUE(NodeHeader::get_is_inner_bptree_node(ix.alloc.translate(sub)));
        }
        for (size_t r = 0; r < ix.model.size(); r += 37)
            EXPECT_EQ(ix.index().find_first(view(ix.model[r])), r);
        // Remove from the middle (renumbering) until few remain.
        while (ix.model.size() > 10) {
            const size_t r = rng() % ix.model.size();
            ix.column.erase(r, false);
            ix.model.erase(ix.model.begin() + long(r));
        }
        ix.check();
        for (size_t r = 0; r < ix.model.size(); ++r)
            EXPECT_EQ(ix.find_all(ix.model[r]), (std::vector<size_t>{r}));
    }
}

/// Values that share long prefixes, collide in their keys, differ in case and
/// hold bytes of 0x80 and above.
Value random_value(std::mt19937_64& rng)
{
    // The lengths sit around the last keyed offset, 200: 196 bytes leave the tail to differ in the
    // keys, 204 push it beyond them. The prefix ending in "P" differs from its neighbour in case
    // only, and four zero bytes give the same first key as null.
    static const std::string prefixes[] = {"",
                                           "abcd",
                                           "abcdefgh",
                                           "ABCD",
                                           std::string(196, 'p'),
                                           std::string(204, 'p'),
                                           std::string(203, 'p') + "P",
                                           std::string(40, '\x90'),
                                           std::string("\0\0\0\0", 4)};
    static const char alphabet[] = {'a', 'A', 'b', 'B', '\x80', '\xc3', 'z', '\0'};
    if (rng() % 10 == 0)
        return Value();
    std::string v = prefixes[rng() % std::size(prefixes)];
    const size_t tail = rng() % 6;
    for (size_t i = 0; i < tail; ++i)
        v += alphabet[rng() % std::size(alphabet)];
    return v;
}

void check_lookups(Indexed& ix, std::mt19937_64& rng)
{
    std::map<Value, size_t> first_row; // one distinct value -> its lowest row
    // Going through the rows in order and never overwriting an entry leaves the lowest row for
    // each value.
    for (size_t i = 0; i < ix.model.size(); ++i)
        first_row.emplace(ix.model[i], i);
    std::vector<size_t> expected_distinct;
    for (auto& e : first_row)
        expected_distinct.push_back(e.second);
    std::sort(expected_distinct.begin(), expected_distinct.end());
    std::vector<size_t> distinct = index_distinct(ix.index(), ix.alloc);
    // The index reports distinct values in its own order, so both sides are sorted by row before
    // the comparison.
    std::sort(distinct.begin(), distinct.end());
    EXPECT_EQ(distinct, expected_distinct);

    for (int probe = 0; probe < 40; ++probe) {
        // Odd probes take a value known to be present; even ones draw a fresh value that may be
        // absent, so hits and misses are both covered.
        const Value v = (probe % 2 && !ix.model.empty()) ? ix.model[rng() % ix.model.size()] : random_value(rng);
        const std::vector<size_t> all = scan_all(ix.model, v);
        EXPECT_EQ(ix.index().find_first(view(v)), all.empty() ? npos : all.front());
        EXPECT_EQ(ix.find_all(v), all);
        EXPECT_EQ(index_no_copy(ix.index(), ix.alloc, v), all);
        EXPECT_EQ(ix.find_all(v, true), scan_all(ix.model, v, true));
    }
}

// The index against a linear scan through random inserts, sets, erases and
// moves of values built to collide in their 4-byte keys.
TEST(SearchIndex, DifferentialAgainstScan)
{
    const uint64_t seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    Indexed ix;
    for (int step = 0; step < 2500; ++step) {
        const size_t n = ix.model.size();
        const unsigned op = unsigned(rng() % 10);
        const Value v = random_value(rng);
        // An empty column forces an insert, which keeps the rng() % n of the other branches from
        // dividing by zero. Inserts add one or two rows in four steps of ten and removals take one
        // in four of ten, so the column slowly grows.
        if (n == 0 || op < 4) {
            const size_t row = rng() % (n + 1);
            const size_t count = 1 + rng() % 2;
            ix.column.insert(row, view(v), count);
            ix.model.insert(ix.model.begin() + long(row), count, v);
        }
        else if (op < 6) {
            const size_t row = rng() % n;
            ix.column.set(row, view(v));
            ix.model[row] = v;
        }
        else if (op < 8) {
            const size_t row = rng() % n;
            ix.column.erase(row, row + 1 == n);
            ix.model.erase(ix.model.begin() + long(row));
        }
        else {
            const size_t row = rng() % n;
            // The last row's value replaces the given row and the last row disappears, so the
            // index must drop one value and renumber another. When row is already the last one,
            // this is a plain erase.
            ix.column.move_last_over(row, n - 1);
            ix.model[row] = ix.model[n - 1];
            ix.model.pop_back();
        }
        if (step % 250 == 249) {
            ix.check();
            check_lookups(ix, rng);
        }
    }
    ix.column.clear(ix.model.size(), false);
    ix.model.clear();
    ix.check();
    EXPECT_FALSE(ix.index().get_root_array().is_inner_bptree_node());
}

TEST(SearchIndex, ClearAndDestroyFreeEverything)
{
    TestAllocator alloc;
    StringColumn column(alloc, StringColumn::create(alloc), true);
    column.create_search_index();
    Model model;
    for (uint32_t i = 0; i < 1500; ++i) {
        // Every third row is "dup", 500 rows in one list; the other 1000 have distinct first keys.
        // Together that makes 1001 keys, one more than a single leaf holds, so clear() starts from
        // an inner root.
        model.push_back(i % 3 ? Value(four_bytes(i * 7919u) + std::string(i % 50, 'q')) : Value("dup"));
        column.add(view(model.back()));
    }
    IndexChecker(alloc, model).check(*column.get_search_index());
    SearchIndex& index = *column.get_search_index();
    index.clear();
    EXPECT_FALSE(index.get_root_array().is_inner_bptree_node());
    // A cleared index is an empty leaf that still has its keys node in slot 0, at the 32-bit width
    // new keys are written with.
    EXPECT_EQ(index.get_root_array().size(), 1u);
    EXPECT_EQ(NodeHeader::get_width(alloc.translate(NodeRef(index.get_root_array().get(0)))), 32u);
    column.destroy();
    EXPECT_EQ(alloc.live_writable(), 0u);
}

} // namespace

} // namespace test_index_string
