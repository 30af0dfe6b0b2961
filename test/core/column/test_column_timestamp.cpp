/*
 * Checks a timestamp column, which stores seconds and nanoseconds in two trees under one root,
 * mainly by applying the same operations to the column and to a plain vector and comparing the
 * two. Comparison goes through three routes: reading the rows back, looking up each distinct value
 * in the search index, and writing rows out and attaching a second column to the written bytes.
 * The column is tied to a parent slot that has to follow its root whenever the root moves, so the
 * slot is filled and set as parent before rows change. Smaller tests pin down nulls, ordering,
 * ties, the written layout and accessors sharing the same trees.
 */
#include "core/column/column_timestamp.hpp"

#include "core/column/index_string.hpp"
#include "core/column/spec.hpp"
#include "core/exceptions.hpp"
#include "test/support/column_test_util.hpp"
#include "test/support/test_allocator.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <vector>

using namespace ombix;
using namespace ombix::test;

namespace test_column_timestamp {

namespace {

constexpr size_t npos = Array::npos;
using Model = std::vector<Timestamp>;

std::string show(Timestamp t)
{
    return t.is_null() ? "null" : std::to_string(t.get_seconds()) + "s " + std::to_string(t.get_nanoseconds()) + "ns";
}

::testing::AssertionResult agrees(const TimestampColumn& col, const Model& model, size_t offset = 0)
{
    if (col.size() != model.size())
        return ::testing::AssertionFailure() << "size " << col.size() << " vs " << model.size();
    for (size_t i = 0; i < model.size(); ++i) {
        const Timestamp v = col.get(i);
        // Nullness is compared separately because is_null is its own way into the column and could
        // disagree with what get returns.
        if (v != model[i] || col.is_null(i) != model[i].is_null())
            return ::testing::AssertionFailure()
                   << "row " << offset + i << ": " << show(v) << " vs " << show(model[i]);
    }
    return ::testing::AssertionSuccess();
}

/// The index holds every row exactly once, under its current value.
::testing::AssertionResult index_agrees(const TimestampColumn& col, const Model& model, TestAllocator& alloc)
{
    // Rows grouped by value. The leading bool keeps null apart from Timestamp(0, 0), since both
    // carry zeros in the inner pair, and it avoids asking a null timestamp for its seconds.
    std::map<std::pair<bool, std::pair<int64_t, int32_t>>, std::vector<int64_t>> rows;
    for (size_t i = 0; i < model.size(); ++i) {
        const Timestamp t = model[i];
        rows[{t.is_null(), {t.is_null() ? 0 : t.get_seconds(), t.is_null() ? 0 : t.get_nanoseconds()}}].push_back(
            int64_t(i));
    }
    size_t total = 0;
    for (const auto& entry : rows) {
        const Timestamp t = entry.first.first ? Timestamp() : Timestamp(entry.first.second.first,
                                                                        entry.first.second.second);
        ColumnBase::IndexDataBuffer buffer;
        const StringData key = t.is_null() ? StringData() : timestamp_index_bytes(t, buffer);
        BpTree<int64_t> found(alloc);
        found.create();
        col.get_search_index()->find_all(found, key);
        std::vector<int64_t> got;
        for (size_t i = 0; i < found.size(); ++i)
            got.push_back(found.get(i));
        found.destroy();
        // Row numbers were pushed in ascending order, so this also requires find_all to deliver
        // its matches in ascending order.
        if (got != entry.second)
            return ::testing::AssertionFailure() << "rows of " << show(t) << ": " << got.size() << " found, "
                                                 << entry.second.size() << " expected";
        total += got.size();
    }
    if (total != model.size())
        return ::testing::AssertionFailure() << "index rows " << total;
    return ::testing::AssertionSuccess();
}

// Owns a column together with the allocator and parent slot it depends on. The destructor body
// frees the column's nodes while the allocator, declared first and so destroyed last, is still
// alive.
struct Fixture {
    TestAllocator alloc;
    RootSlot slot;
    TimestampColumn col;

    explicit Fixture(bool nullable, size_t size = 0)
        : col(nullable, alloc, TimestampColumn::create(alloc, size, nullable))
    {
        slot.ref = col.get_ref();
        col.set_parent(&slot, 0);
    }
    ~Fixture() { col.destroy(); }
    /// Height of the seconds tree.
    size_t height() const
    {
        // Element 0 of the root is the seconds tree. The root is reached through the slot, so the
        // result is right only while the slot follows the column's root.
        return tree_shape(alloc, NodeRef(Array::get_from_header(alloc.translate(slot.ref), 0))).first;
    }
};

// Writes out the whole column and one random slice, then reads each back through a fresh column.
// The slice stays inside the rows and may be empty: with 10 rows and offset 7, its size is 0 to 3.
void check_write(const TimestampColumn& col, const Model& model, std::mt19937& rng)
{
    const size_t n = model.size();
    const size_t offset = n ? rng() % n : 0;
    const size_t size = n ? rng() % (n - offset + 1) : 0;
    for (auto slice : {std::pair<size_t, size_t>{0, n}, {offset, size}}) {
        MemoryWriter out;
        SlabAlloc written;
        const NodeRef written_ref = col.write(slice.first, slice.second, n, out);
        ASSERT_NE(written_ref, 0u) << "nothing written";
        const NodeRef ref = attach_written(out, written_ref, written);
        EXPECT_EQ(TimestampColumn::get_size_from_ref(ref, written), slice.second);
        TimestampColumn copy(col.is_nullable(), written, ref);
        const Model expected(model.begin() + slice.first, model.begin() + slice.first + slice.second);
        // The slice's offset is passed along so that a failure names the row in the source column,
        // not in the copy.
        ASSERT_TRUE(agrees(copy, expected, slice.first)) << "slice " << slice.first << "+" << slice.second;
    }
}

Timestamp random_value(std::mt19937& rng)
{
    // A small pool, so that values repeat and share their first four key bytes.
    switch (rng() % 8) {
        case 0: return Timestamp();
        case 1: return Timestamp(0, 0);
        case 2: return Timestamp(-1, -500000000);
        // Seconds of 0, 2^32 or 2^33, which differ only above the low 32 bits.
        case 3: return Timestamp(int64_t(rng() % 3) << 32, int32_t(rng() % 2));
        // Seconds run from -3 to 2 and nanoseconds are 0, 250000000 or 500000000, so half of all
        // draws come from 18 values.
        default: return Timestamp(int64_t(rng() % 6) - 3, int32_t(rng() % 3) * 250000000);
    }
}

class TimestampColumnTest : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Nullable, TimestampColumnTest, ::testing::Bool());

// Random row operations on an indexed column against a vector of timestamps,
// growing over several leaves and an inner root, shrinking back (root collapse)
// and growing again. After every batch: values, the index (every row once,
// under its value), and a written-out copy read back from the written bytes.
TEST_P(TimestampColumnTest, DifferentialAgainstModel)
{
    const bool nullable = GetParam();
    const unsigned seed = unsigned(test_seed());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Fixture f(nullable);
    f.col.create_search_index();
    Model model;
    size_t max_height = 1;
    bool collapsed = false;

    for (size_t batch = 0; batch < 15; ++batch) {
        // Batches 0 to 4 grow the column, 5 to 9 shrink it and 10 to 14 grow it again.
        const bool grow = batch < 5 || batch >= 10;
        for (size_t op = 0; op < 500; ++op) {
            const size_t n = model.size();
            const unsigned kind = rng() % 16;
            // Inserts take 8 of 16 draws while growing and 3 of 16 while shrinking. An empty
            // column always gets an insert, because the other branches need a row to pick.
            if (n == 0 || (grow ? kind < 8 : kind < 3)) {
                const size_t row = rng() % (n + 1);
                const size_t count = rng() % 4 == 0 ? 1 + rng() % 30 : 1;
                const bool nulls = rng() % 2;
                f.col.insert_rows(row, count, n, nulls);
                // Null rows are expected whenever they were asked for, also in the non-nullable
                // run; the column does not turn them into zero timestamps.
                model.insert(model.begin() + row, count, nulls ? Timestamp() : Timestamp(0, 0));
            }
            else if (kind < 11) {
                const size_t row = rng() % n;
                const Timestamp v = random_value(rng);
                f.col.set(row, v);
                model[row] = v;
            }
            else {
                test::erase_move_or_swap_rows(f.col, model, rng, kind, grow);
            }
            const size_t h = f.height();
            // A height below the largest seen so far means the seconds tree has lost a level.
            collapsed |= h < max_height;
            max_height = std::max(max_height, h);
        }
        ASSERT_EQ(f.slot.ref, f.col.get_ref());
        ASSERT_TRUE(agrees(f.col, model)) << "batch " << batch;
        ASSERT_TRUE(index_agrees(f.col, model, f.alloc)) << "batch " << batch;
        check_write(f.col, model, rng);
        // A fatal assertion inside check_write only returns from that helper, so the test has to
        // stop itself here.
        if (::testing::Test::HasFatalFailure())
            return;
        // Checked before freezing again, so it covers the blocks frozen after the previous batch,
        // which this batch's writes had to leave alone.
        ASSERT_TRUE(f.alloc.frozen_blocks_unchanged());
        f.alloc.freeze();
    }
    // Without these two checks the run could pass without ever splitting a leaf or collapsing a
    // root.
    EXPECT_GE(max_height, 2u);
    EXPECT_TRUE(collapsed) << "the run never collapsed the root";

    f.col.clear(model.size(), false);
    EXPECT_EQ(f.col.size(), 0u);
    EXPECT_TRUE(index_agrees(f.col, {}, f.alloc));
}

TEST(TimestampColumn, CreatedRowsAndSignedValues)
{
    Fixture plain(false, 2);
    EXPECT_EQ(plain.col.get(1), Timestamp(0, 0));
    plain.col.set_null(0); // not refused here
    EXPECT_TRUE(plain.col.is_null(0));
    plain.col.set(1, Timestamp(-1, -500000000));
    EXPECT_EQ(plain.col.get(1).get_seconds(), -1);
    EXPECT_EQ(plain.col.get(1).get_nanoseconds(), -500000000);
    EXPECT_THROW(plain.col.set_string(0, StringData("x", 1)), LogicError);

    Fixture nullable(true, 2500);
    EXPECT_EQ(nullable.height(), 2u);
    EXPECT_TRUE(nullable.col.is_null(2499));
    EXPECT_EQ(TimestampColumn::get_size_from_ref(nullable.slot.ref, nullable.alloc), 2500u);
    EXPECT_EQ(ColumnBase::get_size_from_type_and_ref(col_type_Timestamp, nullable.slot.ref, nullable.alloc, true),
              2500u);
}

TEST(TimestampColumn, MaximumMinimumAndCompare)
{
    Fixture f(true);
    // Starts at a valid row number, so the npos expected below proves that maximum wrote to it
    // even with no rows.
    size_t row = 0;
    EXPECT_TRUE(f.col.maximum(&row).is_null());
    EXPECT_EQ(row, npos);
    f.col.insert_rows(0, 3, 0, true);
    // A column holding only nulls answers like an empty one: null, and npos for the row.
    EXPECT_TRUE(f.col.minimum(&row).is_null());
    EXPECT_EQ(row, npos);
    f.col.set(1, Timestamp(3, 0));
    f.col.set(2, Timestamp(3, 0));
    EXPECT_EQ(f.col.maximum(&row), Timestamp(3, 0));
    // Rows 1 and 2 tie, and the first of them is reported.
    EXPECT_EQ(row, 1u);
    f.col.insert_rows(3, 2, 3, true);
    f.col.set(3, Timestamp(-5, 7));
    f.col.set(4, Timestamp(-5, 6));
    // Seconds are equal in rows 3 and 4, so the nanoseconds decide: 6 is below 7.
    EXPECT_EQ(f.col.minimum(&row), Timestamp(-5, 6));
    EXPECT_EQ(row, 4u);
    EXPECT_EQ(f.col.maximum(nullptr), Timestamp(3, 0));

    struct Case {
        size_t a, b;
        int expected;
    };
    // rows: null, (3,0), (3,0), (-5,7), (-5,6)
    const Case cases[] = {{0, 0, 0}, {0, 1, 1}, {1, 0, -1}, {1, 2, 0}, {4, 3, 1}, {3, 4, -1}, {3, 1, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(f.col.compare_values(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

// The written root is a two-element has-refs node over the two written trees.
TEST(TimestampColumn, WrittenLayout)
{
    Fixture f(true, 3);
    f.col.set(1, Timestamp(1, 2));
    MemoryWriter out;
    const NodeRef ref = f.col.write(0, 3, 3, out);
    ASSERT_NE(ref, 0u);
    const char* root = out.at(ref);
    EXPECT_TRUE(NodeHeader::get_has_refs(root));
    ASSERT_EQ(NodeHeader::get_size(root), 2u);
    const char* seconds = out.at(NodeRef(Array::get_from_header(root, 0)));
    const char* nanos = out.at(NodeRef(Array::get_from_header(root, 1)));
    EXPECT_EQ(NodeHeader::get_size(seconds), 4u) << "marker and three rows";
    // The marker takes element 0 of the seconds, so row 1 sits at element 2 there but at element 1
    // of the nanoseconds, which have no marker.
    EXPECT_EQ(Array::get_from_header(seconds, 2), 1);
    EXPECT_EQ(Array::get_from_header(nanos, 1), 2);
}

} // namespace

namespace {

// A second accessor re-attaches both trees after the first one grew them past
// one leaf, and keeps the index in step.
TEST(TimestampColumn, RefreshFollowsTrees)
{
    TestAllocator alloc;
    RootSlot slot;
    TimestampColumn a(true, alloc, TimestampColumn::create(alloc, 10, true));
    slot.ref = a.get_ref();
    a.set_parent(&slot, 0);
    // Both accessors share one slot and the same nodes. Changes made through a reach the slot, and
    // b has to re-attach from there before it is read.
    TimestampColumn b(true, alloc, slot.ref);
    b.set_parent(&slot, 0);
    ColumnSpec spec(alloc);
    a.insert_rows(10, 1500, 10, false);
    a.set(1400, Timestamp(9, 9));
    b.refresh_accessor_tree(0, spec);
    ASSERT_EQ(b.size(), 1510u);
    EXPECT_EQ(b.get(1400), Timestamp(9, 9));
    EXPECT_TRUE(b.is_null(3));
    a.set(3, Timestamp(1, 1));
    b.update_from_parent(alloc.get_baseline());
    EXPECT_EQ(b.get(3), Timestamp(1, 1));
    // Only one accessor may destroy the trees; doing it through b as well would free the same
    // nodes twice.
    a.destroy();
}

} // namespace

} // namespace test_column_timestamp
