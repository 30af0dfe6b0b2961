#ifndef OMBIX_UTIL_CASE_INSENSITIVE_HPP
#define OMBIX_UTIL_CASE_INSENSITIVE_HPP

#include "core/util/optional.hpp"
#include "core/util/string_data.hpp"

#include <array>
#include <cstdint>
#include <string>

// Case-insensitive tests of the string conditions. The caller prepares an
// upper-case and a lower-case form of the needle once (`change_ascii_case`),
// and stored text is compared byte by byte against both forms in place. Only
// ASCII letters differ between the forms, so every other byte, each byte of a
// multi-byte character included, must match exactly.

namespace ombix {

/// A copy of `text` with ASCII letters mapped to upper case (`upper`) or to
/// lower case; every other byte is copied unchanged. Always holds a value; a
/// null text gives the empty string.
util::Optional<std::string> change_ascii_case(StringData text, bool upper);

/// `change_ascii_case` as a plain string.
std::string change_ascii_case_or_empty(StringData text, bool upper);

/// True when `text` equals the needle ignoring case. Both forms hold at least
/// text.size() bytes (callers compare lengths first). Each byte must equal the
/// byte of either form at its offset, and a multi-byte character (a byte of
/// 0x80 and above with the 10xxxxxx bytes after it) must equal one form as a
/// whole. The empty text is equal.
bool equals_ignoring_case(StringData text, const char* upper, const char* lower) noexcept;

/// Byte offset of the first case-insensitive occurrence of the needle (of
/// `needle_size` bytes) in `haystack`, or haystack.size() when there is none.
/// The empty needle is found at 0.
size_t find_ignoring_case(StringData haystack, const char* upper, const char* lower, size_t needle_size) noexcept;

/// Skip table of `contains_ignoring_case`: for each of the first
/// `needle_size` - 1 needle positions i, the entries of both forms' bytes at i
/// hold min(needle_size - 1 - i, 255), later positions winning; all other
/// entries are 0.
std::array<uint8_t, 256> make_case_insensitive_skip_table(const char* upper, const char* lower,
                                                          size_t needle_size) noexcept;

/// Whether the needle occurs in `haystack` ignoring case (a Horspool search
/// with `skip` from `make_case_insensitive_skip_table`). The empty needle
/// occurs in every non-empty haystack.
bool contains_ignoring_case(StringData haystack, const char* upper, const char* lower, size_t needle_size,
                            const std::array<uint8_t, 256>& skip) noexcept;

/// Case-insensitive wildcard match of `text` against a pattern given in both
/// forms (see util/wildcard.hpp). When the text or the upper form is null the
/// result is whether both are.
bool like_ignoring_case(StringData text, StringData lower, StringData upper) noexcept;

} // namespace ombix

#endif
