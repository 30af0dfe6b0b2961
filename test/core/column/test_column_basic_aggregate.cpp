/*
 * Checks sum, average, count, maximum and minimum of float and double columns against
 * independently known answers. The random test fills a column and a vector with the same values
 * and compares each aggregate with a plain loop over the vector, so every change must go to both.
 * The edge-case test uses a table of hand-worked results instead.
 */
#include "core/column/column_basic.hpp"

#include "test/support/test_allocator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace ombix;

namespace test_column_basic_aggregate {
using ombix::test::TestAllocator;

namespace {

// Has three meanings here: as an end, the end of the column; as a limit, no limit; as a resulting
// row, no such row.
constexpr size_t npos = size_t(-1);

// The initial values are also the expected answers when no value qualifies: sum 0, infinities
// pointing the wrong way, and npos for both rows. The sum is a double for float columns too.
template <class T>
struct Expected {
    double sum = 0.0;
    size_t count = 0;
    T max = -std::numeric_limits<T>::infinity();
    size_t max_row = npos;
    T min = std::numeric_limits<T>::infinity();
    size_t min_row = npos;
};

/// The plain loop: nulls skipped, at most `limit` values, the first row of
/// the extreme, NaNs counted but never an extreme.
template <class T>
Expected<T> plain(const std::vector<T>& values, size_t start, size_t end, size_t limit)
{
    Expected<T> e;
    // The limit is tested before a row is read, so a limit of 0 takes nothing.
    for (size_t r = start; r < end && e.count < limit; ++r) {
        const T v = values[r];
        // Null is itself a NaN with a reserved bit pattern, so this test must come before the
        // count, and std::isnan could not replace it.
        if (is_basic_null(v))
            continue;
        ++e.count;
        e.sum += double(v);
        // The npos test lets the first value in even if it is -infinity, which is not greater than
        // the initial maximum. The strict comparison then keeps the earliest row on ties.
        if (!std::isnan(v) && (e.max_row == npos || v > e.max)) {
            e.max = v;
            e.max_row = r;
        }
        if (!std::isnan(v) && (e.min_row == npos || v < e.min)) {
            e.min = v;
            e.min_row = r;
        }
    }
    return e;
}

/// Equal values, or two NaNs: a sum over both infinities is a NaN whose sign
/// depends on the order of the additions.
template <class T>
bool same(T a, T b)
{
    return std::memcmp(&a, &b, sizeof a) == 0 || a == b || (std::isnan(a) && std::isnan(b));
}

// 2500 rows spread over several leaves, so many ranges start, end or cross inside different
// leaves. The seed goes into the trace so that a failing run can be repeated.
template <class T>
void random_ranges(uint64_t seed)
{
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    TestAllocator alloc;
    Column<T> column(alloc, Column<T>::create(alloc, 0));
    std::vector<T> values;
    const T inf = std::numeric_limits<T>::infinity();
    const size_t n = 2500;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t k = rng() % 20;
        // Nulls, both infinities and NaN each turn up about once in 20 rows. The rest are eighths
        // from -125 to 124.875, which both types hold exactly, so finite sums come out the same in
        // whatever order they are added.
        T v = k == 0 ? Column<T>::null_value()
              : k == 1 ? inf
              : k == 2 ? -inf
              : k == 3 ? std::numeric_limits<T>::quiet_NaN()
                       : T(int64_t(rng() % 2000) - 1000) / T(8);
        column.add(v);
        values.push_back(v);
    }
    for (int round = 0; round < 300; ++round) {
        size_t start = rng() % (n + 1);
        // A start of n, or a random length of 0, gives an empty range.
        size_t end = rng() % 4 == 0 ? npos : start + rng() % (n + 1 - start);
        const size_t limit = rng() % 3 == 0 ? rng() % 30 : npos;
        // Mostly ranges without NaNs, so that the sums compare.
        if (round % 2 == 0) {
            // NaNs in the range become 1 while nulls stay. The replacement lasts, so later rounds
            // meet fewer NaNs.
            for (size_t r = start; r < std::min(end, n); ++r)
                if (std::isnan(values[r]) && !is_basic_null(values[r]))
                    values[r] = T(1);
            // The column must receive the same edits, or the two sides would drift apart.
            for (size_t r = start; r < std::min(end, n); ++r)
                column.set(r, values[r]);
        }
        SCOPED_TRACE(std::to_string(start) + ".." + std::to_string(end) + " limit " + std::to_string(limit));
        // The loop indexes the vector directly and needs a clamped end, while the column is given
        // npos unchanged.
        const Expected<T> e = plain(values, start, std::min(end, n), limit);
        size_t out = 0;
        const double sum = column.sum(start, end, limit, &out);
        EXPECT_EQ(out, e.count);
        EXPECT_TRUE(same(sum, e.sum)) << sum << " " << e.sum;
        EXPECT_EQ(column.count_not_null(start, end, limit), e.count);
        // Overwrites the count left by sum, so average has to store its own to pass.
        out = 7;
        const double average = column.average(start, end, limit, &out);
        EXPECT_EQ(out, e.count);
        // With no values the divisor is 1, which makes the expected average 0 and not NaN.
        EXPECT_TRUE(same(average, e.sum / double(e.count == 0 ? 1 : e.count))) << average;
        EXPECT_TRUE(same(column.maximum(start, end, limit, &out), e.max));
        EXPECT_EQ(out, e.max_row);
        EXPECT_TRUE(same(column.minimum(start, end, limit, &out), e.min));
        EXPECT_EQ(out, e.min_row);
    }
    column.destroy();
}

} // namespace

TEST(ColumnBasicAggregate, RandomRangesAgreeWithPlainLoops)
{
    random_ranges<float>(ombix::test::test_seed());
    random_ranges<double>(ombix::test::test_seed());
}

TEST(ColumnBasicAggregate, EdgeCases)
{
    TestAllocator alloc;
    const double inf = std::numeric_limits<double>::infinity();
    const double null_value = Column<double>::null_value();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<double> values;
        size_t start, end, limit;
        double sum;
        size_t count;
        double max;
        size_t max_row;
        double min;
        size_t min_row;
    };
    // In the limit case the limit of 2 is used up by rows 0 and 2, so the 3 in row 4 is not
    // reached: sum 3, maximum 2 in row 2, minimum 1 in row 0.
    const std::vector<Case> cases = {
        {"empty range", {1, 2}, 1, 1, npos, 0, 0, -inf, npos, inf, npos},
        {"nulls only", {null_value, null_value}, 0, npos, npos, 0, 0, -inf, npos, inf, npos},
        {"ties keep the first row", {5, 9, 9, 5}, 0, npos, npos, 28, 4, 9, 1, 5, 0},
        {"nulls do not count towards the limit", {1, null_value, 2, null_value, 3}, 0, npos, 2, 3, 2, 2, 2, 1, 0},
        {"only -infinity", {-inf, -inf}, 0, npos, npos, -inf, 2, -inf, 0, -inf, 0},
        {"only +infinity", {inf, inf}, 0, npos, npos, inf, 2, inf, 0, inf, 0},
        {"a NaN is never an extreme", {nan, 3, nan}, 0, npos, npos, nan, 3, 3, 1, 3, 1},
        {"NaNs only", {nan}, 0, npos, npos, nan, 1, -inf, npos, inf, npos},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Column<double> column(alloc, Column<double>::create(alloc, 0));
        for (double v : c.values)
            column.add(v);
        size_t out = 0;
        const double sum = column.sum(c.start, c.end, c.limit, &out);
        // NaN never equals itself, so an expected NaN needs its own test. The extremes below can
        // be compared directly because none of the expected ones is NaN.
        EXPECT_TRUE(std::isnan(c.sum) ? std::isnan(sum) : sum == c.sum) << sum;
        EXPECT_EQ(out, c.count);
        out = 7;
        const double average = column.average(c.start, c.end, c.limit, &out);
        const double want = c.sum / double(c.count == 0 ? 1 : c.count);
        EXPECT_TRUE(std::isnan(want) ? std::isnan(average) : average == want) << average;
        EXPECT_EQ(out, c.count);
        EXPECT_EQ(column.maximum(c.start, c.end, c.limit, &out), c.max);
        EXPECT_EQ(out, c.max_row);
        EXPECT_EQ(column.minimum(c.start, c.end, c.limit, &out), c.min);
        EXPECT_EQ(out, c.min_row);
        column.destroy();
    }

    // A float column sums in double precision.
    Column<float> floats(alloc, Column<float>::create(alloc, 0));
    // 16777216 is 2^24, where floats are 2 apart. Adding 1 in float arithmetic would round back to
    // 16777216; in double the result is exact.
    floats.add(16777216.0f);
    floats.add(1.0f);
    EXPECT_EQ(floats.sum(), 16777217.0);
    floats.destroy();
}

} // namespace test_column_basic_aggregate
