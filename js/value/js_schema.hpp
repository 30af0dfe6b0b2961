#ifndef OMBIX_JS_VALUE_JS_SCHEMA_HPP
#define OMBIX_JS_VALUE_JS_SCHEMA_HPP

// Object types described in JavaScript, as plain objects or as classes with a
// static "schema" property, turned into object schemas, and object schemas
// turned back into plain descriptions. Whether a parsed schema is sound (known
// target types, eligible primary keys, no duplicates) is the object store's
// check when the schema is applied. JavaScript thread only; engine exceptions
// are thrown as js::Exception.

#include "js/jsc/jsc_protected.hpp"
#include "object-store/src/object_schema.hpp"
#include "object-store/src/property.hpp"

#include <map>
#include <string>

namespace ombix {
namespace js {

/// The declared default of each property of one type, by property name.
using PropertyDefaults = std::map<std::string, Protected<JSValueRef>>;
/// By object type name; every parsed type has an entry, possibly empty.
using TypeDefaults = std::map<std::string, PropertyDefaults>;
/// The class each type was declared with, for types declared by a class.
using TypeConstructors = std::map<std::string, Protected<JSObjectRef>>;

struct Schema {
    /// One type's description. Its defaults and class join the maps unless a
    /// type of the same name is there already (the first one stays). Throws
    /// std::invalid_argument "Failed to read ..." for a description without a
    /// string "name" or an object "properties", TypeErrorException for
    /// attributes of the wrong type, std::logic_error for a type string that
    /// names no type, and std::runtime_error for a primary key naming no property.
    static ObjectSchema parse_object_schema(JSContextRef ctx, JSValueRef description, TypeDefaults& defaults,
                                            TypeConstructors& constructors);

    /// One property: a type string, or an object of attributes ("type",
    /// "objectType", "property", "optional", "default", "indexed").
    static Property parse_property(JSContextRef ctx, JSValueRef description, const std::string& object_type,
                                   const std::string& property_name, PropertyDefaults& defaults);

    /// Sets the type of `property` from a type string: a keyword or a type
    /// name, with "?" for optional values and then "[]" for a list (int?[] is
    /// a list of optional integers). A single link is always optional.
    static void parse_type_string(const std::string& object_type, const std::string& property_name,
                                  Property& property, const std::string& type);

    /// {name, properties: {<name>: <property>, ...}, primaryKey}: persisted
    /// properties, then computed ones; primaryKey only when there is one.
    static JSObjectRef object_for_object_schema(JSContextRef ctx, const ObjectSchema& object_schema);
    /// {name, type, objectType, property, indexed, optional}; objectType only
    /// for links and lists, property only for linking objects.
    static JSObjectRef object_for_property(JSContextRef ctx, const Property& property);
};

} // namespace js
} // namespace ombix

#endif
