#ifndef OMBIX_UTIL_WILDCARD_HPP
#define OMBIX_UTIL_WILDCARD_HPP

#include <cstddef>

namespace ombix {
namespace util {

// Whole-text wildcard matching. In the pattern "*" matches any run of bytes
// (the empty run too) and "?" exactly one UTF-8 character of the text: a byte
// below 0x80, or a byte of 0x80 and above with the continuation bytes
// (10xxxxxx) that directly follow it. Every other byte matches itself; there
// is no escape. Any number of trailing stars matches the end of the text.
//
// The search keeps only the most recent star as a restart point, so it runs
// in O(text size * pattern size) at worst and allocates nothing. Dropping the
// earlier stars is safe because the position after a star-free stretch of
// pattern never decreases when its start moves right.

/// Case-sensitive match of `text` against `pattern`.
bool wildcard_match(const char* text, size_t text_size, const char* pattern, size_t pattern_size) noexcept;

/// Case-insensitive match: a literal pattern position matches a text byte
/// equal to either form's byte there. Both forms have `pattern_size` bytes and
/// hold their wildcards at the same positions; wildcards are read from `upper`.
bool wildcard_match_ins(const char* text, size_t text_size, const char* upper, const char* lower,
                        size_t pattern_size) noexcept;

} // namespace util
} // namespace ombix

#endif
