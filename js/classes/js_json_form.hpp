#ifndef OMBIX_JS_CLASSES_JS_JSON_FORM_HPP
#define OMBIX_JS_CLASSES_JS_JSON_FORM_HPP

// What JSON.stringify writes for the binding's objects and collections (their
// toJSON): an object is a plain object of its properties, a collection (a
// list, a result set, a linking-objects property) an array of its elements.
// The objects an object leads to are written by the engine in turn, each
// knowing the objects written so far from where the serialisation began: one
// written already (met again on its own way, or through another link) is
// written as null, so a cycle of links ends there and each object is written
// in full once. A collection of objects written itself writes each of them in
// its place.

#include "js/jsc/jsc_forward.hpp"

namespace ombix {

class List;
class Object;
class Results;

namespace js {

/// `object`, held by `instance`. Throws what reading its properties throws.
JSValueRef object_json(JSContextRef ctx, JSObjectRef instance, const ombix::Object& object);
/// Throw what reading their elements throws.
JSValueRef list_json(JSContextRef ctx, const ombix::List& list);
JSValueRef results_json(JSContextRef ctx, ombix::Results& results);

} // namespace js
} // namespace ombix

#endif
