#ifndef OMBIX_JS_VALUE_JS_NUMBER_CONVERSION_HPP
#define OMBIX_JS_VALUE_JS_NUMBER_CONVERSION_HPP

// JavaScript numbers (doubles) to stored integers, floats and timestamps and
// back, defined for every input: C++ leaves a double out of an integer's or a
// float's range undefined, and seconds * 1000 may overflow.

#include "core/timestamp.hpp"

#include <cstdint>
#include <optional>

namespace ombix {
namespace js {

/// Truncated toward zero; beyond the range the nearest bound, NaN 0.
int64_t clamp_to_int64(double value) noexcept;

/// The same integer for a whole number in the 64-bit range; none for a
/// fraction, NaN, an infinity or a number beyond the range.
std::optional<int64_t> exact_int64(double value) noexcept;

/// The nearest float; beyond the float range an infinity of the same sign.
float narrow_to_float(double value) noexcept;

/// Milliseconds since 1970 as seconds and nanoseconds, both truncated toward
/// zero, so both are negative or zero before 1970 (-1500 ms is -1 s and
/// -500000000 ns); the fraction of a millisecond is dropped.
Timestamp timestamp_from_milliseconds(double milliseconds) noexcept;

/// seconds * 1000 + nanoseconds / 1000000 (truncated). Computed in 64-bit
/// integers while they hold it, otherwise in doubles: such a time is no valid
/// Date anyway, and the engine makes it an invalid one.
double milliseconds_from_timestamp(Timestamp timestamp) noexcept;

} // namespace js
} // namespace ombix

#endif
