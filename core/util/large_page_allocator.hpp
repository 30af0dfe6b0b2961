#ifndef OMBIX_UTIL_LARGE_PAGE_ALLOCATOR_HPP
#define OMBIX_UTIL_LARGE_PAGE_ALLOCATOR_HPP

// Memory for large arrays built once and read many times (a parsed changeset's
// instructions, the entries of a sort). Arrays of large_page_size bytes or
// more get mappings of their own, aligned to and asked for in 2 MiB pages
// where the kernel offers them: the first touch of such an array then costs
// one page fault per 2 MiB instead of one per 4 KiB, and on a virtual machine
// a fault is expensive. Smaller arrays come from the heap. Any thread may
// allocate and free.

#include <cstddef>
#include <limits>
#include <memory>
#include <new>

namespace ombix {
namespace util {

inline constexpr size_t large_page_size = size_t(2) << 20;

/// What a mapping of `bytes` (more than 0) takes: whole large pages, 0 when
/// they would not fit in a size_t.
constexpr size_t whole_large_pages(size_t bytes) noexcept
{
    return bytes > std::numeric_limits<size_t>::max() - (large_page_size - 1)
               ? 0
               : (bytes + large_page_size - 1) & ~(large_page_size - 1);
}

/// `bytes` in a mapping of their own of whole_large_pages(bytes), aligned to
/// large_page_size. Throws std::bad_alloc when the system has no room.
void* allocate_large(size_t bytes);
/// Gives back what allocate_large(bytes) returned, with the same `bytes`.
void deallocate_large(void* p, size_t bytes) noexcept;

/// A stateless standard allocator over the heap and allocate_large.
template <class T>
class LargePageAllocator {
public:
    using value_type = T;

    LargePageAllocator() noexcept = default;
    template <class U>
    LargePageAllocator(const LargePageAllocator<U>&) noexcept
    {
    }

    T* allocate(size_t n)
    {
        if (n > std::numeric_limits<size_t>::max() / sizeof(T))
            throw std::bad_array_new_length();
        if (n * sizeof(T) < large_page_size)
            return std::allocator<T>().allocate(n);
        return static_cast<T*>(allocate_large(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept
    {
        if (n * sizeof(T) < large_page_size)
            std::allocator<T>().deallocate(p, n);
        else
            deallocate_large(p, n * sizeof(T));
    }

    template <class U>
    friend bool operator==(const LargePageAllocator&, const LargePageAllocator<U>&) noexcept
    {
        return true;
    }
    template <class U>
    friend bool operator!=(const LargePageAllocator&, const LargePageAllocator<U>&) noexcept
    {
        return false;
    }
};

} // namespace util
} // namespace ombix

#endif
