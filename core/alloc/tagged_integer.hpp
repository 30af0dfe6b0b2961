#ifndef OMBIX_ALLOC_TAGGED_INTEGER_HPP
#define OMBIX_ALLOC_TAGGED_INTEGER_HPP

#include <cstdint>

namespace ombix {

/// An integer in an element of a node that holds refs: stored as 2v + 1, so that
/// its lowest bit tells it from a ref (refs are multiples of 8).
constexpr int64_t tagged(uint64_t value) noexcept
{
    return int64_t(value << 1 | 1);
}

/// The integer of a tagged element.
constexpr uint64_t untagged(int64_t element) noexcept
{
    return uint64_t(element) >> 1;
}

} // namespace ombix

#endif
