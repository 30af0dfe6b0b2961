#ifndef OMBIX_JS_VALUE_JS_ERRORS_HPP
#define OMBIX_JS_VALUE_JS_ERRORS_HPP

// The words that name property types in the binding's error messages.

#include <string>

namespace ombix {

struct Property;

namespace js {

/// "number", "boolean", "string", "binary", "date" or the linked type's name,
/// then "?" when nullable and "[]" when a list. Throws std::runtime_error
/// "'Any' type is not supported" for a property of type any.
std::string type_string(const Property& property);

} // namespace js
} // namespace ombix

#endif
