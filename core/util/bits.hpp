#ifndef OMBIX_UTIL_BITS_HPP
#define OMBIX_UTIL_BITS_HPP

#include <cstddef>
#include <cstdint>

namespace ombix {
namespace util {

/// The smallest multiple of `step` that is not below `value`; `step` > 0.
constexpr size_t round_up(size_t value, size_t step) noexcept
{
    size_t r = value % step;
    return r == 0 ? value : value + (step - r);
}

/// Number of set bits.
constexpr int popcount64(uint64_t value) noexcept
{
    return __builtin_popcountll(value);
}

} // namespace util
} // namespace ombix

#endif
