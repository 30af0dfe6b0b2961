#ifndef OMBIX_ARRAY_BLOCK_FILTER_HPP
#define OMBIX_ARRAY_BLOCK_FILTER_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>

// Verdicts of an integer condition over a run of a node's elements at once, for
// searches that AND the verdicts of several conditions a block of rows at a
// time. Every integer condition with a constant is an interval test on the
// values (or the complement of one) and a fixed verdict for null, so one kernel
// per width serves them all, comparing in the width's own type.

namespace ombix {

/// The test of one integer condition: a value passes when it lies in
/// [lo, hi] (outside it with `outside`); a null, in a nullable leaf, passes by
/// `null_verdict`. lo > hi is the empty interval.
struct IntegerBlockFilter {
    int64_t lo = 1;
    int64_t hi = 0;
    bool outside = false;
    bool null_verdict = false;

    bool passes(int64_t value) const noexcept { return (lo <= value && value <= hi) != outside; }
};

/// Clears matches[i] for each i < count whose value fails `accept`, the values
/// being `count` consecutive values of type T at `values` (in the host's byte
/// order), and leaves the other entries as they are.
template <class T, class Accept>
void filter_values(const char* values, size_t count, uint8_t* matches, const Accept& accept) noexcept
{
    // Fixed-length runs through local arrays, which nothing else can alias,
    // become vector code at every optimisation level.
    constexpr size_t run = 32;
    size_t i = 0;
    for (; i + run <= count; i += run) {
        T v[run];
        std::memcpy(v, values + i * sizeof(T), sizeof v);
        uint8_t verdicts[run];
        for (size_t j = 0; j < run; ++j)
            verdicts[j] = uint8_t(accept(v[j]));
        for (size_t j = 0; j < run; ++j)
            matches[i + j] &= verdicts[j];
    }
    for (; i < count; ++i) {
        T v;
        std::memcpy(&v, values + i * sizeof(T), sizeof v);
        matches[i] &= uint8_t(accept(v));
    }
}

/// Clears matches[i] for each i < count whose element `first + i` of the node
/// payload `data` (elements of `width` bits) fails `filter`, and leaves the
/// other entries as they are. With `nullable`, elements equal to `null_marker`
/// are nulls. The elements lie within the node.
void filter_elements(const char* data, size_t width, size_t first, size_t count, const IntegerBlockFilter& filter,
                     bool nullable, int64_t null_marker, uint8_t* matches) noexcept;

} // namespace ombix

#endif
