#ifndef OMBIX_ARRAY_BLOBS_BIG_HPP
#define OMBIX_ARRAY_BLOBS_BIG_HPP

#include "core/array/array_blob.hpp"

namespace ombix {

struct BpTreeInsertState;

/// Leaf of binary values, each in a blob of its own (small or big): element i
/// is the ref of value i's blob, or 0 for null. With `add_zero` a zero byte is
/// stored after a value's bytes and counts in its stored size. Whether the
/// leaf is nullable is the owner's knowledge (copied to split leaves).
///
/// Indexes are the caller's to keep in range. Allocation failures propagate.
class ArrayBigBlobs : public Array {
public:
    ArrayBigBlobs(Allocator& alloc, bool nullable) noexcept
        : Array(alloc)
        , m_nullable(nullable)
    {
    }

    /// A new empty leaf (has refs, context flag) in `alloc`.
    static NodeHandle create_node(Allocator& alloc);
    void create();

    bool is_nullable() const noexcept
    {
        return m_nullable;
    }
    bool is_null(size_t ndx) const
    {
        return Array::get(ndx) == 0;
    }

    void add(BinaryData value, bool add_zero = false)
    {
        insert(m_size, value, add_zero);
    }
    /// `max_chunk` bounds the chunks a new value is stored in, and `observer`
    /// sees them filled (see `ArrayBlob::create_in_chunks`).
    void insert(size_t ndx, BinaryData value, bool add_zero = false,
                size_t max_chunk = ArrayBlob::max_small_size, ChunkCopyObserver* observer = nullptr);
    void set(size_t ndx, BinaryData value, bool add_zero = false, size_t max_chunk = ArrayBlob::max_small_size);
    /// Removes element `ndx` and frees its blob, chunks and all.
    void erase(size_t ndx);

    /// See `ArrayBlob::read_chunk_at`; a null element gives a null view.
    BinaryData read_chunk_at(size_t ndx, size_t& pos) const;

    /// First index in [begin, end) holding `value`, or npos; end = npos means
    /// the size. A value kept as a big blob is compared chunk by chunk.
    size_t find_first(BinaryData value, bool add_zero = false, size_t begin = 0, size_t end = npos) const;

    /// B+tree leaf step; a split moves refs only, the blobs stay where they are.
    NodeRef leaf_insert_or_split(size_t ndx, BinaryData value, bool add_zero, BpTreeInsertState& state,
                                 size_t max_chunk = ArrayBlob::max_small_size,
                                 ChunkCopyObserver* observer = nullptr);

private:
    bool m_nullable;

    /// A new blob holding the value (0 for null).
    NodeRef write_blob(BinaryData value, bool add_zero, size_t max_chunk, ChunkCopyObserver* observer);
};

} // namespace ombix

#endif
