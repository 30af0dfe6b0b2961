#ifndef OMBIX_JS_CLASSES_JS_LIST_HPP
#define OMBIX_JS_CLASSES_JS_LIST_HPP

// The List class: the list property of one object (linked objects or values),
// read and changed like an array, filtered, sorted, aggregated and watched
// with listeners. Changes need a write transaction of the handle.

#include "js/jsc/jsc_forward.hpp"

namespace ombix {

class List;

namespace js {

/// `Ombix.List` of a context. Throws js::Exception.
JSObjectRef create_list_constructor(JSContextRef ctx);

/// A new instance owning a copy of `list`, with no listeners.
JSObjectRef create_list_instance(JSContextRef ctx, ombix::List list);
/// What an instance of the class holds; null for any other value.
const ombix::List* list_of_instance(JSContextRef ctx, JSValueRef value);

} // namespace js
} // namespace ombix

#endif
