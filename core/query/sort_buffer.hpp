#ifndef OMBIX_SORT_BUFFER_HPP
#define OMBIX_SORT_BUFFER_HPP

#include <cstddef>
#include <new>
#include <vector>

namespace ombix {

/// Memory for a list that a sort builds over every entry and drops at its
/// end. The process keeps it for its next sorts, on any thread: a view sorts
/// again at every commit, and fresh memory costs a page fault per page, which
/// made sorts of tens of thousands of rows take twice as long (the heap trims
/// such blocks or maps them apart). A list past a megabyte takes whole large
/// pages, which the sort's reads across it need (one TLB entry per 2 MiB); a
/// list of a few kilobytes is left to the heap. Any thread may allocate and
/// free.
void* allocate_sort_buffer(size_t bytes);
void free_sort_buffer(void* p, size_t bytes) noexcept;

/// What the process keeps for sorts at most, however many threads sorted:
/// past it, the lists freed longest ago go back to the system as another is
/// freed, and a larger list goes back at once (a sort of that size costs far
/// more than faulting its memory in). It holds the lists of a view of a few
/// hundred thousand rows sorted again by one key.
inline constexpr size_t sort_buffers_kept_at_most = size_t(32) << 20;

/// Called as a sort begins on any thread: what the process kept and none of
/// its last several sorts took goes back to the system, so that one large
/// sort does not hold its memory for as long as the process sorts others.
void sort_begins() noexcept;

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

/// Room for `n` values of a trivial type in a sort's memory, left unset: for
/// a list that each step writes before it reads.
template <class T>
class SortScratch {
public:
    explicit SortScratch(size_t n)
        : m_size(n)
        , m_data(SortBufferAllocator<T>().allocate(n))
    {
    }
    SortScratch(const SortScratch&) = delete;
    SortScratch& operator=(const SortScratch&) = delete;
    ~SortScratch() { SortBufferAllocator<T>().deallocate(m_data, m_size); }

    T* data() const noexcept { return m_data; }

private:
    size_t m_size;
    T* m_data;
};

} // namespace ombix

#endif
