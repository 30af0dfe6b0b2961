#ifndef OMBIX_IMPL_INPUT_STREAM_HPP
#define OMBIX_IMPL_INPUT_STREAM_HPP

#include <cstddef>
#include <cstdint>
#include <utility>

namespace ombix {
namespace _impl {

/// Chunked input read in place. Each call of `next_block` hands out the next
/// non-empty chunk; the bytes stay owned by the stream's source and stay valid
/// until the following call. A reader must not assume that anything (an
/// instruction, an operand) ends at a chunk boundary.
class NoCopyInputStream {
public:
    /// Sets [begin, end) to the next non-empty chunk and answers true, or
    /// answers false at the end of input (the pointers are then unspecified).
    virtual bool next_block(const char*& begin, const char*& end) = 0;
    virtual ~NoCopyInputStream() = default;
};

/// One contiguous buffer, handed out as a single chunk.
class SimpleNoCopyInputStream : public NoCopyInputStream {
public:
    SimpleNoCopyInputStream(const char* data, size_t size) noexcept
        : m_data(data)
        , m_size(size)
    {
    }

    bool next_block(const char*& begin, const char*& end) override
    {
        if (m_size == 0)
            return false;
        begin = m_data;
        end = m_data + m_size;
        m_size = 0;
        return true;
    }

private:
    const char* m_data;
    size_t m_size;
};

/// Byte ranges of one buffer, handed out one range per chunk from the last
/// range to the first. A transaction log whose instructions were recorded as
/// ranges reads back in reverse order through it. Ranges are offsets from
/// `buffer`; empty ranges are skipped.
class ReversedNoCopyInputStream : public NoCopyInputStream {
public:
    using Range = std::pair<uint64_t, uint64_t>;

    ReversedNoCopyInputStream(const char* buffer, const Range* ranges, size_t num_ranges) noexcept
        : m_buffer(buffer)
        , m_ranges(ranges)
        , m_remaining(num_ranges)
    {
    }

    bool next_block(const char*& begin, const char*& end) override
    {
        while (m_remaining > 0) {
            const Range& r = m_ranges[--m_remaining];
            if (r.first != r.second) {
                begin = m_buffer + r.first;
                end = m_buffer + r.second;
                return true;
            }
        }
        return false;
    }

private:
    const char* m_buffer;
    const Range* m_ranges;
    size_t m_remaining;
};

} // namespace _impl
} // namespace ombix

#endif
