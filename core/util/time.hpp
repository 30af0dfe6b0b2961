#ifndef OMBIX_UTIL_TIME_HPP
#define OMBIX_UTIL_TIME_HPP

#include <cstdint>
#include <ctime>

namespace ombix {
namespace util {

/// Sleeps for about `milliseconds` (one nanosleep; an interrupted sleep is
/// not resumed).
void sleep_ms(uint64_t milliseconds) noexcept;

/// Seconds since 1970-01-01T00:00:00Z of a broken-down UTC time (fields as
/// for timegm; out-of-range fields are normalised, not refused).
int64_t timegm_utc(const std::tm& utc) noexcept;

} // namespace util
} // namespace ombix

#endif
