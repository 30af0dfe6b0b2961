/*
 * Checks how a query accumulates its result, first one row at a time through QueryState, then over
 * packed ranges, and last through the bulk functions search::sum and search::extreme. A match call
 * returns true while the query wants more rows and false once it should stop, so the tests check
 * that answer along with the state left behind. Range and bulk tests first pack plain integers
 * into words and pass the raw bytes with a width that must equal the packing width. Fixed cases
 * pin limits, ties and empty ranges; a seeded random test compares the bulk functions with plain
 * loops.
 */
#include "core/array/array_kernels.hpp"
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace ombix;

namespace test_query_state {

namespace {

// Serves both as the index of a state that has seen no extreme yet and as an end argument meaning
// "up to the size".
constexpr size_t npos = size_t(-1);

struct Sink : IntegerSink {
    std::vector<int64_t> rows;
    void append(int64_t v) override { rows.push_back(v); }
};

std::vector<uint64_t> pack(size_t width, const std::vector<int64_t>& values)
{
    // Rounds the bits up to whole words and adds a spare one: 50 values of 8 bits are 400 bits, so
    // 7 words plus 1. At width 0 the spare word is the only one.
    std::vector<uint64_t> words((values.size() * width + 63) / 64 + 1);
    for (size_t i = 0; i < values.size(); ++i)
        set_direct(reinterpret_cast<char*>(words.data()), width, i, values[i]);
    return words;
}

// The pointer borrows from the vector, so a temporary passed here lasts only to the end of the
// full expression that uses it.
const char* bytes(const std::vector<uint64_t>& words)
{
    return reinterpret_cast<const char*>(words.data());
}

} // namespace

TEST(QueryState, InitialValues)
{
    struct Case {
        Action action;
        int64_t state;
        size_t limit;
    };
    // Each state is built with limit 7, yet FindFirst must end up with 1. Max and Min start at the
    // opposite end of the int64_t range, so that any first value can replace the start.
    const Case cases[] = {
        {Action::FindFirst, -1, 1}, {Action::Sum, 0, 7},  {Action::Max, INT64_MIN, 7},
        {Action::Min, INT64_MAX, 7}, {Action::Count, 0, 7},
    };
    for (const Case& c : cases) {
        QueryState<int64_t> s(c.action, 7);
        EXPECT_EQ(s.m_state, c.state);
        EXPECT_EQ(s.m_match_count, 0u);
        EXPECT_EQ(s.m_limit, c.limit);
        EXPECT_EQ(s.m_minmax_index, npos);
    }
}

TEST(QueryState, MaxAndMinKeepTheFirstOfEqualExtremes)
{
    // Row 102 ties with row 101 and must not take over the index.
    const int64_t values[] = {5, 9, 9};
    QueryState<int64_t> max(Action::Max);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(max.match<Action::Max>(100 + i, values[i]));
    EXPECT_EQ(max.m_state, 9);
    EXPECT_EQ(max.m_minmax_index, 101u);

    QueryState<int64_t> min(Action::Min);
    min.match<Action::Min>(100, 3);
    min.match<Action::Min>(101, 3);
    EXPECT_EQ(min.m_minmax_index, 100u);
}

TEST(QueryState, NullMatches)
{
    // A null adds nothing to a sum and uses up none of its limit, while for Count below it is a
    // match: the second null reaches the limit of 2 and returns false.
    QueryState<int64_t> sum(Action::Sum, 2);
    EXPECT_TRUE(sum.match_null<Action::Sum>(4));
    EXPECT_EQ(sum.m_state, 0);
    EXPECT_EQ(sum.m_match_count, 0u);

    QueryState<int64_t> count(Action::Count, 2);
    EXPECT_TRUE(count.match_null<Action::Count>(4));
    EXPECT_FALSE(count.match_null<Action::Count>(5));
    EXPECT_EQ(count.m_state, 2);

    QueryState<int64_t> first(Action::FindFirst);
    EXPECT_FALSE(first.match_null<Action::FindFirst>(9));
    EXPECT_EQ(first.m_state, 9);

    // Nulls count towards a find-all's limit like any row.
    Sink sink;
    QueryState<int64_t> all(sink, 2);
    EXPECT_TRUE(all.match_null<Action::FindAll>(1));
    EXPECT_FALSE(all.match_null<Action::FindAll>(2));
    EXPECT_EQ(sink.rows, (std::vector<int64_t>{1, 2}));
}

TEST(QueryState, SumWraps)
{
    // INT64_MAX + 1 wraps to INT64_MIN, and the remaining 1 gives INT64_MIN + 1.
    QueryState<int64_t> s(Action::Sum);
    s.match<Action::Sum>(0, INT64_MAX);
    s.match<Action::Sum>(1, 2);
    EXPECT_EQ(s.m_state, INT64_MIN + 1);
}

// Whole-range steps: cut at the limit, one count for the range, and the
// count kept equal to the state so a later range is cut right.
TEST(QueryState, MatchRange)
{
    const std::vector<int64_t> values(50, 2);
    const auto words = pack(8, values);
    const char* data = bytes(words);

    // The limit of 60 spans both calls: the first takes all 50 rows, the second has room for only
    // 10 of its 50 and returns false.
    QueryState<int64_t> count(Action::Count, 60);
    EXPECT_TRUE((count.match_range<Action::Count, 8>(data, 0, 50, 0, {})));
    EXPECT_FALSE((count.match_range<Action::Count, 8>(data, 0, 50, 50, {})));
    EXPECT_EQ(count.m_state, 60);
    EXPECT_EQ(count.m_match_count, 60u);

    // Three elements of value 2 fit the limit, hence 6 rather than the 20 of the whole range.
    QueryState<int64_t> sum(Action::Sum, 3);
    EXPECT_FALSE((sum.match_range<Action::Sum, 8>(data, 0, 10, 0, {})));
    EXPECT_EQ(sum.m_state, 6);

    // Reported rows are the base plus the position in the array: 20 + 4 is the first, and the
    // limit of 3 ends the run at 26.
    Sink sink;
    QueryState<int64_t> all(sink, 3);
    EXPECT_FALSE((all.match_range<Action::FindAll, 8>(data, 4, 10, 20, {})));
    EXPECT_EQ(sink.rows, (std::vector<int64_t>{24, 25, 26}));

    // An empty range finds nothing and lets the search go on; the next one matches at once, at 10
    // + 5.
    QueryState<int64_t> first(Action::FindFirst);
    EXPECT_TRUE((first.match_range<Action::FindFirst, 8>(data, 5, 5, 0, {})));
    EXPECT_FALSE((first.match_range<Action::FindFirst, 8>(data, 5, 9, 10, {})));
    EXPECT_EQ(first.m_state, 15);

    std::vector<size_t> called;
    auto cb = [&](size_t row) {
        called.push_back(row);
        return called.size() < 3;
    };
    QueryState<int64_t> calls(Action::Callback, 1); // the limit plays no part
    EXPECT_FALSE((calls.match_range<Action::Callback, 8>(data, 0, 10, 0, cb)));
    EXPECT_EQ(called, (std::vector<size_t>{0, 1, 2}));

    // Max over 5, 9, 9 at base 100: the first of the equal maxima.
    const auto mw = pack(8, {5, 9, 9});
    QueryState<int64_t> max(Action::Max);
    EXPECT_TRUE((max.match_range<Action::Max, 8>(bytes(mw), 0, 3, 100, {})));
    EXPECT_EQ(max.m_state, 9);
    EXPECT_EQ(max.m_minmax_index, 101u);
    EXPECT_EQ(max.m_match_count, 3u);
}

TEST(BulkAggregates, SumAtSubByteWidths)
{
    const auto ones = pack(1, std::vector<int64_t>(200, 1));
    EXPECT_EQ(search::sum<1>(bytes(ones), 200, 3, 200), 197);
    EXPECT_EQ(search::sum<1>(bytes(ones), 200, 0, 0), 0);
    // An end of npos is cut to the size, leaving 200 - 5 ones.
    EXPECT_EQ(search::sum<1>(bytes(ones), 200, 5, npos), 195);
    EXPECT_EQ(search::sum<2>(bytes(pack(2, std::vector<int64_t>(32, 3))), 32, 0, 32), 96);
    // Sixteen values of 15 fill one word exactly; 4-bit elements read as unsigned, so 15 does not
    // turn into -1.
    EXPECT_EQ(search::sum<4>(bytes(pack(4, std::vector<int64_t>(16, 15))), 16, 0, 16), 240);
    EXPECT_EQ(search::sum<0>(nullptr, 10, 0, 10), 0);
}

// Sums, maxima and minima at every width agree with a loop over the values,
// over ranges that start and end at and off word boundaries.
TEST(BulkAggregates, AgreeWithPlainLoop)
{
    const unsigned seed = ombix::test::test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    auto run = [&](auto w) {
        // The width arrives as a type, which makes W usable as a template argument. A failed
        // ASSERT leaves only this lambda, so the remaining widths still run.
        constexpr size_t W = decltype(w)::value;
        for (int trial = 0; trial < 40; ++trial) {
            const size_t n = 1 + rng() % 400;
            std::vector<int64_t> values(n);
            for (auto& v : values) {
                // Decoding a random word at width W yields only values which that width can hold,
                // so packing them loses nothing.
                const uint64_t r = rng();
                v = get_direct(reinterpret_cast<const char*>(&r), W, 0);
            }
            const auto words = pack(W, values);
            // Since n is at least 1, start is a valid index, and end lies between start and n
            // inclusive, so empty ranges occur too.
            size_t start = rng() % n, end = start + rng() % (n - start + 1);
            // The loop below adds as unsigned because 64-bit values can overflow, which is
            // undefined for signed integers.
            int64_t expect_sum = 0;
            for (size_t i = start; i < end; ++i)
                expect_sum = int64_t(uint64_t(expect_sum) + uint64_t(values[i]));
            ASSERT_EQ(search::sum<W>(bytes(words), n, start, end), expect_sum) << "width " << W;
            int64_t got = 42;
            size_t at = 7;
            // Empty ranges are handled apart, as max_element would return an end iterator that
            // must not be dereferenced.
            if (start == end) {
                EXPECT_FALSE((search::extreme<W, true>(bytes(words), n, start, end, got, &at)));
                EXPECT_EQ(got, 42);
                continue;
            }
            // The standard algorithms return the first of equal extremes, so the position can be
            // compared as well; it counts from the start of the array, not of the range.
            const auto max_it = std::max_element(values.begin() + start, values.begin() + end);
            ASSERT_TRUE((search::extreme<W, true>(bytes(words), n, start, end, got, &at)));
            EXPECT_EQ(got, *max_it);
            EXPECT_EQ(at, size_t(max_it - values.begin()));
            const auto min_it = std::min_element(values.begin() + start, values.begin() + end);
            ASSERT_TRUE((search::extreme<W, false>(bytes(words), n, start, end, got, &at)));
            EXPECT_EQ(got, *min_it);
            EXPECT_EQ(at, size_t(min_it - values.begin()));
        }
    };
    for (size_t w : {0, 1, 2, 4, 8, 16, 32, 64})
        dispatch_width(w, run);
}

TEST(BulkAggregates, ExtremeOfEmptyNodeLeavesOutputs)
{
    // Arbitrary starting values that show whether a call on an empty range wrote to its outputs.
    int64_t v = 5;
    size_t at = 6;
    EXPECT_FALSE((search::extreme<8, true>(nullptr, 0, 0, npos, v, &at)));
    EXPECT_EQ(v, 5);
    EXPECT_EQ(at, 6u);
    // Width 0: every element is 0, and the first position wins.
    EXPECT_TRUE((search::extreme<0, false>(nullptr, 10, 4, 8, v, &at)));
    EXPECT_EQ(v, 0);
    EXPECT_EQ(at, 4u);
}

} // namespace test_query_state
