#include "js/classes/js_json_form.hpp"

#include "core/table/table.hpp"
#include "js/classes/js_results.hpp"
#include "js/jsc/jsc_object.hpp"
#include "js/value/js_instances.hpp"
#include "js/value/js_native_accessor.hpp"
#include "js/value/js_property_access.hpp"
#include "object-store/src/list.hpp"
#include "object-store/src/object.hpp"
#include "object-store/src/object_schema.hpp"
#include "object-store/src/results.hpp"

#include <cstddef>
#include <functional>
#include <unordered_set>
#include <utility>

namespace ombix {
namespace js {

namespace {
// Inside a namespace of its own: the other classes' files name their helpers alike.
namespace json_form {

// The objects one serialisation has written, by table and row. Checked by
// every object it meets, so that each is written in full once whatever number
// of links or ways lead to it, and a cycle ends where it comes back.
class Written {
public:
    bool contains(const ombix::Object& object) const
    {
        return m_keys.count(key_of(object)) != 0;
    }
    /// False when `object` was written before.
    bool add(const ombix::Object& object)
    {
        return m_keys.insert(key_of(object)).second;
    }

private:
    using Key = std::pair<size_t, size_t>;
    struct KeyHash {
        size_t operator()(const Key& key) const noexcept
        {
            return std::hash<size_t>()(key.second) * 31 + key.first;
        }
    };

    static Key key_of(const ombix::Object& object)
    {
        return {object.row().get_table()->get_index_in_group(), object.row().get_index()};
    }

    std::unordered_set<Key, KeyHash> m_keys;
};

// Engine objects owning a Written: the instances handed to the engine for
// writing hold theirs, so it lives as long as the serialisation can reach it.
JSClassRef written_class()
{
    static const JSClassRef cls = [] {
        JSClassDefinition def = kJSClassDefinitionEmpty;
        def.className = "OmbixJsonWritten";
        def.finalize = [](JSObjectRef object) { delete static_cast<Written*>(JSObjectGetPrivate(object)); };
        return JSClassCreate(&def);
    }();
    return cls;
}

// Hidden, so that it is never written itself.
const String& written_name()
{
    static const String name("__jsonWritten");
    return name;
}

JSObjectRef new_record(JSContextRef ctx)
{
    return JSObjectMake(ctx, written_class(), new Written);
}

// The record of the serialisation that handed `instance` to the engine, or a
// new one where the engine asked for it first.
JSObjectRef record_of(JSContextRef ctx, JSObjectRef instance)
{
    JSValueRef held = ObjectOps::get_property(ctx, instance, written_name());
    if (JSValueIsObjectOfClass(ctx, held, written_class()))
        return JSValueToObject(ctx, held, nullptr);
    return new_record(ctx);
}

Written& written_of(JSObjectRef record)
{
    return *static_cast<Written*>(JSObjectGetPrivate(record));
}

JSValueRef element_json(JSContextRef ctx, JSValueRef value, JSObjectRef record);

template <class Read>
JSValueRef array_json(JSContextRef ctx, size_t size, Read&& read, JSObjectRef record)
{
    // Each element goes into the array as it is made: one kept only in native
    // memory would be collected while the next ones are made.
    JSObjectRef array = ObjectOps::make_array(ctx, 0, nullptr);
    for (size_t i = 0; i < size; ++i)
        ObjectOps::set_property(ctx, array, uint32_t(i), element_json(ctx, read(i), record));
    return array;
}

JSValueRef list_json(JSContextRef ctx, const ombix::List& list, JSObjectRef record)
{
    NativeAccessor accessor(ctx, list);
    return array_json(ctx, list.size(), [&](size_t i) { return read_list_element(accessor, list, i); }, record);
}

JSValueRef results_json(JSContextRef ctx, ombix::Results& results, JSObjectRef record)
{
    const bool objects = base_type(results.get_type()) == PropertyType::Object && results.get_table();
    NativeAccessor accessor(ctx, results.get_ombix(), objects ? &results.get_object_schema() : nullptr);
    return array_json(ctx, results.size(), [&](size_t i) { return read_results_element(accessor, results, i); },
                      record);
}

// A value read from an object or a collection of the serialisation `record`
// keeps. An object is handed to the engine, which asks for its toJSON in turn.
JSValueRef element_json(JSContextRef ctx, JSValueRef value, JSObjectRef record)
{
    if (const ombix::Object* object = object_of_instance(ctx, value)) {
        if (written_of(record).contains(*object))
            return JSValueMakeNull(ctx);
        ObjectOps::set_property(ctx, JSValueToObject(ctx, value, nullptr), written_name(), record, read_only_hidden);
        return value;
    }
    // Copies: nothing refers to the collection's instance once its native
    // part is found, so the collector may free it while the elements are made.
    if (const ombix::List* list = list_of_instance(ctx, value)) {
        const ombix::List copy = *list;
        return list_json(ctx, copy, record);
    }
    if (const ombix::Results* results = results_of_instance(ctx, value)) {
        ombix::Results copy = *results;
        return results_json(ctx, copy, record);
    }
    return value;
}

// `object` as a plain object of its properties, or null where `record` has it
// written already: handed out twice before the engine reached either, or met
// again on its own way.
JSValueRef object_form(JSContextRef ctx, const ombix::Object& object, JSObjectRef record)
{
    if (!written_of(record).add(object))
        return JSValueMakeNull(ctx);
    const ObjectSchema& schema = object.get_object_schema();
    NativeAccessor accessor(ctx, object.ombix(), &schema);
    JSObjectRef out = JSObjectMake(ctx, nullptr, nullptr);
    for (const auto* properties : {&schema.persisted_properties, &schema.computed_properties}) {
        for (const Property& property : *properties)
            ObjectOps::set_property(ctx, out, property_name(property),
                                    element_json(ctx, read_property(accessor, object, property), record));
    }
    return out;
}

// A collection of objects written itself begins the serialisation: its
// objects are written here, in their places, rather than handed to the engine
// as instances that would each have to carry the record. `form(i, record)`
// writes the i-th.
template <class Form>
JSValueRef objects_json(JSContextRef ctx, size_t size, Form&& form)
{
    JSObjectRef record = new_record(ctx);
    JSObjectRef array = ObjectOps::make_array(ctx, 0, nullptr);
    for (size_t i = 0; i < size; ++i)
        ObjectOps::set_property(ctx, array, uint32_t(i), form(i, record));
    return array;
}

} // namespace json_form
} // namespace

using namespace json_form;

JSValueRef object_json(JSContextRef ctx, JSObjectRef instance, const ombix::Object& object)
{
    object.verify_attached();
    return object_form(ctx, object, record_of(ctx, instance));
}

JSValueRef list_json(JSContextRef ctx, const ombix::List& list)
{
    if (base_type(list.get_type()) != PropertyType::Object)
        return json_form::list_json(ctx, list, nullptr);
    return objects_json(ctx, list.size(), [&](size_t i, JSObjectRef record) {
        return object_form(ctx, ombix::Object(list.get_ombix(), list.get_object_schema(), list.get<RowExpr>(i)),
                           record);
    });
}

JSValueRef results_json(JSContextRef ctx, ombix::Results& results)
{
    if (base_type(results.get_type()) != PropertyType::Object || !results.get_table())
        return json_form::results_json(ctx, results, nullptr);
    const ObjectSchema& schema = results.get_object_schema();
    return objects_json(ctx, results.size(), [&](size_t i, JSObjectRef record) {
        const RowExpr row = results.get(i);
        // An object deleted since a snapshot was taken reads as null.
        if (!row.get_table())
            return JSValueMakeNull(ctx);
        return object_form(ctx, ombix::Object(results.get_ombix(), schema, row), record);
    });
}

} // namespace js
} // namespace ombix
