#include "core/exceptions.hpp"
#include "core/table/column_mixed.hpp"
#include "core/table/table.hpp"

#include "test/support/test_allocator.hpp"
#include "test/support/transact_log_test_util.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace ombix;

namespace test_table_mixed {
using ombix::test::TestAllocator;

namespace {

/// A mixed value that owns its bytes.
struct Value {
    DataType type = type_Int;
    int64_t i = 0;
    float f = 0;
    double d = 0;
    std::string bytes;
    Timestamp ts;
    /// A Table value: its rows, each holding `i` in its one column.
    size_t sub_rows = 0;

    Mixed mixed() const
    {
        switch (type) {
            case type_Int:
                return Mixed(i);
            case type_Bool:
                return Mixed(i != 0);
            case type_OldDateTime:
                return Mixed(Mixed::OldDateTimeTag(), i);
            case type_Float:
                return Mixed(f);
            case type_Double:
                return Mixed(d);
            case type_String:
                return Mixed(StringData(bytes));
            case type_Binary:
                return Mixed(BinaryData(bytes.data(), bytes.size()));
            case type_Timestamp:
                return Mixed(ts);
            case type_Table:
                return Mixed(Mixed::SubtableTag());
            default:
                return Mixed();
        }
    }
};

/// Compares bit for bit (so -0.0, NaN payloads and sign bits count).
::testing::AssertionResult same(const Mixed& got, const Value& want)
{
    if (got.get_type() != want.type)
        return ::testing::AssertionFailure() << "type " << int(got.get_type()) << " want " << int(want.type);
    bool ok = true;
    switch (want.type) {
        case type_Int:
        case type_OldDateTime:
            ok = got.get_int() == want.i;
            break;
        case type_Bool:
            ok = got.get_bool() == (want.i != 0);
            break;
        case type_Float: {
            const float a = got.get_float();
            ok = std::memcmp(&a, &want.f, sizeof a) == 0;
            break;
        }
        case type_Double: {
            const double a = got.get_double();
            ok = std::memcmp(&a, &want.d, sizeof a) == 0;
            break;
        }
        case type_String:
            ok = got.get_string() == StringData(want.bytes);
            break;
        case type_Binary:
            ok = got.get_binary() == BinaryData(want.bytes.data(), want.bytes.size());
            break;
        case type_Timestamp:
            ok = got.get_timestamp() == want.ts;
            break;
        default:
            break;
    }
    if (!ok)
        return ::testing::AssertionFailure() << "value of type " << int(want.type) << " differs";
    return ::testing::AssertionSuccess();
}

Value random_value(std::mt19937_64& rng)
{
    static const int64_t ints[] = {0,
                                   1,
                                   -1,
                                   42,
                                   -42,
                                   std::numeric_limits<int64_t>::max(),
                                   std::numeric_limits<int64_t>::min(),
                                   int64_t(1) << 62,
                                   -(int64_t(1) << 62) - 1};
    Value v;
    const int kind = int(rng() % 9);
    const int64_t any = rng() % 2 ? int64_t(rng()) : ints[rng() % (sizeof ints / sizeof ints[0])];
    switch (kind) {
        case 0:
            v.type = type_Int;
            v.i = any;
            break;
        case 1:
            v.type = type_Bool;
            v.i = int64_t(rng() % 2);
            break;
        case 2:
            // Old date-times are stored in 63 bits.
            v.type = type_OldDateTime;
            v.i = any / 2;
            break;
        case 3: {
            v.type = type_Float;
            const float fs[] = {0.0f, -0.0f, 1.5f, -3.25f, std::numeric_limits<float>::max(),
                                -std::numeric_limits<float>::denorm_min()};
            v.f = fs[rng() % 6];
            break;
        }
        case 4: {
            v.type = type_Double;
            const double ds[] = {0.0, -0.0, 2.5, -1e300, std::numeric_limits<double>::lowest(),
                                 std::numeric_limits<double>::infinity()};
            v.d = rng() % 3 ? ds[rng() % 6] : double(any) / 3;
            break;
        }
        case 5:
        case 6: {
            v.type = kind == 5 ? type_String : type_Binary;
            const size_t sizes[] = {0, 1, 7, 64, 300};
            v.bytes.resize(sizes[rng() % 5]);
            for (char& c : v.bytes)
                c = char(kind == 5 ? 'a' + rng() % 26 : rng() % 256);
            break;
        }
        case 8:
            v.type = type_Table;
            v.sub_rows = rng() % 4;
            break;
        default:
            v.type = type_Timestamp;
            v.ts = Timestamp(any / 4, int32_t(rng() % 1000000000) * (any < 0 ? -1 : 1));
            break;
    }
    return v;
}

} // namespace

// Cells of a mixed column go through random type changes (subtables included)
// and row operations; every cell reads back its value and type as a model says,
// a held subtable accessor follows its row until its value goes, and every node
// is freed in the end.
TEST(TableMixed, CellsThroughEveryTypeChangeMatchAModel)
{
    const unsigned seed = ombix::test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);

    TestAllocator alloc;
    TableRef t = Table::create(alloc);
    t->add_column(type_Int, "i");
    t->insert_empty_row(0, 5);
    // Added to a table with rows: every cell is the integer 0.
    t->add_column(type_Mixed, "m");
    std::vector<Value> model(5);
    int64_t next_tag = 1;
    TableRef held;
    int64_t held_tag = 0;

    for (int step = 0; step < 800; ++step) {
        const int op = int(rng() % 100);
        const size_t size = model.size();
        if (op < 8 || size == 0) {
            const size_t row = rng() % (size + 1);
            t->insert_empty_row(row, 1);
            model.insert(model.begin() + row, Value());
        }
        else if (op < 75) {
            const size_t row = rng() % size;
            Value v = random_value(rng);
            t->set_mixed(1, row, v.mixed());
            if (v.type == type_Table) {
                // A new table with a schema of its own.
                v.i = next_tag++;
                TableRef sub = t->get_subtable(1, row);
                EXPECT_EQ(sub->get_column_count(), 0u);
                sub->add_column(type_Int, "v");
                sub->insert_empty_row(0, v.sub_rows);
                for (size_t r = 0; r < v.sub_rows; ++r)
                    sub->set_int(0, r, v.i);
                if (rng() % 2) {
                    held = sub;
                    held_tag = v.i;
                }
            }
            model[row] = v;
        }
        else if (op < 82) {
            // Copying a cell onto another (or itself) reads from the column written.
            const size_t from = rng() % size;
            const size_t to = rng() % 4 ? rng() % size : from;
            t->set_mixed(1, to, t->get_mixed(1, from));
            model[to] = model[from];
            if (model[to].type == type_Table) {
                // A Table value carries no content: the copy is a new empty table.
                model[to].i = next_tag++;
                model[to].sub_rows = 0;
            }
        }
        else if (op < 88) {
            const size_t row = rng() % size;
            t->erase_row(row, false);
            model.erase(model.begin() + row);
        }
        else if (op < 94) {
            const size_t row = rng() % size;
            t->erase_row(row, true);
            model[row] = model.back();
            model.pop_back();
        }
        else if (op < 99) {
            const size_t a = rng() % size;
            const size_t b = rng() % size;
            t->swap_rows(a, b);
            std::swap(model[a], model[b]);
        }
        else {
            t->clear();
            model.clear();
        }
        ASSERT_EQ(t->size(), model.size());
        for (size_t r = 0; r < model.size(); ++r) {
            ASSERT_EQ(t->get_mixed_type(1, r), model[r].type) << "step " << step << " row " << r;
            ASSERT_TRUE(same(t->get_mixed(1, r), model[r])) << "step " << step << " row " << r;
            ASSERT_FALSE(t->is_null(1, r));
            if (model[r].type == type_Table) {
                ASSERT_EQ(t->get_subtable_size(1, r), model[r].sub_rows) << "step " << step << " row " << r;
                if (model[r].sub_rows > 0) {
                    ASSERT_EQ(t->get_subtable(1, r)->get_int(0, 0), model[r].i) << "step " << step;
                }
            }
            else {
                ASSERT_FALSE(t->get_subtable(1, r));
            }
        }
        if (held) {
            size_t at = Table::npos;
            for (size_t r = 0; r < model.size(); ++r)
                if (model[r].type == type_Table && model[r].i == held_tag)
                    at = r;
            if (at == Table::npos) {
                ASSERT_FALSE(held->is_attached()) << "step " << step;
                held.reset();
            }
            else {
                ASSERT_TRUE(held->is_attached()) << "step " << step;
                ASSERT_EQ(held->get_parent_row_index(), at) << "step " << step;
                ASSERT_EQ(held->size(), model[at].sub_rows) << "step " << step;
            }
        }
    }
    held.reset();
    t.reset();
    EXPECT_EQ(alloc.live_writable(), 0u);
}

// One cell taken from every kind of value to every other, subtables included,
// and back to an integer leaves no payload and no subtable node behind; a
// replaced payload that is not the last one is left null.
TEST(TableMixed, TypeChangesLeaveNoStalePayload)
{
    TestAllocator alloc;
    TableRef t = Table::create(alloc);
    t->add_column(type_Mixed, "m");
    t->insert_empty_row(0, 2);
    const std::string long_text(500, 'q');
    const Mixed values[] = {Mixed(int64_t(-7)),
                            Mixed(true),
                            Mixed(StringData(long_text)),
                            Mixed(BinaryData(long_text.data(), 300)),
                            Mixed(Mixed::SubtableTag()),
                            Mixed(Mixed::OldDateTimeTag(), 99),
                            Mixed(Timestamp(5, 6)),
                            Mixed(1.5f),
                            Mixed(-2.5)};
    auto set = [&](size_t row, const Mixed& v) {
        t->set_mixed(0, row, v);
        if (v.get_type() == type_Table) {
            // Give the subtable nodes of its own, which must go too.
            TableRef sub = t->get_subtable(0, row);
            sub->add_column(type_String, "s");
            sub->insert_empty_row(0, 3);
            sub->set_string(0, 1, long_text);
        }
    };
    // Every payload column exists, in its largest form, from here on.
    for (const Mixed& v : values)
        set(0, v);
    set(0, Mixed(int64_t(0)));
    const auto& column = static_cast<const MixedColumn&>(t->get_column_base(0));
    const size_t baseline = alloc.live_writable();
    for (const Mixed& a : values) {
        for (const Mixed& b : values) {
            SCOPED_TRACE(testing::Message() << "from " << int(a.get_type()) << " to " << int(b.get_type()));
            set(0, a);
            set(0, b);
            set(0, Mixed(int64_t(1)));
            EXPECT_EQ(column.get_binary_column()->size(), 0u);
            EXPECT_EQ(column.get_timestamp_column()->size(), 0u);
            EXPECT_EQ(alloc.live_writable(), baseline);
        }
    }
    // Row 1's payload is the last one: row 0's is emptied in place and
    // row 1 keeps its position.
    set(0, Mixed(StringData("first")));
    set(1, Mixed(BinaryData("second", 6)));
    set(0, Mixed(int64_t(3)));
    ASSERT_EQ(column.get_binary_column()->size(), 2u);
    EXPECT_TRUE(column.get_binary_column()->get(0).is_null());
    EXPECT_EQ(t->get_mixed(0, 1).get_binary(), BinaryData("second", 6));
    set(1, Mixed(int64_t(4)));
    EXPECT_EQ(column.get_binary_column()->size(), 1u);
}

TEST(TableMixed, SignedValuesKeepTheirSign)
{
    TestAllocator alloc;
    TableRef t = Table::create(alloc);
    t->add_column(type_Mixed, "m");
    t->insert_empty_row(0, 1);
    // An odd negative old date-time: halving the tagged cell would round it
    // towards zero.
    for (int64_t v : {int64_t(-5), int64_t(-1), int64_t(-(int64_t(1) << 61)), int64_t(7)}) {
        t->set_mixed(0, 0, Mixed(Mixed::OldDateTimeTag(), v));
        EXPECT_EQ(t->get_mixed_type(0, 0), type_OldDateTime);
        EXPECT_EQ(t->get_mixed(0, 0).get_olddatetime(), v);
    }
    t->set_mixed(0, 0, Mixed(std::numeric_limits<int64_t>::min()));
    EXPECT_EQ(t->get_mixed_type(0, 0), type_Int);
    EXPECT_EQ(t->get_mixed(0, 0).get_int(), std::numeric_limits<int64_t>::min());
    t->set_mixed(0, 0, Mixed(-0.5));
    EXPECT_EQ(t->get_mixed_type(0, 0), type_Double);
    EXPECT_EQ(t->get_mixed(0, 0).get_double(), -0.5);
    t->set_mixed(0, 0, Mixed(-0.5f));
    EXPECT_EQ(t->get_mixed(0, 0).get_float(), -0.5f);
    t->set_mixed(0, 0, Mixed(Timestamp(-3, -7)));
    EXPECT_EQ(t->get_mixed(0, 0).get_timestamp(), Timestamp(-3, -7));
}

TEST(TableMixed, RefusedWritesChangeAndLogNothing)
{
    TestAllocator alloc;
    test::TestReplication repl;
    alloc.set_replication(&repl);
    {
        TableRef t = Table::create(alloc);
        repl.do_initiate_transact(1, false);
        t->add_column(type_Mixed, "m");
        t->add_column(type_Int, "i");
        t->insert_empty_row(0, 2);
        t->set_mixed(0, 0, Mixed(StringData("keep")));

        auto expect_refused = [&](LogicError::ErrorKind kind, auto&& write) {
            const std::string log = repl.log();
            try {
                write();
                ADD_FAILURE() << "no exception for kind " << int(kind);
            }
            catch (const LogicError& e) {
                EXPECT_EQ(e.kind(), kind);
            }
            EXPECT_EQ(repl.log(), log);
            EXPECT_EQ(t->get_mixed(0, 0).get_string(), "keep");
        };
        expect_refused(LogicError::column_not_nullable, [&] { t->set_mixed(0, 0, Mixed(StringData())); });
        expect_refused(LogicError::column_not_nullable, [&] { t->set_null(0, 0); });
        expect_refused(LogicError::type_mismatch, [&] { t->set_mixed(1, 0, Mixed(int64_t(1))); });
        expect_refused(LogicError::type_mismatch, [&] { t->get_mixed(1, 0); });
        expect_refused(LogicError::row_index_out_of_range, [&] { t->set_mixed(0, 2, Mixed(int64_t(1))); });
        expect_refused(LogicError::column_index_out_of_range, [&] { t->get_mixed_type(2, 0); });
        const std::string huge(Table::max_string_size, 'x');
        expect_refused(LogicError::string_too_big, [&] { t->set_mixed(0, 0, Mixed(StringData(huge))); });
        // Every reader would refuse a nullable Mixed column in the log.
        expect_refused(LogicError::illegal_combination, [&] { t->add_column(type_Mixed, "n", true); });
        EXPECT_EQ(t->get_column_count(), 2u);

        // An old date-time the cell cannot hold is refused, not cut short.
        for (int64_t v : {int64_t(1) << 62, -(int64_t(1) << 62) - 1, std::numeric_limits<int64_t>::max(),
                          std::numeric_limits<int64_t>::min()}) {
            const std::string log = repl.log();
            EXPECT_THROW(t->set_mixed(0, 0, Mixed(Mixed::OldDateTimeTag(), v)), std::out_of_range) << v;
            EXPECT_EQ(repl.log(), log);
            EXPECT_EQ(t->get_mixed(0, 0).get_string(), "keep");
        }
    }
    alloc.set_replication(nullptr);
}

// A null binary value reads back null, whether its row held another value or a
// binary one, and stays distinct from the empty value; the limits of the old
// date-time range read back exactly.
TEST(TableMixed, NullBinaryAndOldDateTimeLimitsReadBackAsWritten)
{
    TestAllocator alloc;
    TableRef t = Table::create(alloc);
    t->add_column(type_Mixed, "m");
    t->insert_empty_row(0, 3);
    t->set_mixed(0, 0, Mixed(BinaryData()));
    t->set_mixed(0, 1, Mixed(BinaryData("xy", 2)));
    t->set_mixed(0, 1, Mixed(BinaryData()));
    t->set_mixed(0, 2, Mixed(BinaryData("", 0)));
    for (size_t row : {0, 1}) {
        EXPECT_EQ(t->get_mixed_type(0, row), type_Binary);
        EXPECT_TRUE(t->get_mixed(0, row).get_binary().is_null()) << row;
    }
    EXPECT_FALSE(t->get_mixed(0, 2).get_binary().is_null());
    EXPECT_EQ(t->get_mixed(0, 2).get_binary().size(), 0u);

    for (int64_t v : {-(int64_t(1) << 62), (int64_t(1) << 62) - 1}) {
        t->set_mixed(0, 0, Mixed(Mixed::OldDateTimeTag(), v));
        EXPECT_EQ(t->get_mixed(0, 0).get_olddatetime(), v);
    }
}

TEST(TableMixed, WritesAreLoggedWithTheValueType)
{
    using test::hex;
    using test::to_hex;
    TestAllocator alloc;
    test::TestReplication repl;
    alloc.set_replication(&repl);
    {
        TableRef t = Table::create(alloc);
        repl.do_initiate_transact(1, false);
        t->add_column(type_Mixed, "m");
        t->insert_empty_row(0, 2);
        size_t before = repl.log().size();
        // Set, type Mixed, column 0, row 1, value type Int, 5.
        t->set_mixed(0, 1, Mixed(int64_t(5)));
        EXPECT_EQ(to_hex(repl.log().substr(before)), to_hex(hex("06 06 00 01 00 05")));
        before = repl.log().size();
        t->set_mixed(0, 0, Mixed(true), true);
        EXPECT_EQ(to_hex(repl.log().substr(before)), to_hex(hex("08 06 00 00 01 01")));
        // A Table value carries nothing; changes in it name the table by its
        // column and row: select table (1 level, 0, column 0, row 0).
        before = repl.log().size();
        t->set_mixed(0, 0, Mixed(Mixed::SubtableTag()));
        EXPECT_EQ(to_hex(repl.log().substr(before)), to_hex(hex("06 06 00 00 05")));
        TableRef sub = t->get_subtable(0, 0);
        before = repl.log().size();
        sub->add_column(type_Int, "x");
        sub->insert_empty_row(0);
        EXPECT_EQ(to_hex(repl.log().substr(before)), to_hex(hex("05 01 00 00 00 14 00 15 00 00 01 78 0D 00 01 00 00")));
    }
    alloc.set_replication(nullptr);
}

} // namespace test_table_mixed
