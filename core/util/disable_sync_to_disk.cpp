/*
 * Keeps one process-wide atomic flag that starts false and is only ever set, so repeated calls are
 * harmless.
 */
#include "core/util/disable_sync_to_disk.hpp"

#include <atomic>

namespace ombix {

namespace {
std::atomic<bool> g_disable_sync_to_disk{false};
}

void disable_sync_to_disk() noexcept
{
    g_disable_sync_to_disk.store(true, std::memory_order_release);
}

bool get_disable_sync_to_disk() noexcept
{
    return g_disable_sync_to_disk.load(std::memory_order_acquire);
}

} // namespace ombix
