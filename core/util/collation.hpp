#ifndef OMBIX_UTIL_COLLATION_HPP
#define OMBIX_UTIL_COLLATION_HPP

#include "core/util/string_data.hpp"

#include <cstdint>

namespace ombix {

/// Number of code points (U+0000 to U+024F) that have a collation weight.
constexpr uint32_t collation_table_size = 592;

/// The weight of a code point below `collation_table_size`: its place in the
/// collation order of Basic Latin and the Latin supplements and extensions.
/// The weights are a permutation of 0..591.
uint32_t collation_weight(uint32_t code_point) noexcept;

/// True when UTF-8 text `a` sorts before `b`: character by character, code
/// points below U+0250 by collation weight (letters case by case, lower case
/// first, accented forms after their base letter), all others by code point;
/// a proper prefix sorts first, and null equals empty. The bytes are not
/// validated: a byte that does not start a complete sequence counts as one
/// character whose code point is the byte's value, so any byte strings are
/// ordered strictly and weakly. Works in place and allocates nothing.
bool utf8_collate_less(StringData a, StringData b) noexcept;

/// -1, 0 or 1 as `a` sorts before, equal to or after `b` in one pass over the
/// text: by the order of utf8_collate_less, and text that collates equal but
/// differs in its bytes (overlong encodings) by its bytes, so 0 means equal
/// bytes (or null and empty).
int utf8_collate_compare(StringData a, StringData b) noexcept;

/// A number below 2^60 that orders as the text's first characters: when the
/// prefixes of `a` and `b` differ, utf8_collate_compare(a, b) has the sign of
/// their difference; equal prefixes decide nothing. Sorts compare it first to
/// stay out of the text.
uint64_t utf8_collate_prefix(StringData text) noexcept;

/// The prefix of the text from byte `offset` on, in the form of
/// utf8_collate_prefix: texts whose characters before their offsets are the
/// same code points order as the prefixes from there when those differ.
/// Advances `offset` past the characters read, so that prefixes taken in turn
/// cover the text; it is left at the end of the text or at a character without
/// weight (which ends a prefix and is not passed).
uint64_t utf8_collate_prefix(StringData text, size_t& offset) noexcept;

/// The end of the last whole character of `text` from byte `offset` on that
/// ends at or before byte `limit` (at most the text's size), characters read
/// as utf8_collate_prefix reads them; `chars` is set to how many there are.
/// Texts whose bytes in [offset, limit) are the same hold the same code points
/// there, so their prefixes may start from the end this answers.
size_t utf8_whole_chars(StringData text, size_t offset, size_t limit, size_t& chars) noexcept;

/// A prefix holds this many characters, each in this many bits, the first the
/// highest: 0 for the end of the text, the weight + 1 of a weighted one, and
/// `collation_prefix_unweighted` for one without weight, after which the
/// prefix holds nothing.
constexpr unsigned collation_prefix_chars = 6;
constexpr unsigned collation_prefix_bits = 10;
constexpr uint64_t collation_prefix_unweighted = (uint64_t(1) << collation_prefix_bits) - 1;

} // namespace ombix

#endif
