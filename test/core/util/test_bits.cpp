/*
 * Checks rounding up to a multiple against a fixed table, and the 64-bit population count against
 * a bit-by-bit count.
 */
#include "core/util/bits.hpp"

#include <random>

#include <gtest/gtest.h>

using namespace ombix::util;

TEST(Bits, RoundUp)
{
    struct Case {
        size_t value, step, expected;
    };
    // 13 with step 5 gives 15, so a step need not be a power of two.
    const Case cases[] = {{0, 8, 0}, {9, 8, 16}, {16, 8, 16}, {1, 4, 4}, {7, 1, 7}, {13, 5, 15}};
    for (const Case& c : cases)
        EXPECT_EQ(round_up(c.value, c.step), c.expected) << c.value << " " << c.step;
}

TEST(Bits, Popcount)
{
    EXPECT_EQ(popcount64(~uint64_t(0)), 64);
    EXPECT_EQ(popcount64(0), 0);
    std::mt19937_64 rng(7);
    for (int i = 0; i < 1000; ++i) {
        uint64_t v = rng();
        int naive = 0;
        for (uint64_t x = v; x; x >>= 1)
            naive += int(x & 1);
        ASSERT_EQ(popcount64(v), naive) << v;
    }
}
