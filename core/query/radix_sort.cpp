/*
 * Splits the bits in which keys differ into digits, skipping stretches where they agree.
 */
#include "core/query/radix_sort.hpp"

namespace ombix {

RadixDigits::RadixDigits(uint64_t differ) noexcept
{
    for (uint64_t rest = differ; rest != 0;) {
        const unsigned shift = unsigned(__builtin_ctzll(rest));
        const uint64_t window = (rest >> shift) & ((uint64_t(1) << max_bits) - 1);
        const unsigned bits = 64 - unsigned(__builtin_clzll(window));
        m_digits[m_size++] = {shift, bits};
        // Shifting by 64 would be undefined; a digit reaching bit 63 ends the loop.
        rest &= shift + bits >= 64 ? 0 : ~uint64_t(0) << (shift + bits);
    }
}

} // namespace ombix
