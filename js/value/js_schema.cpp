/*
 * Reads JavaScript descriptions of object types into ObjectSchema values and writes such values
 * back as plain objects. parse_object_schema takes the type's name first, hands each property to
 * parse_property, and resolves the primary key after the last of them. parse_property leaves the
 * type text to parse_type_string and then adds what the other attributes say. Defaults and classes
 * reach the caller's maps only once the whole description has been read. In the other direction,
 * object_for_object_schema calls object_for_property for each property.
 */
#include "js/value/js_schema.hpp"

#include "core/util/format.hpp"
#include "js/jsc/jsc_object.hpp"
#include "js/jsc/jsc_value.hpp"

#include <stdexcept>
#include <utility>

namespace ombix {
namespace js {

namespace {

// The engine strings of the description's keys, made once per process.
struct SchemaKeys {
    String name{"name"};
    String properties{"properties"};
    String primary_key{"primaryKey"};
    String schema{"schema"};
    String type{"type"};
    String object_type{"objectType"};
    String property{"property"};
    String optional{"optional"};
    String default_value{"default"};
    String indexed{"indexed"};
};

// The keys are built on the first call, so no engine string is made during static initialization.
const SchemaKeys& schema_keys()
{
    static const SchemaKeys k;
    return k;
}

// Only builds the error; the caller throws it. In the format, %1 is the object type and %2 the
// property, so "Property '%1.%2' must have a non-empty type" with Person and age names
// 'Person.age'.
std::logic_error property_error(const char* fmt, const std::string& object_type, const std::string& property_name)
{
    return std::logic_error(util::format(fmt, {object_type, property_name}));
}

// Adds the property to the type: linking objects are computed, the rest persisted.
void add_property(ObjectSchema& schema, Property property)
{
    if (base_type(property.type) == PropertyType::LinkingObjects)
        schema.computed_properties.push_back(std::move(property));
    else
        schema.persisted_properties.push_back(std::move(property));
}

} // namespace

ObjectSchema Schema::parse_object_schema(JSContextRef ctx, JSValueRef description, TypeDefaults& defaults,
                                         TypeConstructors& constructors)
{
    const SchemaKeys& k = schema_keys();
    // Stays null for a plain object, which is how the end of the function knows that there is no
    // class to record.
    JSObjectRef constructor = nullptr;
    JSObjectRef object;
    if (ValueOps::is_constructor(ctx, description)) {
        constructor = ValueOps::to_object(ctx, description);
        object = ObjectOps::validated_get_property(ctx, constructor, k.schema,
                                                   "Ombix object constructor must have a 'schema' property.");
    }
    else {
        object = ValueOps::validated_to_object(ctx, description, "ObjectSchema");
    }

    ObjectSchema schema;
    // The name is read before the properties because parse_property quotes it in its error
    // messages.
    schema.name = ObjectOps::validated_get_string(ctx, object, k.name, "ObjectSchema");
    JSObjectRef properties = ObjectOps::validated_get_property(ctx, object, k.properties, "ObjectSchema");

    // Gathered locally, so a description that throws halfway leaves the caller's maps as they
    // were.
    PropertyDefaults property_defaults;
    // In an array, each element is an object that carries its own "name". In the keyed form the
    // key is the name, so the element may be a bare type string, as in {age: "int"}.
    if (ValueOps::is_array(ctx, properties)) {
        const uint32_t length = ObjectOps::validated_get_length(ctx, properties);
        for (uint32_t i = 0; i < length; ++i) {
            JSObjectRef element = ObjectOps::validated_get_object_at(ctx, properties, i);
            const std::string property_name = ObjectOps::validated_get_string(ctx, element, k.name);
            add_property(schema, parse_property(ctx, element, schema.name, property_name, property_defaults));
        }
    }
    else {
        for (const String& name : ObjectOps::get_property_names(ctx, properties)) {
            JSValueRef element = ObjectOps::get_property(ctx, properties, name);
            add_property(schema, parse_property(ctx, element, schema.name, name, property_defaults));
        }
    }

    // Only undefined counts as absent; a null goes on to the string check.
    JSValueRef primary_key = ObjectOps::get_property(ctx, object, k.primary_key);
    if (!JSValueIsUndefined(ctx, primary_key)) {
        schema.primary_key = ValueOps::validated_to_string(ctx, primary_key);
        // Looked up after the loops, when every declared property is in the schema and the lists
        // no longer grow while the pointer is in use.
        Property* property = schema.property_for_name(schema.primary_key);
        if (!property)
            throw std::runtime_error("Schema named '" + schema.name + "' specifies primary key of '" +
                                     schema.primary_key + "' but does not declare a property of that name.");
        property->is_primary = true;
    }

    if (constructor)
        constructors.emplace(schema.name, Protected<JSObjectRef>(ctx, constructor));
    defaults.emplace(schema.name, std::move(property_defaults));
    return schema;
}

// A string description gives the type alone. With an object, the type string is read first and
// "optional" can then only add the nullable flag to it.
Property Schema::parse_property(JSContextRef ctx, JSValueRef description, const std::string& object_type,
                                const std::string& property_name, PropertyDefaults& defaults)
{
    const SchemaKeys& k = schema_keys();
    Property property;
    property.name = property_name;
    const bool attributes = JSValueIsObject(ctx, description);
    JSObjectRef object = nullptr;
    if (attributes) {
        object = ValueOps::to_object(ctx, description);
        parse_type_string(object_type, property_name, property, ObjectOps::validated_get_string(ctx, object, k.type));

        JSValueRef optional = ObjectOps::get_property(ctx, object, k.optional);
        // false never takes back a "?" of the type string.
        if (!JSValueIsUndefined(ctx, optional) && ValueOps::validated_to_boolean(ctx, optional, "optional"))
            property.type = property.type | PropertyType::Nullable;

        JSValueRef default_value = ObjectOps::get_property(ctx, object, k.default_value);
        // An explicit null is a default too, since only undefined means that none was declared.
        // The value is stored as given, without being compared with the property's type.
        if (!JSValueIsUndefined(ctx, default_value))
            defaults.emplace(property_name, Protected<JSValueRef>(ctx, default_value));

        JSValueRef indexed = ObjectOps::get_property(ctx, object, k.indexed);
        if (!JSValueIsUndefined(ctx, indexed))
            property.is_indexed = ValueOps::validated_to_boolean(ctx, indexed);
    }
    else {
        parse_type_string(object_type, property_name, property, ValueOps::validated_to_string(ctx, description));
    }

    const PropertyType base = base_type(property.type);
    // "object" and "list" say that there are links but not to what, so the target must come from
    // "objectType". A type name has already filled it in: "Dog[]" skips this branch, while {type:
    // "list", objectType: "Dog"} goes through it.
    if (base == PropertyType::Object && property.object_type.empty()) {
        if (!attributes)
            throw std::logic_error(util::format("%1 property %2.%3 must specify 'objectType'",
                                                {is_array(property.type) ? "List" : "Object", object_type,
                                                 property_name}));
        property.object_type = ObjectOps::validated_get_string(ctx, object, k.object_type);
    }
    else if (base == PropertyType::LinkingObjects) {
        if (!attributes)
            throw property_error("Linking objects property %1.%2 must specify 'objectType'", object_type,
                                 property_name);
        property.object_type = ObjectOps::validated_get_string(ctx, object, k.object_type);
        // Linking objects need two names: the type the links come from and the property of that
        // type that holds them.
        property.link_origin_property_name = ObjectOps::validated_get_string(ctx, object, k.property);
    }
    return property;
}

// Suffixes are taken off from the end, "[]" before "?". For "int?[]" that sets the list flag, then
// the nullable flag, and leaves "int" to be matched against the keywords.
void Schema::parse_type_string(const std::string& object_type, const std::string& property_name,
                               Property& property, const std::string& type)
{
    if (type.empty())
        throw property_error("Property '%1.%2' must have a non-empty type", object_type, property_name);
    PropertyType flags = PropertyType::Required;
    size_t end = type.size();
    if (end >= 2 && type.compare(end - 2, 2, "[]") == 0) {
        flags = flags | PropertyType::Array;
        end -= 2;
    }
    if (end > 0 && type[end - 1] == '?') {
        flags = flags | PropertyType::Nullable;
        --end;
    }
    const std::string rest = type.substr(0, end);

    static const std::pair<const char*, PropertyType> keywords[] = {
        {"int", PropertyType::Int},       {"bool", PropertyType::Bool},     {"float", PropertyType::Float},
        {"double", PropertyType::Double}, {"string", PropertyType::String}, {"date", PropertyType::Date},
        {"data", PropertyType::Data},     {"object", PropertyType::Object},
    };
    // Object is what remains when no keyword matches: the word is then the name of the linked
    // type, so "Dog" gives an object property with object_type "Dog".
    PropertyType base = PropertyType::Object;
    bool keyword = false;
    for (const auto& [word, word_type] : keywords) {
        if (rest == word) {
            base = word_type;
            keyword = true;
        }
    }
    // The word is a list already, so neither suffix may go with it. "list?[]" has both and is
    // reported as optional, because that check comes first.
    if (rest == "list") {
        if (is_nullable(flags))
            throw property_error("List property '%1.%2' cannot be optional", object_type, property_name);
        if (is_array(flags))
            throw property_error("List property '%1.%2' must have a non-list value type", object_type,
                                 property_name);
        flags = flags | PropertyType::Array;
        keyword = true;
    }
    else if (rest == "linkingObjects") {
        base = PropertyType::LinkingObjects;
        // Many objects may link to the same one, so the result is a list even without "[]".
        flags = flags | PropertyType::Array;
        keyword = true;
    }
    if (!keyword)
        property.object_type = rest;
    // A single link is always optional.
    if (base == PropertyType::Object && !is_array(flags))
        flags = flags | PropertyType::Nullable;
    // Bits already set in property.type are kept, so the property must come in without a base type
    // of its own, as the fresh one from parse_property does.
    property.type = property.type | base | flags;
}

JSObjectRef Schema::object_for_object_schema(JSContextRef ctx, const ObjectSchema& object_schema)
{
    const SchemaKeys& k = schema_keys();
    // The new objects need no protection while they are held in local variables: JavaScriptCore's
    // collector scans the native stack.
    JSObjectRef object = JSObjectMake(ctx, nullptr, nullptr);
    ObjectOps::set_property(ctx, object, k.name, ValueOps::from_string(ctx, object_schema.name));
    JSObjectRef properties = JSObjectMake(ctx, nullptr, nullptr);
    // Properties are written in the keyed form, the one parse_object_schema handles in its second
    // branch.
    for (const auto* list : {&object_schema.persisted_properties, &object_schema.computed_properties}) {
        for (const Property& property : *list)
            ObjectOps::set_property(ctx, properties, String(property.name), object_for_property(ctx, property));
    }
    ObjectOps::set_property(ctx, object, k.properties, properties);
    if (!object_schema.primary_key.empty())
        ObjectOps::set_property(ctx, object, k.primary_key, ValueOps::from_string(ctx, object_schema.primary_key));
    return object;
}

JSObjectRef Schema::object_for_property(JSContextRef ctx, const Property& property)
{
    const SchemaKeys& k = schema_keys();
    const PropertyType base = base_type(property.type);
    const bool list = is_array(property.type);
    JSObjectRef object = JSObjectMake(ctx, nullptr, nullptr);
    ObjectOps::set_property(ctx, object, k.name, ValueOps::from_string(ctx, property.name));
    // Linking objects carry the list flag as well, so they are told apart before the general word
    // "list" is chosen.
    const char* type = list ? (base == PropertyType::LinkingObjects ? "linkingObjects" : "list")
                            : string_for_property_type(base);
    ObjectOps::set_property(ctx, object, k.type, ValueOps::from_string(ctx, type));
    // A target type takes precedence. A list without one holds plain values, and the word for its
    // element type is written instead, since "type" says no more than "list".
    if (!property.object_type.empty())
        ObjectOps::set_property(ctx, object, k.object_type, ValueOps::from_string(ctx, property.object_type));
    else if (list)
        ObjectOps::set_property(ctx, object, k.object_type, ValueOps::from_string(ctx, string_for_property_type(base)));
    if (base == PropertyType::LinkingObjects)
        ObjectOps::set_property(ctx, object, k.property,
                                ValueOps::from_string(ctx, property.link_origin_property_name));
    // Both flags are written even when false, unlike the primary key, which is left out when there
    // is none.
    ObjectOps::set_property(ctx, object, k.indexed, JSValueMakeBoolean(ctx, property.is_indexed));
    ObjectOps::set_property(ctx, object, k.optional, JSValueMakeBoolean(ctx, is_nullable(property.type)));
    return object;
}

} // namespace js
} // namespace ombix
