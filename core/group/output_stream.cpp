/*
 * Streams bytes to the output while m_pos counts them, so the position before a node's bytes is
 * that node's ref. Both public writes put the bytes first and advance after.
 */
#include "core/group/output_stream.hpp"

#include "core/alloc/node_header.hpp"
#include "core/util/assert.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace ombix {
namespace _impl {

void OutputStream::put(const char* data, size_t size)
{
    // std::streamsize is signed: hand over large writes in pieces.
    const size_t max_piece = 0x7FFFFFFFFFFFFFFF;
    while (size > 0) {
        const size_t n = std::min(size, max_piece);
        m_out.write(data, std::streamsize(n));
        data += n;
        size -= n;
    }
}

void OutputStream::advance(uint64_t size)
{
    // Unsigned addition wraps, so a sum below the old position means overflow.
    if (m_pos + size < m_pos)
        throw std::runtime_error("Stream size overflow");
    m_pos += size;
}

void OutputStream::write(const char* data, size_t size)
{
    put(data, size);
    advance(size);
}

NodeRef OutputStream::write_array(const char* data, size_t size, uint32_t checksum)
{
    OMBIX_ASSERT(size >= 8);
    const char word[4] = {char(checksum), char(checksum >> 8), char(checksum >> 16), char(checksum >> 24)};
    put(word, 4);
    if (size == NodeHeader::header_size) {
        put(data + 4, 4);
    }
    else {
        // The node is const, so clear_past_elements gets a copy of its last eight bytes to work
        // on. A 24-byte node goes out as 4 checksum bytes, 12 bytes from offset 4, and these 8.
        char last_word[8];
        std::memcpy(last_word, data + size - 8, 8);
        NodeHeader::clear_past_elements(data, size, last_word);
        put(data + 4, size - 12);
        put(last_word, 8);
    }
    const NodeRef ref = m_pos;
    advance(size);
    return ref;
}

} // namespace _impl
} // namespace ombix
