#include "js/classes/js_object_type_class.hpp"

#include "js/jsc/jsc_object.hpp"
#include "object-store/src/object_schema.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ombix {
namespace js {

namespace {

using Names = std::vector<std::string>;

template <class F>
void for_each_property(const ObjectSchema& object_schema, F&& f)
{
    for (const Property& property : object_schema.persisted_properties)
        f(property);
    for (const Property& property : object_schema.computed_properties)
        f(property);
}

bool has_names(const ObjectSchema& object_schema, const Names& names)
{
    if (object_schema.persisted_properties.size() + object_schema.computed_properties.size() != names.size())
        return false;
    size_t i = 0;
    bool same = true;
    for_each_property(object_schema, [&](const Property& property) { same = same && property.name == names[i++]; });
    return same;
}

JSClassRef create_class(const Names& names, const ObjectTypeCallbacks& callbacks)
{
    std::vector<JSStaticValue> values;
    for (size_t i = 0; i < names.size() && i < max_static_properties; ++i) {
        // Read-only and hidden as the name accessor's values are: writes reach
        // the class's setter, which the engine asks before the static values.
        values.push_back({names[i].c_str(), callbacks.getters[i], nullptr,
                          kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontEnum});
    }
    values.push_back({nullptr, nullptr, nullptr, 0});
    JSClassDefinition def = kJSClassDefinitionEmpty;
    def.className = "OmbixObject";
    def.attributes = kJSClassAttributeNoAutomaticPrototype;
    def.parentClass = callbacks.parent;
    def.staticValues = values.data();
    def.setProperty = callbacks.setter;
    // The enumerator gives the schema's order; the static values' own order is the engine's.
    def.getPropertyNames = callbacks.enumerator;
    return JSClassCreate(&def);
}

} // namespace

JSClassRef object_type_class(const ObjectSchema& object_schema, const ObjectTypeCallbacks& callbacks)
{
    // A few recent classes per thread, found by schema address and confirmed
    // by the names: a schema changed in place, or another one at the same
    // address, misses.
    struct Recent {
        const ObjectSchema* schema = nullptr;
        const Names* names = nullptr;
        JSClassRef cls = nullptr;
    };
    thread_local std::array<Recent, 16> recent;
    Recent& slot = recent[reinterpret_cast<uintptr_t>(&object_schema) / sizeof(ObjectSchema) % recent.size()];
    if (slot.schema == &object_schema && has_names(object_schema, *slot.names))
        return slot.cls;

    // Never released: objects of a class hold it, and they may outlive every
    // handle; there is one class per property list the process has seen.
    // Made once and never destroyed, like the classes they hold.
    static std::mutex& mutex = *new std::mutex;
    static std::map<Names, JSClassRef>& classes = *new std::map<Names, JSClassRef>;
    Names names;
    for_each_property(object_schema, [&](const Property& property) { names.push_back(property.name); });
    std::lock_guard<std::mutex> lock(mutex);
    auto it = classes.find(names);
    if (it == classes.end()) {
        JSClassRef cls = create_class(names, callbacks);
        it = classes.emplace(std::move(names), cls).first;
    }
    slot = {&object_schema, &it->first, it->second};
    return it->second;
}

} // namespace js
} // namespace ombix
