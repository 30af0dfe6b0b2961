/*
 * Checks that typed reads and writes made through a row expression, and the free cell search,
 * reach the right cell or throw a LogicError of the expected kind. One table with three columns
 * and two rows serves the whole test: the writes go to row 1, row 0 keeps its defaults, and the
 * searches at the end rely on both.
 */
#include "core/table/row_expr.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace ombix;

namespace {

TEST(RowExpr, TypedReadsAndWritesGoThroughTheTablesChecks)
{
    TableRef t = Table::create();
    t->add_column(type_Int, "i", true);
    t->add_column(type_String, "s");
    t->add_column(type_Double, "d");
    t->insert_empty_row(0, 2);
    // A const expression can still write: the constness covers the expression, not the cells.
    const RowExpr row(t.get(), 1);
    row.set<util::Optional<int64_t>>(0, 5);
    row.set<StringData>(1, "x");
    row.set(2, 2.5);
    EXPECT_EQ(row.get<int64_t>(0), 5);
    EXPECT_EQ(row.get<util::Optional<int64_t>>(0), util::Optional<int64_t>(5));
    EXPECT_FALSE(RowExpr(t.get(), 0).get<util::Optional<int64_t>>(0));
    EXPECT_EQ(row.get<StringData>(1), "x");
    EXPECT_EQ(ConstRowExpr(row).get<double>(2), 2.5);

    // Wrong types, rows and detached rows are refused, not read.
    struct Case {
        const char* what;
        std::function<void()> call;
        LogicError::ErrorKind kind;
    } cases[] = {
        {"string as int", [&] { row.get<int64_t>(1); }, LogicError::type_mismatch},
        {"row past the end", [&] { RowExpr(t.get(), 2).get<double>(2); }, LogicError::row_index_out_of_range},
        {"detached", [] { RowExpr().get<bool>(0); }, LogicError::detached_accessor},
        {"search of the wrong type", [&] { find_first_cell<double>(*t, 0, 1.0); }, LogicError::type_mismatch},
        {"search past the columns", [&] { find_first_cell<int64_t>(*t, 3, 1); },
         LogicError::column_index_out_of_range},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.call();
            // A call that returns normally must fail the test, which no check in the handler would
            // report.
            ADD_FAILURE() << "no exception";
        }
        catch (const LogicError& e) {
            EXPECT_EQ(e.kind(), c.kind);
        }
    }
    // Row 0 still holds null and row 1 holds 5, so the two searches must return different rows.
    EXPECT_EQ(find_first_cell<util::Optional<int64_t>>(*t, 0, util::none), 0u);
    EXPECT_EQ(find_first_cell<int64_t>(*t, 0, 5), 1u);
    EXPECT_EQ(find_first_cell<StringData>(*t, 1, "y"), Table::npos);

    EXPECT_FALSE(RowExpr().is_attached());
    EXPECT_EQ(RowExpr().get_index(), 0u);
    EXPECT_EQ(row, RowExpr(t.get(), 1));
    EXPECT_NE(row, RowExpr(t.get(), 0));
}

} // namespace
