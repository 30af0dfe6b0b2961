#include "core/util/time.hpp"

#include <time.h>

namespace ombix {
namespace util {

void sleep_ms(uint64_t milliseconds) noexcept
{
    struct timespec ts;
    ts.tv_sec = time_t(milliseconds / 1000);
    ts.tv_nsec = long(milliseconds % 1000) * 1000000;
    ::nanosleep(&ts, nullptr);
}

int64_t timegm_utc(const std::tm& utc) noexcept
{
    std::tm copy = utc; // timegm normalises its argument in place
    return int64_t(::timegm(&copy));
}

} // namespace util
} // namespace ombix
