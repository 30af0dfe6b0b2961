/*
 * Tests the table by applying one change to a real table and to a plain vector model, then
 * comparing rows, cells, search indexes and row accessors. The random tests derive their whole
 * course from one seed, so the order of the random draws is part of a run. The other tests fix
 * exact results: error kinds, logged bytes, nodes copied after a freeze, version steps and merged
 * rows. A small parent with one slot lets a table be dropped and opened again from its ref.
 * Several tests end by expecting no live writable blocks, so everything that holds nodes must be
 * gone by then.
 */
#include "core/column/column_basic.hpp"
#include "core/column/column_integer.hpp"
#include "core/column/column_string.hpp"
#include "core/column/index_string.hpp"
#include "core/exceptions.hpp"
#include "core/table/descriptor.hpp"
#include "core/table/row.hpp"
#include "core/table/table.hpp"

#include "test/support/column_test_util.hpp"
#include "test/support/test_allocator.hpp"
#include "test/support/transact_log_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace ombix;

namespace test_table {
using ombix::test::TestAllocator;

namespace {

using Cell = util::Optional<int64_t>;

/// The table as rows of optional integers, with the rows of a few row accessors
/// (npos: detached).
struct Model {
    // The outer index is the row and the inner one the column, so a row operation moves one inner
    // vector with all its cells.
    std::vector<std::vector<Cell>> rows;
    // Entry i belongs to accessor i in the test's own list, so both lists must grow together. The
    // detached mark is also the largest size_t: it passes a test such as r >= row, and adding 1 to
    // it would wrap to 0, so the shifts below exclude it explicitly.
    std::vector<size_t> accessor_rows;

    // The new rows go in front of `row`, so an accessor on that row moves as well. Inserting 2
    // rows at 3 takes accessors on 2, 3 and 6 to 2, 5 and 8.
    void insert(size_t row, size_t count, const std::vector<Cell>& defaults)
    {
        rows.insert(rows.begin() + row, count, defaults);
        for (size_t& r : accessor_rows)
            if (r != size_t(-1) && r >= row)
                r += count;
    }
    // An accessor on the removed row is detached, later ones step down by one, and earlier or
    // detached ones stay. Erasing row 2 turns accessor rows 1, 2 and 5 into 1, detached and 4.
    void erase(size_t row)
    {
        rows.erase(rows.begin() + row);
        for (size_t& r : accessor_rows)
            r = r == row ? size_t(-1) : (r != size_t(-1) && r > row ? r - 1 : r);
    }
    // Needs at least one row. With five rows, removing row 1 detaches its accessors and sends
    // those on row 4 to row 1, while the rest keep their index. When `row` is itself the last, the
    // first test wins and its accessors are detached, not moved.
    void move_last_over(size_t row)
    {
        const size_t last = rows.size() - 1;
        rows[row] = rows[last];
        rows.pop_back();
        for (size_t& r : accessor_rows)
            r = r == row ? size_t(-1) : (r == last ? row : r);
    }
    // The nested choice decides from the old index once, so an accessor moved from a to b is not
    // moved back. Equal arguments change nothing.
    void swap(size_t a, size_t b)
    {
        std::swap(rows[a], rows[b]);
        for (size_t& r : accessor_rows)
            r = r == a ? b : (r == b ? a : r);
    }
    // `to` is the row's index after the move, so the row is taken out before it is inserted into
    // the shortened vector. Moving 0 to 2 in A B C D gives B C A D: the accessor on 0 goes to 2,
    // and those on 1 and 2 step down to 0 and 1.
    void move(size_t from, size_t to)
    {
        // This must be a copy, because the erase destroys the element before it is inserted again.
        auto row = rows[from];
        rows.erase(rows.begin() + from);
        rows.insert(rows.begin() + to, row);
        for (size_t& r : accessor_rows) {
            if (r == from)
                r = to;
            else if (r != size_t(-1) && from < r && r <= to)
                --r;
            else if (r != size_t(-1) && to <= r && r < from)
                ++r;
        }
    }
    void clear()
    {
        rows.clear();
        // The entries are overwritten, not removed, so that entry i keeps matching accessor i
        // after a clear.
        std::fill(accessor_rows.begin(), accessor_rows.end(), size_t(-1));
    }
    // Returns the lowest matching row from `begin` on; an empty `v` looks for a null cell. A
    // `begin` at or past the end finds nothing, so callers can pass r + 1 without a bound check.
    size_t find(size_t col, Cell v, size_t begin = 0) const
    {
        for (size_t r = begin; r < rows.size(); ++r)
            if (rows[r][col] == v)
                return r;
        return size_t(-1);
    }
};

// One column of the shared schema; `indexed` asks for a search index as soon as the column has
// been added.
struct ColumnDef {
    DataType type;
    const char* name;
    bool nullable;
    bool indexed;
};

// Every cell of the model is an optional integer; columns of other types store
// a value made from it, so that one model serves every column kind.
const ColumnDef model_columns[] = {
    {type_Int, "id", false, true},
    {type_Int, "opt", true, true},
    {type_Bool, "flag", false, false},
    {type_Int, "plain", true, false},
    {type_Float, "f", true, false},
    {type_Double, "d", false, false},
    {type_String, "s", true, true},
    {type_String, "t", false, false},
    {type_Binary, "bin", true, false},
    {type_Timestamp, "ts", true, true},
};

/// The string that stands for `v`: some long enough to need the medium and long leaves.
std::string string_of(int64_t v)
{
    // The number comes first and the bar ends it, so std::stoll can read the value back and stops
    // before the padding.
    std::string s = std::to_string(v) + "|";
    // Multiples of 7 get 20, 60 or 100 extra characters: 21 % 3 is 0 and gives 20, 7 % 3 is 1 and
    // gives 60, 14 % 3 is 2 and gives 100. The sign is dropped first, because a negative remainder
    // could make the sum negative, which turns into a huge size.
    if (v % 7 == 0)
        s += std::string(size_t(20 + (v < 0 ? -v : v) % 3 * 40), 'x');
    return s;
}
// Counted from the array, so a new column takes part in the random writes and checks by itself.
// The unique-write and add steps name columns 0, 1, 3 and 6 directly, so inserting a column before
// those shifts what they hit.
constexpr size_t num_model_columns = sizeof(model_columns) / sizeof(model_columns[0]);

// Stores `v` in a form that read_cell can turn back without loss. Halves and quarters of the small
// integers used here are exact in binary floating point: 3 becomes 1.5f or 0.75 and comes back as
// 3. An empty `v` must go to a nullable column, since set_null throws on the others.
void write_cell(Table& t, size_t c, size_t row, Cell v)
{
    if (!v) {
        t.set_null(c, row);
        return;
    }
    switch (model_columns[c].type) {
        case type_Int:
            t.set_int(c, row, *v);
            return;
        case type_Bool:
            t.set_bool(c, row, *v != 0);
            return;
        case type_Float:
            t.set_float(c, row, float(*v) * 0.5f);
            return;
        case type_Double:
            t.set_double(c, row, double(*v) * 0.25);
            return;
        case type_String:
            t.set_string(c, row, string_of(*v));
            return;
        case type_Timestamp:
            // The nanoseconds are derived from the seconds, so a read can check one half against
            // the other: -5 is stored as -5 seconds with 5000 nanoseconds.
            t.set_timestamp(c, row, Timestamp(*v, int32_t(*v < 0 ? -*v : *v) * 1000));
            return;
        case type_Binary: {
            const std::string bytes = string_of(*v);
            t.set_binary(c, row, BinaryData(bytes.data(), bytes.size()));
            return;
        }
        default:
            FAIL();
    }
}

/// What a written value reads back as in the model.
Cell normalise(size_t c, Cell v)
{
    // A bool column keeps just whether the value was zero: -7 goes in and 1 comes out. The model
    // has to store that 1, or the next comparison would fail.
    if (v && model_columns[c].type == type_Bool)
        return Cell(*v != 0 ? 1 : 0);
    return v;
}

// Undoes write_cell and returns the model's optional integer. For timestamps, binaries and strings
// it also rebuilds the derived part from the recovered number, so a cell whose beginning is right
// but whose tail is damaged is still reported.
Cell read_cell(const Table& t, size_t c, size_t row)
{
    switch (model_columns[c].type) {
        case type_Int:
        case type_Bool:
            return t.get_optional_int(c, row);
        case type_Float: {
            util::Optional<float> f = t.get_optional_float(c, row);
            return f ? Cell(int64_t(*f * 2)) : Cell();
        }
        case type_Double: {
            util::Optional<double> d = t.get_optional_double(c, row);
            return d ? Cell(int64_t(*d * 4)) : Cell();
        }
        case type_Timestamp: {
            const Timestamp ts = t.get_timestamp(c, row);
            if (ts.is_null())
                return Cell();
            EXPECT_EQ(ts.get_nanoseconds(), int32_t(ts.get_seconds() < 0 ? -ts.get_seconds() : ts.get_seconds()) * 1000);
            return Cell(ts.get_seconds());
        }
        case type_Binary: {
            BinaryData bin = t.get_binary(c, row);
            if (bin.is_null())
                return Cell();
            // The binary column is nullable, so its cells are null until written, and a non-null
            // one starts with digits. An empty text would make std::stoll throw.
            const std::string text(bin.data(), bin.size());
            EXPECT_EQ(text, string_of(std::stoll(text)));
            return Cell(std::stoll(text));
        }
        case type_String: {
            StringData str = t.get_string(c, row);
            if (str.is_null())
                return Cell();
            // A non-nullable column's default is the empty string, which stands for 0.
            if (str.size() == 0)
                return Cell(0);
            const std::string text(str.data(), str.size());
            EXPECT_EQ(text, string_of(std::stoll(text)));
            return Cell(std::stoll(text));
        }
        default:
            ADD_FAILURE();
            return Cell();
    }
}

TableRef make_model_table(Allocator& alloc)
{
    TableRef t = Table::create(alloc);
    for (const ColumnDef& def : model_columns) {
        size_t col = t->add_column(def.type, def.name, def.nullable);
        // The index is added while the table has no rows, so its entries come from the row and
        // cell changes that the test makes later.
        if (def.indexed)
            t->add_search_index(col);
    }
    return t;
}

// Gives the row that insert_empty_row is expected to leave: null in nullable columns and 0
// elsewhere. The 0 also stands for false in the bool column and for the empty string in the
// non-nullable string column, as read_cell maps them.
std::vector<Cell> model_defaults()
{
    std::vector<Cell> defaults;
    for (const ColumnDef& def : model_columns)
        defaults.push_back(def.nullable ? Cell() : Cell(0));
    return defaults;
}

// Builds the index key from the model's value instead of from a row, so that absent values can be
// looked up too. A null becomes a null StringData, a string its own text, and an integer its eight
// raw bytes. The caller passes integer and string columns only.
size_t find_in_index(const Table& t, size_t c, Cell v)
{
    const SearchIndex* index = t.get_column_base(c).get_search_index();
    EXPECT_NE(index, nullptr);
    if (!v)
        return index->find_first(StringData());
    if (model_columns[c].type == type_String)
        return index->find_first(string_of(*v));
    ColumnBase::IndexDataBuffer buf;
    // The key is the integer's bytes as they lie in memory, so they are copied into the buffer and
    // not converted.
    std::memcpy(buf.data(), &*v, 8);
    return index->find_first(StringData(buf.data(), 8));
}

// Compares all cells but probes the searches with a sample. A failed ASSERT leaves just this
// function, so callers must ask HasFatalFailure before they go on. The accessor list and the
// model's accessor rows must have the same length and order.
void check_against_model(const Table& t, const Model& m, const std::vector<std::unique_ptr<RowAccessor>>& accessors)
{
    ASSERT_EQ(t.size(), m.rows.size());
    for (size_t r = 0; r < m.rows.size(); ++r) {
        for (size_t c = 0; c < num_model_columns; ++c) {
            ASSERT_EQ(read_cell(t, c, r), m.rows[r][c]) << "row " << r << " column " << c;
            ASSERT_EQ(t.is_null(c, r), !m.rows[r][c]);
        }
    }
    for (size_t c = 0; c < num_model_columns; ++c) {
        // Probe some values present plus one absent value.
        std::vector<Cell> probes = {Cell(-999)};
        // Spreads up to eight probes over the table: with 20 rows they fall on 0, 2, 5, 7, 10, 12,
        // 15 and 17. An empty table adds none, which also keeps the row lookup in range.
        for (size_t r = 0; r < std::min<size_t>(m.rows.size(), 8); ++r)
            probes.push_back(m.rows[r * m.rows.size() / 8][c]);
        // Added whether or not a null row exists, so the index is asked for a null both when it
        // should hit and when it should miss.
        if (model_columns[c].nullable)
            probes.push_back(Cell());
        if (model_columns[c].indexed) {
            // Every probed row is found through the index under its own key.
            for (size_t i = 0; i < std::min<size_t>(m.rows.size(), 8); ++i) {
                const size_t r = i * m.rows.size() / 8;
                ColumnBase::IndexDataBuffer buf;
                const ColumnBase& column = t.get_column_base(c);
                // Here the column itself supplies the key, which brings in the indexed timestamp
                // column that the hand-built keys below leave out.
                const size_t found = column.get_search_index()->find_first(column.get_index_data(r, buf));
                ASSERT_LT(found, m.rows.size()) << "column " << c << " row " << r;
                // The contents are compared and not the row numbers, because with repeated values
                // the index may return another row that holds the same value.
                ASSERT_EQ(m.rows[found][c], m.rows[r][c]) << "column " << c << " row " << r;
            }
        }
        // The searches from here on take an integer or a hand-built key, which this test has for
        // integer and string columns.
        if (model_columns[c].type != type_Int && model_columns[c].type != type_String)
            continue;
        for (const Cell& v : probes) {
            if (v && model_columns[c].type == type_Int) {
                // find_first_int must give the lowest matching row, as the model's scan does,
                // whereas the index lookup below may give any row with the value. A null probe has
                // no integer to pass and is left to the index.
                ASSERT_EQ(t.find_first_int(c, *v), m.find(c, v)) << "column " << c << " value " << *v;
            }
            if (!model_columns[c].indexed)
                continue;
            // The index finds a row holding the value exactly when one exists.
            const size_t found = find_in_index(t, c, v);
            if (m.find(c, v) == size_t(-1)) {
                ASSERT_EQ(found, size_t(-1)) << "column " << c;
            }
            else {
                ASSERT_LT(found, m.rows.size()) << "column " << c;
            }
            if (found < m.rows.size()) {
                ASSERT_EQ(m.rows[found][c], v) << "column " << c << " index row " << found;
            }
        }
    }
    // Detached accessors are compared as well: their get_index must return the same largest value
    // that the model uses as its mark.
    for (size_t i = 0; i < accessors.size(); ++i)
        ASSERT_EQ(accessors[i]->get_index(), m.accessor_rows[i]) << "accessor " << i;
}

} // namespace


TEST(Table, RandomRowsAndCellsAgainstModel)
{
    const uint64_t seed = test::test_seed();
    // Attached to each failure message, because with this number the same sequence of operations
    // can be run again.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // `n` must not be zero, since the remainder is undefined then. Callers either pass n + 1 or
    // have ruled out an empty table.
    auto pick = [&](size_t n) { return size_t(rng() % n); };

    TestAllocator alloc;
    {
        TableRef t = make_model_table(alloc);
        Model m;
        // Row accessors keep their table alive, so this list has to go out of scope together with
        // `t` before the allocator is asked for live blocks.
        std::vector<std::unique_ptr<RowAccessor>> accessors;
        const std::vector<Cell> defaults = model_defaults();

        for (int step = 0; step < 1500; ++step) {
            const size_t n = m.rows.size();
            const size_t op = pick(100);
            // Small values make duplicates common, so unique writes merge often.
            const int64_t value = int64_t(pick(40)) - 20;
            // An empty table forces an insert whatever was drawn, because the other operations
            // pick a row and there would be none to pick.
            if (op < 20 || n == 0) {
                // Grow past a leaf (1000 rows) now and then.
                const size_t count = pick(10) == 0 ? 300 : 1 + pick(3);
                // n + 1 lets the position after the last row come up, which is an append.
                const size_t row = pick(n + 1);
                t->insert_empty_row(row, count);
                m.insert(row, count, defaults);
            }
            else if (op < 45) {
                const size_t c = pick(num_model_columns);
                const size_t row = pick(n);
                const Cell v = model_columns[c].nullable && pick(4) == 0 ? Cell() : Cell(value);
                write_cell(*t, c, row, v);
                m.rows[row][c] = normalise(c, v);
            }
            else if (op < 52) {
                // The indexed integer and string columns, the kinds that the unique setters below
                // accept. The indexed timestamp column is not among them.
                const size_t indexed[] = {0, 1, 6};
                const size_t c = indexed[pick(3)];
                const size_t row = pick(n);
                const Cell v = (model_columns[c].nullable && pick(5) == 0) ? Cell() : Cell(value);
                // Model: the first other row holding the value survives; every other
                // duplicate and the row itself are removed by move-last-over.
                size_t w = m.find(c, v);
                // The written row does not count as a holder of the value, so if it comes up first
                // the search goes on behind it.
                if (w == row)
                    w = m.find(c, v, row + 1);
                // With no other holder nothing is removed and the value is written where it was
                // asked for.
                size_t expected = row;
                if (w != size_t(-1)) {
                    // `r` follows the written row, which may change place while duplicates are
                    // removed. `d` walks the duplicates behind the survivor `w`, so `w` lies
                    // before each of them and stays where it is during the loop.
                    size_t r = row;
                    size_t d = m.find(c, v, w + 1);
                    while (d != size_t(-1)) {
                        // The written row may already hold the value and so come up as a
                        // duplicate. It is passed over here because it is removed after the
                        // others.
                        if (d == r) {
                            d = m.find(c, v, r + 1);
                            continue;
                        }
                        // Noted before the removal, which shortens the table and would make the
                        // comparison meaningless afterwards.
                        const bool r_was_last = r == m.rows.size() - 1;
                        // The duplicate's accessors must be moved to the survivor before the row
                        // goes, because move_last_over detaches those that still point at `d`.
                        for (size_t& a : m.accessor_rows)
                            if (a == d)
                                a = w;
                        m.move_last_over(d);
                        if (r_was_last)
                            r = d;
                        // The search starts at `d` and not behind it, since the former last row
                        // now sits there and may hold the value too.
                        d = m.find(c, v, d);
                    }
                    // Removing `r` puts the last row in its place, so a survivor that was last
                    // ends up at `r`. With six rows, w = 5 and r = 2, the result is row 2.
                    expected = w == m.rows.size() - 1 ? r : w;
                    // The written row's accessors join the survivor, and move
                    // with it when it was the last row.
                    for (size_t& a : m.accessor_rows)
                        if (a == r)
                            a = w;
                    m.move_last_over(r);
                }
                // After a merge the survivor already holds the value and this changes nothing;
                // without one, this is the write itself.
                m.rows[expected][c] = v;
                size_t got;
                if (!v)
                    got = t->set_null_unique(c, row);
                else if (model_columns[c].type == type_String)
                    got = t->set_string_unique(c, row, string_of(*v));
                else
                    got = t->set_int_unique(c, row, *v);
                // The table was given the original row number, and must report where the value
                // ended up after the removals that the model has just gone through.
                ASSERT_EQ(got, expected);
            }
            else if (op < 60) {
                // Column 0 is indexed and never null, column 3 is nullable and has no index, so
                // adding is tried with and without an index to keep up to date.
                const size_t c = pick(2) == 0 ? 0 : 3;
                const size_t row = pick(n);
                // Adding to a null cell must be refused. The model is left alone, so a later check
                // would notice if the cell had changed anyway.
                if (!m.rows[row][c]) {
                    EXPECT_THROW(t->add_int(c, row, value), LogicError);
                }
                else {
                    t->add_int(c, row, value);
                    // Sums build up over the run, so these two columns can leave the range of -20
                    // to 19 that plain writes use.
                    m.rows[row][c] = *m.rows[row][c] + value;
                }
            }
            else if (op < 70) {
                const size_t row = pick(n);
                t->remove(row);
                m.erase(row);
            }
            else if (op < 80) {
                const size_t row = pick(n);
                t->move_last_over(row);
                m.move_last_over(row);
            }
            else if (op < 86) {
                // The two rows can be the same one, and then the swap must leave the table as it
                // was.
                const size_t a = pick(n), b = pick(n);
                t->swap_rows(a, b);
                m.swap(a, b);
            }
            else if (op < 92) {
                const size_t from = pick(n), to = pick(n);
                t->move_row(from, to);
                m.move(from, to);
            }
            else if (op < 99) {
                const size_t row = pick(n);
                // Both lists get their entry in the same step. Nothing is taken out of them during
                // the run, so detached accessors stay and go on being checked.
                accessors.push_back(std::make_unique<RowAccessor>(*t, row));
                m.accessor_rows.push_back(row);
            }
            else if (pick(4) == 0) {
                // The outer draw is 99 here, so with the extra draw a clear comes about once in
                // 400 steps. In the other cases the step changes nothing.
                t->clear();
                m.clear();
            }
            // A check reads the whole table, so a large one is compared at each hundredth step and
            // a small one after each step.
            if (step % 100 == 0 || m.rows.size() < 20)
                check_against_model(*t, m, accessors);
            if (HasFatalFailure())
                return;
        }
        check_against_model(*t, m, accessors);
    }
    EXPECT_EQ(alloc.live_writable(), 0u);
}


namespace {

// One call that must be refused, run on its own fresh table, with the kind of error it must raise.
struct Misuse {
    const char* what;
    LogicError::ErrorKind kind;
    std::function<void(Table&)> call;
};

/// A table with columns int "i", nullable int "n", bool "b", string "s" and
/// float "f", and three rows; `n` is null in row 0.
TableRef make_misuse_table(Allocator& alloc)
{
    TableRef t = Table::create(alloc);
    // The cases address these columns by position, 0 to 4, so their order is fixed. None may get a
    // search index here, since one case expects a unique write to fail for lack of it.
    t->add_column(type_Int, "i");
    t->add_column(type_Int, "n", true);
    t->add_column(type_Bool, "b");
    t->add_column(type_String, "s");
    t->add_column(type_Float, "f");
    t->insert_empty_row(0, 3);
    return t;
}

} // namespace

TEST(Table, MisuseThrowsLogicErrorBeforeChangingAnything)
{
    const std::string long_name(64, 'x');
    std::string too_big(Table::max_binary_size, 'x');
    too_big.pop_back(); // 0xfffff0 bytes; one more for the binary case
    // Some cases break two rules at once and thereby fix the order of the checks. The oversized
    // binary is aimed at a string column but must be refused for its size, and the oversized
    // unique string meets a column without an index but must also be refused for its size.
    const Misuse cases[] = {
        {"insert into a table without columns", LogicError::table_has_no_columns,
         [](Table& t) {
             // This case has to strip the table first; the insert after the loop is the call that
             // must throw.
             while (t.get_column_count() > 0)
                 t.remove_column(0);
             t.insert_empty_row(0);
         }},
        {"insert past the end", LogicError::row_index_out_of_range, [](Table& t) { t.insert_empty_row(4); }},
        {"insert more rows than a table holds", LogicError::row_index_out_of_range,
         [](Table& t) { t.insert_empty_row(1, Table::max_rows - 2); }},
        {"insert 2^40 rows", LogicError::row_index_out_of_range,
         [](Table& t) { t.insert_empty_row(0, size_t(1) << 40); }},
        {"insert SIZE_MAX rows", LogicError::row_index_out_of_range,
         [](Table& t) { t.insert_empty_row(3, SIZE_MAX); }},
        {"remove past the end", LogicError::row_index_out_of_range, [](Table& t) { t.remove(3); }},
        {"move last over past the end", LogicError::row_index_out_of_range, [](Table& t) { t.move_last_over(3); }},
        {"swap past the end", LogicError::row_index_out_of_range, [](Table& t) { t.swap_rows(0, 3); }},
        {"move past the end", LogicError::row_index_out_of_range, [](Table& t) { t.move_row(3, 0); }},
        {"set a row past the end", LogicError::row_index_out_of_range, [](Table& t) { t.set_int(0, 3, 1); }},
        {"read a row past the end", LogicError::row_index_out_of_range, [](Table& t) { t.get_int(0, 3); }},
        {"set a column past the end", LogicError::column_index_out_of_range, [](Table& t) { t.set_int(5, 0, 1); }},
        {"read a column past the end", LogicError::column_index_out_of_range, [](Table& t) { t.get_int(5, 0); }},
        {"insert a column past the end", LogicError::column_index_out_of_range,
         [](Table& t) { t.insert_column(6, type_Int, "x"); }},
        {"remove a column past the end", LogicError::column_index_out_of_range,
         [](Table& t) { t.remove_column(5); }},
        {"index a column past the end", LogicError::column_index_out_of_range,
         [](Table& t) { t.add_search_index(5); }},
        {"key column past the end", LogicError::column_index_out_of_range,
         [](Table& t) { t.add_row_with_key(5, 1); }},
        {"string into an integer column", LogicError::type_mismatch, [](Table& t) { t.set_string(0, 0, "x"); }},
        {"integer into a string column", LogicError::type_mismatch, [](Table& t) { t.set_int(3, 0, 1); }},
        {"float read of a string column", LogicError::type_mismatch, [](Table& t) { t.get_float(3, 0); }},
        {"string read of an integer column", LogicError::type_mismatch, [](Table& t) { t.get_string(0, 0); }},
        {"string read past the end", LogicError::row_index_out_of_range, [](Table& t) { t.get_string(3, 3); }},
        {"double write into a float column", LogicError::type_mismatch, [](Table& t) { t.set_double(4, 0, 1); }},
        {"binary of 0xfffff1 bytes", LogicError::binary_too_big,
         [&](Table& t) { t.set_binary(3, 0, BinaryData(too_big.data(), too_big.size() + 1)); }},
        {"binary into a string column", LogicError::type_mismatch,
         [](Table& t) { t.set_binary(3, 0, BinaryData("x", 1)); }},
        {"string of 0xfffff0 bytes", LogicError::string_too_big, [&](Table& t) { t.set_string(3, 0, too_big); }},
        {"unique string of 0xfffff0 bytes", LogicError::string_too_big,
         [&](Table& t) { t.set_string_unique(3, 0, too_big); }},
        {"substring making 0xfffff0 bytes", LogicError::string_too_big,
         [&](Table& t) { t.insert_substring(3, 0, 0, too_big); }},
        {"substring past the end", LogicError::string_position_out_of_range,
         [](Table& t) { t.insert_substring(3, 0, 1, "x"); }},
        {"substring removal past the end", LogicError::string_position_out_of_range,
         [](Table& t) { t.remove_substring(3, 0, 1, 1); }},
        {"null string into a non-nullable column", LogicError::column_not_nullable,
         [](Table& t) { t.set_string(3, 0, StringData()); }},
        {"index on a float column", LogicError::illegal_combination, [](Table& t) { t.add_search_index(4); }},
        {"null into a non-nullable column", LogicError::column_not_nullable, [](Table& t) { t.set_null(0, 0); }},
        {"optional none into a non-nullable column", LogicError::column_not_nullable,
         [](Table& t) { t.set_optional_int(0, 0, util::none); }},
        {"unique null into a non-nullable column", LogicError::column_not_nullable,
         [](Table& t) { t.set_null_unique(0, 0); }},
        {"add to a null cell", LogicError::illegal_combination, [](Table& t) { t.add_int(1, 0, 1); }},
        {"unique write without an index", LogicError::no_search_index,
         [](Table& t) { t.set_int_unique(0, 0, 1); }},
        {"key in a nullable column", LogicError::type_mismatch, [](Table& t) { t.add_row_with_key(1, 1); }},
        {"link column through the descriptor", LogicError::illegal_type,
         [](Table& t) { t.get_descriptor()->add_column(type_Link, "l"); }},
        {"link list column through the table", LogicError::illegal_type,
         [](Table& t) { t.add_column(type_LinkList, "l"); }},
        {"column name of 64 bytes", LogicError::column_name_too_long,
         [&](Table& t) { t.add_column(type_Int, long_name); }},
    };
    for (const Misuse& m : cases) {
        SCOPED_TRACE(m.what);
        // A new allocator and table for each case, so that what one case does cannot affect the
        // next.
        TestAllocator alloc;
        TableRef t = make_misuse_table(alloc);
        // Gives one cell a value other than the default, so that a reset row can be told from an
        // untouched one.
        t->set_int(0, 1, 7);
        // Read after the set-up writes, so a higher number later can come only from the call that
        // was refused.
        const uint64_t version = t->get_version();
        try {
            m.call(*t);
            ADD_FAILURE() << "no exception";
        }
        catch (const LogicError& e) {
            EXPECT_EQ(e.kind(), m.kind);
            EXPECT_STREQ(e.what(), LogicError::message(m.kind));
        }
        // Nothing changed (the no-columns case removed its columns on purpose).
        if (m.kind != LogicError::table_has_no_columns) {
            EXPECT_EQ(t->size(), 3u);
            EXPECT_EQ(t->get_column_count(), 5u);
            // Column 4 is the float column on which an index was refused. The next lines look at
            // the target of the refused string writes, the integer set above, and the null cell
            // that add_int had to leave null.
            EXPECT_FALSE(t->has_search_index(4));
            EXPECT_EQ(t->get_string(3, 0), "");
            EXPECT_EQ(t->get_int(0, 1), 7);
            EXPECT_TRUE(t->is_null(1, 0));
            EXPECT_EQ(t->get_version(), version);
        }
    }
}

TEST(Table, MessagesOfTheTableLayer)
{
    // The texts callers and bindings show verbatim.
    const std::pair<LogicError::ErrorKind, const char*> messages[] = {
        {LogicError::table_has_no_columns, "Table has no columns"},
        {LogicError::row_index_out_of_range, "Row index out of range"},
        {LogicError::column_index_out_of_range, "Column index out of range"},
        {LogicError::column_not_nullable, "Attempted to insert null into non-nullable column"},
        {LogicError::detached_accessor, "Detached accessor"},
        {LogicError::column_name_too_long, "Column name too long"},
        {LogicError::illegal_type, "Illegal data type"},
        {LogicError::string_too_big, "String too big"},
        {LogicError::binary_too_big, "Binary too big"},
        {LogicError::string_position_out_of_range, "String position out of range"},
        {LogicError::type_mismatch, "Data type mismatch"},
        {LogicError::no_search_index, "Column has no search index"},
        {LogicError::illegal_combination, "Illegal combination"},
    };
    // The text follows from the kind alone, so the exception is built directly and nothing needs
    // to be thrown.
    for (auto& m : messages)
        EXPECT_STREQ(LogicError(m.first).what(), m.second);
}

TEST(Table, DetachedTableAndDescriptorThrowDetachedAccessor)
{
    TestAllocator alloc;
    TableRef t = make_misuse_table(alloc);
    // The descriptor and the row accessor are taken while the table is attached, as detaching the
    // table must detach both of them.
    DescriptorRef desc = t->get_descriptor();
    RowAccessor row(*t, 1);
    t->detach();
    EXPECT_FALSE(t->is_attached());
    EXPECT_FALSE(desc->is_attached());
    EXPECT_FALSE(row.is_attached());
    // Each of these calls would be valid on the attached table with its five columns and three
    // rows, so the detachment is the one reason left for the throw.
    const std::function<void()> calls[] = {
        [&] { t->insert_empty_row(0); },
        [&] { t->remove(0); },
        [&] { t->clear(); },
        [&] { t->swap_rows(0, 1); },
        [&] { t->move_row(0, 1); },
        [&] { t->set_int(0, 0, 1); },
        [&] { t->get_int(0, 0); },
        [&] { t->is_nullable(0); },
        [&] { t->add_column(type_Int, "x"); },
        [&] { t->add_search_index(0); },
        [&] { desc->add_column(type_Int, "x"); },
        [&] { desc->remove_column(0); },
        [&] { desc->add_search_index(0); },
    };
    for (auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        }
        catch (const LogicError& e) {
            EXPECT_EQ(e.kind(), LogicError::detached_accessor);
        }
    }
    // Free-standing nodes stay owned by the accessor; releasing it frees them.
    desc.reset();
    // `row` still exists at this point. Being detached it holds no reference to the table, so this
    // reset can release the nodes.
    t.reset();
    EXPECT_EQ(alloc.live_writable(), 0u);
}

namespace {

/// A one-slot table directory standing in for a group.
class TestParent : public Table::Parent {
public:
    explicit TestParent(Allocator& alloc)
        : m_dir(alloc)
    {
        m_dir.create(Array::NodeType::has_refs);
        // Slot 0 holds the ref of an empty table's nodes. A table is opened on it with this object
        // as its parent and index 0.
        m_dir.insert(0, int64_t(Table::make_empty_table_nodes(alloc)));
    }
    ~TestParent() override { m_dir.destroy_tree(); }
    // Receives the new ref when the table's top node has been copied. Without this the slot would
    // go on naming the old nodes, and a table opened later would miss the changes.
    void update_child_ref(size_t ndx, NodeRef ref) override { m_dir.set(ndx, int64_t(ref)); }
    NodeRef get_child_ref(size_t ndx) const noexcept override { return NodeRef(m_dir.get(ndx)); }
    std::pair<NodeRef, size_t> get_child_ref_and_index(size_t ndx) const noexcept override
    {
        // The first part is the directory's own ref, not the child's: it names the node in which
        // slot `ndx` holds the child's ref.
        return {m_dir.get_ref(), ndx};
    }
    Array m_dir;
};

} // namespace

// Runs in three stages: fill a table and drop it, freeze the blocks, then change the table through
// a new accessor. The last checks open it once more from the parent's slot, so they see only what
// has reached the parent.
TEST(Table, ChangesAfterACommitCopyNodesAndReachTheParent)
{
    TestAllocator alloc;
    TestParent parent(alloc);
    {
        TableRef t(new Table(alloc));
        t->init_from_ref(parent.get_child_ref(0), &parent, 0);
        EXPECT_TRUE(t->is_attached());
        EXPECT_TRUE(t->is_root_table());
        EXPECT_EQ(t->get_parent_group(), nullptr);
        EXPECT_EQ(t->get_index_in_group(), Table::npos);
        EXPECT_EQ(t->get_parent_row_index(), 0u); // the parent is not a group
        t->add_column(type_Int, "a");
        t->add_column(type_Int, "b", true);
        // More rows than a leaf of 1000 holds, so the columns have inner nodes and a later change
        // has to copy a path and not a single node.
        t->insert_empty_row(0, 1500);
        for (size_t r = 0; r < 1500; r += 7)
            t->set_int(0, r, int64_t(r));
    }
    // Everything so far is committed: later changes must copy and re-point.
    alloc.freeze();
    const NodeRef committed = parent.get_child_ref(0);
    {
        TableRef t(new Table(alloc));
        t->init_from_ref(parent.get_child_ref(0), &parent, 0);
        ASSERT_EQ(t->size(), 1500u);
        // Reads the size without a table accessor: slots 0 and 1 of the committed top node hold
        // the two refs that the static call takes.
        Array top(alloc);
        top.init_from_ref(committed);
        EXPECT_EQ(Table::get_size_from_ref(NodeRef(top.get(0)), NodeRef(top.get(1)), alloc), 1500u);
        t->set_int(0, 1499, -5);
        t->set_int(1, 3, 9);
        t->add_column(type_Bool, "c");
        t->set_bool(2, 1000, true);
        // Done last, so the rows written above are found one lower in the checks: 1499 at 1498, 3
        // at 2 and 1000 at 999. The 7 set in row 7 during the first stage is likewise read at row
        // 6.
        t->remove(0);
    }
    // Unchanged frozen blocks and a different ref in the parent together show that the changes
    // were made on copies and then linked in.
    EXPECT_TRUE(alloc.frozen_blocks_unchanged());
    EXPECT_NE(parent.get_child_ref(0), committed);
    TableRef t(new Table(alloc));
    t->init_from_ref(parent.get_child_ref(0), &parent, 0);
    ASSERT_EQ(t->size(), 1499u);
    EXPECT_EQ(t->get_int(0, 1498), -5);
    EXPECT_EQ(t->get_optional_int(1, 2), util::Optional<int64_t>(9));
    // This was row 4 before the removal. It was not written in this column, so it must still be
    // null.
    EXPECT_TRUE(t->is_null(1, 3));
    EXPECT_EQ(t->get_int(0, 6), 7);
    EXPECT_TRUE(t->get_bool(2, 999));
    EXPECT_EQ(t->get_column_name(2), "c");
}

// A table written row by row, as a bulk load writes: each row goes into every
// column, then its cells are set one by one. Each value column keeps its
// cursor on its last leaf across the other columns' changes, so the inserts
// and sets reach that leaf without reading the root; the test turns each
// root's slot of that leaf to a copy of it, so that a descent would write into
// the copy.
TEST(Table, RowByRowWritesKeepEachColumnsCursor)
{
    TestAllocator alloc;
    TestParent parent(alloc);
    TableRef t(new Table(alloc));
    t->init_from_ref(parent.get_child_ref(0), &parent, 0);
    t->add_column(type_Int, "i");
    t->add_column(type_Int, "n", true);
    t->add_column(type_String, "s");
    t->add_column(type_Float, "f");
    t->add_column(type_Double, "d");
    // More rows than two leaves hold, so each root is an inner node with a slot for its last leaf,
    // which the decoys need.
    t->insert_empty_row(0, 2500);
    // The values follow from the row number, so the final loop can work them out again for each
    // column. Dividing by 2 and 4 is exact for numbers of this size.
    auto set_row = [&](size_t row) {
        t->set_int(0, row, int64_t(row));
        t->set_int(1, row, -int64_t(row));
        t->set_string(2, row, std::to_string(row));
        t->set_float(3, row, float(row) / 2);
        t->set_double(4, row, double(row) / 4);
    };
    // The casts must match the types and the nullability of the columns added above, because
    // static_cast does not check them. The nullable integer column has a class of its own.
    Array* roots[] = {
        &static_cast<IntegerColumn&>(t->get_column_base(0)).get_root_array(),
        &static_cast<IntNullColumn&>(t->get_column_base(1)).get_root_array(),
        static_cast<StringColumn&>(t->get_column_base(2)).get_root_array(),
        &static_cast<Column<float>&>(t->get_column_base(3)).get_tree().root(),
        &static_cast<Column<double>&>(t->get_column_base(4)).get_tree().root(),
    };
    std::vector<std::unique_ptr<ombix::test::DecoyLastLeaf>> decoys;
    for (Array* root : roots)
        decoys.push_back(std::make_unique<ombix::test::DecoyLastLeaf>(*root));

    // Puts each column's cursor on its last leaf before the roots are turned to the copies. After
    // aim() a first descent would end in the copy, so the order of these two steps matters.
    set_row(2400);
    for (auto& decoy : decoys)
        decoy->aim();
    for (size_t row = 2500; row < 2600; ++row) {
        t->insert_empty_row(row);
        set_row(row);
    }
    // A write to an older row of the same leaf, to show that the cursor still serves the columns
    // after a hundred inserts and not just the newest row.
    set_row(2401);
    // The slots get their real leaves back before the reads, since finding rows such as 0 means
    // going down from the root.
    for (auto& decoy : decoys)
        decoy->restore();

    ASSERT_EQ(t->size(), 2600u);
    for (size_t row = 0; row < t->size(); ++row) {
        // Rows 2400, 2401 and 2500 to 2599 were written. A write that had gone into a copy would
        // show up here as a 0 or an empty string.
        const bool written = row == 2400 || row >= 2500 || row == 2401;
        ASSERT_EQ(t->get_int(0, row), written ? int64_t(row) : 0) << row;
        ASSERT_EQ(t->get_int(1, row), written ? -int64_t(row) : 0) << row;
        ASSERT_EQ(t->get_string(2, row), written ? std::to_string(row) : "") << row;
        ASSERT_EQ(t->get_float(3, row), written ? float(row) / 2 : 0) << row;
        ASSERT_EQ(t->get_double(4, row), written ? double(row) / 4 : 0) << row;
    }
}

// 0.0 and -0.0 compare equal but are different values: each store, swap and
// move of rows keeps the sign it was given, in a root leaf and below an inner
// node, in float and double columns.
TEST(Table, SignedZerosReplaceEachOther)
{
    for (const size_t rows : {size_t(3), size_t(1500)}) {
        for (const DataType type : {type_Float, type_Double}) {
            SCOPED_TRACE(std::to_string(rows) + (type == type_Float ? " float" : " double"));
            TestAllocator alloc;
            TestParent parent(alloc);
            TableRef t(new Table(alloc));
            t->init_from_ref(parent.get_child_ref(0), &parent, 0);
            t->add_column(type, "x");
            t->insert_empty_row(0, rows);
            auto set = [&](size_t row, double v) {
                if (type == type_Float)
                    t->set_float(0, row, float(v));
                else
                    t->set_double(0, row, v);
            };
            // Looks at the sign bit, because a comparison of values would accept either zero.
            auto negative = [&](size_t row) {
                return type == type_Float ? std::signbit(t->get_float(0, row)) : std::signbit(t->get_double(0, row));
            };
            // Counted from the end, so the three rows exist in both table sizes: 0, 1 and 2 of 3,
            // or 1497, 1498 and 1499 of 1500.
            const size_t a = rows - 3, b = rows - 2, last = rows - 1;
            set(a, -0.0);
            EXPECT_TRUE(negative(a)) << "-0.0 over 0.0";
            set(a, 0.0);
            EXPECT_FALSE(negative(a)) << "0.0 over -0.0";
            set(b, -0.0);
            // Row a holds 0.0 and row b -0.0 at this point, so both signs have to change places
            // although the values compare equal.
            t->swap_rows(a, b);
            EXPECT_TRUE(negative(a));
            EXPECT_FALSE(negative(b));
            set(last, -0.0);
            // Row b holds 0.0 after the swap and the last row -0.0. Leaving b alone because the
            // two compare equal would lose the sign.
            t->move_last_over(b);
            EXPECT_TRUE(negative(b));
        }
    }
}

TEST(Table, ChangesAreLoggedThroughTheReplication)
{
    using test::hex;
    using test::to_hex;
    TestAllocator alloc;
    test::TestReplication repl;
    alloc.set_replication(&repl);
    TestParent parent(alloc);
    {
        TableRef t(new Table(alloc));
        t->init_from_ref(parent.get_child_ref(0), &parent, 0);
        repl.do_initiate_transact(1, false);
        // With nothing remembered as selected, the first change must log its table and descriptor.
        // Later entries leave out a selection that is still in force.
        repl.reset_selection_caches();

        struct Step {
            std::function<void()> change;
            const char* bytes;
        };
        // The steps run in order on one table, and each entry depends on the selection and the
        // rows left by those before it. Adding or moving a step can therefore change the bytes
        // expected further down.
        const Step steps[] = {
            // Select table 0, select its root descriptor, insert column "a" (Int).
            {[&] { t->add_column(type_Int, "a"); }, "05 00 00 14 00 15 00 00 01 61"},
            {[&] { t->add_column(type_Int, "b", true); }, "17 01 00 01 62"},
            {[&] { t->add_column(type_Double, "d"); }, "15 02 0A 01 64"},
            // The table stays selected under its descriptor.
            {[&] { t->insert_empty_row(0, 3); }, "0D 00 03 00 00"},
            {[&] { t->set_int(0, 1, 5); }, "06 00 00 01 05"},
            {[&] { t->set_int(0, 2, -1, true); }, "08 00 00 02 40"},
            {[&] { t->set_bool(0, 0, true); }, "06 01 00 00 01"},
            {[&] { t->set_null(1, 0); }, "06 40 01 00"},
            {[&] { t->set_double(2, 0, 1.5); }, "06 0A 02 00 00 00 00 00 00 00 F8 3F"},
            {[&] { t->add_int(0, 1, 3); }, "09 00 01 03"},
            {[&] { t->swap_rows(2, 0); }, "0F 00 02"},
            {[&] { t->move_row(0, 2); }, "10 00 02"},
            {[&] { t->remove(0); }, "0E 00 01 03 00"},
            {[&] { t->move_last_over(0); }, "0E 00 01 02 01"},
            {[&] { t->add_search_index(0); }, "14 00 1C 00"},
            // Unique write without a conflict: variant 7 with the row count.
            {[&] { t->set_int_unique(0, 0, 42); }, "07 00 00 00 01 2A"},
            {[&] { t->clear(); }, "12 01"},
            {[&] { t->remove_search_index(0); }, "14 00 1D 00"},
            {[&] { t->remove_column(1); }, "18 01"},
        };
        for (const Step& step : steps) {
            // The log keeps growing, so its length is noted first and just the bytes added by this
            // step are compared.
            const size_t before = repl.log().size();
            step.change();
            EXPECT_EQ(to_hex(repl.log().substr(before)), to_hex(hex(step.bytes)));
        }
    }
    // `repl` is declared after `alloc` and so is destroyed before it; the allocator's pointer is
    // cleared while the object still exists.
    alloc.set_replication(nullptr);
}

TEST(Table, RandomSchemaChangesKeepCellsAndIndexes)
{
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](size_t n) { return size_t(rng() % n); };

    // Cells are kept by column here, unlike in Model, so that adding or removing a column is one
    // change in the outer vector.
    struct ModelColumn {
        DataType type;
        bool nullable;
        bool indexed;
        std::string name;
        std::vector<Cell> cells;
    };
    TestAllocator alloc;
    {
        TableRef t = Table::create(alloc);
        // The same descriptor is used for the whole run, so it must stay in step with columns and
        // indexes that are changed through the table.
        DescriptorRef desc = t->get_descriptor();
        std::vector<ModelColumn> cols;
        // Kept apart from the cells, because a new column has to be filled to the current row
        // count even when it is the first one.
        size_t num_rows = 0;
        int next_name = 0;

        auto check = [&] {
            ASSERT_EQ(t->get_column_count(), cols.size());
            ASSERT_EQ(t->size(), cols.empty() ? 0 : num_rows);
            for (size_t c = 0; c < cols.size(); ++c) {
                const ModelColumn& mc = cols[c];
                ASSERT_EQ(t->get_column_name(c), mc.name);
                ASSERT_EQ(t->get_column_type(c), mc.type);
                ASSERT_EQ(t->is_nullable(c), mc.nullable);
                ASSERT_EQ(t->has_search_index(c), mc.indexed);
                ASSERT_EQ(desc->has_search_index(c), mc.indexed);
                for (size_t r = 0; r < t->size(); ++r) {
                    Cell got;
                    if (mc.type == type_Int)
                        got = t->get_optional_int(c, r);
                    else if (t->is_null(c, r))
                        got = Cell();
                    else
                        got = int64_t(t->get_double(c, r));
                    ASSERT_EQ(got, mc.cells[r]) << "column " << c << " row " << r;
                }
                // One random row is probed per indexed column, and the size test keeps pick from
                // being called with zero. This draws from the same generator as the steps, so
                // changing the check changes the rest of the run.
                if (mc.indexed && t->size() > 0) {
                    // Every row is found through the index under its own value.
                    const size_t r = pick(t->size());
                    ColumnBase::IndexDataBuffer buf;
                    // For a null cell the 0 is a filler: the lookup below then uses a null
                    // StringData and ignores the buffer.
                    const int64_t raw = mc.cells[r] ? *mc.cells[r] : 0;
                    std::memcpy(buf.data(), &raw, 8);
                    const size_t found = t->get_column_base(c).get_search_index()->find_first(
                        mc.cells[r] ? StringData(buf.data(), 8) : StringData());
                    ASSERT_LT(found, t->size());
                    ASSERT_EQ(mc.cells[found], mc.cells[r]);
                }
            }
        };

        for (int step = 0; step < 400; ++step) {
            const size_t op = pick(10);
            // Without columns just an insertion makes sense, since the other operations pick a
            // column, and a table without columns refuses rows.
            if (op < 3 || cols.empty()) {
                const size_t c = pick(cols.size() + 1);
                const DataType type = pick(3) == 0 ? type_Double : type_Int;
                const bool nullable = pick(2) == 0;
                // The counter does not go back, so a removed column's name does not come up again
                // and a mix-up of names would show.
                std::string name = "c" + std::to_string(next_name++);
                t->insert_column(c, type, name, nullable);
                ModelColumn mc{type, nullable, false, name, {}};
                // A column added to a filled table must read as null, or as 0 if it is not
                // nullable, in the rows that already exist.
                mc.cells.assign(num_rows, nullable ? Cell() : Cell(0));
                cols.insert(cols.begin() + c, mc);
            }
            else if (op < 5) {
                const size_t c = pick(cols.size());
                // Through the table or through the descriptor.
                if (pick(2) == 0)
                    t->remove_column(c);
                else
                    desc->remove_column(c);
                cols.erase(cols.begin() + c);
                if (cols.empty())
                    num_rows = 0; // the last column goes with every row
            }
            else if (op < 7) {
                const size_t c = pick(cols.size());
                if (cols[c].type != type_Int) {
                    // Of the two types used here the double column cannot be indexed. The refused
                    // call must leave the flag false, which the next check confirms.
                    EXPECT_THROW(t->add_search_index(c), LogicError);
                }
                else if (pick(2) == 0) {
                    // The column may be indexed already, and below it may have no index to remove.
                    // Repeating either call must be accepted and leave the state as it is.
                    t->add_search_index(c);
                    cols[c].indexed = true;
                }
                else {
                    desc->remove_search_index(c);
                    cols[c].indexed = false;
                }
            }
            else if (op < 8) {
                const size_t row = pick(num_rows + 1);
                const size_t count = 1 + pick(20);
                t->insert_empty_row(row, count);
                for (ModelColumn& mc : cols)
                    mc.cells.insert(mc.cells.begin() + row, count, mc.nullable ? Cell() : Cell(0));
                num_rows += count;
            }
            else if (num_rows > 0) {
                const size_t c = pick(cols.size());
                const size_t row = pick(num_rows);
                const int64_t v = int64_t(pick(100)) - 50;
                if (cols[c].nullable && pick(3) == 0) {
                    t->set_null(c, row);
                    cols[c].cells[row] = Cell();
                }
                else {
                    if (cols[c].type == type_Int)
                        t->set_int(c, row, v);
                    else
                        t->set_double(c, row, double(v));
                    cols[c].cells[row] = v;
                }
            }
            check();
            if (HasFatalFailure())
                return;
        }
    }
    EXPECT_EQ(alloc.live_writable(), 0u);
}

TEST(Table, UniqueWriteMergesDuplicatesIntoTheFirst)
{
    TestAllocator alloc;
    TableRef t = Table::create(alloc);
    t->add_column(type_Int, "key");
    t->add_column(type_Int, "tag");
    // Needed for the unique writes below, which throw on a column without a search index.
    t->add_search_index(0);
    // Rows: keys 1, 7, 2, 7, 7, 3; tag = row.
    const int64_t keys[] = {1, 7, 2, 7, 7, 3};
    t->insert_empty_row(0, 6);
    for (size_t r = 0; r < 6; ++r) {
        t->set_int(0, r, keys[r]);
        // The tag records the original row, which shows later whose cells have survived a merge.
        t->set_int(1, r, int64_t(r));
    }
    RowAccessor at_w(*t, 1), at_d1(*t, 3), at_d2(*t, 4), at_row(*t, 5), at_other(*t, 2);
    // Row 5 takes key 7: rows 3, 4 and 5 are merged into row 1.
    EXPECT_EQ(t->set_int_unique(0, 5, 7), 1u);
    // Following the order used in the model above: row 3 goes and the written last row moves into
    // its place, then row 4 goes, then the written row, now at 3. Keys 1, 7 and 2 are left.
    ASSERT_EQ(t->size(), 3u);
    // The survivor keeps its own tag, and the tag 5 of the written row is dropped with that row.
    EXPECT_EQ(t->get_int(1, 1), 1);
    EXPECT_EQ(at_w.get_index(), 1u);
    EXPECT_EQ(at_d1.get_index(), 1u);
    EXPECT_EQ(at_d2.get_index(), 1u);
    EXPECT_EQ(at_row.get_index(), 1u);
    EXPECT_EQ(at_other.get_index(), 2u);
    EXPECT_EQ(t->get_int(0, 2), 2);

    // A value held by no other row is written in place.
    EXPECT_EQ(t->set_int_unique(0, 2, 9), 2u);
    EXPECT_EQ(t->get_int(0, 2), 9);
    EXPECT_EQ(t->size(), 3u);

    // The survivor is the last row: removing the written row moves it there,
    // and the written row's accessors go with it.
    RowAccessor at_written(*t, 0);
    // The keys are 1, 7 and 9 here. Row 0 takes 9, so row 2 survives, fills the gap at 0, and 0 is
    // returned.
    EXPECT_EQ(t->set_int_unique(0, 0, 9), 0u);
    ASSERT_EQ(t->size(), 2u);
    EXPECT_EQ(t->get_int(1, 0), 2); // row 2's tag, now at row 0
    EXPECT_EQ(at_other.get_index(), 0u);
    ASSERT_TRUE(at_written.is_attached());
    EXPECT_EQ(at_written.get_index(), 0u);
}

TEST(Table, MoveRowShiftsTheRowsBetween)
{
    const struct {
        // `to` counts in the finished order. Moving 3 to 1 puts D second and pushes B and C back
        // by one, which gives ADBC; moving 1 to 1 changes nothing.
        size_t from, to;
        const char* result;
    } cases[] = {
        {0, 2, "BCAD"}, {3, 1, "ADBC"}, {1, 2, "ACBD"}, {2, 1, "ACBD"}, {0, 3, "BCDA"}, {3, 0, "DABC"}, {1, 1, "ABCD"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        TestAllocator alloc;
        TableRef t = Table::create(alloc);
        t->add_column(type_Int, "v");
        t->add_search_index(0);
        t->insert_empty_row(0, 4);
        std::vector<std::unique_ptr<RowAccessor>> rows;
        for (size_t r = 0; r < 4; ++r) {
            t->set_int(0, r, 'A' + int64_t(r));
            rows.push_back(std::make_unique<RowAccessor>(*t, r));
        }
        t->move_row(c.from, c.to);
        std::string got;
        for (size_t r = 0; r < 4; ++r)
            got += char(t->get_int(0, r));
        EXPECT_EQ(got, c.result);
        // Each accessor follows its row, and the index finds every row.
        for (size_t i = 0; i < 4; ++i) {
            // Accessor i started on the i-th letter, so wherever it points now it must still read
            // that letter.
            EXPECT_EQ(t->get_int(0, rows[i]->get_index()), 'A' + int64_t(i));
            ColumnBase::IndexDataBuffer buf;
            const int64_t raw = 'A' + int64_t(i);
            std::memcpy(buf.data(), &raw, 8);
            // The four values differ, so the index has exactly one right answer here and the row
            // number itself can be compared.
            EXPECT_EQ(t->get_column_base(0).get_search_index()->find_first(StringData(buf.data(), 8)),
                      rows[i]->get_index());
        }
    }
}

TEST(Table, RemovingTheLastColumnClearsTheRowsFirst)
{
    using test::hex;
    using test::to_hex;
    TestAllocator alloc;
    test::TestReplication repl;
    alloc.set_replication(&repl);
    {
        TableRef t = Table::create(alloc);
        t->add_column(type_Int, "a");
        t->insert_empty_row(0, 2);
        RowAccessor row(*t, 1);
        // The expected bytes cover the column removal alone, so the log must start afresh here and
        // leave out the set-up changes above.
        repl.do_initiate_transact(1, false);
        repl.reset_selection_caches();
        t->remove_column(0);
        EXPECT_EQ(t->size(), 0u);
        EXPECT_FALSE(row.is_attached());
        // Clear table (2 rows), then select the descriptor and erase the column.
        EXPECT_EQ(to_hex(repl.log()), to_hex(hex("05 00 00 12 02 14 00 18 00")));
        // The emptied table must remain usable: the new column starts with no rows and does not
        // bring back the former two.
        t->add_column(type_Int, "b");
        EXPECT_EQ(t->size(), 0u);
        t->insert_empty_row(0);
        EXPECT_EQ(t->size(), 1u);
    }
    alloc.set_replication(nullptr);
    EXPECT_EQ(alloc.live_writable(), 0u);
}

TEST(Table, VersionMovesOnceBetweenObservations)
{
    TestAllocator alloc;
    TableRef a = Table::create(alloc);
    TableRef b = Table::create(alloc);
    a->add_column(type_Int, "x");
    b->add_column(type_Int, "x");
    // After an observation the next change moves the counter by one, and further changes leave it
    // there until it is observed again.
    const uint64_t start = alloc.observe_content_version();
    a->insert_empty_row(0);
    // Reading a table's version does not count as an observation, or the two changes that follow
    // would move the counter again.
    const uint64_t va = a->get_version();
    EXPECT_EQ(va, start + 1);
    // Not observed since: another change anywhere does not move the counter.
    b->insert_empty_row(0);
    a->set_int(0, 0, 3);
    EXPECT_EQ(alloc.get_content_version(), start + 1);
    EXPECT_EQ(b->get_version(), start + 1);
    alloc.observe_content_version();
    a->set_int(0, 0, 4);
    EXPECT_EQ(a->get_version(), start + 2);
    EXPECT_EQ(b->get_version(), start + 1); // b did not change
}

TEST(Table, BatchRemovalSkipsNposAndDuplicates)
{
    for (bool move_last_over : {false, true}) {
        TestAllocator alloc;
        TableRef t = Table::create(alloc);
        t->add_column(type_Int, "v");
        t->insert_empty_row(0, 6);
        for (size_t r = 0; r < 6; ++r)
            t->set_int(0, r, int64_t(r));
        Column<int64_t> rows(alloc, Column<int64_t>::create(alloc));
        // The -1 is npos as a stored integer and 4 comes twice, so three different rows are named:
        // 0, 1 and 4. That leaves three of the six.
        for (int64_t r : {4, -1, 1, 4, 0})
            rows.append(r);
        t->batch_erase_rows(rows, move_last_over);
        ASSERT_EQ(t->size(), 3u);
        std::vector<int64_t> left;
        for (size_t r = 0; r < 3; ++r)
            left.push_back(t->get_int(0, r));
        if (move_last_over)
            EXPECT_EQ(left, (std::vector<int64_t>{3, 5, 2})); // highest first: 5 into 4, 5 into 1, 3 into 0
        else
            EXPECT_EQ(left, (std::vector<int64_t>{2, 3, 5}));
        // An entry past the end is refused before anything is removed.
        rows.append(3);
        EXPECT_THROW(t->batch_erase_rows(rows, move_last_over), LogicError);
        EXPECT_EQ(t->size(), 3u);
        rows.destroy();
    }
}

TEST(Table, SubstringEditsAndTheirLogEntries)
{
    using test::hex;
    using test::to_hex;
    TestAllocator alloc;
    test::TestReplication repl;
    alloc.set_replication(&repl);
    {
        TableRef t = Table::create(alloc);
        t->add_column(type_String, "s", true);
        // The cell starts out as null, which the first step needs to show that inserting text into
        // a null is allowed.
        t->insert_empty_row(0, 1);
        repl.do_initiate_transact(1, false);
        repl.reset_selection_caches();
        // Each step works on the text left by the one before. `value` is the cell afterwards, with
        // nullptr for null, and `bytes` is what that step alone adds to the log.
        const struct {
            std::function<void()> change;
            const char* value;
            const char* bytes;
        } steps[] = {
            // A null cell counts as empty; the result is never null.
            {[&] { t->insert_substring(0, 0, 0, "ac"); }, "ac", "05 00 00 0B 00 00 00 02 61 63"},
            {[&] { t->insert_substring(0, 0, 1, "b"); }, "abc", "0B 00 00 01 01 62"},
            {[&] { t->insert_substring(0, 0, 3, "de"); }, "abcde", "0B 00 00 03 02 64 65"}, // appends
            // A length past the end removes to the end and logs what was removed.
            {[&] { t->remove_substring(0, 0, 3, 10); }, "abc", "0C 00 00 03 02"},
            {[&] { t->remove_substring(0, 0, 0, 1); }, "bc", "0C 00 00 00 01"},
            {[&] { t->set_string(0, 0, "xy", true); }, "xy", "08 02 00 00 02 78 79"},
            {[&] { t->set_null(0, 0); }, nullptr, "06 40 00 00"},
        };
        for (auto& step : steps) {
            const size_t before = repl.log().size();
            step.change();
            EXPECT_EQ(to_hex(repl.log().substr(before)), to_hex(hex(step.bytes)));
            if (step.value)
                EXPECT_EQ(t->get_string(0, 0), step.value);
            else
                EXPECT_TRUE(t->is_null(0, 0));
        }
    }
    alloc.set_replication(nullptr);
}

TEST(Table, OldDateTimeColumnsBecomeTimestamps)
{
    TestAllocator alloc;
    {
        TableRef t = Table::create(alloc);
        t->add_column(type_Int, "before");
        t->add_column(type_OldDateTime, "when", true);
        // One old column is nullable and gets an index, the other is neither, so the conversion
        // has to carry over both properties in both states.
        t->add_column(type_OldDateTime, "plain");
        t->add_search_index(1);
        t->insert_empty_row(0, 3);
        // The old columns are written as plain integers, which become the seconds of the
        // timestamps: 1234 turns into Timestamp(1234, 0).
        t->set_int(1, 0, 1234);
        t->set_int(1, 2, -5);
        t->set_int(2, 1, 77);
        t->set_int(0, 2, 9);
        t->convert_olddatetime_columns();
        // The number of columns stays the same, as each converted column takes over the place and
        // the name of the old one.
        ASSERT_EQ(t->get_column_count(), 3u);
        EXPECT_EQ(t->get_column_type(1), type_Timestamp);
        EXPECT_EQ(t->get_column_type(2), type_Timestamp);
        EXPECT_EQ(t->get_column_name(1), "when");
        EXPECT_EQ(t->get_column_name(2), "plain");
        EXPECT_TRUE(t->is_nullable(1));
        EXPECT_FALSE(t->is_nullable(2));
        EXPECT_TRUE(t->has_search_index(1));
        EXPECT_FALSE(t->has_search_index(2));
        EXPECT_EQ(t->get_timestamp(1, 0), Timestamp(1234, 0));
        // A cell that was not written stays null in the nullable column, while in the other one
        // its default 0 becomes second 0, which is not null.
        EXPECT_TRUE(t->get_timestamp(1, 1).is_null());
        EXPECT_EQ(t->get_timestamp(1, 2), Timestamp(-5, 0));
        EXPECT_EQ(t->get_timestamp(2, 0), Timestamp(0, 0));
        EXPECT_EQ(t->get_timestamp(2, 1), Timestamp(77, 0));
        EXPECT_EQ(t->get_int(0, 2), 9);
        // The kept index finds the converted values.
        ColumnBase::IndexDataBuffer buf;
        const ColumnBase& column = t->get_column_base(1);
        EXPECT_EQ(column.get_search_index()->find_first(column.get_index_data(2, buf)), 2u);
    }
    EXPECT_EQ(alloc.live_writable(), 0u);
}

TEST(Table, RepopulatedIndexesFindEveryRow)
{
    TestAllocator alloc;
    TableRef t = Table::create(alloc);
    t->add_column(type_Int, "i");
    t->add_column(type_String, "s");
    t->add_column(type_Timestamp, "ts");
    for (size_t c = 0; c < 3; ++c)
        t->add_search_index(c);
    t->insert_empty_row(0, 50);
    // The values differ within each column, so a lookup has to return exactly the row that it was
    // asked for.
    for (size_t r = 0; r < 50; ++r) {
        t->set_int(0, r, int64_t(r) * 3);
        t->set_string(1, r, "v" + std::to_string(r));
        t->set_timestamp(2, r, Timestamp(int64_t(r), 1));
    }
    for (int old_format : {4, 5}) {
        // Emptied before each rebuild, so a row found afterwards can come only from
        // repopulate_search_indexes. After the pass for format 4 the timestamp index is still
        // empty and lookups give npos; the pass for format 5 fills it.
        for (size_t c = 0; c < 3; ++c)
            t->get_column_base(c).get_search_index()->clear();
        t->repopulate_search_indexes(old_format);
        for (size_t c = 0; c < 3; ++c) {
            const ColumnBase& column = t->get_column_base(c);
            ColumnBase::IndexDataBuffer buf;
            // Timestamp indexes are rebuilt only for files after format 4.
            const bool rebuilt = c < 2 || old_format > 4;
            for (size_t r = 0; r < 50; r += 7)
                EXPECT_EQ(column.get_search_index()->find_first(column.get_index_data(r, buf)),
                          rebuilt ? r : Table::npos)
                    << "column " << c << " format " << old_format;
        }
    }
}

} // namespace test_table
