#ifndef OMBIX_ARRAY_BLOB_HPP
#define OMBIX_ARRAY_BLOB_HPP

#include "core/array/array.hpp"
#include "core/util/binary_data.hpp"
#include "core/util/chunked_binary.hpp"

namespace ombix {

/// Node of raw bytes. A small blob (no refs, width type raw_bytes) holds up to
/// `max_small_size` bytes as its payload; beyond that it becomes a big blob (has
/// refs and the context flag), whose elements are the refs of small chunk
/// blobs and whose content is their concatenation.
///
/// Allocation failures propagate from the allocator; positions are the
/// caller's to keep in range.
class ArrayBlob : public Array {
public:
    /// Largest small blob: its byte size stays within a node's 0xFFFFF8.
    static constexpr size_t max_small_size = 0xFFFFF0;

    explicit ArrayBlob(Allocator& alloc) noexcept
        : Array(alloc)
    {
    }

    /// A new empty small blob in `alloc`.
    static NodeHandle create_node(Allocator& alloc);
    void create();
    /// A new blob holding `size` bytes (and a zero byte after them when
    /// `add_zero`) in chunks of at most `max_chunk` bytes: a small blob when
    /// they fit one, else a big blob. A node never crosses a section of the
    /// file, so one large node is placed only where sections are larger than
    /// it; bounded chunks fit wherever the file has room. A big blob's
    /// chunks are shown to `observer` (when not null) as each is filled, and
    /// it hears of their end before they are freed by a failure here.
    static NodeRef create_in_chunks(Allocator& alloc, const char* data, size_t size, bool add_zero,
                                    size_t max_chunk, ChunkCopyObserver* observer = nullptr);

    bool is_big() const noexcept
    {
        return m_context_flag;
    }
    /// Whether the node's byte size covers as many payload bytes as its size
    /// says, as a small blob's or a chunk's must (checked before reading a
    /// blob of a file as bytes).
    static bool holds_bytes(const char* header) noexcept
    {
        return NodeHeader::get_byte_size(header) >= NodeHeader::header_size + NodeHeader::get_size(header);
    }
    /// Payload of a small blob.
    const char* get(size_t pos) const
    {
        return m_data + pos;
    }

    /// Replaces bytes [begin, end) by `data` (plus a zero byte when `add_zero`)
    /// and returns the blob's ref afterwards, which differs from the old one
    /// when the blob was copied, moved or turned into a big blob; callers store
    /// it in the parent. This accessor is left attached to the result. On a big
    /// blob only appending (begin = end = total size) and replacing everything
    /// (begin = 0, end = total size) are supported; any other range leaves it
    /// unchanged. An unchanged replace of a read-only small blob copies nothing.
    NodeRef replace(size_t begin, size_t end, const char* data, size_t size, bool add_zero = false);

    /// The bytes from `pos` to the end of the chunk that holds them; `pos`
    /// becomes the start of the next chunk, or 0 after the last one. A
    /// position past the content gives an empty, non-null view and 0.
    BinaryData read_chunk_at(size_t& pos) const;
    static BinaryData read_chunk_at(const char* header, Allocator& alloc, size_t& pos);
    /// The same, for a reader going through a big blob in order: the search
    /// starts at chunk `chunk`, which begins at byte `chunk_begin`, when `pos`
    /// is not before it, and both are left at the chunk returned.
    static BinaryData read_chunk_at(const char* header, Allocator& alloc, size_t& pos, size_t& chunk,
                                    size_t& chunk_begin);

    /// Bytes of a small blob, or the sum of a big blob's chunks.
    size_t total_size() const;

    size_t byte_size_for(size_t count, size_t) const noexcept override
    {
        return NodeHeader::header_size + count;
    }
    size_t element_capacity_for(size_t bytes, size_t) const noexcept override
    {
        return bytes - NodeHeader::header_size;
    }

private:
    NodeRef replace_small(size_t begin, size_t end, const char* data, size_t size, bool add_zero);
    /// Moves the blob to a new node holding bytes [0, begin), `data` (and a
    /// zero byte), then bytes [end, size): `new_size` bytes in all.
    void rebuild_with(size_t begin, size_t end, const char* data, size_t size, bool add_zero, size_t new_size);
    void append_big(const char* data, size_t size, bool add_zero);
    /// Attaches to `node`, keeping parent and index in parent.
    void reattach(NodeHandle node) noexcept
    {
        Array::init_from_node(node);
    }
};

} // namespace ombix

#endif
