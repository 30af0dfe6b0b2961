#ifndef OMBIX_UTIL_NET_SEED_ENTROPY_HPP
#define OMBIX_UTIL_NET_SEED_ENTROPY_HPP

#include <cstdint>

namespace ombix {
namespace util {

/// Values mixed into a random seed after the random device's words: the low
/// 32 bits of the monotonic clock, the process id, and a process-wide counter
/// (1 on the first call), so that two engines seeded in the same clock tick
/// differ. Any thread.
void get_extra_seed_entropy(uint32_t& clock, uint32_t& pid, uint32_t& counter) noexcept;

} // namespace util
} // namespace ombix

#endif
