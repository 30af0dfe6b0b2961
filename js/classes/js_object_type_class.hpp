#ifndef OMBIX_JS_CLASSES_JS_OBJECT_TYPE_CLASS_HPP
#define OMBIX_JS_CLASSES_JS_OBJECT_TYPE_CLASS_HPP

// The engine classes of database objects by their properties. An object's
// properties are static values of its class, which the engine finds in the
// class's own table: a name accessor would be called, with a new name string,
// for every name read, and compare the name with each property's.

#include "js/jsc/jsc_forward.hpp"

#include <JavaScriptCore/JSObjectRef.h>

#include <cstddef>

namespace ombix {

class ObjectSchema;

namespace js {

/// Properties past this many are left to the parent class's name accessor.
constexpr size_t max_static_properties = 64;

/// What every object type class is made of: `getters[i]` reads the property
/// at position i (persisted properties first, then computed ones), `setter`
/// and `enumerator` serve the object's properties by name, and `parent` is
/// the class of database objects.
struct ObjectTypeCallbacks {
    JSClassRef parent;
    const JSObjectGetPropertyCallback* getters;
    JSObjectSetPropertyCallback setter;
    JSObjectGetPropertyNamesCallback enumerator;
};

/// The class for objects of `object_schema`: one per list of property names,
/// shared by the types having it, made on first use and kept for the process
/// (its objects may outlive any handle). Every call must pass the same
/// callbacks. Its instances get no prototype of their own.
JSClassRef object_type_class(const ObjectSchema& object_schema, const ObjectTypeCallbacks& callbacks);

} // namespace js
} // namespace ombix

#endif
