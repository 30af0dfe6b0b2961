#include "core/util/wildcard.hpp"

namespace ombix {
namespace util {

namespace {

struct ExactByte {
    const char* pattern;
    bool operator()(char c, size_t p) const noexcept
    {
        return c == pattern[p];
    }
};

struct EitherCase {
    const char* upper;
    const char* lower;
    bool operator()(char c, size_t p) const noexcept
    {
        return c == upper[p] || c == lower[p];
    }
};

/// End of the UTF-8 character that starts at `t` (see the header for "?").
inline size_t next_char(const char* text, size_t n, size_t t) noexcept
{
    if (static_cast<unsigned char>(text[t]) < 0x80)
        return t + 1;
    ++t;
    while (t < n && (static_cast<unsigned char>(text[t]) & 0xC0) == 0x80)
        ++t;
    return t;
}

template <class Literal>
bool match(const char* text, size_t n, const char* pattern, size_t m, Literal literal) noexcept
{
    const size_t none = size_t(-1);
    size_t t = 0, p = 0;
    size_t star_p = none; // pattern position just after the most recent star
    size_t star_t = 0;    // text position that star currently stops at
    while (t < n) {
        if (p < m) {
            char c = pattern[p];
            if (c == '*') {
                star_p = ++p;
                star_t = t;
                continue;
            }
            if (c == '?') {
                t = next_char(text, n, t);
                ++p;
                continue;
            }
            if (literal(text[t], p)) {
                ++t;
                ++p;
                continue;
            }
        }
        if (star_p == none)
            return false;
        // Let the most recent star take one more byte and retry after it.
        t = ++star_t;
        p = star_p;
    }
    while (p < m && pattern[p] == '*')
        ++p;
    return p == m;
}

} // anonymous namespace

bool wildcard_match(const char* text, size_t text_size, const char* pattern, size_t pattern_size) noexcept
{
    return match(text, text_size, pattern, pattern_size, ExactByte{pattern});
}

bool wildcard_match_ins(const char* text, size_t text_size, const char* upper, const char* lower,
                        size_t pattern_size) noexcept
{
    return match(text, text_size, upper, pattern_size, EitherCase{upper, lower});
}

} // namespace util
} // namespace ombix
