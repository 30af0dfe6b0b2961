#ifndef OMBIX_TEST_TEST_SEED_HPP
#define OMBIX_TEST_TEST_SEED_HPP

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

namespace ombix::test {

/// The seed of a randomised test: OMBIX_SEED when set (to replay a failed run),
/// otherwise a fresh 32-bit one, so that callers keeping it in an `unsigned` lose
/// nothing. The seed is printed, and recorded in the test's XML report.
inline uint64_t test_seed()
{
    const char* given = std::getenv("OMBIX_SEED");
    const uint64_t seed = given && *given ? std::strtoull(given, nullptr, 10) : std::random_device{}();
    std::cout << "seed " << seed << " (replay with OMBIX_SEED=" << seed << ")\n";
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    return seed;
}

} // namespace ombix::test

#endif
