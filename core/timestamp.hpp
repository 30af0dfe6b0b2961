#ifndef OMBIX_TIMESTAMP_HPP
#define OMBIX_TIMESTAMP_HPP

#include "core/util/null.hpp"

#include <cstdint>

namespace ombix {

/// A point in time as signed seconds and signed nanoseconds, or null. Values
/// order by seconds, then nanoseconds. A null timestamp equals only a null
/// timestamp and is neither less nor greater than anything; its parts read as 0.
class Timestamp {
public:
    constexpr Timestamp(null) noexcept
        : m_is_null(true)
    {
    }
    constexpr Timestamp(int64_t seconds, int32_t nanoseconds) noexcept
        : m_seconds(seconds)
        , m_nanoseconds(nanoseconds)
    {
    }
    constexpr Timestamp() noexcept
        : Timestamp(null{})
    {
    }

    constexpr bool is_null() const noexcept
    {
        return m_is_null;
    }
    constexpr int64_t get_seconds() const noexcept
    {
        return m_seconds;
    }
    constexpr int32_t get_nanoseconds() const noexcept
    {
        return m_nanoseconds;
    }

    friend constexpr bool operator==(const Timestamp& a, const Timestamp& b) noexcept
    {
        if (a.m_is_null || b.m_is_null)
            return a.m_is_null && b.m_is_null;
        return a.m_seconds == b.m_seconds && a.m_nanoseconds == b.m_nanoseconds;
    }
    friend constexpr bool operator!=(const Timestamp& a, const Timestamp& b) noexcept
    {
        return !(a == b);
    }
    friend constexpr bool operator<(const Timestamp& a, const Timestamp& b) noexcept
    {
        if (a.m_is_null || b.m_is_null)
            return false;
        return a.m_seconds < b.m_seconds || (a.m_seconds == b.m_seconds && a.m_nanoseconds < b.m_nanoseconds);
    }
    friend constexpr bool operator>(const Timestamp& a, const Timestamp& b) noexcept
    {
        return b < a;
    }
    friend constexpr bool operator<=(const Timestamp& a, const Timestamp& b) noexcept
    {
        return a < b || (!a.m_is_null && a == b);
    }
    friend constexpr bool operator>=(const Timestamp& a, const Timestamp& b) noexcept
    {
        return b <= a;
    }

private:
    int64_t m_seconds = 0;
    int32_t m_nanoseconds = 0;
    bool m_is_null = false;
};

} // namespace ombix

#endif
