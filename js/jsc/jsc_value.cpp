/*
 * Tests and converts engine values. The plain to_ conversions follow the script language's own
 * rules and may run script, while the validated_ ones first test the type and throw a type error
 * carrying the value's text, so a wrong type is refused rather than converted. Objects that pass
 * are returned as the same reference, unprotected.
 */
#include "js/jsc/jsc_value.hpp"

#include "js/jsc/jsc_object.hpp"

#include <cmath>

namespace ombix {
namespace js {

namespace {

[[noreturn]] void throw_type_error(JSContextRef ctx, JSValueRef v, const char* name, const char* type)
{
    // The value's text may throw in turn: then that exception goes instead.
    throw TypeErrorException(name, type, ValueOps::to_string(ctx, v));
}

// A value that is an object is its own object reference: converting it
// would cost one more engine call, and each takes the engine's lock.
JSObjectRef as_object(JSValueRef v) noexcept
{
    // Holds only for a value already tested to be an object; the cast itself checks nothing, which
    // is why callers test first.
    return const_cast<JSObjectRef>(v);
}

} // namespace

bool ValueOps::is_function(JSContextRef ctx, JSValueRef v)
{
    return JSValueIsObject(ctx, v) && JSObjectIsFunction(ctx, as_object(v));
}

bool ValueOps::is_constructor(JSContextRef ctx, JSValueRef v)
{
    return JSValueIsObject(ctx, v) && JSObjectIsConstructor(ctx, as_object(v));
}

bool ValueOps::is_instance_of_global(JSContextRef ctx, JSValueRef v, const String& constructor_name)
{
    JSObjectRef global = JSContextGetGlobalObject(ctx);
    // Looked up on each call, so a global that a script replaced is the one tested against. The
    // constructor check below also covers a missing global, which reads as undefined, and must
    // come before the cast to an object.
    JSValueRef constructor_value = ObjectOps::get_property(ctx, global, constructor_name);
    // The name becomes text only for the error: arrays are tested on every
    // object creation.
    if (!is_constructor(ctx, constructor_value))
        throw_type_error(ctx, constructor_value, std::string(constructor_name).c_str(), "constructor");
    JSValueRef exception = nullptr;
    const bool result = JSValueIsInstanceOfConstructor(ctx, v, as_object(constructor_value), &exception);
    check_exception(ctx, exception);
    return result;
}

// The engine's own test (as Array.isArray): one call where `instanceof` needs
// the global `Array` looked up first, on every object creation; it also holds
// when a script replaced the global or the array comes from another context.
bool ValueOps::is_array(JSContextRef ctx, JSValueRef v)
{
    return JSValueIsArray(ctx, v);
}

bool ValueOps::is_date(JSContextRef ctx, JSValueRef v)
{
    // Unlike is_array, this goes by the prototype chain: a Date made in another context does not
    // normally count as one here.
    static const String date_name("Date");
    return is_instance_of_global(ctx, v, date_name);
}

const char* ValueOps::engine_type_name(JSContextRef ctx, JSValueRef v)
{
    switch (JSValueGetType(ctx, v)) {
        case kJSTypeUndefined:
            return "undefined";
        case kJSTypeBoolean:
            return "boolean";
        case kJSTypeNumber:
            return "number";
        case kJSTypeString:
            return "string";
        case kJSTypeObject:
            return "object";
        default:
            return "null";
    }
}

double ValueOps::to_number(JSContextRef ctx, JSValueRef v)
{
    JSValueRef exception = nullptr;
    // The language's own conversion: "12" gives 12, true gives 1, null gives 0, undefined gives
    // NaN. The exception is checked before NaN, since a failed conversion also returns NaN and the
    // script's own error would be lost behind the message below.
    const double d = JSValueToNumber(ctx, v, &exception);
    check_exception(ctx, exception);
    if (std::isnan(d))
        throw std::invalid_argument("Value '" + to_string(ctx, v).str() + "' not convertible to a number.");
    return d;
}

String ValueOps::to_string(JSContextRef ctx, JSValueRef v)
{
    JSValueRef exception = nullptr;
    JSStringRef str = JSValueToStringCopy(ctx, v, &exception);
    // Not left to check_exception, because a string returned beside an exception has to be
    // released before the throw.
    if (exception) {
        if (str)
            JSStringRelease(str);
        throw Exception(ctx, exception);
    }
    // The copy already carries a reference for the caller; the retaining constructor would add a
    // second that nobody releases.
    return String::adopt(str);
}

JSObjectRef ValueOps::to_object(JSContextRef ctx, JSValueRef v)
{
    JSValueRef exception = nullptr;
    // Null and undefined make the engine throw; other primitives come back wrapped in a new
    // object.
    JSObjectRef object = JSValueToObject(ctx, v, &exception);
    check_exception(ctx, exception);
    return object;
}

JSObjectRef ValueOps::to_date(JSContextRef ctx, JSValueRef v)
{
    // A string is parsed into a new Date; a value that already is a Date comes back as itself
    // through to_object.
    if (JSValueIsString(ctx, v))
        return ObjectOps::make_date(ctx, v);
    return to_object(ctx, v);
}

JSObjectRef ValueOps::validated_to_object(JSContextRef ctx, JSValueRef v, const char* name)
{
    if (!JSValueIsObject(ctx, v))
        throw_type_error(ctx, v, name, "object");
    return as_object(v);
}

double ValueOps::validated_to_number(JSContextRef ctx, JSValueRef v, const char* name)
{
    if (!JSValueIsNumber(ctx, v))
        throw_type_error(ctx, v, name, "number");
    // The type test lets NaN through, as it is of type number, but to_number refuses it: the error
    // then reads "Value 'NaN' not convertible to a number."
    return to_number(ctx, v);
}

String ValueOps::validated_to_string(JSContextRef ctx, JSValueRef v, const char* name)
{
    if (!JSValueIsString(ctx, v))
        throw_type_error(ctx, v, name, "string");
    return to_string(ctx, v);
}

bool ValueOps::validated_to_boolean(JSContextRef ctx, JSValueRef v, const char* name)
{
    if (!JSValueIsBoolean(ctx, v))
        throw_type_error(ctx, v, name, "boolean");
    return to_boolean(ctx, v);
}

JSObjectRef ValueOps::validated_to_function(JSContextRef ctx, JSValueRef v, const char* name)
{
    if (!is_function(ctx, v))
        throw_type_error(ctx, v, name, "function");
    return as_object(v);
}

JSObjectRef ValueOps::validated_to_constructor(JSContextRef ctx, JSValueRef v, const char* name)
{
    if (!is_constructor(ctx, v))
        throw_type_error(ctx, v, name, "constructor");
    return as_object(v);
}

JSObjectRef ValueOps::validated_to_array(JSContextRef ctx, JSValueRef v, const char* name)
{
    if (!is_array(ctx, v))
        throw_type_error(ctx, v, name, "array");
    return as_object(v);
}

JSObjectRef ValueOps::validated_to_date(JSContextRef ctx, JSValueRef v, const char* name)
{
    if (!is_date(ctx, v))
        throw_type_error(ctx, v, name, "date");
    // The value has passed as a Date, so no string is parsed here.
    return to_date(ctx, v);
}

JSValueRef ValueOps::from_string(JSContextRef ctx, std::string_view s)
{
    // Goes by the view's length, so `s` needs no terminator and may contain zero characters. The
    // engine value keeps the text alive by itself once `str` is released.
    const String str(s);
    return JSValueMakeString(ctx, str);
}

} // namespace js
} // namespace ombix
