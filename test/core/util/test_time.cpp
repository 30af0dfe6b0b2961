/*
 * Checks the conversion of UTC calendar fields to seconds since 1970 on both sides of zero, and
 * that a sleep lasts long enough.
 */
#include "core/util/time.hpp"

#include <chrono>

#include <gtest/gtest.h>

using namespace ombix::util;

TEST(Time, TimegmUtc)
{
    struct Case {
        int year, mon, mday, hour, min, sec;
        int64_t expected;
    };
    const Case cases[] = {
        {1970, 1, 1, 0, 0, 0, 0},
        {2040, 1, 1, 0, 0, 0, 2208988800}, // beyond 32 bits
        {2000, 2, 29, 12, 30, 15, 951827415},
        {1969, 12, 31, 23, 59, 59, -1},
    };
    for (const Case& c : cases) {
        std::tm tm{};
        // std::tm counts years from 1900 and months from 0: February 2000 becomes 100 and 1.
        tm.tm_year = c.year - 1900;
        tm.tm_mon = c.mon - 1;
        tm.tm_mday = c.mday;
        tm.tm_hour = c.hour;
        tm.tm_min = c.min;
        tm.tm_sec = c.sec;
        EXPECT_EQ(timegm_utc(tm), c.expected) << c.year;
    }
}

TEST(Time, SleepMs)
{
    auto start = std::chrono::steady_clock::now();
    sleep_ms(15);
    // One millisecond of slack is allowed, and there is no upper bound, since a busy machine may
    // oversleep.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(14));
}
