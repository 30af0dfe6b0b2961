#include "js/classes/js_json_form.hpp"

#include "core/table/table.hpp"
#include "js/classes/js_results.hpp"
#include "js/jsc/jsc_object.hpp"
#include "js/value/js_native_accessor.hpp"
#include "js/value/js_property_access.hpp"
#include "object-store/src/list.hpp"
#include "object-store/src/object.hpp"
#include "object-store/src/object_schema.hpp"
#include "object-store/src/results.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <unordered_set>
#include <utility>
#include <variant>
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
    NativeAccessor accessor(ctx, list);
    return values_json(ctx, list.size(), [&](size_t i) { return read_list_element(accessor, list, i); });
}

// One serialisation of database objects into plain engine objects, which the
// engine then writes as text. Each object is written in full (every property,
// its links followed) once: where it was given to the writer, or else where the
// writing first reaches it, depth first in the order of the text. Anywhere else
// (a link back along its own way, or another link to it) it is written with
// its own values, the properties other than links, so a link never reads as
// null while it holds an object, and no object's links are followed twice: the
// work grows with the objects and links written. The writer keeps its own
// stack, as a chain of links is as deep as it is long; the engine's limit on
// depth applies when it writes the result.
class Writer {
public:
    Writer(JSContextRef ctx, SharedOmbix ombix)
        : m_ctx(ctx)
        , m_ombix(std::move(ombix))
    {
    }

    /// Marks `row` of `table` as given to the writer: written in full only by write().
    void reserve(const Table& table, size_t row)
    {
        m_met.insert({&table, row});
    }

    /// `object` in full, and what it leads to.
    JSObjectRef write(ombix::Object object)
    {
        JSObjectRef out = JSObjectMake(m_ctx, nullptr, nullptr);
        m_stack.emplace_back(ObjectFrame{std::move(object), out, 0});
        while (!m_stack.empty()) {
            if (auto* frame = std::get_if<ObjectFrame>(&m_stack.back()))
                step(*frame);
            else
                step(std::get<ListFrame>(m_stack.back()));
        }
        return out;
    }

private:
    using Key = std::pair<const Table*, size_t>;
    struct KeyHash {
        size_t operator()(const Key& key) const noexcept
        {
            return std::hash<size_t>()(key.second) * 31 + std::hash<const Table*>()(key.first);
        }
    };

    // An object written in full: its properties from `next` on are still to write.
    struct ObjectFrame {
        ombix::Object object;
        JSObjectRef out;
        size_t next;
    };
    // The objects of a list of links or of linking objects, rows of `table`
    // at m_rows[begin, end): those from `next` on are still to write into `out`.
    struct ListFrame {
        const ObjectSchema* object_schema;
        Table* table;
        JSObjectRef out;
        size_t begin;
        size_t next;
        size_t end;
    };

    static const Property& property_at(const ObjectSchema& schema, size_t index)
    {
        const size_t persisted = schema.persisted_properties.size();
        return index < persisted ? schema.persisted_properties[index] : schema.computed_properties[index - persisted];
    }

    JSValueRef own_value(NativeAccessor& accessor, const ombix::Object& object, const Property& property)
    {
        if (is_array(property.type)) {
            const ombix::List list(object.ombix(), *object.row().get_table(), property.table_column,
                                   object.row().get_index());
            return list_values_json(m_ctx, list);
        }
        return read_property(accessor, object, property);
    }

    // `object` where the writing reaches it through a link: begun in full (its
    // frame pushed, to be written next) the first time, else its own values.
    JSObjectRef reached(ombix::Object object)
    {
        JSObjectRef out = JSObjectMake(m_ctx, nullptr, nullptr);
        if (m_met.insert({object.row().get_table(), object.row().get_index()}).second) {
            m_stack.emplace_back(ObjectFrame{std::move(object), out, 0});
            return out;
        }
        const ObjectSchema& schema = object.get_object_schema();
        NativeAccessor accessor(m_ctx, object.ombix(), &schema);
        const size_t count = schema.persisted_properties.size() + schema.computed_properties.size();
        for (size_t i = 0; i < count; ++i) {
            const Property& property = property_at(schema, i);
            if (!is_link(property))
                ObjectOps::set_property(m_ctx, out, property_name(property), own_value(accessor, object, property));
        }
        return out;
    }

    // Writes the frame's properties up to the first link that begins another
    // frame, or to the end, where the frame is done. Pushing another frame
    // moves this one: it is not touched after that.
    void step(ObjectFrame& frame)
    {
        const ombix::Object& object = frame.object;
        const ObjectSchema& schema = object.get_object_schema();
        NativeAccessor accessor(m_ctx, object.ombix(), &schema);
        const size_t count = schema.persisted_properties.size() + schema.computed_properties.size();
        const size_t depth = m_stack.size();
        while (frame.next < count) {
            const Property& property = property_at(schema, frame.next++);
            const String& name = property_name(property);
            if (!is_link(property)) {
                ObjectOps::set_property(m_ctx, frame.out, name, own_value(accessor, object, property));
                continue;
            }
            if (base_type(property.type) == PropertyType::Object && !is_array(property.type)) {
                std::optional<ombix::Object> target = read_link(object, property);
                JSObjectRef out = frame.out;
                ObjectOps::set_property(m_ctx, out, name, target ? reached(std::move(*target)) : JSValueMakeNull(m_ctx));
                if (m_stack.size() != depth)
                    return;
                continue;
            }
            JSObjectRef array = ObjectOps::make_array(m_ctx, 0, nullptr);
            ObjectOps::set_property(m_ctx, frame.out, name, array);
            push_list(object, property, array);
            return;
        }
        m_stack.pop_back();
    }

    void push_list(const ombix::Object& object, const Property& property, JSObjectRef array)
    {
        const size_t begin = m_rows.size();
        Table& table = *object.row().get_table();
        const size_t row = object.row().get_index();
        if (base_type(property.type) == PropertyType::LinkingObjects) {
            const LinkOrigin origin = linking_objects_origin(object, property);
            const size_t count = table.get_backlink_count_from(row, origin.table, origin.column);
            for (size_t i = 0; i < count; ++i)
                m_rows.push_back(table.get_backlink(row, origin.table, origin.column, i));
            m_stack.emplace_back(ListFrame{&origin.object_schema, &origin.table, array, begin, begin, m_rows.size()});
            return;
        }
        const ombix::List list(object.ombix(), table, property.table_column, row);
        const size_t size = list.size();
        Table* target = nullptr;
        for (size_t i = 0; i < size; ++i) {
            const RowExpr element = list.get<RowExpr>(i);
            target = element.get_table();
            m_rows.push_back(element.get_index());
        }
        m_stack.emplace_back(ListFrame{&list.get_object_schema(), target, array, begin, begin, m_rows.size()});
    }

    void step(ListFrame& frame)
    {
        const size_t depth = m_stack.size();
        while (frame.next < frame.end) {
            const uint32_t position = uint32_t(frame.next - frame.begin);
            const RowExpr row(frame.table, m_rows[frame.next++]);
            JSObjectRef out = frame.out;
            ObjectOps::set_property(m_ctx, out, position, reached(ombix::Object(m_ombix, *frame.object_schema, row)));
            if (m_stack.size() != depth)
                return;
        }
        m_rows.resize(frame.begin);
        m_stack.pop_back();
    }

    JSContextRef m_ctx;
    SharedOmbix m_ombix;
    std::vector<std::variant<ObjectFrame, ListFrame>> m_stack;
    // The rows of the lists on the stack, each list's above the one below it.
    std::vector<size_t> m_rows;
    // The objects written in full or given to be.
    std::unordered_set<Key, KeyHash> m_met;
};

// `size` objects, the i-th of them given by `row(i)` (a row without a table
// for one deleted since a snapshot was taken, written as null), each in full
// in its place.
template <class Row>
JSValueRef objects_json(JSContextRef ctx, const SharedOmbix& ombix, const ObjectSchema& schema, size_t size, Row&& row)
{
    Writer writer(ctx, ombix);
    for (size_t i = 0; i < size; ++i) {
        const RowExpr at = row(i);
        if (at.get_table())
            writer.reserve(*at.get_table(), at.get_index());
    }
    JSObjectRef array = ObjectOps::make_array(ctx, 0, nullptr);
    for (size_t i = 0; i < size; ++i) {
        const RowExpr at = row(i);
        JSValueRef value = at.get_table() ? writer.write(ombix::Object(ombix, schema, at)) : JSValueMakeNull(ctx);
        ObjectOps::set_property(ctx, array, uint32_t(i), value);
    }
    return array;
}

} // namespace json_form
} // namespace

using namespace json_form;

JSValueRef object_json(JSContextRef ctx, const ombix::Object& object)
{
    object.verify_attached();
    Writer writer(ctx, object.ombix());
    writer.reserve(*object.row().get_table(), object.row().get_index());
    return writer.write(object);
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
    if (base_type(results.get_type()) != PropertyType::Object || !results.get_table()) {
        NativeAccessor accessor(ctx, results.get_ombix(), nullptr);
        return values_json(ctx, results.size(), [&](size_t i) { return read_results_element(accessor, results, i); });
    }
    return objects_json(ctx, results.get_ombix(), results.get_object_schema(), results.size(),
                        [&](size_t i) { return results.get(i); });
}

} // namespace js
} // namespace ombix
