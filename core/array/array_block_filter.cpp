/*
 * Tests a run of packed integers against an interval filter and clears the match bytes of those
 * that fail, leaving the rest as they were, so filters can be applied in turn to one block.
 * filter_elements turns the runtime width into a compile-time one, then chooses a verdict table
 * for widths below 8 or a range comparison from 8 up. In nullable data an element equal to the
 * marker takes the null verdict, whether or not it lies in the interval.
 */
#include "core/array/array_block_filter.hpp"

#include "core/array/array_direct.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "The width-1 filter reads eight verdict bytes as a little-endian word"
#endif

namespace ombix {

namespace {

// Widths 8 to 64: the interval is cut to the width's bounds and tested in the
// width's own type, as one unsigned comparison.
template <size_t W>
void filter_wide(const char* data, size_t first, size_t count, const IntegerBlockFilter& filter, bool nullable,
                 int64_t null_marker, uint8_t* matches) noexcept
{
    using T = std::conditional_t<W == 8, int8_t,
                                 std::conditional_t<W == 16, int16_t, std::conditional_t<W == 32, int32_t, int64_t>>>;
    using U = std::make_unsigned_t<T>;
    // Without the cut, narrowing to T would wrap: at width 8 a `hi` of 300 would become 44 instead
    // of 127.
    const int64_t lo = std::max(filter.lo, lbound_for_width<W>());
    const int64_t hi = std::min(filter.hi, ubound_for_width<W>());
    const uint8_t outside = filter.outside;
    const uint8_t null_verdict = filter.null_verdict;
    const T marker = T(null_marker);
    const char* values = data + first * sizeof(T);

    if (lo > hi) {
        // No stored value lies in the interval: every value gets the same verdict.
        if (!nullable) {
            // When values outside the interval pass, nothing has to be cleared.
            if (!outside)
                std::memset(matches, 0, count);
            return;
        }
        filter_values<T>(values, count, matches, [=](T e) { return uint8_t(e == marker ? null_verdict : outside); });
        return;
    }
    // Values below `lo` wrap to large unsigned numbers, so one comparison tests both ends. For -3
    // to 5 at width 8, base is 253 and span 8: -3 gives 0 and passes, -4 gives 255 and 6 gives 9,
    // and both fail.
    const U base = U(T(lo));
    const U span = U(U(T(hi)) - base);
    if (!nullable) {
        filter_values<T>(values, count, matches,
                         [=](T e) { return uint8_t(uint8_t(U(U(e) - base) <= span) ^ outside); });
        return;
    }
    filter_values<T>(values, count, matches, [=](T e) {
        // Selects without a branch: `is_null` is 0 or 1 and masks out one of the two verdicts.
        const uint8_t is_null = e == marker;
        const uint8_t value_verdict = uint8_t(uint8_t(U(U(e) - base) <= span) ^ outside);
        return uint8_t((value_verdict & uint8_t(is_null ^ 1)) | (null_verdict & is_null));
    });
}

// Widths 0 to 4 hold at most 16 distinct values: their verdicts are looked up.
template <size_t W>
void filter_narrow(const char* data, size_t first, size_t count, const IntegerBlockFilter& filter, bool nullable,
                   int64_t null_marker, uint8_t* matches) noexcept
{
    // One entry per possible value, 16 at width 4. A marker that the width cannot hold matches no
    // entry.
    uint8_t verdicts[size_t(1) << W];
    for (int64_t v = 0; v <= ubound_for_width<W>(); ++v)
        verdicts[v] = uint8_t(nullable && v == null_marker ? filter.null_verdict : filter.passes(v));
    if constexpr (W == 0) {
        // Every element is 0.
        (void)data, (void)first;
        if (!verdicts[0])
            std::memset(matches, 0, count);
        return;
    }
    size_t i = 0;
    if constexpr (W == 1) {
        // Eight elements a byte: each bit becomes a byte of 0 or 1, then picks
        // the verdict of 0 or of 1.
        const uint64_t ones = 0x0101010101010101ULL;
        const uint64_t if_0 = verdicts[0] * ones;
        const uint64_t if_1 = verdicts[1] * ones;
        // Goes one by one up to a byte boundary, since the loop below reads whole bytes: `first` =
        // 5 takes 3 elements here.
        for (; i < count && (first + i) % 8 != 0; ++i)
            matches[i] &= verdicts[get_direct<1>(data, first + i)];
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data) + (first + i) / 8;
        for (; i + 8 <= count; i += 8, ++bytes) {
            // The product copies the byte into all eight, and the mask keeps bit k in byte k.
            // Adding 0x7F sets the top bit of each nonzero byte and cannot carry, as 0x80 + 0x7F
            // is 0xFF. Input 0x05 thus gives bytes 1, 0, 1, 0, 0, 0, 0, 0, lowest first.
            const uint64_t bits = ((((*bytes * ones) & 0x8040201008040201ULL) + 0x7F7F7F7F7F7F7F7FULL) >> 7) & ones;
            const uint64_t verdict = (bits & if_1) | (~bits & if_0);
            uint64_t m;
            // Copied through memcpy because `matches + i` need not be aligned for a 64-bit access.
            std::memcpy(&m, matches + i, sizeof m);
            m &= verdict;
            std::memcpy(matches + i, &m, sizeof m);
        }
    }
    // Handles all elements of widths 2 and 4, and the fewer than eight left over at width 1.
    for (; i < count; ++i)
        matches[i] &= verdicts[get_direct<W>(data, first + i)];
}

} // namespace

void filter_elements(const char* data, size_t width, size_t first, size_t count, const IntegerBlockFilter& filter,
                     bool nullable, int64_t null_marker, uint8_t* matches) noexcept
{
    dispatch_width(width, [&](auto w) {
        constexpr size_t W = decltype(w)::value;
        // Must be resolved at compile time: filter_narrow instantiated for a wide width would
        // declare a table of 2^W entries.
        if constexpr (W < 8)
            filter_narrow<W>(data, first, count, filter, nullable, null_marker, matches);
        else
            filter_wide<W>(data, first, count, filter, nullable, null_marker, matches);
    });
}

} // namespace ombix
