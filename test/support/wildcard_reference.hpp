#ifndef OMBIX_TEST_WILDCARD_REFERENCE_HPP
#define OMBIX_TEST_WILDCARD_REFERENCE_HPP

#include <cstddef>
#include <string>
#include <vector>

namespace ombix::test {

/// The position after the UTF-8 character that starts at `i`.
inline size_t utf8_char_end(const std::string& t, size_t i)
{
    if (static_cast<unsigned char>(t[i]) < 0x80)
        return i + 1;
    ++i;
    while (i < t.size() && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80)
        ++i;
    return i;
}

/// Reference matcher for patterns with "*" (any run of bytes) and "?" (one
/// UTF-8 character): a table of which (text position, pattern position) pairs
/// can still reach a full match. Quadratic, but plainly right.
inline bool wildcard_reference(const std::string& t, const std::string& p)
{
    const size_t n = t.size(), m = p.size();
    std::vector<std::vector<char>> ok(n + 1, std::vector<char>(m + 1, 0));
    ok[n][m] = 1;
    for (size_t j = m; j-- > 0;)
        for (size_t i = n + 1; i-- > 0;) {
            if (p[j] == '*')
                ok[i][j] = ok[i][j + 1] || (i < n && ok[i + 1][j]);
            else if (i == n)
                ok[i][j] = 0;
            else if (p[j] == '?')
                ok[i][j] = ok[utf8_char_end(t, i)][j + 1];
            else
                ok[i][j] = t[i] == p[j] && ok[i + 1][j + 1];
        }
    return ok[0][0];
}

} // namespace ombix::test

#endif
