#ifndef OMBIX_JS_CLASSES_JS_OBJECT_HPP
#define OMBIX_JS_CLASSES_JS_OBJECT_HPP

// The class of database objects: one instance per object handed to JavaScript.

#include "js/jsc/jsc_forward.hpp"
#include "js/value/js_instances.hpp"

namespace ombix {
namespace js {

/// `Ombix.Object` of a context. Throws js::Exception.
JSObjectRef create_object_constructor(JSContextRef ctx);

} // namespace js
} // namespace ombix

#endif
