#include "js/classes/js_object.hpp"

#include "js/classes/js_json_form.hpp"
#include "js/classes/js_object_type_class.hpp"
#include "core/table/table.hpp"
#include "core/util/format.hpp"
#include "js/value/js_native_accessor.hpp"
#include "js/value/js_object_creation.hpp"
#include "js/value/js_ombix_delegate.hpp"
#include "js/value/js_property_access.hpp"
#include "js/value/js_instances.hpp"
#include "js/value/js_schema.hpp"
#include "js/jsc/jsc_class.hpp"
#include "js/jsc/jsc_heap.hpp"
#include "js/jsc/jsc_protected.hpp"
#include "object-store/src/object.hpp"
#include "object-store/src/object_schema.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/results.hpp"
#include "sync/object.hpp"

#include <array>
#include <utility>
#include <vector>

namespace ombix {
namespace js {

namespace {

using Internal = ombix::Object;


void get_property(JSContextRef, JSObjectRef, const String&, ReturnValue&);
bool set_property(JSContextRef, JSObjectRef, const String&, JSValueRef);
std::vector<String> get_property_names(JSContextRef, JSObjectRef);
void is_valid(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
void to_json(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
void object_schema(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
void linking_objects(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
void linking_objects_count(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
void object_id(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
void is_same_object(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);

struct OmbixObjectClass : ClassDefinition<ombix::Object> {
    static JsClassDefinition definition()
    {
        JsClassDefinition def;
        def.name = "OmbixObject";
        def.methods = {
            {"toJSON", wrap<to_json>},
            {"isValid", wrap<is_valid>},
            {"objectSchema", wrap<object_schema>},
            {"linkingObjects", wrap<linking_objects>},
            {"linkingObjectsCount", wrap<linking_objects_count>},
            {"_objectId", wrap<object_id>},
            {"_isSameObject", wrap<is_same_object>},
        };
        def.string_accessor = {wrap<get_property>, wrap<set_property>, wrap<get_property_names>};
        return def;
    }
};

using ObjectClassWrap = ObjectWrap<OmbixObjectClass>;

// The instance made for an object of a handle opened from JavaScript. Each
// read of a linking-objects property makes a live result whose view registers
// with the origin table until the collector finalizes it, and every later
// delete and commit walks the registered views: a loop reading
// `folder.notes[i]` would make one per step. The instance keeps what it gave
// for each origin (table and link column, which name it whatever the schema
// objects' addresses) and gives it again at every later read, so that
// `f.notes === f.notes` and a listener added through one read is removed
// through another. The result is live and its view follows the object's row
// through every write; it goes with the instance.
class ObjectInstance final : public ObjectClassWrap {
public:
    using ObjectClassWrap::ObjectClassWrap;
    ~ObjectInstance() override
    {
        // Finalized: the results kept here go only with a later collection.
        if (!m_linking_objects.empty())
            released_in_finalizer(m_linking_objects.size() * sizeof(Kept));
    }

    JSValueRef linking_objects(NativeAccessor& accessor, const Internal& object, const Property& property)
    {
        object.verify_attached();
        const LinkOrigin origin = linking_objects_origin(object, property);
        for (const Kept& kept : m_linking_objects) {
            if (kept.origin == &origin.table && kept.column == origin.column)
                return kept.results;
        }
        Table& table = *object.row().get_table();
        JSValueRef results = accessor.from_native(Results(
            object.ombix(), table.get_backlink_view(object.row().get_index(), origin.table, origin.column)));
        m_linking_objects.push_back({&origin.table, origin.column, Protected<JSValueRef>(accessor.context(), results)});
        return results;
    }

private:
    struct Kept {
        const Table* origin = nullptr;
        size_t column = 0;
        Protected<JSValueRef> results;
    };
    std::vector<Kept> m_linking_objects;
};

constexpr size_t instance_bytes = sizeof(ObjectInstance) + sizeof(Internal);

// A property's value; linking objects as the instance keeps them when it is one
// that keeps them.
JSValueRef read_value(JSContextRef ctx, JSObjectRef this_object, const Internal& object, const Property& property)
{
    NativeAccessor accessor(ctx, object.ombix(), &object.get_object_schema());
    if (base_type(property.type) == PropertyType::LinkingObjects) {
        if (auto instance = dynamic_cast<ObjectInstance*>(static_cast<ObjectWrapBase*>(JSObjectGetPrivate(this_object))))
            return instance->linking_objects(accessor, object, property);
    }
    return read_property(accessor, object, property);
}

Internal& object_of(JSContextRef ctx, JSObjectRef this_object)
{
    Internal* object = ObjectClassWrap::get_internal(ctx, this_object);
    if (!object)
        throw std::runtime_error("Receiver holds no database object");
    return *object;
}

// In the class's own property callbacks, which run for every property read.
Internal& own_object_of(JSContextRef ctx, JSObjectRef this_object)
{
    Internal* object = ObjectClassWrap::get_own_internal(ctx, this_object);
    if (!object)
        throw std::runtime_error("Receiver holds no database object");
    return *object;
}

// The methods that hand on the object's row refuse a deleted object, as
// property access does.
Internal& attached_object_of(JSContextRef ctx, JSObjectRef this_object)
{
    Internal& object = object_of(ctx, this_object);
    object.verify_attached();
    return object;
}

// Compared as engine strings: converting every name looked up on a database
// object to UTF-8 cost more than the read itself.
const Property* schema_property(const Internal& object, const String& name)
{
    const ObjectSchema& object_schema = object.get_object_schema();
    // The length filter spares most names the cache lookup; a name outside
    // ASCII has fewer UTF-16 units than bytes, so it passes.
    const size_t length = JSStringGetLength(name);
    for (const auto* properties : {&object_schema.persisted_properties, &object_schema.computed_properties}) {
        for (const Property& property : *properties) {
            if (length <= property.name.size() && JSStringIsEqual(name, property_name(property)))
                return &property;
        }
    }
    return nullptr;
}

void get_property(JSContextRef ctx, JSObjectRef this_object, const String& name, ReturnValue& result)
{
    Internal& object = own_object_of(ctx, this_object);
    const Property* property = schema_property(object, name);
    if (!property)
        return; // the engine's own lookup continues
    result.set(read_value(ctx, this_object, object, *property));
}

bool set_property(JSContextRef ctx, JSObjectRef this_object, const String& name, JSValueRef value)
{
    Internal& object = own_object_of(ctx, this_object);
    const Property* property = schema_property(object, name);
    if (!property)
        return false;
    NativeAccessor accessor(ctx, object.ombix(), &object.get_object_schema());
    if (!fits_property_type(ctx, value, property->type, property->object_type))
        throw accessor.property_type_error(object.get_object_schema().name, *property, value);
    assign_property(object, accessor, *property, value, true);
    return true;
}

std::vector<String> get_property_names(JSContextRef ctx, JSObjectRef this_object)
{
    const ObjectSchema& object_schema = own_object_of(ctx, this_object).get_object_schema();
    std::vector<String> names;
    names.reserve(object_schema.persisted_properties.size() + object_schema.computed_properties.size());
    for (const Property& property : object_schema.persisted_properties)
        names.push_back(property_name(property));
    for (const Property& property : object_schema.computed_properties)
        names.push_back(property_name(property));
    return names;
}

// Whether `name` is the name of `property`: compared unit by unit for ASCII.
bool has_name(const Property& property, JSStringRef name)
{
    const std::string& text = property.name;
    const size_t length = JSStringGetLength(name);
    if (length == text.size()) {
        const JSChar* units = JSStringGetCharactersPtr(name);
        size_t i = 0;
        while (i < length && units[i] < 0x80 && units[i] == static_cast<unsigned char>(text[i]))
            ++i;
        if (i == length)
            return true;
        if (units[i] < 0x80 && static_cast<unsigned char>(text[i]) < 0x80)
            return false;
    }
    return JSStringIsEqual(name, property_name(property));
}

const Property* property_at(const ObjectSchema& object_schema, size_t position)
{
    const auto& persisted = object_schema.persisted_properties;
    if (position < persisted.size())
        return &persisted[position];
    position -= persisted.size();
    const auto& computed = object_schema.computed_properties;
    return position < computed.size() ? &computed[position] : nullptr;
}

// The static value at `position` of an object type class. The property there
// is checked by its name: an object whose schema changed after its class was
// made finds its property by name.
JSValueRef read_at(JSContextRef ctx, JSObjectRef this_object, size_t position, JSStringRef name,
                   JSValueRef* exception)
{
    try {
        Internal& object = own_object_of(ctx, this_object);
        const Property* property = property_at(object.get_object_schema(), position);
        if (!property || !has_name(*property, name))
            property = schema_property(object, String(name));
        if (!property)
            return nullptr;
        return read_value(ctx, this_object, object, *property);
    }
    catch (const std::exception& e) {
        set_exception(ctx, exception, e);
        return nullptr;
    }
}

template <size_t Position>
JSValueRef get_at(JSContextRef ctx, JSObjectRef this_object, JSStringRef name, JSValueRef* exception)
{
    return read_at(ctx, this_object, Position, name, exception);
}

template <size_t... Positions>
constexpr std::array<JSObjectGetPropertyCallback, sizeof...(Positions)> getters_at(std::index_sequence<Positions...>)
{
    return {&get_at<Positions>...};
}

JSClassRef type_class(const ObjectSchema& object_schema)
{
    static constexpr auto getters = getters_at(std::make_index_sequence<max_static_properties>());
    static const ObjectTypeCallbacks callbacks{ObjectClassWrap::get_class(), getters.data(), wrap<set_property>,
                                               wrap<get_property_names>};
    return object_type_class(object_schema, callbacks);
}

// The prototype of the class's instances in the delegate's context.
JSObjectRef object_prototype(JSContextRef ctx, OmbixDelegate& delegate)
{
    if (!delegate.m_object_prototype) {
        JSObjectRef instance = ObjectClassWrap::create_instance(ctx);
        JSObjectRef prototype = JSValueToObject(ctx, JSObjectGetPrototype(ctx, instance), nullptr);
        delegate.m_object_prototype = Protected<JSObjectRef>(ctx, prototype);
    }
    return delegate.m_object_prototype;
}

void is_valid(JSContextRef ctx, JSObjectRef this_object, Arguments&, ReturnValue& result)
{
    result.set(object_of(ctx, this_object).is_valid());
}

void to_json(JSContextRef ctx, JSObjectRef this_object, Arguments&, ReturnValue& result)
{
    result.set(object_json(ctx, object_of(ctx, this_object)));
}

void object_schema(JSContextRef ctx, JSObjectRef this_object, Arguments&, ReturnValue& result)
{
    result.set(Schema::object_for_object_schema(ctx, object_of(ctx, this_object).get_object_schema()));
}

void linking_objects(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result)
{
    if (args.size() != 2)
        throw std::invalid_argument("Invalid arguments");
    Internal& object = attached_object_of(ctx, this_object);
    const std::string type = ValueOps::validated_to_string(ctx, args[0], "objectType").str();
    const std::string name = ValueOps::validated_to_string(ctx, args[1], "property").str();
    const SharedOmbix& ombix = object.ombix();
    auto origin = ombix->schema().find(type);
    if (origin == ombix->schema().end())
        throw std::logic_error(util::format("Could not find schema for type '%1'", {type}));
    const Property* link = origin->property_for_name(name);
    if (!link)
        throw std::logic_error(util::format("Type '%1' does not contain property '%2'", {type, name}));
    const std::string& own_type = object.get_object_type();
    if (link->object_type != own_type)
        throw std::logic_error(util::format("'%1.%2' is not a relationship to '%3'", {type, name, own_type}));
    TableRef origin_table = ObjectStore::table_for_object_type(ombix->read_group(), type);
    Table& table = *object.row().get_table();
    Results results(ombix, table.get_backlink_view(object.row().get_index(), *origin_table, link->table_column));
    result.set(create_results_instance(ctx, std::move(results)));
}

void linking_objects_count(JSContextRef ctx, JSObjectRef this_object, Arguments&, ReturnValue& result)
{
    Internal& object = attached_object_of(ctx, this_object);
    result.set(double(object.row().get_table()->get_backlink_count(object.row().get_index(), false)));
}

void object_id(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result)
{
    args.validate_maximum(0);
    Internal& object = attached_object_of(ctx, this_object);
    Group& group = object.ombix()->read_group();
    if (!sync::group_has_sync_replication(group))
        throw std::logic_error("_objectId() can only be used with objects from synced Ombixs.");
    sync::TableInfoCache cache(group);
    result.set(sync::object_id_for_row(cache, *object.row().get_table(), object.row().get_index()).to_string());
}

void is_same_object(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result)
{
    args.validate_count(1);
    JSObjectRef other_value = ValueOps::validated_to_object(ctx, args[0]);
    const Internal& object = object_of(ctx, this_object);
    const Internal* other = object_of_instance(ctx, other_value);
    result.set(other && object.ombix() && object.ombix() == other->ombix() && object.is_valid() &&
               other->is_valid() && object.row().get_table() == other->row().get_table() &&
               object.row().get_index() == other->row().get_index());
}


} // namespace

JSObjectRef create_object_constructor(JSContextRef ctx)
{
    return ObjectClassWrap::create_constructor(ctx);
}

JSObjectRef create_object_instance(JSContextRef ctx, std::unique_ptr<ombix::Object> object)
{
    static const String prototype_name("prototype");
    OmbixDelegate* delegate = object->ombix() ? delegate_of(*object->ombix()) : nullptr;
    // The prototype is known only in the delegate's own context, which a
    // callback's context usually is, without asking the engine.
    if (!delegate ||
        (ctx != delegate->global_context() && JSContextGetGlobalContext(ctx) != delegate->global_context())) {
        JSObjectRef instance = ObjectClassWrap::create_instance(ctx, object.release());
        hold_native_memory(ctx, sizeof(ObjectClassWrap) + sizeof(Internal));
        return instance;
    }
    const ObjectSchema& object_schema = object->get_object_schema();
    JSClassRef cls = type_class(object_schema);
    auto wrapped = std::make_unique<ObjectInstance>(object.release());
    JSObjectRef instance = JSObjectMake(ctx, cls, wrapped.get());
    wrapped.release();
    hold_native_memory(ctx, instance_bytes);
    auto found = delegate->m_type_constructors.find(object_schema.name);
    if (found == delegate->m_type_constructors.end()) {
        JSObjectSetPrototype(ctx, instance, object_prototype(ctx, *delegate));
        return instance;
    }
    JSObjectRef constructor = found->second;
    JSObjectSetPrototype(ctx, instance, ObjectOps::validated_get_property(ctx, constructor, prototype_name));
    JSValueRef returned = FunctionOps::call(ctx, constructor, instance, 0, nullptr);
    if (returned != instance && !JSValueIsNull(ctx, returned) && !JSValueIsUndefined(ctx, returned) &&
        !JSValueIsStrictEqual(ctx, returned, instance))
        throw std::runtime_error("Ombix object constructor must not return another value");
    return instance;
}

JSObjectRef create_object_instance(JSContextRef ctx, ombix::Object&& object)
{
    return create_object_instance(ctx, std::make_unique<ombix::Object>(std::move(object)));
}

const ombix::Object* object_of_instance(JSContextRef ctx, JSValueRef value)
{
    if (!JSValueIsObjectOfClass(ctx, value, ObjectClassWrap::get_class()))
        return nullptr;
    return ObjectClassWrap::get_internal(ctx, JSValueToObject(ctx, value, nullptr));
}

} // namespace js
} // namespace ombix
