/*
 * Tests MixedColumn, whose rows can each hold a value of a different type. Small values sit in the
 * data cell of the row, while strings and binaries share one payload column, timestamps have
 * another, and a subtable is held by its ref. The tests check the stored encoding, when payload
 * slots are reused, emptied or erased, slices written out and read back, and two accessors on the
 * same nodes. A long random run compares the column with a vector of plain values. Most tests end
 * with destroy() and a count of live blocks, so a leaked payload or subtable shows up.
 */
#include "core/table/column_mixed.hpp"

#include "core/alloc/alloc_slab.hpp"
#include "core/column/spec.hpp"
#include "core/exceptions.hpp"

#include "test/support/column_test_util.hpp"
#include "test/support/test_allocator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>

using namespace ombix;
using namespace ombix::test;

namespace test_column_mixed {

namespace {

using Stored = MixedStoredType;

/// The nodes of a stand-in subtable: a has-refs top whose one child holds `id`.
NodeRef make_table_nodes(Allocator& alloc, int64_t id)
{
    // The nodes outlive these Array accessors. Whoever receives the returned ref owns both nodes;
    // in the tests that is the column, whose destroy() has to free them.
    Array child(alloc);
    child.create();
    child.insert(0, id);
    Array top(alloc);
    top.create(Array::NodeType::has_refs);
    top.insert(0, int64_t(child.get_ref()));
    return top.get_ref();
}

// Follows the top's first slot to the child and reads the id there. It needs nothing but the
// allocator, so it works for nodes read back from written bytes as well.
int64_t table_id(const Allocator& alloc, NodeRef top)
{
    const NodeRef child = NodeRef(Array::get_from_header(alloc.translate(top), 0));
    return Array::get_from_header(alloc.translate(child), 0);
}

struct MixedFixture {
    // Declared first and so destroyed last, after the accessor that uses it.
    TestAllocator alloc;
    RootSlot slot;
    std::unique_ptr<MixedColumn> col;

    explicit MixedFixture(size_t rows)
    {
        slot.ref = MixedColumn::create(alloc, rows);
        col = std::make_unique<MixedColumn>(alloc, slot.ref, nullptr, 0);
        // The column stores its new ref in the slot when its top node is replaced, so slot.ref
        // stays current through copies and growth.
        col->set_parent(&slot, 0);
    }
    // Number of slots in the top node: 2 without payloads, 3 once the binary column exists and 4
    // with the timestamp column. It reads through slot.ref, so it also notices a parent that was
    // not updated.
    size_t top_size() const { return NodeHeader::get_size(alloc.translate(slot.ref)); }
};

TEST(MixedColumn, NewRowsAreIntZero)
{
    MixedFixture f(1200);
    EXPECT_EQ(f.top_size(), 2u);
    EXPECT_EQ(f.col->size(), 1200u);
    for (size_t row : {size_t(0), size_t(999), size_t(1000), size_t(1199)}) {
        EXPECT_EQ(f.col->get_type(row), type_Int);
        EXPECT_EQ(f.col->get_int(row), 0);
        // Values in the cell are stored as value * 2 + 1, so integer 0 reads as 1.
        EXPECT_EQ(f.col->get_data(row), 1);
    }
    // The payload columns are made on first use; integers need none.
    EXPECT_EQ(f.col->get_binary_column(), nullptr);
    f.col->destroy();
    EXPECT_EQ(f.alloc.live_writable(), 0u);
}

// Every kind of value: its stored code, public type, data cell and read-back.
TEST(MixedColumn, Encoding)
{
    // A float is stored by its bit pattern, taken here as an unsigned number so that the sign bit
    // does not spread: -1.5f has the bits 3217031168 and gives the cell 6434062337.
    const float neg_float = -1.5f;
    uint32_t neg_float_bits;
    std::memcpy(&neg_float_bits, &neg_float, 4);
    struct Case {
        Mixed value;
        Stored stored;
        DataType type;
        // Zero is free for this use because the expected cells, being value * 2 + 1, are odd.
        int64_t cell; // 0: not checked
    };
    // Doubling drops the top bit of a 64-bit value, and the stored type keeps it. The lowest int64
    // wraps to 0 and gives cell 1 with int_neg; the highest gives -1 with int_pos. In the same way
    // -0.0 leaves cell 1 with double_neg. The empty string also has cell 1, which there means
    // payload 0.
    const Case cases[] = {
        {Mixed(int64_t(0)), Stored::int_pos, type_Int, 1},
        {Mixed(int64_t(21)), Stored::int_pos, type_Int, 43},
        {Mixed(int64_t(-1)), Stored::int_neg, type_Int, -1},
        {Mixed(std::numeric_limits<int64_t>::min()), Stored::int_neg, type_Int, 1},
        {Mixed(std::numeric_limits<int64_t>::max()), Stored::int_pos, type_Int, -1},
        {Mixed(true), Stored::boolean, type_Bool, 3},
        {Mixed(false), Stored::boolean, type_Bool, 1},
        {Mixed(Mixed::OldDateTimeTag(), 1000), Stored::old_date_time, type_OldDateTime, 2001},
        {Mixed(Mixed::OldDateTimeTag(), -1000), Stored::old_date_time, type_OldDateTime, -1999},
        {Mixed(neg_float), Stored::float_, type_Float, int64_t(neg_float_bits) * 2 + 1},
        {Mixed(2.5), Stored::double_pos, type_Double, 0},
        {Mixed(-3.25), Stored::double_neg, type_Double, 0},
        {Mixed(-0.0), Stored::double_neg, type_Double, 1},
        {Mixed(StringData("")), Stored::string, type_String, 1},
        {Mixed(StringData("abc")), Stored::string, type_String, 0},
        {Mixed(BinaryData("\0\1\2", 3)), Stored::binary, type_Binary, 0},
        {Mixed(Timestamp(-5, 7)), Stored::timestamp, type_Timestamp, 0},
        {Mixed(Timestamp()), Stored::timestamp, type_Timestamp, 0},
    };
    MixedFixture f(1);
    MixedColumn& c = *f.col;
    // All cases go through the same row, so each one also replaces a value of the case before it.
    for (const Case& k : cases) {
        SCOPED_TRACE(int(k.stored));
        c.set(0, k.value);
        EXPECT_EQ(c.get_stored_type(0), k.stored);
        EXPECT_EQ(c.get_type(0), k.type);
        if (k.cell) {
            EXPECT_EQ(c.get_data(0), k.cell);
        }
        const Mixed back = c.get(0);
        ASSERT_EQ(back.get_type(), k.type);
        switch (k.type) {
            case type_Int:
            case type_OldDateTime:
                EXPECT_EQ(back.get_int(), k.value.get_int());
                break;
            case type_Bool:
                EXPECT_EQ(back.get_bool(), k.value.get_bool());
                break;
            case type_Float:
                EXPECT_EQ(back.get_float(), k.value.get_float());
                break;
            case type_Double:
                EXPECT_EQ(back.get_double(), k.value.get_double());
                // -0.0 compares equal to 0.0, so the sign has to be checked separately.
                EXPECT_EQ(std::signbit(back.get_double()), std::signbit(k.value.get_double()));
                break;
            case type_String:
                EXPECT_EQ(back.get_string(), k.value.get_string());
                // An empty string must come back as empty and not as null.
                EXPECT_FALSE(back.get_string().is_null());
                break;
            case type_Binary:
                EXPECT_EQ(back.get_binary(), k.value.get_binary());
                break;
            case type_Timestamp:
                EXPECT_EQ(back.get_timestamp(), k.value.get_timestamp());
                break;
            default:
                FAIL();
        }
    }
    // Both payload columns exist, in slot order.
    EXPECT_EQ(f.top_size(), 4u);
    c.destroy();
    EXPECT_EQ(f.alloc.live_writable(), 0u);
}

TEST(MixedColumn, StringPayloads)
{
    MixedFixture f(3);
    MixedColumn& c = *f.col;
    c.set_string(0, "first");
    ASSERT_NE(c.get_binary_column(), nullptr);
    EXPECT_EQ(f.top_size(), 3u);
    EXPECT_EQ(c.get_binary_column()->size(), 1u);
    EXPECT_EQ(c.get_binary_column()->get(0), BinaryData("first", 6)); // with its terminating zero
    c.set_string(0, "second, longer"); // in place
    EXPECT_EQ(c.get_binary_column()->size(), 1u);
    EXPECT_EQ(c.get_string(0), "second, longer");
    c.set_binary(0, BinaryData("xy", 2)); // a binary value takes over the same payload
    EXPECT_EQ(c.get_binary_column()->size(), 1u);
    EXPECT_EQ(c.get_binary(0), BinaryData("xy", 2));

    c.set_string(1, "one");
    c.set_string(2, "two");
    // Replacing an earlier row's payload leaves a null hole; later rows keep theirs.
    c.set_int(0, 5);
    // The cells of rows 1 and 2 hold the payload indexes 1 and 2. Erasing slot 0 would shift those
    // payloads away from their indexes, so it is emptied instead.
    EXPECT_EQ(c.get_binary_column()->size(), 3u);
    EXPECT_TRUE(c.get_binary_column()->get(0).is_null());
    EXPECT_EQ(c.get_string(1), "one");
    EXPECT_EQ(c.get_string(2), "two");
    // Replacing the last payload erases it.
    c.set_bool(2, true);
    // No cell points past the last payload, so that one can be erased without renumbering. The
    // hole at index 0 remains.
    EXPECT_EQ(c.get_binary_column()->size(), 2u);
    EXPECT_EQ(c.get_string(1), "one");

    // A null string is refused whatever the row holds, and nothing changes.
    for (size_t row : {size_t(0), size_t(1)}) {
        // Row 0 holds an integer and row 1 a string, so the refusal is tested both where a payload
        // would be added and where one would be overwritten.
        try {
            c.set_string(row, StringData());
            FAIL();
        }
        catch (const LogicError& e) {
            EXPECT_EQ(e.kind(), LogicError::column_not_nullable);
        }
    }
    EXPECT_EQ(c.get_int(0), 5);
    EXPECT_EQ(c.get_string(1), "one");
    EXPECT_THROW(c.set_null(0), LogicError);

    // Makes the timestamp column exist, so that clear() has two payload columns to empty. Both
    // remain afterwards, with size 0.
    c.set_timestamp(0, Timestamp(1, 2));
    c.clear(3, false);
    EXPECT_EQ(c.size(), 0u);
    EXPECT_EQ(c.get_binary_column()->size(), 0u);
    EXPECT_EQ(c.get_timestamp_column()->size(), 0u);
    c.destroy();
    EXPECT_EQ(f.alloc.live_writable(), 0u);
}

// ---- the differential test

struct ModelValue {
    // The defaults describe a newly inserted row, integer 0, so inserts can use a default
    // ModelValue.
    DataType type = type_Int;
    // Also holds booleans, old date-times and the id of a subtable.
    int64_t i = 0;
    double d = 0;
    std::string bytes;
    Timestamp ts{0, 0};
};

ModelValue random_value(std::mt19937_64& rng)
{
    ModelValue v;
    switch (rng() % 9) {
        case 0:
            v.type = type_Int;
            // Takes all 64 bits, so both signs and values whose doubling overflows come up.
            v.i = int64_t(rng());
            break;
        case 1:
            v.type = type_Bool;
            v.i = int64_t(rng() % 2);
            break;
        case 2:
            v.type = type_String;
            v.bytes = std::string(rng() % 90, char('a' + rng() % 26));
            break;
        case 3:
            v.type = type_Binary;
            v.bytes = std::string(1 + rng() % 90, char(rng()));
            break;
        case 4:
            v.type = type_OldDateTime;
            v.i = int64_t(rng() % 2000000) - 1000000;
            break;
        case 5:
            v.type = type_Timestamp;
            v.ts = Timestamp(int64_t(rng() % 1000) - 500, int32_t(rng() % 1000000000));
            break;
        case 6:
            v.type = type_Float;
            // Eighths from -125 to 124.875 are exact in a float, so the trip through the double in
            // the model loses nothing and the values can be compared for equality.
            v.d = float(int64_t(rng() % 2000) - 1000) / 8;
            break;
        case 7:
            v.type = type_Double;
            v.d = double(int64_t(rng() % 2000000) - 1000000) / 16;
            break;
        default:
            v.type = type_Table;
            v.i = int64_t(rng() % 1000000);
            break;
    }
    return v;
}

void store(MixedColumn& c, Allocator& alloc, size_t row, const ModelValue& v)
{
    switch (v.type) {
        case type_Int:
            return c.set_int(row, v.i);
        case type_Bool:
            return c.set_bool(row, v.i != 0);
        case type_String:
            return c.set_string(row, v.bytes);
        case type_Binary:
            return c.set_binary(row, BinaryData(v.bytes.data(), v.bytes.size()));
        case type_OldDateTime:
            return c.set_olddatetime(row, v.i);
        case type_Timestamp:
            return c.set_timestamp(row, v.ts);
        case type_Float:
            return c.set_float(row, float(v.d));
        case type_Double:
            return c.set_double(row, v.d);
        default:
            // Makes new nodes for every call and hands them to the column, which from then on must
            // free them when the value is replaced or its row goes.
            return c.set_subtable(row, make_table_nodes(alloc, v.i));
    }
}

/// Every row reads its model value, and the payload columns hold exactly the
/// payloads of the rows that own one: each owned once, every other slot empty.
void check(const MixedColumn& c, const Allocator& alloc, const std::vector<ModelValue>& model)
{
    ASSERT_EQ(c.size(), model.size());
    // Strings and binaries draw on the same payload column, so they share one set; timestamps are
    // numbered separately.
    std::set<size_t> binary_owned, time_owned;
    for (size_t row = 0; row < model.size(); ++row) {
        const ModelValue& v = model[row];
        ASSERT_EQ(c.get_type(row), v.type) << "row " << row;
        // Undoes index * 2 + 1, so cell 7 means payload 3. The number has a meaning only for
        // strings, binaries and timestamps and is ignored for the other types.
        const size_t payload = size_t(uint64_t(c.get_data(row)) >> 1);
        switch (v.type) {
            case type_Int:
                ASSERT_EQ(c.get_int(row), v.i);
                break;
            case type_Bool:
                ASSERT_EQ(c.get_bool(row), v.i != 0);
                break;
            case type_OldDateTime:
                ASSERT_EQ(c.get_olddatetime(row), v.i);
                break;
            case type_Float:
                ASSERT_EQ(c.get_float(row), float(v.d));
                break;
            case type_Double:
                ASSERT_EQ(c.get_double(row), v.d);
                break;
            case type_String:
                ASSERT_EQ(c.get_string(row), StringData(v.bytes)) << "row " << row;
                // insert() reports false for an index already seen, which would mean that two rows
                // share a payload.
                ASSERT_TRUE(binary_owned.insert(payload).second) << "row " << row;
                break;
            case type_Binary:
                ASSERT_EQ(c.get_binary(row), BinaryData(v.bytes.data(), v.bytes.size())) << "row " << row;
                ASSERT_TRUE(binary_owned.insert(payload).second) << "row " << row;
                break;
            case type_Timestamp:
                ASSERT_EQ(c.get_timestamp(row), v.ts) << "row " << row;
                ASSERT_TRUE(time_owned.insert(payload).second) << "row " << row;
                break;
            default:
                ASSERT_EQ(table_id(alloc, c.get_subtable_ref(row)), v.i) << "row " << row;
                break;
        }
    }
    // The pointer is null until a first string or binary has been stored.
    if (const BinaryColumn* payloads = c.get_binary_column()) {
        for (size_t i = 0; i < payloads->size(); ++i) {
            if (!binary_owned.count(i)) {
                ASSERT_EQ(payloads->get(i).size(), 0u) << "stale binary payload " << i;
            }
        }
    }
    if (const TimestampColumn* payloads = c.get_timestamp_column()) {
        // Checks both directions: an owned slot must hold a value and an unowned slot must be
        // null.
        for (size_t i = 0; i < payloads->size(); ++i)
            ASSERT_EQ(!payloads->is_null(i), time_owned.count(i) == 1) << "timestamp payload " << i;
    }
}

// Random type changes, inserts, erases, moves and swaps against a model: no
// value ever reads another's payload, released payloads are emptied or erased,
// and every node (subtables included) is freed in the end.
TEST(MixedColumn, TypeChangesKeepNoStalePayload)
{
    const uint64_t seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    MixedFixture f(0);
    MixedColumn& c = *f.col;
    std::vector<ModelValue> model;
    bool saw_inner = false;
    for (int step = 0; step < 3000; ++step) {
        const size_t n = model.size();
        const unsigned op = unsigned(rng() % 100);
        // Inserts are frequent until there are 1300 rows and rarer after that, so the column grows
        // past a single leaf and then changes more slowly in size.
        if (n == 0 || op < (n < 1300 ? 45u : 15u)) {
            const size_t row = rng() % (n + 1);
            const size_t count = 1 + rng() % 3;
            c.insert_rows(row, count, n, false);
            model.insert(model.begin() + long(row), count, ModelValue());
        }
        else if (op < 75) {
            const size_t row = rng() % n;
            const ModelValue v = random_value(rng);
            store(c, f.alloc, row, v);
            model[row] = v;
        }
        else if (op < 85) {
            const size_t row = rng() % n;
            // Cuts the count off at the end of the column, since row + count must not pass n.
            const size_t count = std::min<size_t>(1 + rng() % 3, n - row);
            c.erase_rows(row, count, n, false);
            model.erase(model.begin() + long(row), model.begin() + long(row + count));
        }
        else if (op < 92) {
            const size_t row = rng() % n;
            c.move_last_row_over(row, n, false);
            model[row] = model[n - 1];
            model.pop_back();
        }
        else if (op < 99) {
            const size_t a = rng() % n, b = rng() % n;
            c.swap_rows(a, b);
            std::swap(model[a], model[b]);
        }
        if (step == 300) {
            // Uses model.size() because n was read before this step's own change. The remaining
            // steps then start from a cleared column.
            c.clear(model.size(), false);
            model.clear();
        }
        // Checked after every step, since any change may have replaced the top node.
        ASSERT_EQ(f.slot.ref, c.get_ref());
        saw_inner |= c.get_data_column().get_root_array().is_inner_bptree_node();
        // The full comparison reads every row, so it runs once in 200 steps to keep the test
        // quick.
        if (step % 200 == 199)
            check(c, f.alloc, model);
    }
    check(c, f.alloc, model);
    // Confirms that the run did reach a tree with an inner node; otherwise the work across leaves
    // would have gone untested.
    EXPECT_TRUE(saw_inner);

    // Every value replaced by an integer gives its payload back.
    for (size_t row = model.size(); row-- > 0;)
        c.set_int(row, int64_t(row));
    for (size_t i = 0; i < model.size(); ++i) {
        model[i] = ModelValue();
        model[i].i = int64_t(i);
    }
    // No row owns a payload any more, so this check demands that whatever slots remain in the
    // payload columns are empty.
    check(c, f.alloc, model);

    c.destroy();
    EXPECT_EQ(f.alloc.live_writable(), 0u);
}

TEST(MixedColumn, ClearFreesSubtablesAndKeepsARefsLeaf)
{
    MixedFixture f(0);
    MixedColumn& c = *f.col;
    c.insert_rows(0, 1500, 0, false);
    // The two subtables sit far apart among 1500 rows, so clear() has to free what it finds across
    // the whole column.
    c.set_subtable(3, make_table_nodes(f.alloc, 7));
    c.set_subtable(1400, make_table_nodes(f.alloc, 8));
    c.clear(1500, false);
    // The emptied root must keep its has-refs mark. Without it a ref stored later would look like
    // a plain number, and the subtable would not be freed.
    EXPECT_TRUE(c.get_data_column().get_root_array().has_refs());
    c.insert_rows(0, 1, 0, false);
    c.set_subtable(0, make_table_nodes(f.alloc, 9));
    c.destroy(); // frees the subtable through the has-refs leaf
    EXPECT_EQ(f.alloc.live_writable(), 0u);
}

TEST(MixedColumn, WriteSlice)
{
    TestAllocator alloc;
    RootSlot slot;
    slot.ref = MixedColumn::create(alloc, 0);
    MixedColumn c(alloc, slot.ref, nullptr, 0);
    c.set_parent(&slot, 0);
    c.insert_rows(0, 1100, 0, false);
    // The kind of a row follows from row % 4, so the reading loop can work out the expected value
    // from the row number alone. Every kind that needs a payload or nodes of its own occurs.
    for (size_t row = 0; row < 1100; ++row) {
        switch (row % 4) {
            case 0:
                c.set_string(row, std::to_string(row));
                break;
            case 1:
                c.set_timestamp(row, Timestamp(int64_t(row), 1));
                break;
            case 2:
                c.set_double(row, -double(row));
                break;
            default:
                c.set_subtable(row, make_table_nodes(alloc, int64_t(row)));
        }
    }
    // The slices are 990 to 1009 in the middle, the whole column, and an empty one.
    for (auto [offset, size] : {std::pair<size_t, size_t>{990, 20}, {0, 1100}, {5, 0}}) {
        SCOPED_TRACE(offset);
        MemoryWriter out;
        const NodeRef ref = c.write(offset, size, 1100, out);
        // Reads the written bytes through an allocator of their own, so the copy cannot lean on
        // nodes of the original column.
        SlabAlloc read;
        const NodeRef top = attach_written(out, ref, read);
        // All four slots are expected even for the empty slice, which has no payloads to store.
        EXPECT_EQ(NodeHeader::get_size(read.translate(top)), 4u);
        MixedColumn back(read, top, nullptr, 0);
        ASSERT_EQ(back.size(), size);
        for (size_t i = 0; i < size; ++i) {
            const size_t row = offset + i;
            ASSERT_EQ(back.get_type(i), c.get_type(row));
            switch (row % 4) {
                case 0:
                    EXPECT_EQ(back.get_string(i), std::to_string(row));
                    break;
                case 1:
                    EXPECT_EQ(back.get_timestamp(i), Timestamp(int64_t(row), 1));
                    break;
                case 2:
                    EXPECT_EQ(back.get_double(i), -double(row));
                    break;
                default:
                    EXPECT_EQ(table_id(read, back.get_subtable_ref(i)), int64_t(row));
            }
        }
    }
    c.destroy();
    EXPECT_EQ(alloc.live_writable(), 0u);
}

TEST(MixedColumn, AccessorsFollowChangesMadeThroughAnother)
{
    TestAllocator alloc;
    RootSlot slot;
    slot.ref = MixedColumn::create(alloc, 2);
    MixedColumn a(alloc, slot.ref, nullptr, 0);
    // Both accessors start from a top node with two slots and share one parent slot, through which
    // b later finds what a has changed.
    MixedColumn b(alloc, slot.ref, nullptr, 0);
    a.set_parent(&slot, 0);
    b.set_parent(&slot, 0);
    ColumnSpec spec(alloc);

    a.set_string(0, "s"); // a third slot
    a.set_timestamp(1, Timestamp(3, 4)); // a fourth
    // b was built before the payload columns existed and has to pick up accessors for them before
    // it can read these values.
    b.refresh_accessor_tree(0, spec);
    EXPECT_EQ(b.get_string(0), "s");
    EXPECT_EQ(b.get_timestamp(1), Timestamp(3, 4));

    alloc.freeze(); // as after a commit: changes copy nodes first
    a.set_string(0, "t");
    a.set_int(1, -9);
    // The changes made copies, so the nodes b knows are the old ones. It reads the current ref
    // from the shared slot and follows from there.
    b.update_from_parent(alloc.get_baseline());
    EXPECT_EQ(b.get_string(0), "t");
    EXPECT_EQ(b.get_int(1), -9);
    EXPECT_TRUE(alloc.frozen_blocks_unchanged());
    // Called through one accessor alone, because a and b refer to the same nodes and these must be
    // freed once.
    a.destroy();
}

} // namespace

} // namespace test_column_mixed
