/*
 * Turns object identities into their "{hi-lo}" text and back, refusing malformed text through a
 * single exception helper.
 */
#include "sync/object_id.hpp"

#include <cstdio>
#include <stdexcept>

namespace ombix {

std::string ObjectID::to_string() const
{
    // Room for two halves of 16 digits, the two braces, the dash and the terminating null.
    char text[2 * 16 + 4];
    const int n = std::snprintf(text, sizeof text, "{%04llx-%04llx}", static_cast<unsigned long long>(hi),
                                static_cast<unsigned long long>(lo));
    return std::string(text, size_t(n));
}

namespace {

int hex_digit(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

[[noreturn]] void invalid_object_id()
{
    throw std::invalid_argument("Invalid object ID.");
}

uint64_t parse_hex_half(const char* begin, const char* end)
{
    // Sixteen digits fill 64 bits; a longer half would shift its leading digits out unnoticed.
    if (begin == end || end - begin > 16)
        invalid_object_id();
    uint64_t value = 0;
    for (const char* p = begin; p != end; ++p) {
        const int digit = hex_digit(*p);
        if (digit < 0)
            invalid_object_id();
        // Each digit moves the earlier ones up four bits: "1f" gives 1, then 16 + 15 = 31.
        value = (value << 4) | uint64_t(digit);
    }
    return value;
}

} // namespace

ObjectID ObjectID::from_string(StringData text)
{
    const char* const begin = text.data();
    const size_t size = text.size();
    // The shortest valid text is "{0-0}"; testing the size first keeps both brace reads inside the
    // text.
    if (size < 5 || begin[0] != '{' || begin[size - 1] != '}')
        invalid_object_id();
    const char* const last = begin + size - 1;
    const char* dash = begin + 1;
    // Splits at the first dash, so a second one ends up in the lo half and is refused there as a
    // non-digit.
    while (dash != last && *dash != '-')
        ++dash;
    if (dash == last)
        invalid_object_id();
    const uint64_t hi = parse_hex_half(begin + 1, dash);
    const uint64_t lo = parse_hex_half(dash + 1, last);
    return ObjectID(hi, lo);
}

std::ostream& operator<<(std::ostream& out, ObjectID id)
{
    return out << id.to_string();
}

} // namespace ombix
