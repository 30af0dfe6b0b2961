#ifndef OMBIX_ARRAY_WRITER_HPP
#define OMBIX_ARRAY_WRITER_HPP

#include "core/alloc/alloc.hpp"

#include <cstddef>
#include <cstdint>

namespace ombix {
namespace _impl {

/// Sink through which nodes are written out (the commit writer, the stream writer).
class ArrayWriterBase {
public:
    virtual ~ArrayWriterBase() {}

    /// Writes the node of `size` bytes at `data`, with the 4-byte `checksum` word
    /// (little-endian) in place of its first four header bytes and zero in every
    /// bit past its elements, and returns the ref at which the written node will
    /// be found. Throws the writer's own errors.
    virtual NodeRef write_array(const char* data, size_t size, uint32_t checksum) = 0;
};

} // namespace _impl
} // namespace ombix

#endif
