/*
 * Compares filter_elements with an element-by-element check of the same values, and filter_values
 * with a plain comparison of doubles. For each width, random values are packed into a Payload,
 * filters_for derives intervals from the width's bounds, and each filter runs over several
 * stretches with and without nulls. The verdicts are bytes that a filter may clear but must not
 * set again.
 */
#include "core/array/array_block_filter.hpp"
#include "core/array/array_direct.hpp"
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

// The block filter of integer elements against a plain loop: every width, plain
// and with a null marker, intervals inside, across and beyond each width's
// bounds and their complements, runs that start and end off byte and run
// boundaries, and entries already cleared staying cleared.

using namespace ombix;

namespace test_array_block_filter {

namespace {

constexpr int64_t min64 = std::numeric_limits<int64_t>::min();
constexpr int64_t max64 = std::numeric_limits<int64_t>::max();

// A payload of exactly the bytes its elements need, so that the sanitizer
// sees any read past them.
struct Payload {
    std::vector<int64_t> values;
    std::unique_ptr<char[]> bytes;

    // The size is rounded up to whole bytes: 301 elements of width 1 take (301 + 7) / 8 = 38.
    // Width 0 needs none but still gets one. The member values must stay declared before bytes,
    // whose size is computed from it after v has been moved from.
    Payload(size_t width, std::vector<int64_t> v)
        : values(std::move(v))
        , bytes(new char[std::max<size_t>(1, (values.size() * width + 7) / 8)]())
    {
        for (size_t i = 0; i < values.size(); ++i)
            set_direct(bytes.get(), width, i, values[i]);
    }
};

std::vector<IntegerBlockFilter> filters_for(int64_t lb, int64_t ub)
{
    std::vector<IntegerBlockFilter> filters;
    // Halving before adding avoids overflow at 64 bits. Width 8 gives -64 + 63 = -1.
    const int64_t mid = lb / 2 + ub / 2;
    // The two intervals just beyond the bounds fall back to the bound itself at 64 bits, where ub
    // + 1 or lb - 1 would overflow. Those with lo above hi are empty. With both flags varied
    // below, the 12 intervals make 48 filters.
    const std::pair<int64_t, int64_t> intervals[] = {
        {lb, ub},         {mid, mid},           {mid, ub},      {lb, mid},     {min64, max64}, {min64, lb},
        {ub, max64},      {ub == max64 ? ub : ub + 1, max64},   {min64, lb == min64 ? lb : lb - 1},
        {mid + 1, mid},   {1, 0},               {lb + 1, ub - 1},
    };
    for (const auto& [lo, hi] : intervals) {
        for (bool outside : {false, true}) {
            for (bool null_verdict : {false, true})
                filters.push_back({lo, hi, outside, null_verdict});
        }
    }
    return filters;
}

TEST(ArrayBlockFilter, AgreesWithPlainLoop)
{
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (size_t width : {0, 1, 2, 4, 8, 16, 32, 64}) {
        const int64_t lb = lbound_for_width(width);
        const int64_t ub = ubound_for_width(width);
        std::uniform_int_distribution<int64_t> in_width(lb, ub);
        std::vector<int64_t> values(301);
        for (int64_t& v : values) {
            const uint64_t pick = rng() % 8;
            // Three draws in eight are forced to a bound or the middle, since wide random values
            // would hardly ever hit them. The upper bound is also the null marker below 64 bits,
            // so nulls turn up often.
            v = pick == 0 ? lb : pick == 1 ? ub : pick == 2 ? std::min(ub, lb / 2 + ub / 2) : in_width(rng);
        }
        const Payload payload(width, values);
        for (const IntegerBlockFilter& filter : filters_for(lb, ub)) {
            // At width 0 the marker is 0, the only value there is, so in the nullable case each
            // element is null.
            for (bool nullable : {false, true}) {
                // A nullable leaf's marker is its width's upper bound below 64 bits.
                const int64_t marker = width == 64 ? values[7] : ub;
                // Pairs of first element and count. {9, 0} is an empty run, {64, 237} ends exactly
                // at element 301, and {3, 290} starts inside a byte at widths 1, 2 and 4.
                for (const auto& [first, count] : {std::pair<size_t, size_t>{0, 301}, {3, 290}, {9, 0}, {17, 1},
                                                   {64, 237}, {1, 33}}) {
                    SCOPED_TRACE("width " + std::to_string(width) + " [" + std::to_string(filter.lo) + ", " +
                                 std::to_string(filter.hi) + "] outside " + std::to_string(filter.outside) +
                                 " null " + std::to_string(filter.null_verdict) + " nullable " +
                                 std::to_string(nullable) + " first " + std::to_string(first) + " count " +
                                 std::to_string(count));
                    // Entry i belongs to element first + i. The one extra entry stays 1 and shows
                    // a write past the run.
                    std::vector<uint8_t> matches(count + 1, 1), expected(count + 1, 1);
                    for (size_t i = 0; i < count; ++i) {
                        if (i % 5 == 2)
                            matches[i] = expected[i] = 0; // rejected before: stays so
                        const int64_t v = values[first + i];
                        // The marker is tested first, so a null gets null_verdict even when the
                        // marker lies inside the interval.
                        const bool passes =
                            nullable && v == marker ? filter.null_verdict : filter.passes(v);
                        expected[i] &= uint8_t(passes);
                    }
                    filter_elements(payload.bytes.get(), width, first, count, filter, nullable, marker,
                                    matches.data());
                    ASSERT_EQ(matches, expected); // the entry past the run is untouched too
                }
            }
        }
    }
}

TEST(ArrayBlockFilter, FloatingValuesByTheirOwnTest)
{
    std::vector<double> values(70);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = i % 3 == 0 ? std::numeric_limits<double>::quiet_NaN() : double(i) - 35.5;
    std::vector<uint8_t> matches(values.size() + 1, 1);
    // Element 40 is 40 - 35.5 = 4.5 and would pass, so only its earlier rejection can keep it at
    // 0. The NaN elements fail because a comparison with NaN is false.
    matches[40] = 0;
    filter_values<double>(reinterpret_cast<const char*>(values.data()), values.size(), matches.data(),
                          [](double v) { return v > 0; });
    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(matches[i], i != 40 && values[i] > 0) << i;
    EXPECT_EQ(matches[values.size()], 1);
}

} // namespace

} // namespace test_array_block_filter
