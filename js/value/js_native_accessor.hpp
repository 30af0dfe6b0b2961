#ifndef OMBIX_JS_VALUE_JS_NATIVE_ACCESSOR_HPP
#define OMBIX_JS_VALUE_JS_NATIVE_ACCESSOR_HPP

// The one conversion point between engine values and database values, made on
// the stack for one operation (an object creation, a property read or write,
// a list call) on the JavaScript thread, and never shared.
//
// It keeps one string and one binary buffer: a StringData or BinaryData it
// returns points into them and stays valid until the same accessor converts
// the next value of that kind, or ends. Every engine exception raised on the
// way is thrown as js::Exception.

#include "core/util/binary_data.hpp"
#include "core/util/string_data.hpp"
#include "core/table/row_expr.hpp"
#include "core/timestamp.hpp"
#include "core/util/optional.hpp"
#include "js/jsc/jsc_exception.hpp"
#include "object-store/src/property.hpp"
#include "object-store/src/shared_ombix.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombix {

class List;
class Object;
class ObjectSchema;
class Results;
struct Property;

namespace js {

class NativeAccessor {
public:
    /// Converts for objects of `object_schema` (may be null when no object is
    /// created or expected).
    NativeAccessor(JSContextRef ctx, SharedOmbix ombix, const ObjectSchema* object_schema) noexcept;
    /// For the elements of `list`: its target type for a list of objects.
    NativeAccessor(JSContextRef ctx, const List& list);
    /// For the link or list `property` of the parent's objects: its target
    /// type from the handle's schema (none when the schema has no such type).
    /// The refusals of to_row then name the property and its owner's type.
    NativeAccessor(const NativeAccessor& parent, const Property& property);

    JSContextRef context() const noexcept
    {
        return m_ctx;
    }
    const SharedOmbix& ombix() const noexcept
    {
        return m_ombix;
    }
    const ObjectSchema* object_schema() const noexcept
    {
        return m_object_schema;
    }

    /// One database value of kind T: util::Optional of int64_t, bool, float or
    /// double (empty for null and undefined), the same without Optional (no
    /// null case), StringData and BinaryData (null views for null and
    /// undefined), or Timestamp (null for null and undefined). A value of the
    /// wrong type throws TypeErrorException naming "Property"; NaN throws
    /// std::invalid_argument "Value 'NaN' not convertible to a number.".
    template <class T>
    T to_native(JSValueRef value);
    /// to_native<StringData> for a value whose engine type the caller has
    /// already asked: each engine call takes the engine's lock.
    StringData to_string_data(JSValueRef value, JSType type);
    /// The same into `buffer`, which the view then points into.
    StringData to_string_data(JSValueRef value, JSType type, std::string& buffer);

    /// The row of a database object for a link or a list element. An object of
    /// this handle is taken as it is, once it is found alive and of this
    /// accessor's type; anything else needs `create`, which makes (or, with
    /// `update` and an existing primary key, updates) an object of this type.
    /// Throws TypeErrorException for a value that is no object, std::runtime_error
    /// "Ombix object is from another Ombix" and NonOmbixObjectException without
    /// `create`, InvalidatedObjectException for a deleted object, and
    /// std::invalid_argument for an object of another type. Made for a
    /// property, the type and mismatch messages name it ("Task.tags").
    RowExpr to_row(JSValueRef value, bool create, bool update);

    /// A Date; null for a null timestamp.
    JSValueRef from_native(Timestamp value);
    /// A new ArrayBuffer holding a copy; null for a null view.
    JSValueRef from_native(BinaryData value);
    /// New instances of the binding's classes, each owning a copy.
    JSValueRef from_native(Object&& value);
    JSValueRef from_native(const List& value);
    JSValueRef from_native(const Results& value);

    /// Appends the text of `value` for messages: null, undefined, numbers and
    /// booleans as the engine prints them, strings in single quotes, arrays in
    /// brackets, database objects as their type name and their persisted
    /// values in braces (Dog{'Rex', 3}). Nesting is followed to a bounded
    /// depth, and an object met again inside itself shows its type name only.
    void describe_value(JSValueRef value, std::string& out);
    std::string describe_value(JSValueRef value);

    /// "<type>.<property> must be of type '<words>', got '<engine type>'
    /// (<description>)"; std::runtime_error for a property of type any.
    TypeErrorException property_type_error(const std::string& object_type, const Property& property,
                                           JSValueRef value);

private:
    JSContextRef m_ctx;
    SharedOmbix m_ombix;
    const ObjectSchema* m_object_schema;
    // The link or list property whose targets this accessor converts, and
    // its owner's type, for messages; null otherwise.
    const ObjectSchema* m_owner_schema = nullptr;
    const Property* m_property = nullptr;
    // The list whose elements this accessor converts, named the same way.
    const List* m_list = nullptr;
    std::string m_string_buffer;
    std::vector<char> m_binary_buffer;

    /// "<owner type>.<property>" of a link or list accessor, else empty.
    bool names_property() const noexcept
    {
        return m_property || m_list;
    }
    std::string property_path() const;

    struct DescribePath;
    void describe(JSValueRef value, std::string& out, DescribePath& path);
};

// Declared here so that no other unit makes its own.
template <>
util::Optional<int64_t> NativeAccessor::to_native(JSValueRef);
template <>
util::Optional<bool> NativeAccessor::to_native(JSValueRef);
template <>
util::Optional<float> NativeAccessor::to_native(JSValueRef);
template <>
util::Optional<double> NativeAccessor::to_native(JSValueRef);
template <>
int64_t NativeAccessor::to_native(JSValueRef);
template <>
bool NativeAccessor::to_native(JSValueRef);
template <>
float NativeAccessor::to_native(JSValueRef);
template <>
double NativeAccessor::to_native(JSValueRef);
template <>
StringData NativeAccessor::to_native(JSValueRef);
template <>
BinaryData NativeAccessor::to_native(JSValueRef);
template <>
Timestamp NativeAccessor::to_native(JSValueRef);

/// Converts `value` to the native value of an element of type `type` (a
/// list's or a result set's) and returns `use(native)`. A database object goes
/// to `use_object(value)`: lists and result sets treat objects differently.
template <class Use, class UseObject>
decltype(auto) visit_element_value(NativeAccessor& accessor, PropertyType type, JSValueRef value, Use&& use,
                                   UseObject&& use_object)
{
    const bool nullable = is_nullable(type);
    switch (base_type(type)) {
        case PropertyType::Bool:
            return nullable ? use(accessor.to_native<util::Optional<bool>>(value))
                            : use(accessor.to_native<bool>(value));
        case PropertyType::Int:
            return nullable ? use(accessor.to_native<util::Optional<int64_t>>(value))
                            : use(accessor.to_native<int64_t>(value));
        case PropertyType::Float:
            return nullable ? use(accessor.to_native<util::Optional<float>>(value))
                            : use(accessor.to_native<float>(value));
        case PropertyType::Double:
            return nullable ? use(accessor.to_native<util::Optional<double>>(value))
                            : use(accessor.to_native<double>(value));
        case PropertyType::String:
            return use(accessor.to_native<StringData>(value));
        case PropertyType::Data:
            return use(accessor.to_native<BinaryData>(value));
        case PropertyType::Date:
            return use(accessor.to_native<Timestamp>(value));
        case PropertyType::Object:
            return use_object(value);
        default:
            throw std::runtime_error("'Any' type is unsupported");
    }
}

/// "Object is not a Ombix object": a plain object where a database object is required.
class NonOmbixObjectException : public std::logic_error {
public:
    NonOmbixObjectException();
};

} // namespace js
} // namespace ombix

#endif
