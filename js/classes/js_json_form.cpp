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
#include "object-store/src/schema.hpp"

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

// How much of an object the text holds, by how the writing reached it.
enum class Form {
    // An object given: its own values and its links, each object they lead to Linked.
    Full,
    // An object a link of one given leads to: its own values and, for a type
    // without a primary key, its links to objects of types with one, each
    // object Own. Such an object is written nowhere else with its links, and
    // a link to a keyed object is one `create(type, value, true)` makes again
    // from that object's values, whatever type is read back first. A keyed
    // object's own links are in its own type's text, and a link from here to
    // an object without a key is left out: read back, it would make a copy.
    Linked,
    // Its own values: every property but links, lists of objects and linking objects.
    Own,
};

JSObjectRef object_form(JSContextRef ctx, const ombix::Object& object, Form form);

// What link `property` of `object` leads to, each object written as `form`:
// the object or null, or an array of the objects of a list or linking objects.
JSValueRef linked_json(JSContextRef ctx, const ombix::Object& object, const Property& property, Form form)
{
    if (base_type(property.type) == PropertyType::Object && !is_array(property.type)) {
        const std::optional<ombix::Object> target = read_link(object, property);
        return target ? object_form(ctx, *target, form) : JSValueMakeNull(ctx);
    }
    Table& table = *object.row().get_table();
    const size_t row = object.row().get_index();
    if (base_type(property.type) == PropertyType::LinkingObjects) {
        const LinkOrigin origin = linking_objects_origin(object, property);
        return values_json(ctx, table.get_backlink_count_from(row, origin.table, origin.column), [&](size_t i) {
            const RowExpr source(&origin.table, table.get_backlink(row, origin.table, origin.column, i));
            return object_form(ctx, ombix::Object(object.ombix(), origin.object_schema, source), form);
        });
    }
    const ombix::List list(object.ombix(), table, property.table_column, row);
    return values_json(ctx, list.size(), [&](size_t i) {
        return object_form(ctx, ombix::Object(object.ombix(), list.get_object_schema(), list.get<RowExpr>(i)), form);
    });
}

// Whether a Linked object writes link `property`: one of a type without a
// primary key, to objects of a type with one.
bool keyed_link_of_unkeyed(const ombix::Object& object, const ObjectSchema& schema, const Property& property)
{
    if (!schema.primary_key.empty() || base_type(property.type) != PropertyType::Object)
        return false;
    const ombix::Schema& types = object.ombix()->schema();
    const auto target = types.find(property.object_type);
    return target != types.end() && !target->primary_key.empty();
}

// `object` written as `form`. Links are followed two steps at most: the text
// is bounded by the objects given, their links and the keyed objects their
// links' objects lead to, however far the graph reaches.
JSObjectRef object_form(JSContextRef ctx, const ombix::Object& object, Form form)
{
    JSObjectRef out = JSObjectMake(ctx, nullptr, nullptr);
    const ObjectSchema& schema = object.get_object_schema();
    NativeAccessor accessor(ctx, object.ombix(), &schema);
    const size_t count = schema.persisted_properties.size() + schema.computed_properties.size();
    for (size_t i = 0; i < count; ++i) {
        const Property& property = property_at(schema, i);
        if (!is_link(property))
            ObjectOps::set_property(ctx, out, property_name(property), own_value(ctx, accessor, object, property));
        else if (form == Form::Full)
            ObjectOps::set_property(ctx, out, property_name(property), linked_json(ctx, object, property, Form::Linked));
        else if (form == Form::Linked && keyed_link_of_unkeyed(object, schema, property))
            ObjectOps::set_property(ctx, out, property_name(property), linked_json(ctx, object, property, Form::Own));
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
        return at.get_table() ? object_form(ctx, ombix::Object(ombix, schema, at), Form::Full) : JSValueMakeNull(ctx);
    });
}

} // namespace json_form
} // namespace

using namespace json_form;

JSValueRef object_json(JSContextRef ctx, const ombix::Object& object)
{
    object.verify_attached();
    return object_form(ctx, object, Form::Full);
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
