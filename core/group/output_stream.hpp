#ifndef OMBIX_OUTPUT_STREAM_HPP
#define OMBIX_OUTPUT_STREAM_HPP

#include "core/array/array_writer.hpp"

#include <cstddef>
#include <cstdint>
#include <ostream>

namespace ombix {
namespace _impl {

/// Writes a database image to a standard output stream (the streaming form),
/// counting the bytes written so that each node's ref is its position.
class OutputStream : public ArrayWriterBase {
public:
    explicit OutputStream(std::ostream& out) noexcept
        : m_out(out)
    {
    }

    /// Writes the bytes and advances the position. Throws std::runtime_error
    /// "Stream size overflow" (after writing) when the position would overflow.
    void write(const char* data, size_t size);
    /// Writes `checksum` (little-endian) in place of the node's first four
    /// bytes, then the rest of the node; returns the position before the write.
    NodeRef write_array(const char* data, size_t size, uint32_t checksum) override;

    uint64_t get_pos() const noexcept
    {
        return m_pos;
    }

private:
    std::ostream& m_out;
    uint64_t m_pos = 0;

    void put(const char* data, size_t size);
    void advance(uint64_t size);
};

} // namespace _impl
} // namespace ombix

#endif
