/*
 * Names a property's type for messages by splitting its value in two: the base type chooses the
 * word, and the flags add suffixes.
 */
#include "js/value/js_errors.hpp"

#include "object-store/src/property.hpp"

#include <stdexcept>

namespace ombix {
namespace js {

std::string type_string(const Property& property)
{
    const uint8_t type = uint8_t(property.type);
    std::string word;
    // Only the low six bits choose the word, so a nullable or list property reaches the same case
    // as its plain type.
    switch (PropertyType(type & 0x3f)) {
        case PropertyType::Int:
        case PropertyType::Float:
        case PropertyType::Double:
            word = "number";
            break;
        case PropertyType::Bool:
            word = "boolean";
            break;
        case PropertyType::String:
            word = "string";
            break;
        case PropertyType::Data:
            word = "binary";
            break;
        case PropertyType::Date:
            word = "date";
            break;
        case PropertyType::Object:
        case PropertyType::LinkingObjects:
            word = property.object_type;
            break;
        default:
            throw std::runtime_error("'Any' type is not supported");
    }
    // The order of the two tests fixes the order of the suffixes: a nullable list of Int gives
    // "number?[]".
    if (type & uint8_t(PropertyType::Nullable))
        word += "?";
    if (type & uint8_t(PropertyType::Array))
        word += "[]";
    return word;
}

} // namespace js
} // namespace ombix
