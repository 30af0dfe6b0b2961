#include "core/util/large_page_allocator.hpp"

#include <cstdint>
#include <sys/mman.h>

namespace ombix {
namespace util {

void* allocate_large(size_t bytes)
{
    const size_t size = whole_large_pages(bytes);
    if (size == 0 || size + large_page_size < size)
        throw std::bad_alloc();
    // One page more than needed, so that an aligned run lies inside; the
    // ends outside it go back at once.
    const size_t mapped = size + large_page_size;
    void* base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED)
        throw std::bad_alloc();
    const uintptr_t start = uintptr_t(base);
    const uintptr_t aligned = (start + large_page_size - 1) & ~uintptr_t(large_page_size - 1);
    if (aligned != start)
        ::munmap(base, aligned - start);
    const uintptr_t end = aligned + size;
    if (end != start + mapped)
        ::munmap(reinterpret_cast<void*>(end), start + mapped - end);
    // Only advice: without large pages the mapping works in small ones.
    ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void deallocate_large(void* p, size_t bytes) noexcept
{
    ::munmap(p, whole_large_pages(bytes));
}

} // namespace util
} // namespace ombix
