// Which engine values a property of a given type accepts.

#include "core/util/base64.hpp"
#include "js/value/js_instances.hpp"
#include "js/value/js_property_access.hpp"
#include "js/jsc/jsc_object.hpp"
#include "js/jsc/jsc_value.hpp"
#include "object-store/src/list.hpp"
#include "object-store/src/object_schema.hpp"
#include "object-store/src/results.hpp"

#include <cmath>
#include <string>

namespace ombix {
namespace js {

namespace {

// Decided on the engine type where it suffices: every engine call takes the
// engine's lock, and objects are created by the thousand.
bool element_fits(JSContextRef ctx, JSValueRef value, JSType value_type, PropertyType type)
{
    if (is_nullable(type) && (value_type == kJSTypeNull || value_type == kJSTypeUndefined))
        return true;
    switch (base_type(type)) {
        case PropertyType::Int:
        case PropertyType::Float:
        case PropertyType::Double:
            return value_type == kJSTypeNumber;
        case PropertyType::Bool:
            return value_type == kJSTypeBoolean;
        case PropertyType::String:
            return value_type == kJSTypeString;
        case PropertyType::Data:
            // Text is taken as Base64, and other text is refused here, where the
            // property can be named: decoded leniently, "hello world" would
            // store 7 bytes nobody meant.
            if (value_type == kJSTypeString) {
                const std::string text = ValueOps::to_string(ctx, value).str();
                return util::is_padded_base64(text.data(), text.size());
            }
            return ValueOps::is_binary(ctx, value);
        case PropertyType::Date:
            // A date whose time reads as NaN (an invalid Date, or text that is no
            // date) is refused here, where the property can be named.
            if (value_type == kJSTypeString)
                return !std::isnan(JSValueToNumber(ctx, ValueOps::to_date(ctx, value), nullptr));
            return ValueOps::is_date(ctx, value) && !std::isnan(JSValueToNumber(ctx, value, nullptr));
        case PropertyType::Object:
        case PropertyType::LinkingObjects:
            return true;
        default:
            return false;
    }
}

// A collection's elements match when their type (without the list flag)
// does, and for objects when they are of the same type.
template <class Collection>
bool collection_fits(const Collection& collection, PropertyType type, const std::string& object_type)
{
    const PropertyType element = type & ~PropertyType::Array;
    if ((collection.get_type() & ~PropertyType::Array) != element)
        return false;
    return base_type(element) != PropertyType::Object || collection.get_object_schema().name == object_type;
}

} // namespace

bool fits_property_type(JSContextRef ctx, JSValueRef value, PropertyType type, const std::string& object_type)
{
    return fits_property_type(ctx, value, JSValueGetType(ctx, value), type, object_type);
}

bool fits_property_type(JSContextRef ctx, JSValueRef value, JSType value_type, PropertyType type,
                        const std::string& object_type)
{
    if (!is_array(type))
        return element_fits(ctx, value, value_type, type);
    if (const List* list = list_of_instance(ctx, value))
        return collection_fits(*list, type, object_type);
    if (const Results* results = results_of_instance(ctx, value))
        return collection_fits(*results, type, object_type);
    if (!ValueOps::is_array(ctx, value))
        return false;
    if (base_type(type) == PropertyType::Object)
        return true;
    JSObjectRef array = ValueOps::to_object(ctx, value);
    const uint32_t length = ObjectOps::validated_get_length(ctx, array);
    for (uint32_t i = 0; i < length; ++i) {
        JSValueRef element = ObjectOps::get_property(ctx, array, i);
        if (!element_fits(ctx, element, JSValueGetType(ctx, element), type))
            return false;
    }
    return true;
}

void check_list_element(JSContextRef ctx, const List& list, JSValueRef value)
{
    const PropertyType type = list.get_type();
    const bool objects = base_type(type) == PropertyType::Object;
    const std::string object_type = objects ? list.get_object_schema().name : std::string();
    if (!fits_property_type(ctx, value, type, object_type)) {
        const TypeErrorException refused("Property", objects ? object_type : string_for_property_type(type),
                                         ValueOps::to_string(ctx, value));
        throw TypeErrorException(std::string(refused.what()) + " for " + list.get_property_path());
    }
}

} // namespace js
} // namespace ombix
