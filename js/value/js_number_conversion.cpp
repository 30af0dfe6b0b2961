#include "js/value/js_number_conversion.hpp"

#include <cmath>
#include <limits>

namespace ombix {
namespace js {

int64_t clamp_to_int64(double value) noexcept
{
    if (std::isnan(value))
        return 0;
    // 2^63 is exact in a double; every double below it and at or above -2^63
    // truncates into range.
    constexpr double limit = 9223372036854775808.0;
    if (value >= limit)
        return std::numeric_limits<int64_t>::max();
    if (value < -limit)
        return std::numeric_limits<int64_t>::min();
    return int64_t(value);
}

std::optional<int64_t> exact_int64(double value) noexcept
{
    // NaN fails the range test.
    constexpr double limit = 9223372036854775808.0;
    if (!(value >= -limit && value < limit) || std::trunc(value) != value)
        return std::nullopt;
    return int64_t(value);
}

float narrow_to_float(double value) noexcept
{
    constexpr double max = std::numeric_limits<float>::max();
    // Values between the largest float and the next power of two round to it
    // or to infinity as the conversion of the hardware would; beyond, infinity.
    if (value > max || value < -max) {
        const double half_ulp_above = max + std::ldexp(1.0, 103);
        if (value >= half_ulp_above)
            return std::numeric_limits<float>::infinity();
        if (value <= -half_ulp_above)
            return -std::numeric_limits<float>::infinity();
        return value > 0 ? float(max) : -float(max);
    }
    return float(value);
}

Timestamp timestamp_from_milliseconds(double milliseconds) noexcept
{
    const int64_t seconds = clamp_to_int64(milliseconds / 1000.0);
    const int64_t remainder = clamp_to_int64(milliseconds) % 1000;
    return Timestamp(seconds, int32_t(remainder * 1000000));
}

double milliseconds_from_timestamp(Timestamp timestamp) noexcept
{
    const int64_t seconds = timestamp.get_seconds();
    const int64_t fraction = timestamp.get_nanoseconds() / 1000000;
    int64_t milliseconds;
    if (!__builtin_mul_overflow(seconds, int64_t(1000), &milliseconds) &&
        !__builtin_add_overflow(milliseconds, fraction, &milliseconds))
        return double(milliseconds);
    return double(seconds) * 1000.0 + double(fraction);
}

} // namespace js
} // namespace ombix
