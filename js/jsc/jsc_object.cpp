/*
 * Wraps the engine's property, array, date and call functions so that native code deals in C++
 * exceptions: the exception slot starts null and goes through check_exception before a result is
 * returned. The validated_ readers add a step, handing what get_property returned to a ValueOps
 * check and letting described reword its failure. Results are not protected, so a caller that
 * keeps one beyond the current call needs a Protected.
 */
#include "js/jsc/jsc_object.hpp"

#include "js/jsc/jsc_value.hpp"

#include <cmath>

namespace ombix {
namespace js {

// A getter may run script here, so a plain read can throw whatever that script throws; a property
// that does not exist is no error and reads as undefined.
JSValueRef ObjectOps::get_property(JSContextRef ctx, JSObjectRef object, const String& name)
{
    JSValueRef exception = nullptr;
    JSValueRef value = JSObjectGetProperty(ctx, object, name, &exception);
    check_exception(ctx, exception);
    return value;
}

JSValueRef ObjectOps::get_property(JSContextRef ctx, JSObjectRef object, uint32_t index)
{
    JSValueRef exception = nullptr;
    JSValueRef value = JSObjectGetPropertyAtIndex(ctx, object, index, &exception);
    check_exception(ctx, exception);
    return value;
}

void ObjectOps::set_property(JSContextRef ctx, JSObjectRef object, const String& name, JSValueRef value,
                             JSPropertyAttributes attributes)
{
    JSValueRef exception = nullptr;
    JSObjectSetProperty(ctx, object, name, value, attributes, &exception);
    check_exception(ctx, exception);
}

void ObjectOps::set_property(JSContextRef ctx, JSObjectRef object, uint32_t index, JSValueRef value)
{
    JSValueRef exception = nullptr;
    JSObjectSetPropertyAtIndex(ctx, object, index, value, &exception);
    check_exception(ctx, exception);
}

// Runs a validated conversion; with a description, its type error reads
// "Failed to read <description>: <error>".
template <typename Convert>
static auto described(Convert convert, const char* description)
{
    // Callers read the property before they come here, so what a getter throws is never reworded;
    // only the check itself runs inside.
    try {
        return convert();
    }
    catch (const std::invalid_argument& e) {
        if (description)
            throw std::invalid_argument(std::string("Failed to read ") + description + ": " + e.what());
        // Without a description the error goes on with its own type; the reworded one is a plain
        // std::invalid_argument.
        throw;
    }
}

JSObjectRef ObjectOps::validated_get_property(JSContextRef ctx, JSObjectRef object, const String& name,
                                              const char* description)
{
    JSValueRef value = get_property(ctx, object, name);
    // The check gets only a pointer into this text, so it is a local that lives until described
    // returns.
    const std::string text = name;
    return described([&] { return ValueOps::validated_to_object(ctx, value, text.c_str()); }, description);
}

JSObjectRef ObjectOps::validated_get_object_at(JSContextRef ctx, JSObjectRef object, uint32_t index,
                                               const char* description)
{
    JSValueRef value = get_property(ctx, object, index);
    return described([&] { return ValueOps::validated_to_object(ctx, value); }, description);
}

JSObjectRef ObjectOps::validated_get_constructor(JSContextRef ctx, JSObjectRef object, const String& name,
                                                 const char* description)
{
    JSValueRef value = get_property(ctx, object, name);
    const std::string text = name;
    return described([&] { return ValueOps::validated_to_constructor(ctx, value, text.c_str()); }, description);
}

std::string ObjectOps::validated_get_string(JSContextRef ctx, JSObjectRef object, const String& name,
                                            const char* description)
{
    JSValueRef value = get_property(ctx, object, name);
    const std::string text = name;
    return described([&] { return ValueOps::validated_to_string(ctx, value, text.c_str()).str(); }, description);
}

std::vector<String> ObjectOps::get_property_names(JSContextRef ctx, JSObjectRef object)
{
    // The array is owned here and released below. It only lends its names, so each String retains
    // its own; without that the result could not outlive the array.
    JSPropertyNameArrayRef names = JSObjectCopyPropertyNames(ctx, object);
    const size_t count = JSPropertyNameArrayGetCount(names);
    std::vector<String> result;
    result.reserve(count);
    for (size_t i = 0; i < count; ++i)
        result.emplace_back(JSPropertyNameArrayGetNameAtIndex(names, i));
    JSPropertyNameArrayRelease(names);
    return result;
}

uint32_t ObjectOps::validated_get_length(JSContextRef ctx, JSObjectRef object)
{
    static const String length_name("length");
    // A value that is not a number throws here, and so does NaN, which to_number refuses; what is
    // left may still be negative, fractional or infinite.
    const double length = ValueOps::validated_to_number(ctx, get_property(ctx, object, length_name));
    if (!(length > 0))
        return 0;
    // Clamped before the cast, since converting a double that uint32_t cannot hold is undefined.
    // So 2.7 gives 2, 0.5 and -1 give 0, and 5000000000 gives 4294967295.
    if (length >= 4294967295.0)
        return 4294967295u;
    return uint32_t(std::trunc(length));
}

JSObjectRef ObjectOps::make_array(JSContextRef ctx, uint32_t count, const JSValueRef values[])
{
    JSValueRef exception = nullptr;
    JSObjectRef array = JSObjectMakeArray(ctx, count, values, &exception);
    check_exception(ctx, exception);
    return array;
}

JSObjectRef ObjectOps::make_date(JSContextRef ctx, JSValueRef argument)
{
    JSValueRef exception = nullptr;
    // One argument, as in `new Date(argument)`: a string the engine cannot parse gives a Date
    // whose time is NaN, not an exception.
    JSObjectRef date = JSObjectMakeDate(ctx, 1, &argument, &exception);
    check_exception(ctx, exception);
    return date;
}

JSObjectRef ObjectOps::make_error(JSContextRef ctx, const std::string& message)
{
    JSValueRef argument = ValueOps::from_string(ctx, message);
    return JSObjectMakeError(ctx, 1, &argument, nullptr);
}

JSValueRef FunctionOps::call(JSContextRef ctx, JSObjectRef function, JSObjectRef this_object, size_t argc,
                             const JSValueRef argv[])
{
    JSValueRef exception = nullptr;
    // Script runs in here; when it throws, the result is null, so the check has to come before the
    // return.
    JSValueRef result = JSObjectCallAsFunction(ctx, function, this_object, argc, argv, &exception);
    check_exception(ctx, exception);
    return result;
}

JSObjectRef FunctionOps::construct(JSContextRef ctx, JSObjectRef constructor, size_t argc, const JSValueRef argv[])
{
    JSValueRef exception = nullptr;
    JSObjectRef result = JSObjectCallAsConstructor(ctx, constructor, argc, argv, &exception);
    check_exception(ctx, exception);
    return result;
}

} // namespace js
} // namespace ombix
