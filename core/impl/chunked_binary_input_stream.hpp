#ifndef OMBIX_IMPL_CHUNKED_BINARY_INPUT_STREAM_HPP
#define OMBIX_IMPL_CHUNKED_BINARY_INPUT_STREAM_HPP

#include "core/impl/input_stream.hpp"
#include "core/util/binary_data.hpp"
#include "core/util/chunked_binary.hpp"

#include <cstddef>

namespace ombix {
namespace _impl {

/// Hands out one stored binary value chunk by chunk, without copying: a row
/// of a chunk source (a binary column), or a single block. The bytes must
/// stay valid, and the source unchanged, while the stream is read.
class ChunkedBinaryInputStream : public NoCopyInputStream {
public:
    ChunkedBinaryInputStream(const BinaryChunkSource& source, size_t row) noexcept
        : m_source(&source)
        , m_row(row)
    {
    }
    explicit ChunkedBinaryInputStream(BinaryData block) noexcept
        : m_block(block)
    {
    }

    /// The next chunk; false once the value is exhausted (and from then on).
    bool next_block(const char*& begin, const char*& end) override
    {
        if (m_done)
            return false;
        BinaryData chunk;
        if (m_source) {
            chunk = m_source->get_at(m_row, m_pos);
            m_done = m_pos == 0;
        }
        else {
            if (m_block.is_null())
                return false;
            chunk = m_block;
            m_done = true;
        }
        begin = chunk.data();
        end = begin + chunk.size();
        return chunk.size() != 0;
    }

private:
    bool m_done = false;
    const BinaryChunkSource* m_source = nullptr;
    size_t m_row = 0;
    size_t m_pos = 0;
    BinaryData m_block;
};

} // namespace _impl
} // namespace ombix

#endif
