#ifndef OMBIX_JS_JSC_JSC_VALUE_HPP
#define OMBIX_JS_JSC_JSC_VALUE_HPP

// Type tests, conversions and makers of engine values. Every conversion that the
// engine may fail throws js::Exception with the engine's value; the validated
// conversions throw js::TypeErrorException for a value of another type. `name`
// names what is converted in that error's text (null: "JS value").

#include "js/jsc/jsc_exception.hpp"
#include "js/jsc/jsc_string.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace ombix {
namespace js {

/// Whether a value of `type` is null or undefined: what an optional value may
/// be when absent.
inline bool is_null_or_undefined(JSType type)
{
    return type == kJSTypeNull || type == kJSTypeUndefined;
}

/// The same for `value`, in one engine call (each takes the engine's lock).
inline bool is_null_or_undefined(JSContextRef ctx, JSValueRef value)
{
    return is_null_or_undefined(JSValueGetType(ctx, value));
}

struct ValueOps {
    static bool is_undefined(JSContextRef ctx, JSValueRef v) { return JSValueIsUndefined(ctx, v); }
    static bool is_null(JSContextRef ctx, JSValueRef v) { return JSValueIsNull(ctx, v); }
    static bool is_boolean(JSContextRef ctx, JSValueRef v) { return JSValueIsBoolean(ctx, v); }
    static bool is_number(JSContextRef ctx, JSValueRef v) { return JSValueIsNumber(ctx, v); }
    static bool is_string(JSContextRef ctx, JSValueRef v) { return JSValueIsString(ctx, v); }
    static bool is_object(JSContextRef ctx, JSValueRef v) { return JSValueIsObject(ctx, v); }
    static bool is_function(JSContextRef ctx, JSValueRef v);
    static bool is_constructor(JSContextRef ctx, JSValueRef v);
    /// True when `v` is an instance of the global constructor `constructor_name`.
    static bool is_instance_of_global(JSContextRef ctx, JSValueRef v, const String& constructor_name);
    static bool is_array(JSContextRef ctx, JSValueRef v);
    static bool is_date(JSContextRef ctx, JSValueRef v);
    /// An ArrayBuffer, a typed array or a DataView.
    static bool is_binary(JSContextRef ctx, JSValueRef v);
    /// "undefined", "null", "boolean", "number", "string" or "object"; any
    /// other engine type (a symbol, a big integer) reads "null".
    static const char* engine_type_name(JSContextRef ctx, JSValueRef v);

    static bool to_boolean(JSContextRef ctx, JSValueRef v) { return JSValueToBoolean(ctx, v); }
    /// Throws std::invalid_argument "Value '%1' not convertible to a number." for NaN.
    static double to_number(JSContextRef ctx, JSValueRef v);
    static String to_string(JSContextRef ctx, JSValueRef v);
    static JSObjectRef to_object(JSContextRef ctx, JSValueRef v);
    /// A string becomes a new Date parsed from it; anything else an object.
    static JSObjectRef to_date(JSContextRef ctx, JSValueRef v);
    /// Replaces `out` with the bytes a binary value covers: all of an
    /// ArrayBuffer, exactly the range of a view. Throws std::runtime_error
    /// "Can only convert ArrayBuffer and TypedArray objects to binary" for
    /// anything else.
    static void to_binary(JSContextRef ctx, JSValueRef v, std::vector<char>& out);
    /// A new ArrayBuffer holding a copy of the bytes.
    static JSObjectRef from_binary(JSContextRef ctx, const char* data, size_t size);

    static JSObjectRef validated_to_object(JSContextRef ctx, JSValueRef v, const char* name = nullptr);
    static double validated_to_number(JSContextRef ctx, JSValueRef v, const char* name = nullptr);
    static String validated_to_string(JSContextRef ctx, JSValueRef v, const char* name = nullptr);
    static bool validated_to_boolean(JSContextRef ctx, JSValueRef v, const char* name = nullptr);
    static JSObjectRef validated_to_function(JSContextRef ctx, JSValueRef v, const char* name = nullptr);
    static JSObjectRef validated_to_constructor(JSContextRef ctx, JSValueRef v, const char* name = nullptr);
    static JSObjectRef validated_to_array(JSContextRef ctx, JSValueRef v, const char* name = nullptr);
    static JSObjectRef validated_to_date(JSContextRef ctx, JSValueRef v, const char* name = nullptr);
    static void validated_to_binary(JSContextRef ctx, JSValueRef v, std::vector<char>& out,
                                    const char* name = nullptr);

    /// An engine string of UTF-8 text (see String).
    static JSValueRef from_string(JSContextRef ctx, std::string_view s);
    static JSValueRef from_boolean(JSContextRef ctx, bool b) { return JSValueMakeBoolean(ctx, b); }
    static JSValueRef from_number(JSContextRef ctx, double d) { return JSValueMakeNumber(ctx, d); }
    static JSValueRef from_null(JSContextRef ctx) { return JSValueMakeNull(ctx); }
    static JSValueRef from_undefined(JSContextRef ctx) { return JSValueMakeUndefined(ctx); }
};

} // namespace js
} // namespace ombix

#endif
