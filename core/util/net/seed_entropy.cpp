/*
 * Fills three words from the steady clock's tick count, the process id and an atomic counter,
 * whose increment gives concurrent callers different values.
 */
#include "core/util/net/seed_entropy.hpp"

#include <atomic>
#include <chrono>

#include <unistd.h>

namespace ombix {
namespace util {

void get_extra_seed_entropy(uint32_t& clock, uint32_t& pid, uint32_t& counter) noexcept
{
    static std::atomic<uint32_t> g_counter{0};
    clock = uint32_t(std::chrono::steady_clock::now().time_since_epoch().count());
    pid = uint32_t(::getpid());
    counter = g_counter.fetch_add(1, std::memory_order_acq_rel) + 1;
}

} // namespace util
} // namespace ombix
