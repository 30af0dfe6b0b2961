#ifndef OMBIX_JS_VALUE_JS_PROPERTY_ACCESS_HPP
#define OMBIX_JS_VALUE_JS_PROPERTY_ACCESS_HPP

// Which engine values a property accepts, a property's value as an engine
// value, and one engine value appended to a list. JavaScript thread only;
// engine exceptions are thrown as js::Exception.

#include "js/jsc/jsc_forward.hpp"
#include "object-store/src/property.hpp"

#include <JavaScriptCore/JSValueRef.h>

#include <optional>
#include <string>

namespace ombix {

class List;
class Object;
class ObjectSchema;
class Table;

namespace js {

class NativeAccessor;
class String;

/// The engine string of a property's name, made once per name and thread:
/// making one for every read and write dominated both.
const String& property_name(const Property& property);

/// Whether `value` is acceptable for a property of `type` (linking to
/// `object_type`). Values for links are not examined here (the link
/// conversion refuses wrong ones); a List or Results passes for a list
/// exactly when its element type matches, without looking at its elements;
/// an array for a list of values passes when every element does.
bool fits_property_type(JSContextRef ctx, JSValueRef value, PropertyType type, const std::string& object_type);
/// The same for a value whose engine type the caller has already asked.
bool fits_property_type(JSContextRef ctx, JSValueRef value, JSType value_type, PropertyType type,
                        const std::string& object_type);

/// Throws TypeErrorException "Property must be of type '<type>', got (<value>)"
/// unless `value` may be added to `list`.
void check_list_element(JSContextRef ctx, const List& list, JSValueRef value);

/// The value of `property` of `object` for JavaScript: numbers, booleans,
/// strings, ArrayBuffers, Dates, null, and new Object, List and Results
/// instances. Throws what Object::verify_attached throws, and
/// std::runtime_error "'Any' type is unsupported".
JSValueRef read_property(NativeAccessor& accessor, const Object& object, const Property& property);

/// The object link `property` (a link, not a list) of `object` holds; none
/// where it is null. Throws what read_property throws.
std::optional<Object> read_link(const Object& object, const Property& property);

/// Where the objects that linking-objects `property` of `object`'s type lists
/// come from: their table, the column of theirs that links here, and their
/// type.
struct LinkOrigin {
    Table& table;
    size_t column;
    const ObjectSchema& object_schema;
};
/// Throws std::runtime_error when the schema has no such type or property.
LinkOrigin linking_objects_origin(const Object& object, const Property& property);

/// The element at `index` of `list` for JavaScript, as read_property gives
/// a value of the element's type. `accessor` is one made for the list.
JSValueRef read_list_element(NativeAccessor& accessor, const List& list, size_t index);

/// Converts `value` by the list's element type and appends it; an object is
/// taken as NativeAccessor::to_row takes it, with `create` set. `accessor` is
/// one made for the list.
void list_add(NativeAccessor& accessor, List& list, JSValueRef value, bool update);

} // namespace js
} // namespace ombix

#endif
