#include "js/classes/js_json_form.hpp"

#include "core/table/table.hpp"
#include "core/util/base64.hpp"
#include "js/classes/js_results.hpp"
#include "js/jsc/jsc_object.hpp"
#include "js/jsc/jsc_value.hpp"
#include "js/value/js_native_accessor.hpp"
#include "js/value/js_property_access.hpp"
#include "object-store/src/list.hpp"
#include "object-store/src/object.hpp"
#include "object-store/src/object_schema.hpp"
#include "object-store/src/results.hpp"

#include <cstddef>
#include <string>

namespace ombix {
namespace js {

namespace {
// Inside a namespace of its own: the other classes' files name their helpers alike.
namespace json_form {

bool is_link(const Property& property)
{
    const PropertyType base = base_type(property.type);
    return base == PropertyType::Object || base == PropertyType::LinkingObjects;
}

// Text has no form for bytes: Base64 (the standard alphabet with its `=`
// padding) keeps every one, and a data property takes that text back as them.
JSValueRef binary_json(JSContextRef ctx, BinaryData value, PropertyType type)
{
    if (value.is_null() && is_nullable(type))
        return JSValueMakeNull(ctx);
    std::string text(util::base64_encoded_size(value.size()), '\0');
    util::base64_encode(value.data(), value.size(), text.data(), text.size());
    return ValueOps::from_string(ctx, text);
}

template <class Read>
JSObjectRef values_json(JSContextRef ctx, size_t size, Read&& read)
{
    // Each element goes into the array as it is made: one kept only in native
    // memory would be collected while the next ones are made.
    JSObjectRef array = ObjectOps::make_array(ctx, 0, nullptr);
    for (size_t i = 0; i < size; ++i)
        ObjectOps::set_property(ctx, array, uint32_t(i), read(i));
    return array;
}

JSObjectRef list_values_json(JSContextRef ctx, const ombix::List& list)
{
    const PropertyType type = list.get_type();
    if (base_type(type) == PropertyType::Data)
        return values_json(ctx, list.size(), [&](size_t i) { return binary_json(ctx, list.get<BinaryData>(i), type); });
    NativeAccessor accessor(ctx, list);
    return values_json(ctx, list.size(), [&](size_t i) { return read_list_element(accessor, list, i); });
}

const Property& property_at(const ObjectSchema& schema, size_t index)
{
    const size_t persisted = schema.persisted_properties.size();
    return index < persisted ? schema.persisted_properties[index] : schema.computed_properties[index - persisted];
}

size_t property_count(const ObjectSchema& schema)
{
    return schema.persisted_properties.size() + schema.computed_properties.size();
}

// A property other than a link, as the text keeps it.
JSValueRef own_value(JSContextRef ctx, NativeAccessor& accessor, const ombix::Object& object,
                     const Property& property)
{
    Table& table = *object.row().get_table();
    const size_t row = object.row().get_index();
    if (is_array(property.type))
        return list_values_json(ctx, ombix::List(object.ombix(), table, property.table_column, row));
    if (base_type(property.type) == PropertyType::Data)
        return binary_json(ctx, table.get_binary(property.table_column, row), property.type);
    return read_property(accessor, object, property);
}

// `object` with its own values: every property but links, lists of objects
// and linking objects.
JSObjectRef own_values_json(JSContextRef ctx, const ombix::Object& object)
{
    JSObjectRef out = JSObjectMake(ctx, nullptr, nullptr);
    const ObjectSchema& schema = object.get_object_schema();
    NativeAccessor accessor(ctx, object.ombix(), &schema);
    for (size_t i = 0, count = property_count(schema); i < count; ++i) {
        const Property& property = property_at(schema, i);
        if (!is_link(property))
            ObjectOps::set_property(ctx, out, property_name(property), own_value(ctx, accessor, object, property));
    }
    return out;
}

// The objects a list of links or linking objects `property` of `object` holds,
// each with its own values.
JSObjectRef linked_list_json(JSContextRef ctx, const ombix::Object& object, const Property& property)
{
    Table& table = *object.row().get_table();
    const size_t row = object.row().get_index();
    if (base_type(property.type) == PropertyType::LinkingObjects) {
        const LinkOrigin origin = linking_objects_origin(object, property);
        return values_json(ctx, table.get_backlink_count_from(row, origin.table, origin.column), [&](size_t i) {
            const RowExpr source(&origin.table, table.get_backlink(row, origin.table, origin.column, i));
            return own_values_json(ctx, ombix::Object(object.ombix(), origin.object_schema, source));
        });
    }
    const ombix::List list(object.ombix(), table, property.table_column, row);
    return values_json(ctx, list.size(), [&](size_t i) {
        return own_values_json(ctx, ombix::Object(object.ombix(), list.get_object_schema(), list.get<RowExpr>(i)));
    });
}

// `object` in full: its own values, and each object its links lead to with
// that object's own values. What the text holds is bounded by the objects
// given and their links, however far the links lead on.
JSObjectRef full_json(JSContextRef ctx, const ombix::Object& object)
{
    JSObjectRef out = JSObjectMake(ctx, nullptr, nullptr);
    const ObjectSchema& schema = object.get_object_schema();
    NativeAccessor accessor(ctx, object.ombix(), &schema);
    for (size_t i = 0, count = property_count(schema); i < count; ++i) {
        const Property& property = property_at(schema, i);
        const String& name = property_name(property);
        if (!is_link(property)) {
            ObjectOps::set_property(ctx, out, name, own_value(ctx, accessor, object, property));
        } else if (base_type(property.type) == PropertyType::Object && !is_array(property.type)) {
            const std::optional<ombix::Object> target = read_link(object, property);
            ObjectOps::set_property(ctx, out, name, target ? own_values_json(ctx, *target) : JSValueMakeNull(ctx));
        } else {
            ObjectOps::set_property(ctx, out, name, linked_list_json(ctx, object, property));
        }
    }
    return out;
}

// `size` objects, the i-th of them given by `row(i)` (a row without a table
// for one deleted since a snapshot was taken, written as null), each in full.
template <class Row>
JSValueRef objects_json(JSContextRef ctx, const SharedOmbix& ombix, const ObjectSchema& schema, size_t size, Row&& row)
{
    return values_json(ctx, size, [&](size_t i) -> JSValueRef {
        const RowExpr at = row(i);
        return at.get_table() ? full_json(ctx, ombix::Object(ombix, schema, at)) : JSValueMakeNull(ctx);
    });
}

} // namespace json_form
} // namespace

using namespace json_form;

JSValueRef object_json(JSContextRef ctx, const ombix::Object& object)
{
    object.verify_attached();
    return full_json(ctx, object);
}

JSValueRef list_json(JSContextRef ctx, const ombix::List& list)
{
    if (base_type(list.get_type()) != PropertyType::Object)
        return list_values_json(ctx, list);
    return objects_json(ctx, list.get_ombix(), list.get_object_schema(), list.size(),
                        [&](size_t i) { return list.get<RowExpr>(i); });
}

JSValueRef results_json(JSContextRef ctx, ombix::Results& results)
{
    const PropertyType type = results.get_type();
    if (base_type(type) == PropertyType::Data)
        return values_json(ctx, results.size(),
                           [&](size_t i) { return binary_json(ctx, results.get<BinaryData>(i), type); });
    if (base_type(type) != PropertyType::Object || !results.get_table()) {
        NativeAccessor accessor(ctx, results.get_ombix(), nullptr);
        return values_json(ctx, results.size(), [&](size_t i) { return read_results_element(accessor, results, i); });
    }
    return objects_json(ctx, results.get_ombix(), results.get_object_schema(), results.size(),
                        [&](size_t i) { return results.get(i); });
}

} // namespace js
} // namespace ombix
