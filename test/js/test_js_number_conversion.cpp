/*
 * Pins down how doubles turn into 64-bit integers, floats and timestamps, using edge values where
 * a plain C++ cast would be undefined or would lose data. The clamping conversion gives a result
 * for NaN and out-of-range input, while the exact one answers with an empty optional instead.
 * Timestamps are checked in both directions, so a case also shows what the round trip drops.
 */
#include "js/value/js_number_conversion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

using namespace ombix;

TEST(JsNumberConversion, DoublesBecomeIntegersAndFloatsForEveryInput)
{
    // 2^63 is one past the largest int64_t and exact as a double, whereas max itself is not:
    // converted to double it rounds up to 2^63. The nearest double below is 2^63 - 1024, hence
    // 9223372036854774784.
    constexpr double two_63 = 9223372036854775808.0;
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    constexpr int64_t min = std::numeric_limits<int64_t>::min();
    struct Case {
        double value;
        int64_t expected;
    } ints[] = {
        {0.0, 0},           {-0.0, 0},
        {2.9, 2},           {-2.9, -2},
        {std::nan(""), 0},  {INFINITY, max},
        {-INFINITY, min},   {two_63, max},
        {-two_63, min},     {std::nextafter(two_63, 0.0), 9223372036854774784},
        {1e300, max},       {-1e300, min},
    };
    for (const Case& c : ints)
        EXPECT_EQ(js::clamp_to_int64(c.value), c.expected) << c.value;

    constexpr float fmax = std::numeric_limits<float>::max();
    EXPECT_EQ(js::narrow_to_float(1.1), 1.1f);
    EXPECT_EQ(js::narrow_to_float(double(fmax)), fmax);
    // Just above the largest float it still rounds down; from half a step up, to infinity.
    EXPECT_EQ(js::narrow_to_float(double(fmax) + std::ldexp(1.0, 102)), fmax);
    // Floats near fmax are 2^104 apart, so 2^103 is exactly half a step, and the tie rounds away
    // to infinity.
    EXPECT_EQ(js::narrow_to_float(double(fmax) + std::ldexp(1.0, 103)), INFINITY);
    EXPECT_EQ(js::narrow_to_float(-1e300), -INFINITY);
    // NaN compares unequal even to itself, so EXPECT_EQ cannot check it.
    EXPECT_TRUE(std::isnan(js::narrow_to_float(std::nan(""))));
}

// A placeholder compared with an integer: only a whole number in range is
// one, never a rounded or clamped stand-in.
TEST(JsNumberConversion, OnlyWholeNumbersInRangeAreExactIntegers)
{
    constexpr double two_63 = 9223372036854775808.0;
    // The range is half-open: -2^63 is accepted, 2^63 is not. 4503599627370495.5 is 2^52 - 0.5,
    // the largest double that still has a fraction.
    struct Case {
        double value;
        std::optional<int64_t> expected;
    } cases[] = {
        {0.0, 0},
        {-0.0, 0},
        {2.0, 2},
        {-7.0, -7},
        {-two_63, std::numeric_limits<int64_t>::min()},
        {std::nextafter(two_63, 0.0), 9223372036854774784},
        {2.9, std::nullopt},
        {-0.5, std::nullopt},
        {4503599627370495.5, std::nullopt},
        {two_63, std::nullopt},
        {std::nextafter(-two_63, -INFINITY), std::nullopt},
        {INFINITY, std::nullopt},
        {-INFINITY, std::nullopt},
        {std::nan(""), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(js::exact_int64(c.value), c.expected) << c.value;
}

TEST(JsNumberConversion, MillisecondsAndTimestampsOnBothSidesOf1970)
{
    struct Case {
        double milliseconds;
        int64_t seconds;
        // Carries the same sign as the seconds: -1500.7 drops its fraction to -1500, then splits
        // into -1 s and -500000000 ns. With zero seconds, as for -999, only this field shows the
        // sign.
        int32_t nanoseconds;
        double back;
    } cases[] = {
        {0, 0, 0, 0},
        {1500.7, 1, 500000000, 1500},
        {-1500, -1, -500000000, -1500},
        {-1500.7, -1, -500000000, -1500},
        {-999, 0, -999000000, -999},
        {8.64e15, 8640000000000, 0, 8.64e15},
        {-8.64e15, -8640000000000, 0, -8.64e15},
    };
    for (const Case& c : cases) {
        const Timestamp t = js::timestamp_from_milliseconds(c.milliseconds);
        EXPECT_EQ(t.get_seconds(), c.seconds) << c.milliseconds;
        EXPECT_EQ(t.get_nanoseconds(), c.nanoseconds) << c.milliseconds;
        EXPECT_EQ(js::milliseconds_from_timestamp(t), c.back) << c.milliseconds;
    }
    // Times no 64-bit count of milliseconds holds come out approximately, never wrapped.
    EXPECT_EQ(js::milliseconds_from_timestamp(Timestamp(INT64_MAX, 999999999)), double(INT64_MAX) * 1000.0);
    EXPECT_EQ(js::milliseconds_from_timestamp(Timestamp(INT64_MIN, -999999999)), double(INT64_MIN) * 1000.0);
    // Here the seconds times 1000 still fit in 64 bits, but adding 999 passes INT64_MAX by 192, so
    // checking the product alone would miss the overflow.
    EXPECT_EQ(js::milliseconds_from_timestamp(Timestamp(INT64_MAX / 1000, 999999999)),
              double(INT64_MAX / 1000) * 1000.0 + 999);
}
