#ifndef OMBIX_JS_VALUE_JS_OBJECT_CREATION_HPP
#define OMBIX_JS_VALUE_JS_OBJECT_CREATION_HPP

// Database objects made, updated and written from JavaScript values, inside
// the handle's write transaction on the JavaScript thread. Engine exceptions
// are thrown as js::Exception.

#include "js/jsc/jsc_forward.hpp"
#include "object-store/src/object.hpp"

#include <cstddef>
#include <memory>

namespace ombix {

class ObjectSchema;
class Table;
struct Property;

namespace js {

class NativeAccessor;

/// A new plain object whose entry for the i-th persisted property of
/// `object_schema` is element i of `array`. Throws std::runtime_error "Array
/// must contain values for all object properties" unless the counts match.
JSObjectRef array_to_property_object(JSContextRef ctx, const ObjectSchema& object_schema, JSObjectRef array);

/// The row holding the primary key `value` of `table` (npos when none).
/// Throws std::logic_error "Invalid null value for non-nullable primary key."
/// and the conversion's type errors.
size_t row_for_primary_key(NativeAccessor& accessor, const Table& table, const Property& primary_key,
                           JSValueRef value);

/// Makes an object of the accessor's type from the properties of `values`;
/// with `update` and an existing primary key, changes that object in the
/// properties `values` carries. Missing properties of a new object take the
/// schema's defaults. Throws what Ombix::verify_in_write throws,
/// MissingPropertyValueException, std::logic_error "Attempting to create an
/// object of type '<type>' with an existing primary key value '<value>'."
/// (outside a migration), and the conversions' errors; a refusal leaves no
/// object made. Made on the heap, so that an instance can own it as it is.
std::unique_ptr<Object> create_object(NativeAccessor& accessor, JSObjectRef values, bool update);

/// For a commit or cancel from JavaScript: throws std::logic_error while an
/// object of `ombix` is being made on this thread. JavaScript a creation runs
/// (a getter of its values, a valueOf) would otherwise commit a half-made
/// object, or end the write that the creation goes on writing in.
void verify_no_object_in_creation(const Ombix& ombix, const char* action);

/// Writes one property of `object` from `value`; `is_default` records the
/// write as a default. Throws ReadOnlyPropertyException for linking objects.
void store_property(Object& object, NativeAccessor& accessor, const Property& property, JSValueRef value,
                    bool update, bool is_default);

/// An assignment from JavaScript: the object must be alive and the handle in
/// a write transaction; a primary key changes only during a migration
/// (std::logic_error "Cannot modify primary key after creation").
void assign_property(Object& object, NativeAccessor& accessor, const Property& property, JSValueRef value,
                     bool update);

} // namespace js
} // namespace ombix

#endif
