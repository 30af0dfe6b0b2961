/*
 * Reads a binary value through next_chunk, which alone advances a view and chooses between chunk
 * source and contiguous range. The const readers walk a copy from the view's current position,
 * leaving the view itself unmoved. copy_all combines size and copy_range_to.
 */
#include "core/util/chunked_binary.hpp"

#include <algorithm>
#include <cstring>

namespace ombix {

bool ChunkedBinaryValue::next_chunk(BinaryData& chunk)
{
    if (m_end_reached)
        return false;
    if (m_source) {
        chunk = m_source->get_in_order(m_row, m_position, m_place);
        // Position 0 means both the start and the end, hence the separate flag.
        m_end_reached = (m_position == 0);
        return true;
    }
    if (m_value.is_null())
        return false;
    chunk = m_value;
    m_end_reached = true;
    return true;
}

size_t ChunkedBinaryValue::size() const
{
    ChunkedBinaryValue walk = *this;
    size_t total = 0;
    BinaryData chunk;
    while (walk.next_chunk(chunk)) {
        total += chunk.size();
        // An empty chunk ends the walk even if the source reports a further position.
        if (chunk.size() == 0)
            break;
    }
    return total;
}

bool ChunkedBinaryValue::is_null() const
{
    return first_chunk().is_null();
}

BinaryData ChunkedBinaryValue::first_chunk() const
{
    ChunkedBinaryValue walk = *this;
    BinaryData chunk;
    if (walk.next_chunk(chunk))
        return chunk;
    return BinaryData();
}

void ChunkedBinaryValue::write_to_stream(std::ostream& out) const
{
    ChunkedBinaryValue walk = *this;
    BinaryData chunk;
    while (walk.next_chunk(chunk) && !chunk.is_null())
        out.write(chunk.data(), std::streamsize(chunk.size()));
}

size_t ChunkedBinaryValue::copy_range_to(char* buffer, size_t buffer_size, size_t offset) const
{
    const size_t total = size();
    // An offset beyond total would wrap the subtraction.
    const size_t count = std::min(total - offset, buffer_size);
    ChunkedBinaryValue walk = *this;
    BinaryData chunk;
    size_t chunk_begin = 0; // position of the chunk's first byte in the value
    size_t copied = 0;
    while (copied < count && walk.next_chunk(chunk)) {
        const size_t chunk_end = chunk_begin + chunk.size();
        const size_t from = offset + copied;
        if (chunk_end > from) {
            // With two chunks of 10 bytes, offset 7 and a buffer of 8, the first gives min(10, 15)
            // - 7 = 3 bytes and the second 15 - 10 = 5.
            const size_t n = std::min(chunk_end, offset + count) - from;
            std::memcpy(buffer + copied, chunk.data() + (from - chunk_begin), n);
            copied += n;
        }
        else if (chunk.size() == 0) {
            break;
        }
        chunk_begin = chunk_end;
    }
    return count;
}

size_t ChunkedBinaryValue::copy_all(std::unique_ptr<char[]>& buffer) const
{
    const size_t total = size();
    std::unique_ptr<char[]> copy(new char[total]);
    copy_range_to(copy.get(), total, 0);
    // Handed over last, so an exception while reading also leaves the caller's buffer intact.
    buffer = std::move(copy);
    return total;
}

} // namespace ombix
