#include "js/jsc/jsc_index.hpp"

#include <cctype>
#include <cwctype>
#include <limits>

namespace ombix {
namespace js {

static bool is_blank(JSChar c) noexcept
{
    return c < 128 ? std::isspace(int(c)) != 0 : std::iswspace(wint_t(c)) != 0;
}

std::optional<int64_t> parse_index(const JSChar* units, size_t length) noexcept
{
    size_t i = 0;
    while (i < length && is_blank(units[i]))
        ++i;
    const bool negative = i < length && units[i] == '-';
    if (negative)
        ++i;
    // A name without digits ("", " ", "-") is a property name: read as 0 it
    // would make `list[""] = v` overwrite the first element.
    if (i == length)
        return std::nullopt;
    constexpr uint64_t max = uint64_t(std::numeric_limits<int64_t>::max());
    uint64_t value = 0;
    for (; i < length; ++i) {
        const JSChar c = units[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        const uint64_t digit = c - '0';
        if (value > (max - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return negative ? -int64_t(value) : int64_t(value);
}

} // namespace js
} // namespace ombix
