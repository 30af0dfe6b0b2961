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

#include <string>
#include <vector>

namespace ombix {
namespace js {

namespace {
// Inside a namespace of its own: the other classes' files name their helpers alike.
namespace json_form {

// Where an instance handed to the engine for writing keeps the objects on its
// way: "table:row;" for each, from where the serialisation began. Hidden, so
// that it is never written itself.
const String& way_name()
{
    static const String name("__jsonWay");
    return name;
}

std::string way_of(JSContextRef ctx, JSObjectRef instance)
{
    JSValueRef way = ObjectOps::get_property(ctx, instance, way_name());
    if (!JSValueIsString(ctx, way))
        return {};
    return String::adopt(JSValueToStringCopy(ctx, way, nullptr)).str();
}

std::string key_of(const ombix::Object& object)
{
    return std::to_string(object.row().get_table()->get_index_in_group()) + ':' +
           std::to_string(object.row().get_index()) + ';';
}

bool on_way(const std::string& way, const std::string& key)
{
    for (size_t at = way.find(key); at != std::string::npos; at = way.find(key, at + 1)) {
        if (at == 0 || way[at - 1] == ';')
            return true;
    }
    return false;
}

JSValueRef element_json(JSContextRef ctx, JSValueRef value, const std::string& way);

template <class Read>
JSValueRef array_json(JSContextRef ctx, size_t size, Read&& read, const std::string& way)
{
    std::vector<JSValueRef> elements;
    elements.reserve(size);
    for (size_t i = 0; i < size; ++i)
        elements.push_back(element_json(ctx, read(i), way));
    return ObjectOps::make_array(ctx, elements);
}

JSValueRef list_json(JSContextRef ctx, const ombix::List& list, const std::string& way)
{
    NativeAccessor accessor(ctx, list);
    return array_json(ctx, list.size(), [&](size_t i) { return read_list_element(accessor, list, i); }, way);
}

JSValueRef results_json(JSContextRef ctx, ombix::Results& results, const std::string& way)
{
    const bool objects = base_type(results.get_type()) == PropertyType::Object && results.get_table();
    NativeAccessor accessor(ctx, results.get_ombix(), objects ? &results.get_object_schema() : nullptr);
    return array_json(ctx, results.size(), [&](size_t i) { return read_results_element(accessor, results, i); },
                      way);
}

// A value read from an object or a collection on `way`.
JSValueRef element_json(JSContextRef ctx, JSValueRef value, const std::string& way)
{
    if (const ombix::Object* object = object_of_instance(ctx, value)) {
        if (on_way(way, key_of(*object)))
            return JSValueMakeNull(ctx);
        if (!way.empty())
            ObjectOps::set_property(ctx, JSValueToObject(ctx, value, nullptr), way_name(),
                                    JSValueMakeString(ctx, String(way)), read_only_hidden);
        return value;
    }
    if (const ombix::List* list = list_of_instance(ctx, value))
        return list_json(ctx, *list, way);
    if (const ombix::Results* results = results_of_instance(ctx, value)) {
        ombix::Results copy = *results;
        return results_json(ctx, copy, way);
    }
    return value;
}

} // namespace json_form
} // namespace

using namespace json_form;

JSValueRef object_json(JSContextRef ctx, JSObjectRef instance, const ombix::Object& object)
{
    object.verify_attached();
    const std::string way = way_of(ctx, instance) + key_of(object);
    const ObjectSchema& schema = object.get_object_schema();
    NativeAccessor accessor(ctx, object.ombix(), &schema);
    JSObjectRef out = JSObjectMake(ctx, nullptr, nullptr);
    for (const auto* properties : {&schema.persisted_properties, &schema.computed_properties}) {
        for (const Property& property : *properties)
            ObjectOps::set_property(ctx, out, property_name(property),
                                    element_json(ctx, read_property(accessor, object, property), way));
    }
    return out;
}

JSValueRef list_json(JSContextRef ctx, const ombix::List& list)
{
    return json_form::list_json(ctx, list, std::string());
}

JSValueRef results_json(JSContextRef ctx, ombix::Results& results)
{
    return json_form::results_json(ctx, results, std::string());
}

} // namespace js
} // namespace ombix
