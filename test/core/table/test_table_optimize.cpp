/*
 * Checks that Table::optimize(), which gives string columns with few distinct values an enumerated
 * storage, leaves reads, searches and later changes working as before. TableHolder owns the
 * table's top node in a one-slot directory, so the nodes outlast an accessor and a second one can
 * be opened over them. The parameterised test applies the same operations to the table and to
 * plain vectors, then compares the two after every random step. The remaining tests cover which
 * columns are converted, what goes into the replication log and how a detached accessor is
 * refused.
 */
#include "core/column/column_string_enum.hpp"
#include "core/exceptions.hpp"
#include "core/table/table.hpp"

#include "test/support/test_allocator.hpp"
#include "test/support/transact_log_test_util.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace ombix;

namespace test_table_optimize {
using ombix::test::TestAllocator;

namespace {

/// Owns one table's top node, as a group's table directory would.
class TableHolder : public Table::Parent {
public:
    explicit TableHolder(Allocator& alloc)
        : m_dir(alloc)
    {
        // Entries are marked as refs so that destroy_tree() in the destructor follows slot 0 and
        // frees the table's nodes along with the directory.
        m_dir.create(Array::NodeType::has_refs);
        m_dir.insert(0, int64_t(Table::make_empty_table_nodes(alloc)));
    }
    ~TableHolder() override { m_dir.destroy_tree(); }
    // Records where the top node now lives; without this, a later open() would start from an
    // outdated ref.
    void update_child_ref(size_t ndx, NodeRef ref) override { m_dir.set(ndx, int64_t(ref)); }
    NodeRef get_child_ref(size_t ndx) const noexcept override { return NodeRef(m_dir.get(ndx)); }
    std::pair<NodeRef, size_t> get_child_ref_and_index(size_t ndx) const noexcept override
    {
        return {m_dir.get_ref(), ndx};
    }
    /// A new accessor over the stored table.
    TableRef open(Allocator& alloc)
    {
        TableRef t(new Table(alloc));
        // The accessor reports to this holder under slot 0, so the holder must outlive its use.
        // The tests declare the holder before the TableRef, which is therefore released first.
        t->init_from_ref(get_child_ref(0), this, 0);
        return t;
    }

private:
    Array m_dir;
};

using Cell = std::optional<std::string>;

// An empty optional becomes a default StringData, meaning null, while a stored "" stays an empty
// string. The result points into the cell's own string, so use it before the cell changes.
StringData view(const Cell& c)
{
    return c ? StringData(*c) : StringData();
}

/// The first row of `column` holding `value`, or npos.
size_t model_find(const std::vector<Cell>& column, const Cell& value)
{
    // Comparing optionals keeps null apart from "": a null value matches only a null cell.
    for (size_t r = 0; r < column.size(); ++r)
        if (column[r] == value)
            return r;
    return Table::npos;
}

struct Param {
    bool indexed;
    bool nullable;
};

class TableOptimize : public ::testing::TestWithParam<Param> {};

// With the integer column in between, column positions differ from key list positions: "t" is
// column 2, yet its key list comes first until "s" gets one, and second afterwards.
constexpr size_t col_s = 0;
constexpr size_t col_i = 1;
constexpr size_t col_t = 2;

} // namespace

// Two string columns are enumerated at different times (the later one first,
// so the earlier one's key list goes in front of it), then rows and cells
// change at random; both columns, their search indexes and a second accessor
// built over the stored nodes agree with a model throughout.
TEST_P(TableOptimize, EnumeratedColumnsReadAsBeforeAndFollowChanges)
{
    const Param p = GetParam();
    const unsigned seed = ombix::test::test_seed();
    // Failure messages carry the seed, which is enough to replay the same sequence of operations.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);

    TestAllocator alloc;
    TableHolder holder(alloc);
    TableRef t = holder.open(alloc);
    t->add_column(type_String, "s", p.nullable);
    t->add_column(type_Int, "i");
    t->add_column(type_String, "t", p.nullable);
    // Indexes are added while the table is empty, so the writes below fill them and optimize()
    // meets indexes already in use.
    if (p.indexed) {
        t->add_search_index(col_s);
        t->add_search_index(col_t);
    }

    std::vector<Cell> s, t_cells;
    std::vector<int64_t> ints;
    // What a cell of a newly inserted row reads; the model inserts it wherever the table gets
    // empty rows.
    const Cell blank = p.nullable ? Cell() : Cell("");
    const char* colours[] = {"red", "green", "blue", ""};
    const size_t n = 60;
    t->insert_empty_row(0, n);
    for (size_t r = 0; r < n; ++r) {
        s.push_back("unique " + std::to_string(r));
        t_cells.push_back(Cell(colours[r % 4]));
        ints.push_back(int64_t(r) * 7);
        t->set_string(col_s, r, view(s[r]));
        t->set_string(col_t, r, view(t_cells[r]));
        t->set_int(col_i, r, ints[r]);
    }

    // Captures the model by reference, so each call compares against its current state. A failed
    // ASSERT leaves only this lambda, which is why the loop below wraps the call in
    // ASSERT_NO_FATAL_FAILURE.
    auto check = [&](Table& table) {
        ASSERT_EQ(table.size(), s.size());
        for (size_t r = 0; r < s.size(); ++r) {
            ASSERT_EQ(table.get_string(col_s, r), view(s[r])) << "row " << r;
            ASSERT_EQ(table.get_string(col_t, r), view(t_cells[r])) << "row " << r;
            ASSERT_EQ(table.get_int(col_i, r), ints[r]) << "row " << r;
            ASSERT_EQ(table.is_null(col_t, r), !t_cells[r].has_value());
        }
        ASSERT_EQ(table.has_search_index(col_s), p.indexed);
        ASSERT_EQ(table.has_search_index(col_t), p.indexed);
        // Some probes hit only at certain stages: "unique 5" is in "s" until that column is
        // rewritten, and "new 3" can appear only after the fourth new value is written. A value
        // that is absent must give npos.
        const Cell probes[] = {Cell("red"), Cell("x"), Cell(""), Cell(), Cell("new 3"), Cell("unique 5")};
        for (const Cell& probe : probes) {
            if (!p.nullable && !probe)
                continue;
            for (size_t c : {col_s, col_t}) {
                const std::vector<Cell>& model = c == col_s ? s : t_cells;
                const ColumnBase& column = table.get_column_base(c);
                // The accessor's class depends on whether the column has been enumerated yet, so
                // the search goes through whichever class is present. Both columns are strings,
                // which leaves StringColumn as the only other case.
                if (const auto* e = dynamic_cast<const StringEnumColumn*>(&column))
                    ASSERT_EQ(e->find_first(view(probe)), model_find(model, probe));
                else
                    ASSERT_EQ(static_cast<const StringColumn&>(column).find_first(view(probe)),
                              model_find(model, probe));
            }
        }
    };

    // Only "t" has few distinct values.
    t->optimize();
    // "s" has 60 distinct values in 60 rows and stays plain; "t" has four values, 15 rows each.
    EXPECT_EQ(t->get_spec().get_column_type(col_s), col_type_String);
    EXPECT_EQ(t->get_spec().get_column_type(col_t), col_type_StringEnum);
    // Only the stored type in the spec changes; callers of the table still see a string column.
    EXPECT_EQ(t->get_column_type(col_t), type_String);
    check(*t);

    for (size_t r = 0; r < n; ++r) {
        // Leaves "s" with at most three values. Rows 0 to 3 become null, "x", "y", null when nulls
        // are allowed, and "y", "x", "y", "x" otherwise.
        s[r] = (r % 3 == 0 && p.nullable) ? Cell() : Cell(r % 2 ? "x" : "y");
        t->set_string(col_s, r, view(s[r]));
    }
    t->optimize();
    EXPECT_EQ(t->get_spec().get_column_type(col_s), col_type_StringEnum);
    check(*t);

    // New keys go to the right key list now that "s" has its own in front.
    std::vector<Cell> pool = {Cell("red"), Cell("x"), Cell(""), Cell("y")};
    if (p.nullable)
        pool.push_back(Cell());
    int next_new = 0;
    for (int step = 0; step < 300; ++step) {
        const size_t size = s.size();
        const int op = int(rng() % 100);
        // An empty table always gets rows here, so the branches below can take a remainder by size
        // without dividing by zero.
        if (op < 12 || size == 0) {
            const size_t row = rng() % (size + 1);
            const size_t count = 1 + rng() % 3;
            t->insert_empty_row(row, count);
            s.insert(s.begin() + row, count, blank);
            t_cells.insert(t_cells.begin() + row, count, blank);
            ints.insert(ints.begin() + row, count, 0);
        }
        else if (op < 55) {
            const size_t row = rng() % size;
            // About a quarter of the writes bring a string not used before, so the key lists must
            // grow; the others reuse pooled values.
            Cell value = rng() % 4 == 0 ? Cell("new " + std::to_string(next_new++)) : pool[rng() % pool.size()];
            const size_t c = rng() % 2 ? col_s : col_t;
            t->set_string(c, row, view(value));
            (c == col_s ? s : t_cells)[row] = value;
        }
        else if (op < 65) {
            const size_t row = rng() % size;
            // With false the later rows move up by one and keep their order, as in the model's
            // erase.
            t->erase_row(row, false);
            s.erase(s.begin() + row);
            t_cells.erase(t_cells.begin() + row);
            ints.erase(ints.begin() + row);
        }
        else if (op < 75) {
            const size_t row = rng() % size;
            // With true the last row takes the erased row's place, so the model copies its back
            // element and then drops it.
            t->erase_row(row, true);
            s[row] = s.back();
            t_cells[row] = t_cells.back();
            ints[row] = ints.back();
            s.pop_back();
            t_cells.pop_back();
            ints.pop_back();
        }
        else if (op < 83) {
            const size_t a = rng() % size;
            const size_t b = rng() % size;
            t->swap_rows(a, b);
            std::swap(s[a], s[b]);
            std::swap(t_cells[a], t_cells[b]);
            std::swap(ints[a], ints[b]);
        }
        else if (op < 90 && p.nullable) {
            // Without nulls this branch is skipped, and ops 83 to 89 go to the substring edit
            // below.
            const size_t row = rng() % size;
            t->set_null(col_t, row);
            t_cells[row] = Cell();
        }
        else if (op < 96) {
            // Edits read the enumerated cell and write the result back.
            const size_t row = rng() % size;
            // A null cell is edited as if it were empty: "red" becomes "red!", and null becomes
            // "!".
            const std::string old = t_cells[row].value_or("");
            t->insert_substring(col_t, row, old.size(), "!");
            t_cells[row] = old + "!";
        }
        else if (op < 98) {
            t->optimize();
        }
        else {
            // Emptying the table must not undo the enumeration; the types checked after the loop
            // rely on that.
            t->clear();
            s.clear();
            t_cells.clear();
            ints.clear();
        }
        ASSERT_NO_FATAL_FAILURE(check(*t)) << "step " << step << " op " << op;
    }

    // Built from the ref in the holder's slot while `t` is still open, so it shows that the stored
    // nodes, and not just the accessor `t`, carry the new types.
    TableRef reopened = holder.open(alloc);
    EXPECT_EQ(reopened->get_spec().get_column_type(col_s), col_type_StringEnum);
    EXPECT_EQ(reopened->get_spec().get_column_type(col_t), col_type_StringEnum);
    check(*reopened);
}

INSTANTIATE_TEST_SUITE_P(IndexAndNullability, TableOptimize,
                         ::testing::Values(Param{false, false}, Param{false, true}, Param{true, false},
                                           Param{true, true}),
                         [](const ::testing::TestParamInfo<Param>& info) {
                             // gtest needs test names that are unique and free of spaces or
                             // punctuation; Param{true, false} gives "IndexedNotNullable".
                             return std::string(info.param.indexed ? "Indexed" : "Plain") +
                                    (info.param.nullable ? "Nullable" : "NotNullable");
                         });

TEST(TableOptimizeRules, ManyDistinctValuesStayPlainUnlessEnforced)
{
    TestAllocator alloc;
    TableHolder holder(alloc);
    TableRef t = holder.open(alloc);
    t->add_column(type_String, "a");
    t->add_column(type_String, "b");
    t->insert_empty_row(0, 10);
    for (size_t r = 0; r < 10; ++r) {
        t->set_string(0, r, std::to_string(r));
        t->set_string(1, r, r < 5 ? "low" : "high");
    }
    t->optimize();
    EXPECT_EQ(t->get_spec().get_column_type(0), col_type_String);
    EXPECT_EQ(t->get_spec().get_column_type(1), col_type_StringEnum);
    // Passing true drops the requirement of few distinct values, so "a" is converted although all
    // ten of its values differ.
    t->optimize(true);
    EXPECT_EQ(t->get_spec().get_column_type(0), col_type_StringEnum);
    for (size_t r = 0; r < 10; ++r) {
        EXPECT_EQ(t->get_string(0, r), std::to_string(r));
        EXPECT_EQ(t->get_string(1, r), r < 5 ? "low" : "high");
    }

    // Unique writes search the enumerated column: row 0 keeps "low", the other
    // four rows that held it and row 9 go.
    t->add_search_index(1);
    EXPECT_EQ(t->set_string_unique(1, 9, "low"), 0u);
    // Ten rows less five leaves row 0 and the four "high" rows, formerly 5 to 8. These all read
    // alike, so the loop below does not depend on their order.
    ASSERT_EQ(t->size(), 5u);
    EXPECT_EQ(t->get_string(1, 0), "low");
    for (size_t r = 1; r < t->size(); ++r)
        EXPECT_EQ(t->get_string(1, r), "high");

    // An empty string column is enumerated too (no keys, no rows).
    TableRef empty = Table::create(alloc);
    empty->add_column(type_String, "e");
    empty->optimize();
    EXPECT_EQ(empty->get_spec().get_column_type(0), col_type_StringEnum);
    // Rows arrive while the key list is still empty, and they must read "" because the column is
    // not nullable.
    empty->insert_empty_row(0, 2);
    empty->set_string(0, 1, "first key");
    EXPECT_EQ(empty->get_string(0, 0), "");
    EXPECT_EQ(empty->get_string(0, 1), "first key");
}

TEST(TableOptimizeRules, OptimizeIsLoggedOnceWhetherOrNotAColumnChanged)
{
    using test::hex;
    using test::to_hex;
    TestAllocator alloc;
    test::TestReplication repl;
    alloc.set_replication(&repl);
    {
        TableHolder holder(alloc);
        TableRef t = holder.open(alloc);
        repl.do_initiate_transact(1, false);
        repl.reset_selection_caches();
        t->add_column(type_String, "a");
        t->add_column(type_String, "b");
        t->insert_empty_row(0, 4);
        // Marks the end of the log, so that substr(before) yields just the bytes the next call
        // appends.
        size_t before = repl.log().size();
        // Both columns are enumerated by one optimisation: one instruction.
        t->optimize();
        EXPECT_EQ(t->get_spec().get_column_type(0), col_type_StringEnum);
        EXPECT_EQ(t->get_spec().get_column_type(1), col_type_StringEnum);
        EXPECT_EQ(to_hex(repl.log().substr(before)), to_hex(hex("13")));
        before = repl.log().size();
        t->optimize();
        EXPECT_EQ(to_hex(repl.log().substr(before)), to_hex(hex("13")));
        before = repl.log().size();
        t->set_string(1, 2, "v");
        // The log carries the string itself (76 is "v" in hex) and no key number, although the
        // column is enumerated by now.
        EXPECT_EQ(to_hex(repl.log().substr(before)), to_hex(hex("06 02 01 02 01 76")));
        EXPECT_EQ(t->get_string(1, 2), "v");
    }
    // `repl` is declared after `alloc` and destroyed before it, so the pointer is cleared while
    // its target still exists.
    alloc.set_replication(nullptr);
}

TEST(TableOptimizeRules, DetachedTableRefusesToOptimize)
{
    TestAllocator alloc;
    TableRef t = Table::create(alloc);
    t->add_column(type_String, "a");
    // The TableRef keeps the accessor object alive, so the call below reaches a valid object that
    // no longer has a table behind it.
    t->detach();
    try {
        t->optimize();
        FAIL() << "no exception";
    }
    catch (const LogicError& e) {
        // LogicError covers many kinds, so the test catches it and compares the kind, which
        // EXPECT_THROW alone would not do.
        EXPECT_EQ(e.kind(), LogicError::detached_accessor);
    }
}

} // namespace test_table_optimize
