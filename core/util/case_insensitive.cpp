/*
 * Compares and searches text in place against a needle held in an upper-case and a lower-case
 * form. Both searches confirm a candidate position through equals_ignoring_case, so they share its
 * rule for multi-byte characters. contains_ignoring_case also needs the skip table, which must be
 * built beforehand from the same two forms and size. Wildcard patterns go to
 * util::wildcard_match_ins instead.
 */
#include "core/util/case_insensitive.hpp"

#include "core/util/wildcard.hpp"

namespace ombix {

util::Optional<std::string> change_ascii_case(StringData text, bool upper)
{
    // A std::string must not be built from a null pointer, so a null text borrows the empty
    // literal.
    std::string result(text.data() ? text.data() : "", text.size());
    const char from = upper ? 'a' : 'A';
    const int shift = upper ? 'A' - 'a' : 'a' - 'A';
    for (char& c : result) {
        // The cast makes a negative difference large, so one comparison tests both ends of the
        // range: from 'a', 'z' gives 25 and passes, while 'A' gives -32, which becomes 224 and
        // fails.
        if (static_cast<unsigned char>(c - from) < 26)
            c = char(c + shift);
    }
    return result;
}

std::string change_ascii_case_or_empty(StringData text, bool upper)
{
    auto result = change_ascii_case(text, upper);
    return result ? std::move(*result) : std::string();
}

bool equals_ignoring_case(StringData text, const char* upper, const char* lower) noexcept
{
    auto t = reinterpret_cast<const unsigned char*>(text.data());
    auto up = reinterpret_cast<const unsigned char*>(upper);
    auto lo = reinterpret_cast<const unsigned char*>(lower);
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        if (t[i] < 0x80) {
            if (t[i] != lo[i] && t[i] != up[i])
                return false;
            ++i;
            continue;
        }
        // A multi-byte character must match one form as a whole, never a mix
        // of bytes from both.
        size_t end = i + 1;
        while (end < n && (t[end] & 0xC0) == 0x80)
            ++end;
        bool as_lower = true, as_upper = true;
        for (size_t k = i; k < end; ++k) {
            as_lower = as_lower && t[k] == lo[k];
            as_upper = as_upper && t[k] == up[k];
        }
        if (!as_lower && !as_upper)
            return false;
        i = end;
    }
    return true;
}

size_t find_ignoring_case(StringData haystack, const char* upper, const char* lower, size_t needle_size) noexcept
{
    const size_t n = haystack.size();
    if (needle_size > n)
        return n;
    const char* h = haystack.data();
    for (size_t p = 0; p + needle_size <= n; ++p) {
        if (equals_ignoring_case(StringData(h + p, needle_size), upper, lower))
            return p;
    }
    return n;
}

std::array<uint8_t, 256> make_case_insensitive_skip_table(const char* upper, const char* lower,
                                                          size_t needle_size) noexcept
{
    std::array<uint8_t, 256> skip{};
    // The last byte is left out, since its distance would be 0. For "abcb" the entries are a 3, b
    // 2, c 1.
    for (size_t i = 0; i + 1 < needle_size; ++i) {
        size_t distance = needle_size - 1 - i;
        // Capping at 255 only shortens a shift, so no occurrence is skipped.
        uint8_t entry = distance < 255 ? uint8_t(distance) : 255;
        skip[static_cast<unsigned char>(upper[i])] = entry;
        skip[static_cast<unsigned char>(lower[i])] = entry;
    }
    return skip;
}

bool contains_ignoring_case(StringData haystack, const char* upper, const char* lower, size_t needle_size,
                            const std::array<uint8_t, 256>& skip) noexcept
{
    const size_t n = haystack.size();
    // Must come first: needle_size - 1 would wrap for 0.
    if (needle_size == 0)
        return n != 0;
    const size_t last = needle_size - 1;
    if (last >= n)
        return false;
    const char* h = haystack.data();
    // p is where the needle's last byte would lie, so the window starts at p - last.
    size_t p = last;
    while (p < n) {
        char c = h[p];
        if ((c == lower[last] || c == upper[last]) &&
            equals_ignoring_case(StringData(h + p - last, needle_size), upper, lower))
            return true;
        uint8_t s = skip[static_cast<unsigned char>(c)];
        // Entry 0 means the byte is not among the earlier needle bytes, so the whole needle moves
        // past it. Searching "abc" in "xxabc", p = 2 reads 'a', moves by 2, and the window ending
        // at 4 matches.
        p += s ? s : needle_size;
    }
    return false;
}

bool like_ignoring_case(StringData text, StringData lower, StringData upper) noexcept
{
    if (text.is_null() || upper.is_null())
        return text.is_null() && upper.is_null();
    // The length comes from the upper form alone, so the lower form must be as long.
    return util::wildcard_match_ins(text.data(), text.size(), upper.data(), lower.data(), upper.size());
}

} // namespace ombix
