#ifndef OMBIX_JS_JS_RESULTS_HPP
#define OMBIX_JS_JS_RESULTS_HPP

// The Results class: the objects a query, a sort or a type gives, read like an array.

#include "js/jsc/jsc_forward.hpp"

namespace ombix {
namespace js {

/// `Ombix.Results` of a context. Throws js::Exception.
JSObjectRef create_results_constructor(JSContextRef ctx);

} // namespace js
} // namespace ombix

#endif
