#ifndef OMBIX_TEST_SUPPORT_RANDOM_SEED_HPP
#define OMBIX_TEST_SUPPORT_RANDOM_SEED_HPP

#include <cstdint>
#include <cstdlib>
#include <random>

namespace ombix::test {

/// A seed for a randomized test: OMBIX_TEST_SEED when set, otherwise a fresh one.
inline uint64_t random_seed()
{
    if (const char* s = std::getenv("OMBIX_TEST_SEED"))
        return std::strtoull(s, nullptr, 10);
    return std::random_device{}();
}

} // namespace ombix::test

#endif
