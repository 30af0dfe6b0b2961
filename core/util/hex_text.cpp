/*
 * Builds the text byte by byte, adding only the zeros that a byte's own digits leave to fill.
 */
#include "core/util/hex_text.hpp"

namespace ombix {
namespace util {

std::string hex_text(const char* data, size_t size, const char* separator, int min_digits)
{
    static const char digits[] = "0123456789ABCDEF";
    const size_t width = min_digits < 0 ? 2 : size_t(min_digits);
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        if (i > 0)
            out += separator;
        const unsigned byte = static_cast<unsigned char>(data[i]);
        const size_t n = byte > 0xF ? 2 : 1;
        // Both are unsigned, so width - n would wrap without this test; at width 1, byte 0x1F
        // still gives "1F".
        if (width > n)
            out.append(width - n, '0');
        if (n == 2)
            out += digits[byte >> 4];
        out += digits[byte & 0xF];
    }
    return out;
}

} // namespace util
} // namespace ombix
