#ifndef OMBIX_JS_JS_LIST_HPP
#define OMBIX_JS_JS_LIST_HPP

// The List class: a list of linked objects, read and changed like an array.

#include "js/jsc/jsc_forward.hpp"

namespace ombix {

class List;

namespace js {

/// `Ombix.List` of a context. Throws js::Exception.
JSObjectRef create_list_constructor(JSContextRef ctx);

/// A new instance owning a copy of `list`.
JSObjectRef create_list_instance(JSContextRef ctx, ombix::List list);
/// What an instance of the class holds; null for any other value.
const ombix::List* list_of_instance(JSContextRef ctx, JSValueRef value);

} // namespace js
} // namespace ombix

#endif
