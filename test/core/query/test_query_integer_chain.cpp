/*
 * Builds two-condition queries over a plain and a nullable integer column and compares their
 * results with a filter written in plain C++. The random values go into the table and into vectors
 * side by side, so the expected rows never come from reading the table back. Each ordered pair of
 * operands becomes one query, and its count, its first match and a set of one-row windows are
 * compared with the rows that pass both conditions in the model.
 */
#include "core/column/column_integer.hpp"
#include "core/query/query.hpp"
#include "core/table/table.hpp"

#include "test/support/group_test_util.hpp"
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

// Chains of integer conditions against a row-by-row model. In a chain, the
// node that leads the search runs a search kernel over a leaf, and the others
// confirm each of its matches one row at a time; both ways must give the same
// verdicts, on plain and nullable columns, with nulls, across leaves of
// different widths, and on the last leaf.

using namespace ombix;

namespace {

constexpr int64_t min64 = std::numeric_limits<int64_t>::min();
constexpr int64_t max64 = std::numeric_limits<int64_t>::max();

enum class Op { eq, ne, gt, lt, ge, le, is_null };

// For `is_null` the value is not read by the model or by the query builder; it only shows up in
// the trace text.
struct Condition {
    Op op;
    int64_t value;
};

// Some constants lie outside what a leaf holds: the first 1000 rows contain only 0 to 3, so `ge
// 100` and `le -5` match nothing there. The two conditions on the int64 limits accept every value
// and so reject nulls alone.
const Condition conditions[] = {
    {Op::eq, 2},   {Op::ne, 2},   {Op::gt, 1},     {Op::lt, 3},     {Op::ge, 100},
    {Op::le, -5},  {Op::gt, -1},  {Op::ge, min64}, {Op::le, max64}, {Op::eq, 0},
    {Op::lt, 1LL << 40}, {Op::is_null, 0},
};

// A null passes `ne` and `is_null` and fails every other operator, including `ge min64`, which any
// real value passes.
bool model(const Condition& c, std::optional<int64_t> v)
{
    switch (c.op) {
        case Op::eq:
            return v && *v == c.value;
        case Op::ne:
            return !v || *v != c.value;
        case Op::gt:
            return v && *v > c.value;
        case Op::lt:
            return v && *v < c.value;
        case Op::ge:
            return v && *v >= c.value;
        case Op::le:
            return v && *v <= c.value;
        case Op::is_null:
            return !v;
    }
    return false;
}

void add(Query& q, size_t col, const Condition& c)
{
    switch (c.op) {
        case Op::eq:
            q.equal(col, c.value);
            break;
        case Op::ne:
            q.not_equal(col, c.value);
            break;
        case Op::gt:
            q.greater(col, c.value);
            break;
        case Op::lt:
            q.less(col, c.value);
            break;
        case Op::ge:
            q.greater_equal(col, c.value);
            break;
        case Op::le:
            q.less_equal(col, c.value);
            break;
        case Op::is_null:
            q.equal(col, null());
            break;
    }
}

// These serve both as table column indexes and as indexes into `Rows::values`, so `fill` has to
// add the columns in this order.
enum : size_t { c_plain, c_nullable };

struct Rows {
    std::vector<std::optional<int64_t>> values[2];
};

/// Leaves of 1000 rows: the first holds small values (a narrow width), the
/// second values to a few hundred, the rest values of 40 bits and more.
Rows fill(Table& t, size_t n, std::mt19937_64& rng)
{
    t.add_column(type_Int, "plain");
    t.add_column(type_Int, "nullable", true);
    t.insert_empty_row(0, n);
    Rows rows;
    for (size_t r = 0; r < n; ++r) {
        // The middle range gives -10 to 289. From row 2000 on, about one value in three is a raw
        // 64-bit draw, possibly negative, and the others are 0 to 4.
        auto value = [&]() -> int64_t {
            if (r < 1000)
                return int64_t(rng() % 4);
            if (r < 2000)
                return int64_t(rng() % 300) - 10;
            return rng() % 3 == 0 ? int64_t(rng()) : int64_t(rng() % 5);
        };
        const int64_t plain = value();
        t.set_int(c_plain, r, plain);
        rows.values[c_plain].push_back(plain);
        if (rng() % 5 == 0) {
            t.set_null(c_nullable, r);
            rows.values[c_nullable].push_back(std::nullopt);
        }
        else {
            const int64_t v = value();
            t.set_int(c_nullable, r, v);
            rows.values[c_nullable].push_back(v);
        }
    }
    return rows;
}

struct Operand {
    size_t col;
    Condition cond;
};

// The operator is printed as its enumerator number: `{Op::gt, 1}` on the plain column reads "plain
// op 2 1".
std::string text(const Operand& o)
{
    return std::string(o.col == c_plain ? "plain" : "nullable") + " op " + std::to_string(int(o.cond.op)) + " " +
           std::to_string(o.cond.value);
}

void check_chains(size_t n)
{
    const uint64_t seed = test::test_seed();
    std::mt19937_64 rng(seed);
    test::TempGroup group;
    TableRef t = group->add_table("t");
    const Rows rows = fill(*t, n, rng);

    std::vector<Operand> operands;
    // Gives 11 operands on the plain column, where a null test is left out, and 12 on the nullable
    // one: 23 in all, hence 529 ordered pairs, each operand also paired with itself.
    for (const Condition& c : conditions) {
        if (c.op != Op::is_null)
            operands.push_back({c_plain, c});
        operands.push_back({c_nullable, c});
    }
    // Rows on both sides of the changes at 1000 and 2000, plus the last row. With n == 0, `n - 1`
    // wraps to the largest size_t, which the `r >= n` test below skips.
    const size_t edges[] = {0, 1, 999, 1000, 1001, 1999, 2000, n - 1};
    for (const Operand& a : operands) {
        for (const Operand& b : operands) {
            SCOPED_TRACE(text(a) + " and " + text(b) + ", " + std::to_string(n) + " rows");
            Query q(*t);
            add(q, a.col, a.cond);
            add(q, b.col, b.cond);
            std::vector<size_t> expected;
            for (size_t r = 0; r < n; ++r) {
                if (model(a.cond, rows.values[a.col][r]) && model(b.cond, rows.values[b.col][r]))
                    expected.push_back(r);
            }
            ASSERT_EQ(q.count(), expected.size());
            ASSERT_EQ(q.find(), expected.empty() ? size_t(-1) : expected.front());
            for (size_t r : edges) {
                if (r >= n)
                    continue;
                const bool match = std::binary_search(expected.begin(), expected.end(), r);
                ASSERT_EQ(q.count(r, r + 1), match ? 1u : 0u) << "row " << r;
                // `find(r)` may also return a later match or the not-found value, so equality with
                // r holds exactly when row r itself matches.
                ASSERT_EQ(q.find(r) == r, match) << "row " << r;
            }
        }
    }
}

TEST(QueryIntegerChain, AgreesWithTheModel)
{
    // With 2345 rows the third stretch of values is only 345 rows long; the small sizes cover an
    // empty table and searches that end almost at once.
    for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(2345)})
        check_chains(n);
}

} // namespace
