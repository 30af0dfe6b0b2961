#ifndef OMBIX_JS_JS_LIST_HPP
#define OMBIX_JS_JS_LIST_HPP

// The List class: a list of linked objects, read and changed like an array.

#include "js/jsc/jsc_forward.hpp"

namespace ombix {
namespace js {

/// `Ombix.List` of a context. Throws js::Exception.
JSObjectRef create_list_constructor(JSContextRef ctx);

} // namespace js
} // namespace ombix

#endif
