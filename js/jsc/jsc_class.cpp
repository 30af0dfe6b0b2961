/*
 * Holds the parts of the class wrapping that do not depend on the wrapped type, so the ObjectWrap
 * templates share one copy. Failures travel two ways: engine callbacks fill an exception slot,
 * while native code throws and the thunks put the exception into that slot.
 */
#include "js/jsc/jsc_class.hpp"

#include <cstdio>

namespace ombix {
namespace js {

JSValueRef make_error_value(JSContextRef ctx, const std::string& message) noexcept
{
    try {
        return ObjectOps::make_error(ctx, message);
    }
    catch (...) {
        // Making the message can itself throw, and this function is noexcept: an Error without a
        // message stands in.
        return JSObjectMakeError(ctx, 0, nullptr, nullptr);
    }
}

void set_exception(JSContextRef ctx, JSValueRef* exception, const std::exception& e) noexcept
{
    try {
        *exception = Exception::value(ctx, e);
    }
    catch (...) {
        *exception = JSObjectMakeError(ctx, 0, nullptr, nullptr);
    }
}

void throw_type_error(JSContextRef ctx, const std::string& message)
{
    static const String type_error_name("TypeError");
    // Looked up on each call, since TypeError belongs to the context's global object; only its
    // name is kept between calls.
    JSValueRef constructor_value = ObjectOps::get_property(ctx, JSContextGetGlobalObject(ctx), type_error_name);
    JSObjectRef constructor = ValueOps::validated_to_constructor(ctx, constructor_value, "TypeError");
    JSValueRef argument = ValueOps::from_string(ctx, message);
    throw Exception(ctx, FunctionOps::construct(ctx, constructor, 1, &argument));
}

bool set_read_only_property(JSContextRef ctx, JSObjectRef, JSStringRef name, JSValueRef, JSValueRef* exception)
{
    *exception = make_error_value(ctx, "Cannot assign to read only property '" + String(name).str() + "'");
    // False alone would let the engine go on looking for another setter; the exception set above
    // ends the assignment.
    return false;
}

bool is_to_json(JSStringRef name) noexcept
{
    // Most names a script reads differ in length, which costs no conversion.
    return JSStringGetLength(name) == 6 && JSStringIsEqualToUTF8CString(name, "toJSON");
}

void add_index_names(JSPropertyNameAccumulatorRef accumulator, uint32_t count)
{
    // Room to spare: the largest index has ten digits. A count of 3 adds "0", "1" and "2", and
    // zero adds nothing.
    char buffer[32];
    for (uint32_t i = 0; i < count; ++i) {
        std::snprintf(buffer, sizeof buffer, "%u", i);
        const String name(buffer);
        JSPropertyNameAccumulatorAddName(accumulator, name);
    }
}

} // namespace js
} // namespace ombix
