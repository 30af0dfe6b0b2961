#ifndef OMBIX_UTIL_BASE64_HPP
#define OMBIX_UTIL_BASE64_HPP

#include "core/util/optional.hpp"

#include <cstddef>

namespace ombix {
namespace util {

/// Characters written by `base64_encode` for `in_size` bytes: 4 per started
/// group of 3.
constexpr size_t base64_encoded_size(size_t in_size) noexcept
{
    return 4 * (in_size / 3 + (in_size % 3 != 0));
}

/// A capacity that always suffices for decoding `in_size` characters.
constexpr size_t base64_decoded_size(size_t in_size) noexcept
{
    return in_size / 4 * 3 + (in_size % 4) * 3 / 4;
}

/// Writes the Base64 form of `in` (standard alphabet, "=" padding, no
/// terminating zero) and returns its length, base64_encoded_size(in_size).
/// `out_capacity` must be at least that.
size_t base64_encode(const char* in, size_t in_size, char* out, size_t out_capacity) noexcept;

/// Decodes Base64 text: the standard alphabet, and "-" and "_" for 62 and 63.
/// Tab, line feed and space are skipped anywhere. Padding is optional, but
/// when present it must complete the last group, and nothing but padding and
/// skipped white space may follow it. Returns the number of bytes written, or
/// none when the input is not valid Base64 or the result would not fit in
/// `out_capacity` (bytes may have been written then). Never writes past
/// `out_capacity`; base64_decoded_size(in_size) always suffices.
Optional<size_t> base64_decode(const char* in, size_t in_size, char* out, size_t out_capacity) noexcept;

/// Whether `in` is Base64 text in the form base64_encode writes: the standard
/// alphabet alone (no white space, "-" or "_"), in whole groups of 4
/// characters, the last of which may end in one or two "=" for the bytes it
/// lacks. The unused bits of a short last group are not checked. Such text
/// decodes with base64_decode to the bytes it was written from; "" is no bytes.
bool is_padded_base64(const char* in, size_t in_size) noexcept;

} // namespace util
} // namespace ombix

#endif
