#ifndef OMBIX_JS_CLASSES_JS_JSON_FORM_HPP
#define OMBIX_JS_CLASSES_JS_JSON_FORM_HPP

// What JSON.stringify writes for the binding's objects and collections (their
// toJSON): an object is a plain object of its properties, a collection (a
// list, a result set, a linking-objects property) an array of its elements.
// An object given, or each given in a collection, is written in full; each
// object its links lead to with its own values (its properties other than
// links) and, for one of a type without a primary key, its links to objects
// of types with one, each of those with its own values. So a link holding an
// object never reads as null, the text is bounded by what was given, and the
// text of every keyed type read back with create(type, value, true) links
// the objects again. Binary values are written as Base64 text, which a data
// property takes back.

#include "js/jsc/jsc_forward.hpp"

namespace ombix {

class List;
class Object;
class Results;

namespace js {

/// Throws what reading its properties throws.
JSValueRef object_json(JSContextRef ctx, const ombix::Object& object);
/// Throw what reading their elements throws.
JSValueRef list_json(JSContextRef ctx, const ombix::List& list);
JSValueRef results_json(JSContextRef ctx, ombix::Results& results);

} // namespace js
} // namespace ombix

#endif
