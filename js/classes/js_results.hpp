#ifndef OMBIX_JS_CLASSES_JS_RESULTS_HPP
#define OMBIX_JS_CLASSES_JS_RESULTS_HPP

// The Results class: the objects a type, a query, a sort or a list gives (or
// the values of a list of values), read like a read-only array, filtered,
// sorted, aggregated, updated, watched with listeners and, in a partially
// synchronised database, subscribed to.

#include "js/jsc/jsc_forward.hpp"
#include "js/value/js_instances.hpp"

#include <cstddef>

namespace ombix {

class Results;

namespace js {

class NativeAccessor;

/// `Ombix.Results` of a context. Throws js::Exception.
JSObjectRef create_results_constructor(JSContextRef ctx);

/// The element at `index` for JavaScript, by the element type; null for a
/// deleted object of a snapshot. `accessor` is one made for the results.
/// Throws Results::OutOfBoundsIndexException past the end.
JSValueRef read_results_element(NativeAccessor& accessor, ombix::Results& results, size_t index);

} // namespace js
} // namespace ombix

#endif
