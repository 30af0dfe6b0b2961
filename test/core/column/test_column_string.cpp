/*
 * Checks a string column against known answers and against plain vectors of optional strings that
 * go through the same changes. The column keeps its rows in one root leaf or, with more rows, in
 * leaves under inner nodes, and a leaf is small, medium or big depending on the longest value it
 * has held. Nodes come from a test allocator: freezing it stands for a commit, and its count of
 * live writable blocks is compared with zero after the columns are destroyed. Accessors don't free
 * nodes by themselves, so a test calls destroy once per set of nodes. When a change replaces the
 * root, the new ref goes to the parent slot, from which other accessors are opened or refreshed.
 */
#include "core/column/column_string.hpp"

#include "core/array/array_string.hpp"
#include "core/array/array_direct.hpp"
#include "core/column/bptree.hpp"
#include "core/exceptions.hpp"

#include "test/support/index_test_util.hpp"
#include "test/support/column_test_util.hpp"
#include "test/support/test_allocator.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>

using namespace ombix;
using namespace ombix::test;

namespace test_column_string {

namespace {

// Has two meanings below: as the row given to insert it asks for an append, and as the result of
// find_first it means that nothing was found.
constexpr size_t npos = Array::npos;
using LeafType = StringColumn::LeafType;

// Reads the kind from the header of the root itself, so it only makes sense while the root is a
// leaf. With an inner root the expectation fails the test, but the function still goes on to read
// the header.
LeafType root_kind(const StringColumn& c)
{
    EXPECT_FALSE(c.get_root_array()->is_inner_bptree_node());
    return StringColumn::leaf_type_of(c.get_root_array()->get_header());
}

// Descends to the leaf that holds the row, so unlike root_kind it also works under an inner root.
// The row must exist; its index within the leaf is not needed here.
LeafType kind_at(const StringColumn& c, size_t row)
{
    size_t ndx;
    LeafType type;
    c.get_leaf(row, ndx, type);
    return type;
}

// The sizes are compared first, so the loop can't read past the end of a shorter column. A failed
// ASSERT leaves only this function, not the test that called it; callers that must stop wrap the
// call in ASSERT_NO_FATAL_FAILURE.
void expect_values(const StringColumn& c, const Model& model)
{
    ASSERT_EQ(c.size(), model.size());
    for (size_t i = 0; i < model.size(); ++i) {
        ASSERT_EQ(owned(c.get(i)), model[i]) << "row " << i;
        ASSERT_EQ(c.is_null(i), !model[i]) << "row " << i;
    }
}

TEST(StringColumn, NewColumnsReadNullOrEmpty)
{
    TestAllocator alloc;
    for (bool nullable : {true, false}) {
        // Creation takes a row count but no nullability; only the accessor is told. The same fresh
        // nodes therefore read as nulls through a nullable accessor and as empty strings through
        // the other.
        StringColumn c(alloc, StringColumn::create(alloc, 3), nullable);
        EXPECT_EQ(root_kind(c), LeafType::small);
        EXPECT_EQ(c.get_root_array()->get_width(), 0u);
        ASSERT_EQ(c.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(c.get(i).is_null(), nullable);
            // A null has size 0 too, so the size can't tell a null from an empty string; is_null
            // must be asked.
            EXPECT_EQ(c.get(i).size(), 0u);
        }
        c.destroy();
    }
    // A new column over one leaf's worth of rows gets an inner root.
    StringColumn big(alloc, StringColumn::create(alloc, 2500), true);
    EXPECT_TRUE(big.get_root_array()->is_inner_bptree_node());
    EXPECT_EQ(big.size(), 2500u);
    EXPECT_TRUE(big.is_null(2499));
    big.destroy();
    EXPECT_EQ(alloc.live_writable(), 0u);
}

TEST(StringColumn, RootLeafKindFollowsTheLongestValue)
{
    // The sizes sit on both sides of the two limits: 15 bytes is the longest value a small leaf
    // takes, 16 needs a medium one, 63 is the longest for medium, and 64 needs a big one.
    struct Case {
        size_t size;
        LeafType kind;
    } cases[] = {{15, LeafType::small}, {16, LeafType::medium}, {63, LeafType::medium}, {64, LeafType::big},
                 {5000, LeafType::big}};
    TestAllocator alloc;
    for (bool nullable : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.size) + (nullable ? " nullable" : ""));
            StringColumn col(alloc, StringColumn::create(alloc), nullable);
            // The neighbours of the row that grows matter as well: the upgrade rewrites the whole
            // leaf, so a short value, and a null or an empty string, must come through the change
            // of format intact.
            Model model = {std::string("x"), std::string(), nullable ? Value() : Value(std::string())};
            for (auto& v : model)
                col.add(view(v));
            col.set(1, std::string(c.size, 'v'));
            model[1] = std::string(c.size, 'v');
            EXPECT_EQ(root_kind(col), c.kind);
            expect_values(col, model);
            // Leaves never go back to a smaller kind.
            col.set(1, "s");
            model[1] = "s";
            EXPECT_EQ(root_kind(col), c.kind);
            expect_values(col, model);
            col.destroy();
        }
    }
    EXPECT_EQ(alloc.live_writable(), 0u);
}

// Appending a run of one value in a call leaves the column as the same number
// of single appends would: the same leaves of the same kinds, forms and totals,
// for runs that fill a root leaf, cross leaf boundaries, upgrade the last leaf
// or start in committed nodes.
TEST(StringColumn, RunAppendsMatchSingleAppends)
{
    const std::string medium(20, 'm'), big(100, 'b');
    struct Run {
        std::optional<std::string> value;
        size_t count;
    };
    // The totals after the runs are 2, 999, 1000, 2000, 3001, 5501, 5504 and 6503. The single
    // medium value arrives as row 999, behind 999 short ones, so it upgrades a leaf that is
    // already nearly full. The null run goes into the non-nullable column too, where both ways of
    // appending have to agree on the outcome.
    const Run runs[] = {{"s", 2},   {"", 997},       {medium, 1},       {"s", 1000},
                        {big, 1001}, {std::nullopt, 2500}, {"t", 3},    {medium, 999}};
    for (bool nullable : {false, true}) {
        SCOPED_TRACE(nullable ? "nullable" : "not nullable");
        // Each column has an allocator of its own, so the two trees are built without sharing any
        // space and are compared by layout, not by ref.
        TestAllocator run_alloc, single_alloc;
        StringColumn by_run(run_alloc, StringColumn::create(run_alloc), nullable);
        StringColumn one_by_one(single_alloc, StringColumn::create(single_alloc), nullable);
        size_t total = 0;
        for (const Run& run : runs) {
            // The view points into the string held by the table of runs, which outlives both
            // columns. A missing value becomes a default StringData, which is the null.
            const StringData value = run.value ? StringData(*run.value) : StringData();
            by_run.insert(npos, value, run.count);
            for (size_t i = 0; i < run.count; ++i)
                one_by_one.insert(npos, value);
            total += run.count;
            ASSERT_EQ(by_run.size(), total);
            ASSERT_EQ(tree_layout(run_alloc, by_run.get_ref()), tree_layout(single_alloc, one_by_one.get_ref()))
                << "after " << total << " rows";
            // A commit: the next run starts in read-only nodes.
            run_alloc.freeze();
            single_alloc.freeze();
        }
        for (size_t i = 0; i < total; ++i) {
            ASSERT_EQ(by_run.get(i), one_by_one.get(i)) << "row " << i;
            ASSERT_EQ(by_run.is_null(i), one_by_one.is_null(i)) << "row " << i;
            if (i % 250 == 0) {
                ASSERT_EQ(kind_at(by_run, i), kind_at(one_by_one, i)) << "row " << i;
            }
        }
        by_run.destroy();
        one_by_one.destroy();
        EXPECT_EQ(run_alloc.live_writable(), 0u);
    }
}

TEST(StringColumn, OnlyTheReceivingLeafIsUpgraded)
{
    TestAllocator alloc;
    StringColumn c(alloc, StringColumn::create(alloc), false);
    c.insert(npos, "s", 2500);
    ASSERT_TRUE(c.get_root_array()->is_inner_bptree_node());
    // The row lands in the middle of the tree, so a leaf with neighbours on both sides is the one
    // upgraded; the reads of rows 0 and 2500 then show that those neighbours kept their kind.
    c.insert(1500, std::string(20, 'm'));
    EXPECT_EQ(kind_at(c, 0), LeafType::small);
    EXPECT_EQ(kind_at(c, 1500), LeafType::medium);
    // The insert made 2501 rows, so row 2500 is now the last one and still holds "s".
    EXPECT_EQ(kind_at(c, 2500), LeafType::small);
    // This goes from small straight to big, without a medium stage, and must leave the leaf that
    // became medium above as it is.
    c.set(10, std::string(100, 'l'));
    EXPECT_EQ(kind_at(c, 10), LeafType::big);
    EXPECT_EQ(kind_at(c, 1500), LeafType::medium);
    EXPECT_EQ(c.get(1500), std::string(20, 'm'));
    EXPECT_EQ(c.get(10), std::string(100, 'l'));
    EXPECT_EQ(c.get(2500), "s");
    c.destroy();
    EXPECT_EQ(alloc.live_writable(), 0u);
}

TEST(StringColumn, ClearKeepsALeafRootsKind)
{
    TestAllocator alloc;
    // An inner root is replaced by a fresh small leaf on clear, even though its leaves held
    // 40-byte values. A root that is already a leaf is emptied in place and keeps its kind: 10
    // values of 40 bytes leave a medium leaf behind, 10 of 100 bytes a big one.
    struct Case {
        size_t rows;
        size_t value_size;
        bool inner;
        LeafType after;
    } cases[] = {{2500, 40, true, LeafType::small},
                 {10, 5, false, LeafType::small},
                 {10, 40, false, LeafType::medium},
                 {10, 100, false, LeafType::big}};
    for (const Case& k : cases) {
        StringColumn c(alloc, StringColumn::create(alloc), true);
        // The index exists before the rows do, so both the insert and the clear have to keep it up
        // to date. An entry left behind by the clear would make the search for the old value
        // return a row that no longer exists.
        c.create_search_index();
        c.insert(npos, std::string(k.value_size, 'c'), k.rows);
        EXPECT_EQ(c.get_root_array()->is_inner_bptree_node(), k.inner);
        c.clear(k.rows, false);
        EXPECT_EQ(c.size(), 0u);
        EXPECT_EQ(root_kind(c), k.after);
        EXPECT_EQ(c.find_first(std::string(k.value_size, 'c')), npos);
        c.add("after");
        EXPECT_EQ(c.find_first("after"), 0u);
        c.destroy();
    }
    EXPECT_EQ(alloc.live_writable(), 0u);
}

// A leaf of medium strings read from a damaged file: each bad size or offset
// its reads depend on is reported as damage, never read past.
TEST(StringColumn, DamagedMediumLeafReadsThrow)
{
    // Raw pointers to the headers of the nodes that make up one medium leaf: the top node refers
    // to the offsets at 0, the blob at 1 and, in a nullable column only, the null flags at 2. For
    // a non-nullable column `nulls` is a null pointer, and the damage functions rely on that.
    struct Nodes {
        char* top;
        char* offsets;
        char* blob;
        char* nulls;
    };
    // Overwrites one end offset at the width the node already has, without widening it. The value
    // must therefore fit that width.
    auto set_end = [](char* offsets, size_t ndx, int64_t value) {
        set_direct(offsets + NodeHeader::header_size, NodeHeader::get_width(offsets), ndx, value);
    };
    // `row` is the row whose read has to notice the damage; other rows of the same leaf may still
    // be readable. Cases marked `nullable_only` touch the null flags and are skipped where there
    // are none.
    struct Case {
        const char* name;
        bool nullable_only;
        size_t row;
        // The ends start as 21, 42, 63. Setting end 2 to 100 points past the 63 bytes of the blob.
        // Setting end 1 to 5 makes row 1 run from 21 back to 5. Setting it to 21 leaves row 1 from
        // 21 to 21, with no room even for its zero byte, and end 0 set to 0 does the same to row
        // 0. A blob cut to 50 bytes ends before row 2 does.
        std::function<void(const Nodes&)> damage;
    } cases[] = {
        {"top node without its children", false, 0,
         [](const Nodes& n) { NodeHeader::set_size(n.top, n.nulls ? 2 : 1); }},
        {"offsets shorter than the leaf", false, 2, [](const Nodes& n) { NodeHeader::set_size(n.offsets, 2); }},
        {"end past the blob", false, 2, [&](const Nodes& n) { set_end(n.offsets, 2, 100); }},
        {"offsets out of order", false, 1, [&](const Nodes& n) { set_end(n.offsets, 1, 5); }},
        {"value without its zero byte", false, 1, [&](const Nodes& n) { set_end(n.offsets, 1, 21); }},
        {"first value without its zero byte", false, 0, [&](const Nodes& n) { set_end(n.offsets, 0, 0); }},
        {"blob shorter than the offsets", false, 2, [](const Nodes& n) { NodeHeader::set_size(n.blob, 50); }},
        {"null flags shorter than the leaf", true, 2, [](const Nodes& n) { NodeHeader::set_size(n.nulls, 2); }},
    };
    for (bool nullable : {false, true}) {
        for (const Case& c : cases) {
            if (c.nullable_only && !nullable)
                continue;
            SCOPED_TRACE(std::string(c.name) + (nullable ? ", nullable" : ""));
            // A new allocator per case, because the damaged nodes stay in it: the column is not
            // destroyed, as that would mean walking nodes whose sizes can no longer be relied on.
            TestAllocator alloc;
            StringColumn col(alloc, StringColumn::create(alloc), nullable);
            for (char ch : {'a', 'b', 'c'})
                col.add(std::string(20, ch));
            ASSERT_EQ(root_kind(col), LeafType::medium);
            // Translating a ref gives the memory of the node itself, so the damage is done in
            // place beneath the accessor that is already attached.
            char* top = alloc.translate(col.get_root_array()->get_ref());
            const Nodes nodes{top, alloc.translate(NodeRef(Array::get_from_header(top, 0))),
                              alloc.translate(NodeRef(Array::get_from_header(top, 1))),
                              nullable ? alloc.translate(NodeRef(Array::get_from_header(top, 2))) : nullptr};
            // Each value holds 20 bytes and its zero: ends 21, 42, 63.
            ASSERT_EQ(Array::get_from_header(nodes.offsets, 2), 63);
            // Reading the row before the damage shows that the exception below comes from the
            // damage and not from the way the leaf was built.
            EXPECT_EQ(owned(col.get(c.row)), std::string(20, char('a' + c.row)));
            c.damage(nodes);
            EXPECT_THROW(col.get(c.row), InvalidDatabase);
            // The static reader starts from the leaf's header without an accessor and has to
            // detect the same damage.
            EXPECT_THROW(StringColumn::get_from_leaf(top, c.row, alloc, nullable), InvalidDatabase);
        }
    }
}

TEST(StringColumn, SetNullOnNonNullableThrows)
{
    TestAllocator alloc;
    StringColumn c(alloc, StringColumn::create(alloc), false);
    c.add("a");
    // Written out as try and catch because the kind of the error is checked as well as its type.
    // If set_null returns normally, FAIL ends the test.
    try {
        c.set_null(0);
        FAIL();
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::column_not_nullable);
    }
    // The refused call must leave the old value in place.
    EXPECT_EQ(c.get(0), "a");
    // Nor does a null find anything there, with or without an index.
    EXPECT_EQ(c.find_first(StringData()), npos);
    c.create_search_index();
    EXPECT_EQ(c.find_first(StringData()), npos);
    SearchIndex::InternalFindResult res;
    EXPECT_EQ(c.find_all_no_copy(StringData(), res), SearchIndex::FindResult::not_found);
    c.destroy();
}

TEST(StringColumn, CompareValues)
{
    TestAllocator alloc;
    StringColumn c(alloc, StringColumn::create(alloc), true);
    const Model values = {Value(), std::string("a"), Value(), std::string("b"), std::string("A"), std::string("a")};
    for (auto& v : values)
        c.add(view(v));
    // The sign is positive when the first row sorts before the second: "a" against "b" gives 1 and
    // the reverse gives -1. Nulls sort first and equal each other. Case only breaks ties between
    // letters: "a" comes before "A", yet "A" comes before "b", which differs from plain byte
    // order, where "A" would precede "a".
    struct Case {
        size_t r1, r2;
        int expected;
    } cases[] = {{0, 1, 1}, {0, 2, 0}, {1, 0, -1}, {1, 3, 1}, {3, 1, -1}, {1, 5, 0}, {1, 4, 1}, {4, 3, 1}};
    for (auto& k : cases)
        EXPECT_EQ(c.compare_values(k.r1, k.r2), k.expected) << k.r1 << " vs " << k.r2;
    c.destroy();
}

// Opens a temporary accessor over nodes that the caller keeps owning; nothing is freed here. The
// values are copied out, so the result stays valid once the nodes are destroyed.
std::vector<Value> column_values(Allocator& alloc, NodeRef ref, bool nullable)
{
    StringColumn c(alloc, ref, nullable);
    std::vector<Value> out;
    for (size_t i = 0; i < c.size(); ++i)
        out.push_back(owned(c.get(i)));
    return out;
}

TEST(StringColumn, AutoEnumerate)
{
    TestAllocator alloc;
    // Enumerating turns a column into a sorted column of distinct keys and one key index per row:
    // "a", "b", "c", "a" becomes the keys a, b, c and the indexes 0, 1, 2, 0. With four distinct
    // values in four rows it is declined unless `enforce` is set. `expected` is the returned
    // answer; `keys` and `indexes` count only when it is true.
    struct Case {
        Model values;
        bool enforce;
        bool expected;
        Model keys;
        std::vector<int64_t> indexes;
    } cases[] = {
        {{"a", "b", "c", "a"}, false, true, {"a", "b", "c"}, {0, 1, 2, 0}},
        {{"a", "b", "c", "d"}, false, false, {}, {}},
        {{"a", "b", "c", "d"}, true, true, {"a", "b", "c", "d"}, {0, 1, 2, 3}},
        // Signed byte order: 0xC3 sorts before "a"; null first.
        {{"a", "\xc3\xa9", Value(), "a", "\xc3\xa9", Value()}, false, true, {Value(), "\xc3\xa9", "a"}, {2, 1, 0, 2, 1, 0}},
    };
    for (auto& k : cases) {
        StringColumn c(alloc, StringColumn::create(alloc), true);
        for (auto& v : k.values)
            c.add(view(v));
        // Taken before the call so that a declined enumeration can be shown to leave no blocks of
        // a half-built result behind.
        const size_t live = alloc.live_writable();
        NodeRef keys_ref = 0, indexes_ref = 0;
        ASSERT_EQ(c.auto_enumerate(keys_ref, indexes_ref, k.enforce), k.expected);
        if (!k.expected) {
            EXPECT_EQ(alloc.live_writable(), live);
        }
        else {
            EXPECT_EQ(column_values(alloc, keys_ref, true), k.keys);
            BpTree<int64_t> indexes(alloc);
            indexes.init_from_ref(alloc, indexes_ref);
            std::vector<int64_t> got;
            for (size_t i = 0; i < indexes.size(); ++i)
                got.push_back(indexes.get(i));
            EXPECT_EQ(got, k.indexes);
            // Both results belong to the caller and are destroyed here one by one. The source
            // column still has its own nodes and is destroyed separately below.
            indexes.destroy();
            StringColumn(alloc, keys_ref, true).destroy();
        }
        c.destroy();
    }
    EXPECT_EQ(alloc.live_writable(), 0u);
}

/// Values for leaves up to `max_kind`: mostly short, some medium, a few long,
/// nulls.
Value random_value(std::mt19937_64& rng, bool nullable, LeafType max_kind = LeafType::big)
{
    // One roll from 0 to 99 picks the kind. Below 6 it is a null if the column allows one,
    // otherwise it counts as short. Up to 59 gives 0 to 15 bytes, up to 87 gives 16 to 63, and the
    // rest 64 to 363. With a lower `max_kind` the higher rolls fall into the longest kind still
    // permitted.
    const unsigned r = unsigned(rng() % 100);
    if (nullable && r < 6)
        return Value();
    size_t size;
    if (r < 60 || max_kind == LeafType::small)
        size = rng() % 16;
    else if (r < 88 || max_kind == LeafType::medium)
        size = 16 + rng() % 48;
    else
        size = 64 + rng() % 300;
    std::string v(size, 'a');
    // Few distinct values, so that the index holds lists too.
    const char c = char('a' + rng() % 4);
    // Writes the chosen letter at bytes 0, 7, 14 and so on, over a filling of "a". A given length
    // thus has at most four different values, and long ones share stretches of equal bytes.
    for (size_t i = 0; i < size; i += 7)
        v[i] = c;
    return v;
}

// Compares the whole column with the model, then looks up 20 values by three routes: the index, a
// scan of a random range and a scan of the full range. Requires the column to have a search index.
void check_column(const StringColumn& c, const Model& model, Allocator& alloc, std::mt19937_64& rng)
{
    expect_values(c, model);
    IndexChecker(alloc, model).check(*c.get_search_index());
    for (int probe = 0; probe < 20; ++probe) {
        // Odd probes take a value known to be in the model, even ones a random value that may be
        // absent, so both found and not found are covered. An empty model leaves only random
        // values.
        const Value v = probe % 2 && !model.empty() ? model[rng() % model.size()] : random_value(rng, c.is_nullable());
        const std::vector<size_t> all = scan_all(model, v);
        EXPECT_EQ(c.find_first(view(v)), all.empty() ? npos : all.front()); // through the index
        EXPECT_EQ(index_find_all(*c.get_search_index(), alloc, v), all);
        // Range scans walk the leaves.
        const size_t begin = model.empty() ? 0 : rng() % model.size();
        // The range may be empty and may reach the end: with 10 rows and begin 7, end is 7 to 10.
        // For an empty model both are 0, since the remainder is then taken by 1.
        const size_t end = begin + rng() % (model.size() - begin + 1);
        const auto it = std::find(model.begin() + long(begin), model.begin() + long(end), v);
        EXPECT_EQ(c.find_first(view(v), begin, end), it == model.begin() + long(end) ? npos : size_t(it - model.begin()));
        EXPECT_EQ(c.find_first(view(v), 0, model.size()), all.empty() ? npos : all.front()); // no index
    }
}

// The column against std::vector<std::optional<std::string>> through random
// inserts, sets, erases, moves and swaps that cross leaf kinds and splits,
// with the search index checked against the same model.
TEST(StringColumn, DifferentialAgainstVector)
{
    for (bool nullable : {true, false}) {
        const uint64_t seed = test_seed();
        SCOPED_TRACE("seed " + std::to_string(seed) + (nullable ? " nullable" : ""));
        std::mt19937_64 rng(seed);
        TestAllocator alloc;
        RootSlot slot;
        slot.ref = StringColumn::create(alloc, 5);
        StringColumn c(alloc, slot.ref, nullable);
        // The parent must be set before the first change: when the root is split, upgraded or
        // collapsed, its new ref is written to the slot. The comparison of the slot with the
        // column's ref in each step depends on it.
        c.set_parent(&slot, 0);
        c.create_search_index();
        Model model(5, nullable ? Value() : Value(std::string()));
        const Value default_value = nullable ? Value() : Value(std::string());
        bool saw_inner = false;
        // Indexed by the leaf kind as a number, to prove at the end that the run met all three.
        bool saw_kind[3] = {};

        for (int step = 0; step < 4000; ++step) {
            // Short values only until the tree has several leaves, then longer
            // ones that upgrade leaves one by one.
            const LeafType max_kind = step < 2000 ? LeafType::small : step < 3000 ? LeafType::medium : LeafType::big;
            const size_t n = model.size();
            const unsigned op = unsigned(rng() % 100);
            const Value v = random_value(rng, nullable, max_kind);
            const bool grow = n < 2600;
            // An empty column must take this branch, because the set, erase, move and swap
            // branches draw a row with a remainder by n, which can't be 0.
            if (n == 0 || op < (grow ? 45u : 25u)) {
                const size_t row = rng() % (n + 1);
                const size_t count = 1 + rng() % 3;
                c.insert(row, view(v), count);
                model.insert(model.begin() + long(row), count, v);
            }
            else if (op < 50) {
                const size_t row = rng() % (n + 1);
                // Takes the row count before the insert and gives no value, so the new rows must
                // read as the column's default: null if nullable, otherwise an empty string.
                c.insert_rows(row, 2, n, true);
                model.insert(model.begin() + long(row), 2, default_value);
            }
            else if (op < 70) {
                const size_t row = rng() % n;
                c.set(row, view(v));
                model[row] = v;
            }
            else if (op < 84) {
                const size_t row = rng() % n;
                // The second argument tells the column whether the row is its last one, so it has
                // to be worked out from the size before the erase.
                c.erase(row, row + 1 == n);
                model.erase(model.begin() + long(row));
            }
            else if (op < 90) {
                const size_t row = rng() % n;
                // Cut to the rows that are left: with n = 10 and row 8, at most 2 are erased.
                const size_t count = std::min<size_t>(1 + rng() % 4, n - row);
                c.erase_rows(row, count, n, false);
                model.erase(model.begin() + long(row), model.begin() + long(row + count));
            }
            else if (op < 96) {
                const size_t row = rng() % n;
                // The last row's value replaces this row and the column shrinks by one. If the row
                // is itself the last, that amounts to dropping it, and the model's self-assignment
                // followed by pop_back does the same.
                c.move_last_row_over(row, n, false);
                model[row] = model[n - 1];
                model.pop_back();
            }
            else {
                const size_t a = rng() % n, b = rng() % n;
                c.swap_rows(a, b);
                std::swap(model[a], model[b]);
            }
            ASSERT_EQ(c.size(), model.size());
            ASSERT_EQ(slot.ref, c.get_ref());
            saw_inner |= c.get_root_array()->is_inner_bptree_node();
            if (!model.empty())
                saw_kind[int(kind_at(c, rng() % model.size()))] = true;
            if (step % 500 == 499)
                check_column(c, model, alloc, rng);
        }
        // Guards the test itself: a run that never grew an inner root, or never met one of the
        // leaf kinds, would pass without having tried the cases it is for.
        EXPECT_TRUE(saw_inner);
        EXPECT_TRUE(saw_kind[0] && saw_kind[1] && saw_kind[2]);

        // Erase everything: emptied leaves go and the root collapses.
        while (!model.empty()) {
            const size_t row = rng() % model.size();
            c.erase(row, row + 1 == model.size());
            model.erase(model.begin() + long(row));
            // This also holds when the size reaches 0, so the empty column and its empty index are
            // checked once as well.
            if (model.size() % 400 == 0)
                check_column(c, model, alloc, rng);
        }
        EXPECT_FALSE(c.get_root_array()->is_inner_bptree_node());
        c.destroy();
        EXPECT_EQ(alloc.live_writable(), 0u);
    }
}

/// The column-refs node of a table with one indexed column: the column's
/// root at 0, its index at 1.
struct TwoSlots : ArrayParent {
    // A column or index that gets a new root writes the ref here through update_child_ref. The
    // slots are the only record of the current roots when an accessor is later opened from
    // scratch.
    NodeRef refs[2] = {0, 0};
    void update_child_ref(size_t ndx, NodeRef new_ref) override { refs[ndx] = new_ref; }
    NodeRef get_child_ref(size_t ndx) const noexcept override { return refs[ndx]; }
    // The slots are plain members and lie in no node, so there is no enclosing ref to report and 0
    // is returned.
    std::pair<NodeRef, size_t> get_child_ref_and_index(size_t ndx) const noexcept override { return {0, ndx}; }
};

// Once every node is read-only (a committed version), changes copy nodes
// before writing them, and the copies' refs reach the column-refs node through
// every level: leaves, inner nodes, index nodes, keys nodes, row lists and
// sub-indexes.
TEST(StringColumn, ChangesToCommittedNodesCopyFirst)
{
    const uint64_t seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    TestAllocator alloc;
    TwoSlots slots;
    slots.refs[0] = StringColumn::create(alloc);
    Model model;
    {
        StringColumn c(alloc, slots.refs[0], true);
        c.set_parent(&slots, 0);
        for (size_t i = 0; i < 2200; ++i) {
            model.push_back(random_value(rng, true));
            c.add(view(model.back()));
        }
        c.create_search_index();
        // The index is built after the rows, and its first ref is stored by hand. In the rounds
        // below it is attached with slot 1 as its parent, which then receives later root changes.
        slots.refs[1] = c.get_search_index()->get_ref();
    }
    for (int round = 0; round < 3; ++round) {
        // Each round freezes what the previous one left and then opens a new accessor from the
        // slots, so a ref that failed to reach them would show up as stale data in the next round.
        alloc.freeze();
        StringColumn c(alloc, slots.refs[0], true);
        c.set_parent(&slots, 0);
        c.set_search_index_ref(slots.refs[1], &slots, 1);
        for (int step = 0; step < 150; ++step) {
            const size_t n = model.size();
            const Value v = random_value(rng, true);
            // Never a remainder by 0: the column starts with 2200 rows and the 3 rounds of 150
            // steps can remove at most 450 of them.
            const size_t row = rng() % n;
            switch (rng() % 4) {
                case 0:
                    c.insert(row, view(v));
                    model.insert(model.begin() + long(row), v);
                    break;
                case 1:
                    c.set(row, view(v));
                    model[row] = v;
                    break;
                case 2:
                    c.erase(row, row + 1 == n);
                    model.erase(model.begin() + long(row));
                    break;
                default:
                    // Takes the index of the last row, hence n - 1, where move_last_row_over takes
                    // the number of rows.
                    c.move_last_over(row, n - 1);
                    model[row] = model[n - 1];
                    model.pop_back();
                    break;
            }
        }
        // The refs can be right even if a committed node was written in place, so the frozen bytes
        // are checked separately from the values.
        EXPECT_TRUE(alloc.frozen_blocks_unchanged());
        // A fresh accessor finds everything through the slots.
        StringColumn fresh(alloc, slots.refs[0], true);
        fresh.set_search_index_ref(slots.refs[1], &slots, 1);
        expect_values(fresh, model);
        IndexChecker(alloc, model).check(*fresh.get_search_index());
    }
    StringColumn c(alloc, slots.refs[0], true);
    // The index is attached only so that destroy frees its nodes along with the column's;
    // otherwise they would still be counted below.
    c.set_search_index_ref(slots.refs[1], &slots, 1);
    c.destroy();
    EXPECT_EQ(alloc.live_writable(), 0u);
}

TEST(StringColumn, WriteSlice)
{
    TestAllocator alloc;
    // A fixed seed, so the slices are cut from the same values on each run.
    std::mt19937_64 rng(7);
    // 12 rows stay in a root leaf, while 2600 need inner nodes, so the slice is written from both
    // shapes of tree.
    for (size_t rows : {size_t(12), size_t(2600)}) {
        StringColumn c(alloc, StringColumn::create(alloc), true);
        Model model;
        for (size_t i = 0; i < rows; ++i) {
            model.push_back(random_value(rng, true));
            c.add(view(model.back()));
        }
        if (rows > 1000) {
            c.insert(1700, std::string(20, 'm'));
            model.insert(model.begin() + 1700, std::string(20, 'm'));
        }
        // A short piece near the start, the whole column, and a slice that trims both ends: with
        // 12 rows the last one is offset 1 and size 9, which leaves out row 0 and rows 10 and 11.
        for (auto [offset, size] : {std::pair<size_t, size_t>{2, 7}, {0, model.size()}, {1, model.size() - 3}}) {
            MemoryWriter out;
            const NodeRef ref = c.write(offset, size, model.size(), out);
            // Reads the written bytes as if they were a file, so `out` has to outlive the copy.
            // The copy is only read and never destroyed.
            WrittenAllocator written(out);
            StringColumn copy(written, ref, true);
            expect_values(copy, Model(model.begin() + long(offset), model.begin() + long(offset + size)));
        }
        c.destroy();
    }
    EXPECT_EQ(alloc.live_writable(), 0u);
}

TEST(StringColumn, AccessorsFollowChangesMadeThroughAnother)
{
    TestAllocator alloc;
    RootSlot slot;
    slot.ref = StringColumn::create(alloc, 2);
    StringColumn a(alloc, slot.ref, true);
    StringColumn b(alloc, slot.ref, true);
    a.set_parent(&slot, 0);
    b.set_parent(&slot, 0);

    a.set(0, std::string(30, 'm')); // short -> medium root
    // The other accessor is still attached to the root that was replaced. It has to be refreshed
    // before it reads, here and after the later changes too.
    b.refresh_root_accessor();
    EXPECT_EQ(b.get(0), std::string(30, 'm'));
    EXPECT_TRUE(b.is_null(1));

    a.set(1, "x"); // same kind: children of the medium leaf changed
    b.update_from_parent(0);
    EXPECT_EQ(b.get(1), "x");

    // Adds 1500 rows to the 2 already there, which makes 1502 in total with 1501 as the last row.
    a.insert(npos, std::string(70, 'l'), 1500); // inner root, long leaves
    b.refresh_root_accessor();
    EXPECT_EQ(b.size(), 1502u);
    EXPECT_EQ(b.get(1501), std::string(70, 'l'));

    a.clear(1502, false);
    b.refresh_root_accessor();
    EXPECT_EQ(b.size(), 0u);
    // Both accessors stand for the same nodes, so only one of them may destroy them.
    a.destroy();
    EXPECT_EQ(alloc.live_writable(), 0u);
}

// Short values set row after row reach their leaf without a descent while
// nothing else changed; in between come the changes that move rows or nodes or
// change a leaf's kind: inserts and erases near the rows being written, a
// longer value that upgrades the leaf being written, and commits. With
// `own_changes` the column and a second one count their own changes, as a
// table's columns do: rows are then also appended one by one to both (through
// the cursor), the other column's leaves split, and a second accessor over the
// column's nodes changes them behind the first one's back.
void string_sets_in_order_follow_changes(bool own_changes, size_t rounds)
{
    const uint64_t seed = test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed << (own_changes ? ", own changes" : ""));
    std::mt19937_64 rng(seed);
    for (bool nullable : {false, true}) {
        SCOPED_TRACE(nullable ? "nullable" : "not nullable");
        TestAllocator alloc;
        RootSlot slot, other_slot;
        slot.ref = StringColumn::create(alloc);
        other_slot.ref = StringColumn::create(alloc);
        StringColumn col(alloc, slot.ref, nullable);
        StringColumn other(alloc, other_slot.ref, nullable);
        col.set_parent(&slot, 0);
        other.set_parent(&other_slot, 0);
        if (own_changes) {
            col.count_own_changes();
            other.count_own_changes();
        }
        col.insert(npos, "", 4000);
        other.insert(npos, "", 2000);
        Model model(4000, Value(std::string()));
        // Hides the outer function of the same name. Values here have 0 to 15 bytes, apart from an
        // occasional 20-byte one in the non-nullable pass that no longer fits a small leaf.
        auto random_value = [&]() -> Value {
            const uint64_t r = rng() % 100;
            if (nullable && r < 10)
                return Value();
            return std::string(r < 2 ? 20 : size_t(rng() % 16), char('a' + r % 26));
        };
        size_t row = rng() % model.size();
        for (size_t round = 0; round < rounds; ++round) {
            for (size_t k = rng() % 40; k-- > 0;) {
                // The row may stand one past the end after the last increment, or beyond it after
                // an erase; the remainder brings it back to the start.
                row %= model.size();
                const Value v = random_value();
                col.set(row, view(v));
                model[row] = v;
                ++row;
            }
            // Up to 1199 rows behind the write position but never below 0: from row 500, a draw of
            // 800 gives 0. The change thus falls in the leaf being written or in one shortly
            // before it, where it shifts the rows the cursor covers.
            const size_t back = row - std::min<size_t>(row, rng() % 1200);
            // Cases 5 to 7 are drawn only with own changes. Case 4 does nothing, so that the sets
            // of two rounds sometimes follow each other without a change between them.
            switch (rng() % (own_changes ? 8 : 5)) {
                case 0:
                    col.insert(back, "i");
                    model.insert(model.begin() + back, std::string("i"));
                    break;
                case 1:
                    // The write position can be one past the last row, where there is nothing to
                    // erase. Keeping at least one row means the remainder by the model's size
                    // stays defined.
                    if (back < model.size() && model.size() > 1) {
                        col.erase(back, back + 1 == model.size());
                        model.erase(model.begin() + back);
                    }
                    break;
                case 2:
                    alloc.freeze();
                    break;
                case 3: // a burst that splits the leaf being written
                    col.insert(back, "b", 40);
                    model.insert(model.begin() + back, 40, std::string("b"));
                    break;
                case 5: // rows appended one by one, the other column's between them
                    for (size_t i = rng() % 700; i-- > 0;) {
                        const Value v = random_value();
                        col.insert(npos, view(v));
                        model.push_back(v);
                        other.insert(npos, "o");
                        other.set(other.size() - 1, view(random_value()));
                    }
                    // The next round starts setting at the row appended last and then wraps round
                    // to row 0.
                    row = model.size() - 1;
                    break;
                case 6: { // a second accessor changes the nodes under the cursor
                    StringColumn second(alloc, slot.ref, nullable);
                    second.set_parent(&slot, 0);
                    const size_t at = std::min(row, model.size() - 1);
                    // Writes the value the row already has, so the model needs no change; it is
                    // done only for its effect on the cursor.
                    col.set(at, view(model[at])); // the cursor holds again after the attach
                    // After a freeze, the set above copies the root before writing and the slot
                    // moves on to the copy. The second accessor then still has the old root, and
                    // an insert through it would start from outdated nodes, so the case is
                    // dropped.
                    if (second.get_root_array()->get_ref() != slot.ref)
                        break;
                    second.insert(back, "s");
                    model.insert(model.begin() + back, std::string("s"));
                    // The first accessor's root follows (without a move of the
                    // version of its own: the second accessor's changes must do that).
                    col.refresh_root_accessor();
                    break;
                }
                case 7: // the other column's leaf splits
                    other.insert(other.size() / 2, "p", 1000);
                    break;
                default:
                    break;
            }
            if (round % 100 == 0) {
                // Without this wrapper a failed comparison would end only expect_values, and the
                // remaining rounds would go on with a column already known to be wrong.
                ASSERT_NO_FATAL_FAILURE(expect_values(col, model));
            }
        }
        ASSERT_NO_FATAL_FAILURE(expect_values(col, model));
        col.destroy();
        other.destroy();
    }
}

TEST(StringColumn, SetsInOrderFollowChanges)
{
    string_sets_in_order_follow_changes(false, 2500);
    string_sets_in_order_follow_changes(true, 1200);
}

// A column that counts its own changes keeps its cursor while another column
// on the same allocator is written: a set or an append after the other
// column's appends, splits and sets reaches the held leaf without reading the
// root. The test turns the root's slot of that leaf to a copy of it, so that
// a descent would write into the copy.
TEST(StringColumn, CursorOutlivesOtherColumnsChanges)
{
    // `change_other` is a plain function pointer, so the lambdas can't capture; what they use has
    // to come from the argument or from constants such as npos.
    struct Case {
        const char* what;
        void (*change_other)(StringColumn&);
    };
    const Case cases[] = {
        {"appends that split the last leaf", [](StringColumn& c) { c.insert(npos, "o", 20); }},
        {"single appends and sets", [](StringColumn& c) {
             for (int i = 0; i < 20; ++i) {
                 c.insert(npos, "o");
                 c.set(c.size() - 1, "set");
             }
         }},
        {"inserts in the middle", [](StringColumn& c) { c.insert(500, "m", 20); }},
        {"a leaf that becomes medium", [](StringColumn& c) { c.set(10, std::string(40, 'l')); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TestAllocator alloc;
        StringColumn col(alloc, StringColumn::create(alloc), false);
        StringColumn other(alloc, StringColumn::create(alloc), false);
        col.count_own_changes();
        other.count_own_changes();
        Model model(2500, Value(std::string("v")));
        col.insert(npos, "v", model.size());
        // Starts close to a full last leaf: 20 more rows take it from 2990 to 3010, which makes
        // the appends in the first two cases split that leaf.
        other.insert(npos, "v", 2990);
        DecoyLastLeaf decoy(*col.get_root_array());

        col.set(2400, "a"); // the cursor holds the last leaf
        model[2400] = std::string("a");
        k.change_other(other);

        // Must come after the set that places the cursor. From here on, a write that descends from
        // the root ends up in the copy and is missing when the values are compared.
        decoy.aim();
        col.set(2401, "b");
        col.insert(npos, "c");
        // Row 2500 is the one just appended, so "c" is overwritten at once and the model receives
        // only "d".
        col.set(2500, "d");
        // Must happen before the comparison and destroy, since both start at the root and would
        // otherwise reach the copy instead of the real last leaf.
        decoy.restore();
        model[2401] = std::string("b");
        model.push_back(std::string("d"));

        ASSERT_NO_FATAL_FAILURE(expect_values(col, model));
        col.destroy();
        other.destroy();
    }
}

} // namespace

} // namespace test_column_string
