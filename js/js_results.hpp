#ifndef OMBIX_JS_JS_RESULTS_HPP
#define OMBIX_JS_JS_RESULTS_HPP

// The Results class: the objects a query, a sort or a type gives, read like an array.

#include "js/jsc/jsc_forward.hpp"

namespace ombix {

class Results;

namespace js {

/// `Ombix.Results` of a context. Throws js::Exception.
JSObjectRef create_results_constructor(JSContextRef ctx);

/// A new instance owning a copy of `results`.
JSObjectRef create_results_instance(JSContextRef ctx, ombix::Results results);
/// What an instance of the class holds; null for any other value.
const ombix::Results* results_of_instance(JSContextRef ctx, JSValueRef value);

} // namespace js
} // namespace ombix

#endif
