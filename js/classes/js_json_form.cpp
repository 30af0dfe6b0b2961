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
#include <list>
#include <string>
#include <utility>
#include <vector>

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

// How much of an object the text holds, by how the writing reached it:
// - an object given: in full, its own values and its links, each object they
//   lead to as a linked object;
// - a linked object: its own values and, for a type without a primary key,
//   its links to objects of types with one, each of those by its own values.
//   Such an object is written nowhere else with its links, and a link to a
//   keyed object is one `create(type, value, true)` makes again from that
//   object's values, whatever type is read back first. A keyed object's own
//   links are in its own type's text, and a link from here to an object
//   without a key is left out: read back, it would make a copy;
// - its own values: every property but links, lists of objects and linking objects.
// Links are followed two steps at most: the text is bounded by the objects
// given, their links and the keyed objects their links' objects lead to,
// however far the graph reaches.

// Which links each type without a primary key has to types with one, found
// once for each writing.
class KeyedLinks {
public:
    explicit KeyedLinks(const ombix::Schema& schema)
        : m_schema(schema)
    {
    }

    /// For each property of `type`, in the order of property_at(), whether a
    /// linked object of the type writes it; null where it writes none (a type
    /// with a primary key, or one without links to such types).
    const std::vector<bool>* of(const ObjectSchema& type)
    {
        // Mostly the type of the one before: the same link of the next object.
        if (m_last_type == &type)
            return m_last;
        m_last_type = &type;
        for (const auto& [known, links] : m_types) {
            if (known == &type)
                return m_last = links.empty() ? nullptr : &links;
        }
        const size_t count = type.primary_key.empty() ? type.persisted_properties.size() : 0;
        std::vector<bool> links(count);
        bool any = false;
        for (size_t i = 0; i < count; ++i) {
            const Property& property = type.persisted_properties[i];
            if (base_type(property.type) != PropertyType::Object)
                continue;
            const auto target = m_schema.find(property.object_type);
            links[i] = target != m_schema.end() && !target->primary_key.empty();
            any = any || links[i];
        }
        if (!any)
            links.clear();
        const std::vector<bool>& kept = m_types.emplace_back(&type, std::move(links)).second;
        return m_last = kept.empty() ? nullptr : &kept;
    }

private:
    const ombix::Schema& m_schema;
    // Few: the types met through links by one writing. A list, so that what
    // of() gave stays where it is while more are added.
    std::list<std::pair<const ObjectSchema*, std::vector<bool>>> m_types;
    const ObjectSchema* m_last_type = nullptr;
    const std::vector<bool>* m_last = nullptr;
};

// `object` given, with `keyed`; else linked, with the `links` it writes, or
// by its own values (both null).
JSObjectRef object_form(JSContextRef ctx, const ombix::Object& object, KeyedLinks* keyed,
                        const std::vector<bool>* links);

// What link `property` of `object` leads to: the object or null, or an array
// of the objects of a list or linking objects; each object linked where the
// writing has `keyed` (`object` was given), else by its own values.
JSValueRef linked_json(JSContextRef ctx, const ombix::Object& object, const Property& property, KeyedLinks* keyed)
{
    auto links_of = [&](const ObjectSchema& type) { return keyed ? keyed->of(type) : nullptr; };
    if (base_type(property.type) == PropertyType::Object && !is_array(property.type)) {
        const std::optional<ombix::Object> target = read_link(object, property);
        return target ? object_form(ctx, *target, nullptr, links_of(target->get_object_schema())) : JSValueMakeNull(ctx);
    }
    Table& table = *object.row().get_table();
    const size_t row = object.row().get_index();
    if (base_type(property.type) == PropertyType::LinkingObjects) {
        const LinkOrigin origin = linking_objects_origin(object, property);
        const std::vector<bool>* links = links_of(origin.object_schema);
        return values_json(ctx, table.get_backlink_count_from(row, origin.table, origin.column), [&](size_t i) {
            const RowExpr source(&origin.table, table.get_backlink(row, origin.table, origin.column, i));
            return object_form(ctx, ombix::Object(object.ombix(), origin.object_schema, source), nullptr, links);
        });
    }
    const ombix::List list(object.ombix(), table, property.table_column, row);
    const size_t size = list.size();
    if (size == 0)
        return ObjectOps::make_array(ctx, 0, nullptr);
    const ObjectSchema& type = list.get_object_schema();
    const std::vector<bool>* links = links_of(type);
    return values_json(ctx, size, [&](size_t i) {
        return object_form(ctx, ombix::Object(object.ombix(), type, list.get<RowExpr>(i)), nullptr, links);
    });
}

JSObjectRef object_form(JSContextRef ctx, const ombix::Object& object, KeyedLinks* keyed,
                        const std::vector<bool>* links)
{
    JSObjectRef out = JSObjectMake(ctx, nullptr, nullptr);
    const ObjectSchema& schema = object.get_object_schema();
    NativeAccessor accessor(ctx, object.ombix(), &schema);
    const size_t count = schema.persisted_properties.size() + schema.computed_properties.size();
    for (size_t i = 0; i < count; ++i) {
        const Property& property = property_at(schema, i);
        if (!is_link(property))
            ObjectOps::set_property(ctx, out, property_name(property), own_value(ctx, accessor, object, property));
        else if (keyed)
            ObjectOps::set_property(ctx, out, property_name(property), linked_json(ctx, object, property, keyed));
        else if (links && i < links->size() && (*links)[i])
            ObjectOps::set_property(ctx, out, property_name(property), linked_json(ctx, object, property, nullptr));
    }
    return out;
}

// `size` objects, the i-th of them given by `row(i)` (a row without a table
// for one deleted since a snapshot was taken, written as null), each in full.
template <class Row>
JSValueRef objects_json(JSContextRef ctx, const SharedOmbix& ombix, const ObjectSchema& schema, size_t size, Row&& row)
{
    KeyedLinks keyed(ombix->schema());
    return values_json(ctx, size, [&](size_t i) -> JSValueRef {
        const RowExpr at = row(i);
        return at.get_table() ? object_form(ctx, ombix::Object(ombix, schema, at), &keyed, nullptr)
                              : JSValueMakeNull(ctx);
    });
}

} // namespace json_form
} // namespace

using namespace json_form;

JSValueRef object_json(JSContextRef ctx, const ombix::Object& object)
{
    object.verify_attached();
    KeyedLinks keyed(object.ombix()->schema());
    return object_form(ctx, object, &keyed, nullptr);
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
