#ifndef OMBIX_UTIL_HEX_TEXT_HPP
#define OMBIX_UTIL_HEX_TEXT_HPP

#include <cstddef>
#include <string>

namespace ombix {
namespace util {

/// Each byte of [data, data + size) in upper-case hexadecimal, left-padded with
/// "0" to `min_digits` digits (2 when negative), with `separator` between bytes.
std::string hex_text(const char* data, size_t size, const char* separator, int min_digits);

} // namespace util
} // namespace ombix

#endif
