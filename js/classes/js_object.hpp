#ifndef OMBIX_JS_CLASSES_JS_OBJECT_HPP
#define OMBIX_JS_CLASSES_JS_OBJECT_HPP

// The class of database objects: one instance per object handed to JavaScript.

#include "js/jsc/jsc_forward.hpp"

namespace ombix {

class Object;

namespace js {

/// `Ombix.Object` of a context. Throws js::Exception.
JSObjectRef create_object_constructor(JSContextRef ctx);

/// A new instance owning a copy of `object`.
JSObjectRef create_object_instance(JSContextRef ctx, ombix::Object object);
/// What an instance of the class holds; null for any other value.
const ombix::Object* object_of_instance(JSContextRef ctx, JSValueRef value);

} // namespace js
} // namespace ombix

#endif
