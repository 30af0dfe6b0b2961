#ifndef OMBIX_JS_VALUE_JS_INSTANCES_HPP
#define OMBIX_JS_VALUE_JS_INSTANCES_HPP

// The instances of the binding's classes as the conversions below them see
// them: a database value made into an instance, and an instance read back.
// The classes of js/classes define these; declared here so that converting a
// value needs nothing above it.

#include "js/jsc/jsc_forward.hpp"

#include <memory>

namespace ombix {

class List;
class Object;
class Ombix;
class Results;

namespace js {

/// A new database object owning a shared reference to `ombix`.
JSObjectRef create_ombix_instance(JSContextRef ctx, std::shared_ptr<Ombix> ombix);

/// A new instance owning `object`: made where it is, its row accessor is
/// registered with its table once.
JSObjectRef create_object_instance(JSContextRef ctx, std::unique_ptr<ombix::Object> object);
/// A new instance owning `object`, moved.
JSObjectRef create_object_instance(JSContextRef ctx, ombix::Object&& object);
/// What an instance of the class holds; null for any other value.
const ombix::Object* object_of_instance(JSContextRef ctx, JSValueRef value);

/// A new instance owning a copy of `list`, with no listeners.
JSObjectRef create_list_instance(JSContextRef ctx, ombix::List list);
/// What an instance of the class holds; null for any other value.
const ombix::List* list_of_instance(JSContextRef ctx, JSValueRef value);

/// A new instance owning a copy of `results`, with no listeners.
JSObjectRef create_results_instance(JSContextRef ctx, ombix::Results results);
/// What an instance of the class holds; null for any other value.
const ombix::Results* results_of_instance(JSContextRef ctx, JSValueRef value);

} // namespace js
} // namespace ombix

#endif
