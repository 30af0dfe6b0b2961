#ifndef OMBIX_JS_CLASSES_JS_LIST_HPP
#define OMBIX_JS_CLASSES_JS_LIST_HPP

// The List class: the list property of one object (linked objects or values),
// read and changed like an array, filtered, sorted, aggregated and watched
// with listeners. Changes need a write transaction of the handle.

#include "js/jsc/jsc_forward.hpp"
#include "js/value/js_instances.hpp"

namespace ombix {

namespace js {

/// `Ombix.List` of a context. Throws js::Exception.
JSObjectRef create_list_constructor(JSContextRef ctx);

} // namespace js
} // namespace ombix

#endif
