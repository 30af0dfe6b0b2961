/*
 * Wraps zlib's deflate and inflate as single calls over whole buffers and maps their failures to
 * this module's error codes. An optional arena supplies deflate's working state through two
 * callbacks. The retry loop at the end depends on two of those codes: out_of_memory makes it
 * enlarge the arena, compress_buffer_too_small the output vector, and after either it compresses
 * again from the start.
 */
#include "core/util/net/compression.hpp"

#include "core/util/assert.hpp"

#include <zlib.h>

#include <cstring>
#include <limits>
#include <stdexcept>

namespace ombix {
namespace util {
namespace compression {
namespace {

class ErrorCategory : public std::error_category {
public:
    const char* name() const noexcept override
    {
        return "ombix::util::compression::error";
    }
    std::string message(int value) const override
    {
        switch (error(value)) {
            case error::out_of_memory:
                return "Out of memory";
            case error::compress_buffer_too_small:
                return "Compression buffer too small";
            case error::compress_error:
                return "Compression error";
            case error::corrupt_input:
                return "Corrupt input data";
            case error::incorrect_decompressed_size:
                return "Decompressed data size not equal to expected size";
            case error::decompress_error:
                return "Decompression error";
        }
        // Reached only by a value outside the enum, which includes 0, so message must not be asked
        // about success.
        OMBIX_UNREACHABLE();
    }
};

// Error codes compare equal only if their categories are the same object, so every code made here
// must refer to this one instance.
const ErrorCategory g_error_category;

constexpr size_t max_zlib_size = std::numeric_limits<uInt>::max();

voidpf zlib_alloc(voidpf opaque, uInt items, uInt size)
{
    return static_cast<Alloc*>(opaque)->alloc(uint64_t(items) * size);
}

void zlib_free(voidpf opaque, voidpf address)
{
    static_cast<Alloc*>(opaque)->free(address);
}

// Doubles, but stops at the largest size_t instead of wrapping round to a small size. 0 stays 0,
// so callers must start from a nonzero size.
size_t grown(size_t size) noexcept
{
    return size > std::numeric_limits<size_t>::max() / 2 ? std::numeric_limits<size_t>::max() : size * 2;
}

} // namespace

std::error_code make_error_code(error e) noexcept
{
    return std::error_code(int(e), g_error_category);
}

void* CompressMemoryArena::alloc(size_t size)
{
    // Rounds the offset up to a multiple of 8: 13 becomes 16, while 16 stays 16. Near the top of
    // the range the addition wraps, which the first test below catches. The last test subtracts
    // instead of adding size to aligned, so that a huge size cannot overflow.
    const size_t aligned = (m_offset + 7) & ~size_t(7);
    if (aligned < m_offset || aligned > m_size || size > m_size - aligned)
        return nullptr;
    m_offset = aligned + size;
    return m_buffer.get() + aligned;
}

void CompressMemoryArena::resize(size_t size)
{
    m_buffer.reset(); // the old buffer goes first, so that both are never held at once
    // Cleared before the allocation below: if that throws, the arena is consistently empty and
    // alloc returns null.
    m_size = 0;
    m_offset = 0;
    m_buffer.reset(new char[size]());
    m_size = size;
}

std::error_code compress(const char* in, size_t in_size, char* out, size_t out_capacity, size_t& compressed_size,
                         int level, Alloc* arena)
{
    if (in_size > max_zlib_size)
        return error::compress_error;
    // zlib counts output space in 32 bits; more than that is never needed.
    const uInt capacity = uInt(std::min(out_capacity, max_zlib_size));
    z_stream strm{};
    if (arena) {
        strm.zalloc = &zlib_alloc;
        strm.zfree = &zlib_free;
        strm.opaque = arena;
    }
    strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    strm.avail_in = uInt(in_size);
    strm.next_out = reinterpret_cast<Bytef*>(out);
    strm.avail_out = capacity;

    const int init = deflateInit(&strm, level);
    if (init == Z_MEM_ERROR)
        return error::out_of_memory;
    if (init != Z_OK)
        return error::compress_error;
    // Asked after deflateInit because the bound depends on the stream's settings. Passing this
    // test is also what lets the single deflate call below finish.
    if (deflateBound(&strm, uLong(in_size)) > capacity) {
        deflateEnd(&strm);
        return error::compress_buffer_too_small;
    }
    if (deflate(&strm, Z_FINISH) != Z_STREAM_END) {
        deflateEnd(&strm);
        throw std::runtime_error("Compression error");
    }
    // What was offered minus what is left: with a capacity of 1000 and 940 bytes left, 60 were
    // written. On the earlier error returns the caller's variable is untouched.
    compressed_size = capacity - strm.avail_out;
    if (deflateEnd(&strm) != Z_OK)
        return error::compress_error;
    return {};
}

std::error_code decompress(const char* in, size_t in_size, char* out, size_t out_size)
{
    if (out_size > max_zlib_size)
        return error::decompress_error;
    // A longer input cannot be consumed whole by an output that fits.
    if (in_size > max_zlib_size)
        return error::incorrect_decompressed_size;
    z_stream strm{};
    strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    strm.avail_in = uInt(in_size);
    strm.next_out = reinterpret_cast<Bytef*>(out);
    strm.avail_out = uInt(out_size);
    if (inflateInit(&strm) != Z_OK)
        return error::decompress_error;
    const int result = inflate(&strm, Z_FINISH);
    // Tested before the result of inflate, so a size mismatch hides the reason inflate stopped. A
    // stream whose sizes match but whose checksum is wrong passes here and becomes corrupt_input
    // below.
    if (strm.avail_in != 0 || strm.avail_out != 0) {
        inflateEnd(&strm);
        return error::incorrect_decompressed_size;
    }
    const int end = inflateEnd(&strm);
    if (result != Z_STREAM_END)
        return error::corrupt_input;
    if (end != Z_OK)
        return error::decompress_error;
    return {};
}

size_t allocate_and_compress(CompressMemoryArena& arena, const char* in, size_t in_size, std::vector<char>& out)
{
    constexpr size_t initial_arena_size = 256 * 1024;
    if (out.size() < 256)
        out.resize(256);
    for (;;) {
        // Every attempt ends its zlib stream, so its blocks are free again:
        // without the reset each retry for a larger vector would grow the arena.
        arena.reset();
        size_t compressed_size = 0;
        const std::error_code ec = compress(in, in_size, out.data(), out.size(), compressed_size, 1, &arena);
        if (!ec)
            return compressed_size;
        // A new arena has size 0, which doubling would never change, hence the fixed first size.
        // The vector needs no such case, as it starts with at least 256 bytes: for a bound of 600
        // it goes from 256 to 512 to 1024.
        if (ec == error::out_of_memory)
            arena.resize(arena.size() == 0 ? initial_arena_size : grown(arena.size()));
        else if (ec == error::compress_buffer_too_small)
            out.resize(grown(out.size()));
        else
            throw std::system_error(ec);
    }
}

} // namespace compression
} // namespace util
} // namespace ombix
