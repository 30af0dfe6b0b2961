#include "core/query/sort_buffer.hpp"

#include "core/util/large_page_allocator.hpp"

#include <cstdint>

namespace ombix {

namespace {

/// Below this a list is left to the heap, which keeps such small blocks
/// between sorts itself.
constexpr size_t min_kept = size_t(16) << 10;
/// Up to this a list takes a block of the heap of the next power of two in
/// size, past it whole large pages (one large page costs no more memory than
/// the next power of two past it would).
constexpr size_t max_on_heap = util::large_page_size / 2;
/// What one thread keeps at most, as much as the heap itself keeps at the
/// top of an arena before it trims. A larger list is never kept: a sort of
/// that size costs far more than faulting its memory in.
constexpr size_t max_kept_bytes = size_t(64) << 20;
/// Enough for every list of a sort by several keys.
constexpr size_t max_kept_blocks = 16;
/// A block that none of the thread's next this many sorts took goes back. A
/// thread that runs many views' sorts in turn (a notifier's) keeps what the
/// largest of them needs.
constexpr uint64_t idle_sorts = 16;

/// The size of the block that holds a list of `bytes` (at least min_kept),
/// which is all blocks of that size are kept and found by; 0 when none can.
size_t block_size(size_t bytes) noexcept
{
    if (bytes > max_on_heap)
        return util::whole_large_pages(bytes);
    size_t size = min_kept;
    while (size < bytes)
        size *= 2;
    return size;
}

void* allocate_block(size_t size)
{
    if (size > max_on_heap)
        return util::allocate_large(size);
    return ::operator new(size);
}

void free_block(void* p, size_t size) noexcept
{
    if (size > max_on_heap)
        util::deallocate_large(p, size);
    else
        ::operator delete(p);
}

/// The blocks one thread keeps between sorts.
class KeptBlocks {
public:
    KeptBlocks() noexcept = default;
    KeptBlocks(const KeptBlocks&) = delete;
    KeptBlocks& operator=(const KeptBlocks&) = delete;
    ~KeptBlocks();

    /// A kept block of `size` bytes, or null.
    void* take(size_t size) noexcept
    {
        for (size_t i = m_count; i-- > 0;) {
            if (m_blocks[i].size == size) {
                void* p = m_blocks[i].p;
                m_bytes -= size;
                m_blocks[i] = m_blocks[--m_count];
                return p;
            }
        }
        return nullptr;
    }
    void keep(void* p, size_t size) noexcept
    {
        if (size > max_kept_bytes) {
            free_block(p, size);
            return;
        }
        // The longest unused go first.
        while (m_count == max_kept_blocks || m_bytes + size > max_kept_bytes) {
            size_t oldest = 0;
            for (size_t i = 1; i < m_count; ++i) {
                if (m_blocks[i].freed_at < m_blocks[oldest].freed_at)
                    oldest = i;
            }
            release(oldest);
        }
        m_blocks[m_count++] = {p, size, m_sorts};
        m_bytes += size;
    }
    void sort_begins() noexcept
    {
        ++m_sorts;
        for (size_t i = m_count; i-- > 0;) {
            if (m_sorts - m_blocks[i].freed_at > idle_sorts)
                release(i);
        }
    }

private:
    struct Block {
        void* p;
        size_t size;
        /// The thread's count of sorts when the block was freed.
        uint64_t freed_at;
    };
    Block m_blocks[max_kept_blocks];
    size_t m_count = 0;
    size_t m_bytes = 0;
    uint64_t m_sorts = 0;

    void release(size_t i) noexcept
    {
        free_block(m_blocks[i].p, m_blocks[i].size);
        m_bytes -= m_blocks[i].size;
        m_blocks[i] = m_blocks[--m_count];
    }
};

thread_local KeptBlocks t_kept;
/// Set once the thread's blocks went back as it ended: a list freed after
/// that (by another thread-local object's destructor) is not kept.
thread_local bool t_ended = false;

KeptBlocks::~KeptBlocks()
{
    while (m_count != 0)
        release(m_count - 1);
    t_ended = true;
}

} // namespace

void* allocate_sort_buffer(size_t bytes)
{
    if (bytes < min_kept)
        return ::operator new(bytes);
    const size_t size = block_size(bytes);
    if (size == 0)
        throw std::bad_alloc();
    if (!t_ended) {
        if (void* p = t_kept.take(size))
            return p;
    }
    return allocate_block(size);
}

void free_sort_buffer(void* p, size_t bytes) noexcept
{
    if (bytes < min_kept) {
        ::operator delete(p);
        return;
    }
    const size_t size = block_size(bytes);
    if (t_ended)
        free_block(p, size);
    else
        t_kept.keep(p, size);
}

void sort_begins() noexcept
{
    if (!t_ended)
        t_kept.sort_begins();
}

} // namespace ombix
