#ifndef OMBIX_JS_JSC_JSC_INDEX_HPP
#define OMBIX_JS_JSC_JSC_INDEX_HPP

// Whether a property name is an index, read from its UTF-16 code units.

#include <JavaScriptCore/JavaScript.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace ombix {
namespace js {

/// Leading blanks are skipped, then an optional "-" and at least one decimal
/// digit, digits only. A name with anything else after the blanks, with no
/// digit, or whose value passes 2^63 - 1, is not an index.
std::optional<int64_t> parse_index(const JSChar* units, size_t length) noexcept;

inline std::optional<int64_t> parse_index(JSStringRef name) noexcept
{
    return parse_index(JSStringGetCharactersPtr(name), JSStringGetLength(name));
}

} // namespace js
} // namespace ombix

#endif
