#include "core/query/sort_buffer.hpp"

#include "core/util/large_page_allocator.hpp"
#include "core/util/process_id.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace ombix {

namespace {

/// Below this a list is left to the heap, which keeps such small blocks
/// between sorts itself.
constexpr size_t min_kept = size_t(16) << 10;
/// Up to this a list takes a block of the heap of the next power of two in
/// size, past it whole large pages (one large page costs no more memory than
/// the next power of two past it would).
constexpr size_t max_on_heap = util::large_page_size / 2;
/// Enough for every list of a sort by several keys on a few threads at once.
constexpr size_t max_kept_blocks = 32;
/// A block that none of the process's next this many sorts took goes back.
/// A notifier that sorts many views in turn keeps what each of them needs.
constexpr uint64_t idle_sorts = 64;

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

/// The blocks the process keeps between sorts, whichever thread freed them:
/// a worker pool's threads that sorted once share one budget, rather than
/// each holding what its largest sort took for as long as it lives.
class KeptBlocks {
public:
    /// A kept block of `size` bytes, the one freed last, or null.
    void* take(size_t size) noexcept
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = m_count; i-- > 0;) {
            if (m_blocks[i].size == size) {
                void* p = m_blocks[i].p;
                remove(i);
                return p;
            }
        }
        return nullptr;
    }

    void keep(void* p, size_t size) noexcept
    {
        if (size > sort_buffers_kept_at_most) {
            free_block(p, size);
            return;
        }
        Released released;
        std::lock_guard<std::mutex> lock(m_mutex);
        // The longest unused go first.
        while (m_count == max_kept_blocks || m_bytes + size > sort_buffers_kept_at_most)
            released.add(remove(0));
        m_blocks[m_count++] = {p, size, m_sorts};
        m_bytes += size;
    }

    void sort_begins() noexcept
    {
        Released released;
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_sorts;
        while (m_count != 0 && m_sorts - m_blocks[0].freed_at > idle_sorts)
            released.add(remove(0));
    }

private:
    struct Block {
        void* p;
        size_t size;
        /// The process's count of sorts when the block was freed.
        uint64_t freed_at;
    };

    /// Blocks taken out of the kept ones, freed as it goes out of scope:
    /// made before the lock is taken, it frees them once the lock is
    /// released, so that no other thread's sort waits for the system calls.
    class Released {
    public:
        Released() noexcept = default;
        Released(const Released&) = delete;
        Released& operator=(const Released&) = delete;
        ~Released()
        {
            for (size_t i = 0; i < m_count; ++i)
                free_block(m_blocks[i].p, m_blocks[i].size);
        }
        void add(const Block& b) noexcept { m_blocks[m_count++] = b; }

    private:
        Block m_blocks[max_kept_blocks];
        size_t m_count = 0;
    };

    std::mutex m_mutex;
    /// In the order they were freed, the longest unused first.
    Block m_blocks[max_kept_blocks];
    size_t m_count = 0;
    size_t m_bytes = 0;
    uint64_t m_sorts = 0;

    Block remove(size_t i) noexcept
    {
        const Block b = m_blocks[i];
        m_bytes -= b.size;
        std::copy(m_blocks + i + 1, m_blocks + m_count, m_blocks + i);
        --m_count;
        return b;
    }
};

/// Never destroyed, so that a thread that sorts while the process exits
/// finds it; a child forked while another thread held its mutex starts with
/// a new one.
KeptBlocks& kept_blocks()
{
    return util::PerProcess<KeptBlocks>::get();
}

} // namespace

void* allocate_sort_buffer(size_t bytes)
{
    if (bytes < min_kept)
        return ::operator new(bytes);
    const size_t size = block_size(bytes);
    if (size == 0)
        throw std::bad_alloc();
    if (void* p = kept_blocks().take(size))
        return p;
    return allocate_block(size);
}

void free_sort_buffer(void* p, size_t bytes) noexcept
{
    if (bytes < min_kept) {
        ::operator delete(p);
        return;
    }
    kept_blocks().keep(p, block_size(bytes));
}

void sort_begins() noexcept
{
    kept_blocks().sort_begins();
}

} // namespace ombix
