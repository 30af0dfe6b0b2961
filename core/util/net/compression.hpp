#ifndef OMBIX_UTIL_NET_COMPRESSION_HPP
#define OMBIX_UTIL_NET_COMPRESSION_HPP

// One-shot zlib streams (RFC 1950) of whole message bodies. The expected
// uncompressed size always travels with a compressed body, so both directions
// work over whole buffers in one call.

#include <cstddef>
#include <memory>
#include <system_error>
#include <vector>

namespace ombix {
namespace util {
namespace compression {

/// Category "ombix::util::compression::error". Success is the empty error
/// code, never a value of this enum.
enum class error {
    out_of_memory = 1,
    compress_buffer_too_small = 2,
    compress_error = 3,
    corrupt_input = 4,
    incorrect_decompressed_size = 5,
    decompress_error = 6,
};

std::error_code make_error_code(error) noexcept;

/// The memory zlib's working state is taken from.
class Alloc {
public:
    /// Null when there is no room.
    virtual void* alloc(size_t size) = 0;
    virtual void free(void* address) noexcept = 0;
    virtual ~Alloc() = default;
};

/// A bump allocator over one zero-filled buffer, so that repeated
/// compressions do not allocate zlib's working state each time. `free` does
/// nothing: the owner releases every block at once with `reset`. Starts
/// without a buffer, so its first allocation fails.
class CompressMemoryArena : public Alloc {
public:
    void* alloc(size_t size) override;
    void free(void*) noexcept override {}

    void reset() noexcept
    {
        m_offset = 0;
    }
    size_t size() const noexcept
    {
        return m_size;
    }
    /// Replaces the buffer by a zero-filled one of `size` bytes; offset 0.
    void resize(size_t size);

private:
    size_t m_size = 0;
    size_t m_offset = 0;
    std::unique_ptr<char[]> m_buffer;
};

/// Compresses `in` into `out` at `level` (zlib's 0..9, or -1 for its
/// default), with zlib's working state taken from `arena` when one is given.
/// compress_buffer_too_small, without writing, when `out_capacity` is below
/// zlib's bound for the input; out_of_memory when the arena is full;
/// compress_error for any other failure of zlib, or an input of 2^32 bytes or
/// more. Throws std::runtime_error "Compression error" if zlib does not
/// finish in one call, which its bound rules out.
std::error_code compress(const char* in, size_t in_size, char* out, size_t out_capacity, size_t& compressed_size,
                         int level = -1, Alloc* arena = nullptr);

/// Inflates the zlib stream `in` into exactly `out_size` bytes.
/// incorrect_decompressed_size when input is left over or the output is not
/// filled (also for a corrupt stream that stops early), corrupt_input for a
/// stream that is otherwise bad, decompress_error for a failure of zlib or an
/// output of 2^32 bytes or more. Nothing is thrown.
std::error_code decompress(const char* in, size_t in_size, char* out, size_t out_size);

/// Compresses at level 1 into `out`, growing the arena (from 256 KiB, by
/// doubling) and the vector (from 256 bytes, by doubling) until it fits, and
/// returns the compressed size; the stream is the first that many bytes of
/// `out`, whose size is never reduced. Throws std::system_error for any other
/// failure.
size_t allocate_and_compress(CompressMemoryArena& arena, const char* in, size_t in_size, std::vector<char>& out);

} // namespace compression
} // namespace util
} // namespace ombix

namespace std {
template <>
struct is_error_code_enum<ombix::util::compression::error> : true_type {};
} // namespace std

#endif
