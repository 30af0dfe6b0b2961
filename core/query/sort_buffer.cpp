#include "core/query/sort_buffer.hpp"

#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace ombix {

namespace {

#if defined(__linux__) && defined(MADV_HUGEPAGE)
constexpr size_t huge_page = size_t(2) << 20;
/// Below this a block is left to the heap: a huge page zeroed whole costs
/// what faulting in about 64 small ones does.
constexpr size_t min_mapped = size_t(256) << 10;

size_t mapped_size(size_t bytes) noexcept
{
    return (bytes + huge_page - 1) & ~(huge_page - 1);
}
#endif

} // namespace

void* allocate_sort_buffer(size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes >= min_mapped && bytes <= size_t(-1) - 2 * huge_page) {
        // A huge page needs an aligned start: a page's worth more is mapped
        // and what lies outside the aligned range given back.
        const size_t size = mapped_size(bytes);
        void* raw = ::mmap(nullptr, size + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED)
            throw std::bad_alloc();
        const uintptr_t start = uintptr_t(raw);
        const uintptr_t aligned = (start + huge_page - 1) & ~uintptr_t(huge_page - 1);
        if (aligned != start)
            ::munmap(raw, aligned - start);
        if (const size_t tail = huge_page - (aligned - start))
            ::munmap(reinterpret_cast<void*>(aligned + size), tail);
        // Only advice: a system without huge pages to give maps small ones.
        ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
        return reinterpret_cast<void*>(aligned);
    }
#endif
    return ::operator new(bytes);
}

void free_sort_buffer(void* p, size_t bytes) noexcept
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes >= min_mapped && bytes <= size_t(-1) - 2 * huge_page) {
        ::munmap(p, mapped_size(bytes));
        return;
    }
#endif
    ::operator delete(p);
}

} // namespace ombix
