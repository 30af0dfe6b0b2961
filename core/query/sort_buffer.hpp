#ifndef OMBIX_SORT_BUFFER_HPP
#define OMBIX_SORT_BUFFER_HPP

#include <cstddef>
#include <new>
#include <vector>

namespace ombix {

/// Memory for a list that a sort builds over every entry and drops at its
/// end. Past a few hundred kilobytes it is mapped in huge pages where the
/// system offers them: otherwise each sort would fault in fresh small pages
/// one by one (the heap gives such blocks back between sorts, and a view
/// sorts again at every commit), which cost more than sorting them.
void* allocate_sort_buffer(size_t bytes);
void free_sort_buffer(void* p, size_t bytes) noexcept;

template <class T>
struct SortBufferAllocator {
    using value_type = T;

    SortBufferAllocator() noexcept = default;
    template <class U>
    SortBufferAllocator(const SortBufferAllocator<U>&) noexcept
    {
    }
    T* allocate(size_t n)
    {
        if (n > size_t(-1) / sizeof(T))
            throw std::bad_alloc();
        return static_cast<T*>(allocate_sort_buffer(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept { free_sort_buffer(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const SortBufferAllocator<U>&) const noexcept
    {
        return true;
    }
    template <class U>
    bool operator!=(const SortBufferAllocator<U>&) const noexcept
    {
        return false;
    }
};

template <class T>
using SortBuffer = std::vector<T, SortBufferAllocator<T>>;

} // namespace ombix

#endif
