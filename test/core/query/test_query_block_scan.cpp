/*
 * Builds random chains of conditions and compares what Query counts and lists with what a direct
 * loop over the rows gives. Fixture writes each random row to the table and to a vector of Row.
 * Each Cond is then used from both sides: add_to() puts it on the query, and holds() decides it
 * for one Row. These two must express the same condition, including the treatment of null, NaN and
 * letter case, since the test takes any difference between the results as a failure.
 */
#include "core/column/column_integer.hpp"
#include "core/query/query.hpp"
#include "core/table/table.hpp"

#include "test/support/query_test_util.hpp"
#include "test/support/test_allocator.hpp"
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

// Counts and find-alls a block of rows at a time against a row-by-row model:
// chains that mix floating, integer, flag and string conditions (every node
// with a block test), the same with a two-column condition (which has none,
// so the search goes row by row), over several leaves whose ends fall inside
// blocks, with ranges and limits that cut blocks and leaves.

using namespace ombix;

namespace test_query_block_scan {
using ombix::test::TestAllocator;

namespace {

constexpr size_t npos = size_t(-1);
// The values are the column indexes in the table, so their order must match the add_column() calls
// in Fixture. c_j stays last, which keeps it out of the 0..5 that random_cond() draws from.
enum Col : size_t { c_d, c_dn, c_f, c_i, c_b, c_s, c_j };

struct Row {
    double d;                // plain double, NaN and infinities among the values
    std::optional<double> dn; // nullable double
    float f;
    std::optional<int64_t> i; // nullable integer, wide values in some leaves
    bool b;
    std::optional<std::string> s;
    int64_t j;
};

enum class Op { eq, ne, gt, ge, lt, le };

// ne is the negation of eq, so a NaN cell satisfies ne and fails the other five. For a NaN and
// 1.0, eq, lt and ge are false and ne is true.
template <class T>
bool compare(Op op, T a, T b)
{
    switch (op) {
        case Op::eq:
            return a == b;
        case Op::ne:
            return !(a == b);
        case Op::gt:
            return a > b;
        case Op::ge:
            return a >= b;
        case Op::lt:
            return a < b;
        case Op::le:
            return a <= b;
    }
    return false;
}

// col decides which constant counts: prefix for the string, ivalue for the integer, value for the
// rest. A NaN in value turns an integer condition into a null test as well.
struct Cond {
    Col col;
    Op op;
    double value;        // the constant of a floating or flag condition; NaN stands for null
    int64_t ivalue;      // the constant of an integer condition
    std::string prefix;  // BEGINSWITH[c] on the string column

    bool holds(const Row& r) const
    {
        const bool null_constant = std::isnan(value);
        switch (col) {
            case c_d:
                return compare(op, r.d, value);
            case c_dn:
                // Null equals null only; the orders never match a null on either side,
                // but the non-strict ones are the strict order or equality.
                if (null_constant || !r.dn) {
                    // With a null constant, a null cell satisfies eq, ge and le but not gt, lt or
                    // ne. With the constant 1.5, a null cell satisfies ne alone.
                    const bool both = null_constant && !r.dn;
                    return op == Op::ne ? !both : (op == Op::eq || op == Op::ge || op == Op::le) && both;
                }
                return compare(op, *r.dn, value);
            case c_f:
                // Narrowed to float just as add_to() does, so both sides compare with the same
                // constant.
                return compare(op, r.f, float(value));
            case c_i:
                // Only eq and ne have a meaning against null here, and random_cond() builds no
                // other operator for it.
                if (null_constant)
                    return op == Op::eq ? !r.i : op == Op::ne ? bool(r.i) : false;
                return r.i ? compare(op, *r.i, ivalue) : op == Op::ne;
            case c_b:
                return compare(op, r.b, value != 0);
            case c_s: {
                // A null string fails even the empty prefix, whereas an empty string that isn't
                // null matches it.
                if (!r.s || r.s->size() < prefix.size())
                    return false;
                for (size_t k = 0; k < prefix.size(); ++k) {
                    const char a = (*r.s)[k], p = prefix[k];
                    // Bit 0x20 is the one that separates upper and lower case in ASCII. It may be
                    // ignored for letters only: "@" and "`" also differ in just that bit, and the
                    // data has words with both to catch a careless fold.
                    if (a != p && !(std::isalpha(static_cast<unsigned char>(p)) && (a ^ 0x20) == p))
                        return false;
                }
                return true;
            }
            // No condition is built on c_j alone; it serves the two-column comparison in the test.
            case c_j:
                break;
        }
        return false;
    }

    void add_to(Query& q) const
    {
        if (col == c_s) {
            // The last argument turns case sensitivity off, matching the fold in holds().
            q.begins_with(c_s, prefix, false);
            return;
        }
        // Generic so that the type of v, double, float or int64_t, selects the Query overload for
        // the column.
        auto add = [&](auto v) {
            switch (op) {
                case Op::eq:
                    q.equal(col, v);
                    break;
                case Op::ne:
                    q.not_equal(col, v);
                    break;
                case Op::gt:
                    q.greater(col, v);
                    break;
                case Op::ge:
                    q.greater_equal(col, v);
                    break;
                case Op::lt:
                    q.less(col, v);
                    break;
                case Op::le:
                    q.less_equal(col, v);
                    break;
            }
        };
        // Null constants are split off before the typed calls. On c_dn the null goes in as a
        // double, so every operator can be used with it; an integer "not null" is written as a
        // negated equality.
        if (std::isnan(value)) {
            if (op == Op::eq)
                q.equal(col, null());
            else if (col == c_dn)
                add(Column<double>::null_value());
            else
                q.Not().equal(col, null());
            return;
        }
        if (col == c_d || col == c_dn)
            add(value);
        else if (col == c_f)
            add(float(value));
        else if (col == c_b)
            q.equal(col, value != 0);
        else
            add(ivalue);
    }
};

struct Fixture {
    TestAllocator alloc;
    TableRef table = Table::create(alloc);
    std::vector<Row> rows;

    Fixture(size_t n, std::mt19937_64& rng)
    {
        table->add_column(type_Double, "d");
        table->add_column(type_Double, "dn", true);
        table->add_column(type_Float, "f");
        table->add_column(type_Int, "i", true);
        table->add_column(type_Bool, "b");
        table->add_column(type_String, "s", true);
        table->add_column(type_Int, "j");
        table->insert_empty_row(0, n);
        const char* const words[] = {"ab", "AB", "aB", "abc", "Abz", "b", "", "a", "@b", "`b"};
        for (size_t r = 0; r < n; ++r) {
            Row row;
            const uint64_t k = rng() % 16;
            // Apart from NaN and the infinities, values are quarter steps from -2 to 2.75.
            // Quarters are exact in binary, so equality with the constants, also quarters, does
            // hit.
            row.d = k == 0 ? std::nan("") : k == 1 ? INFINITY : k == 2 ? -INFINITY : double(rng() % 20) / 4 - 2;
            if (rng() % 5)
                row.dn = double(rng() % 20) / 4 - 2;
            row.f = float(rng() % 10) - 5;
            // Narrow values in the first leaf, wide ones past the second.
            if (rng() % 6)
                row.i = r < 1000 ? int64_t(rng() % 4) : r < 2000 ? int64_t(rng() % 300) - 100 : int64_t(rng());
            row.b = rng() % 2;
            if (rng() % 7)
                row.s = words[rng() % (sizeof words / sizeof words[0])];
            row.j = int64_t(rng() % 5);

            table->set_double(c_d, r, row.d);
            if (row.dn)
                table->set_double(c_dn, r, *row.dn);
            else
                table->set_null(c_dn, r);
            table->set_float(c_f, r, row.f);
            if (row.i)
                table->set_int(c_i, r, *row.i);
            else
                table->set_null(c_i, r);
            table->set_bool(c_b, r, row.b);
            if (row.s)
                table->set_string(c_s, r, *row.s);
            else
                table->set_null(c_s, r);
            table->set_int(c_j, r, row.j);
            // Moved last, because the setters above still read the row, its string included.
            rows.push_back(std::move(row));
        }
    }
};

Cond random_cond(std::mt19937_64& rng, const std::vector<Row>& rows)
{
    // value starts at 0, not NaN, so a condition is no null test unless a case below makes it one.
    Cond c{Col(rng() % 6), Op(rng() % 6), 0, 0, {}};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    switch (c.col) {
        case c_d:
        case c_dn:
            c.value = double(rng() % 24) / 4 - 3;
            if (c.col == c_dn && rng() % 5 == 0)
                c.value = nan;
            break;
        case c_f:
            c.value = double(rng() % 12) - 6;
            break;
        case c_i: {
            const Row& from = rows[rng() % rows.size()];
            // Half the time the constant is taken from a row that has a value. Wide random
            // integers would otherwise hardly ever meet an equal constant.
            c.ivalue = from.i && rng() % 2 ? *from.i : int64_t(rng() % 8) - 2;
            if (rng() % 10 == 0)
                c.ivalue = rng() % 2 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
            if (rng() % 6 == 0) {
                c.value = nan;
                // The operator is narrowed together with the null constant: add_to() turns
                // anything but eq into "not null", while holds() returns false for the orders.
                c.op = rng() % 2 ? Op::eq : Op::ne;
            }
            break;
        }
        case c_b:
            // Flags are compared for equality only; add_to() calls equal() for them without
            // looking at op.
            c.op = Op::eq;
            c.value = double(rng() % 2);
            break;
        default: {
            const char* const prefixes[] = {"ab", "A", "", "b", "@", "abc"};
            c.prefix = prefixes[rng() % 6];
            break;
        }
    }
    return c;
}

} // namespace

TEST(QueryBlockScan, MixedChainsAgreeWithRowByRowEvaluation)
{
    const uint64_t seed = ombix::test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    Fixture f(3300, rng);
    const size_t n = f.rows.size();

    for (int round = 0; round < 300; ++round) {
        Query q(*f.table);
        std::vector<Cond> conds;
        const size_t count = 1 + rng() % 3;
        for (size_t i = 0; i < count; ++i) {
            conds.push_back(random_cond(rng, f.rows));
            conds.back().add_to(q);
        }
        // A node without a block test puts the whole chain on the row-by-row search.
        const bool two_columns = rng() % 4 == 0;
        if (two_columns)
            q.greater_int(c_j, c_b);
        ASSERT_EQ(q.validate(), "");

        auto matches = [&](size_t r) {
            for (const Cond& c : conds)
                if (!c.holds(f.rows[r]))
                    return false;
            // The flag is widened to 0 or 1 for the comparison: j = 1 with b true fails, j = 2
            // passes.
            return !two_columns || f.rows[r].j > int64_t(f.rows[r].b);
        };
        // Each round cuts at most one of start, end and limit, and shape 0 leaves all three open.
        // Start and end can lie past the last row.
        const uint64_t shape = rng() % 4;
        const size_t start = shape == 1 ? rng() % (n + 10) : 0;
        const size_t end = shape == 2 ? rng() % (n + 10) : npos;
        const size_t limit = shape == 3 ? rng() % 400 : npos;
        SCOPED_TRACE(q.get_description() + " start " + std::to_string(start) + " end " + std::to_string(end) +
                     " limit " + std::to_string(limit));

        std::vector<size_t> expected;
        for (size_t r = start; r < std::min(end, n) && expected.size() < limit; ++r)
            if (matches(r))
                expected.push_back(r);
        ASSERT_EQ(q.count(start, end, limit), expected.size());
        Column<int64_t> out(Allocator::default_instance(), Column<int64_t>::create(Allocator::default_instance()));
        q.find_all(out, start, end, limit);
        std::vector<size_t> got;
        for (size_t i = 0; i < out.size(); ++i)
            got.push_back(size_t(out.get(i)));
        // Released before the assertion, because a failing ASSERT_EQ returns from the test at once
        // and would skip it.
        out.destroy();
        ASSERT_EQ(got, expected);
    }
}

} // namespace test_query_block_scan
