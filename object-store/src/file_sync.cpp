/*
 * Keeps one process-wide pointer to the registered synchronisation implementation; the release
 * store in set() pairs with the acquire load in get(), so readers see the object fully built.
 */
#include "object-store/src/file_sync.hpp"

#include <atomic>
#include <stdexcept>

namespace ombix {

namespace {

std::atomic<const FileSync*> s_file_sync{nullptr};

} // namespace

const FileSync& FileSync::get()
{
    if (const FileSync* impl = s_file_sync.load(std::memory_order_acquire))
        return *impl;
    throw std::logic_error("Synchronisation is not set up: no sync configuration or sync manager was made.");
}

void FileSync::set(const FileSync& impl) noexcept
{
    s_file_sync.store(&impl, std::memory_order_release);
}

} // namespace ombix
