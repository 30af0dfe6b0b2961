#ifndef OMBIX_JS_CLASSES_JS_JSON_FORM_HPP
#define OMBIX_JS_CLASSES_JS_JSON_FORM_HPP

// What JSON.stringify writes for the binding's objects and collections (their
// toJSON): an object is a plain object of its properties, a collection (a
// list, a result set, a linking-objects property) an array of its elements.
// An object given, or each given in a collection, is written in full; each
// object its links lead to with its own values (its properties other than
// links), so that a link holding an object never reads as null and the text
// is bounded by what was given. Binary values are written as Base64 text,
// which a data property takes back.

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
