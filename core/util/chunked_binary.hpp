#ifndef OMBIX_UTIL_CHUNKED_BINARY_HPP
#define OMBIX_UTIL_CHUNKED_BINARY_HPP

#include "core/util/binary_data.hpp"

#include <cstddef>
#include <memory>
#include <ostream>

namespace ombix {

/// Where a chunked value's bytes come from: a binary column keeps a large
/// value as a chain of chunks and hands them out one at a time.
class BinaryChunkSource {
public:
    /// The chunk of row `row`'s value that starts at `pos`; sets `pos` to the
    /// start of the next chunk, or to 0 when the returned chunk is the last
    /// one. A value kept in one piece is returned whole with `pos` set to 0.
    virtual BinaryData get_at(size_t row, size_t& pos) const = 0;

    /// Where a reader going through a value in order is: the chunk `get_at`
    /// returned last and the position of its first byte.
    struct ReadPlace {
        size_t chunk = 0;
        size_t chunk_begin = 0;
    };
    /// `get_at` for such a reader, which keeps `place` from call to call
    /// (starting from a default one): a source that searches for the chunk
    /// holding `pos` may search from there.
    virtual BinaryData get_in_order(size_t row, size_t& pos, ReadPlace& place) const
    {
        (void)place;
        return get_at(row, pos);
    }

protected:
    ~BinaryChunkSource() = default;
};

/// Told of a value's progress while it is copied into chunks, so that the
/// owner of the bytes copied may let go of its own memory of them before the
/// whole value is copied. Called on the copying thread; never throws.
class ChunkCopyObserver {
public:
    /// Bytes [offset, offset + size) of the value now lie at `copy` too, and
    /// stay there, unchanged, until the copy is abandoned or its owner ends
    /// the transaction that made it. Chunks come in order, from offset 0.
    virtual void chunk_copied(size_t offset, const char* copy, size_t size) noexcept = 0;
    /// The chunks copied so far are about to be freed: whatever memory of
    /// them the observer gave away must be taken back from them now.
    virtual void copy_abandoned() noexcept = 0;

protected:
    ~ChunkCopyObserver() = default;
};

/// Read-only view of one binary value, either a row of a chunk source or one
/// contiguous range, read chunk by chunk without joining the chunks. Every
/// operation starts from the first chunk again, so a value can be read any
/// number of times. The viewed bytes must outlive the view, and the source
/// must not change while it is read. What a source throws (a column of a
/// damaged file throws InvalidDatabase) passes through every call that reads.
class ChunkedBinaryValue {
public:
    ChunkedBinaryValue(const BinaryChunkSource& source, size_t row) noexcept
        : m_source(&source)
        , m_row(row)
    {
    }
    explicit ChunkedBinaryValue(BinaryData value) noexcept
        : m_value(value)
    {
    }

    /// Total number of bytes over all chunks.
    size_t size() const;
    /// True when there is no first chunk or it is null.
    bool is_null() const;
    /// The first chunk, or the null value when there is none.
    BinaryData first_chunk() const;
    /// Writes every byte, chunk by chunk. Stream errors are the stream's.
    void write_to_stream(std::ostream& out) const;
    /// Copies bytes from `offset` (at most `size()`) until the buffer is full
    /// or the value ends; returns the number copied.
    size_t copy_range_to(char* buffer, size_t buffer_size, size_t offset) const;
    /// Replaces `buffer` by a new array of exactly `size()` bytes holding the
    /// whole value; returns the size. On memory exhaustion `buffer` is kept.
    size_t copy_all(std::unique_ptr<char[]>& buffer) const;
    /// Moves this view to its next chunk (the first on the first call); false
    /// when there is none. Copies of the view keep their own position.
    bool next_chunk(BinaryData& chunk);

private:
    bool m_end_reached = false;
    const BinaryChunkSource* m_source = nullptr;
    size_t m_row = 0;
    size_t m_position = 0;
    BinaryChunkSource::ReadPlace m_place;
    BinaryData m_value;
};

} // namespace ombix

#endif
