#include "js/jsc/jsc_exception.hpp"

#include "js/jsc/jsc_string.hpp"

namespace ombix {
namespace js {

Exception::Described Exception::describe(JSContextRef ctx, JSValueRef value)
{
    // A value whose conversion throws is replaced by what it threw; should that
    // throw as well, a fixed text stands in, so that a hostile toString cannot
    // recurse without end.
    for (int attempt = 0; attempt < 2; ++attempt) {
        JSValueRef thrown = nullptr;
        JSStringRef str = JSValueToStringCopy(ctx, value, &thrown);
        if (!thrown)
            return {value, String::adopt(str)};
        value = thrown;
    }
    return {value, "exception whose text cannot be read"};
}

Exception::Exception(JSContextRef ctx, Described described)
    : std::runtime_error(described.message)
    , m_value(ctx, described.value)
{
}

Exception::Exception(JSContextRef ctx, JSValueRef value)
    : Exception(ctx, describe(ctx, value))
{
}

JSValueRef Exception::value(JSContextRef ctx, const std::exception& e)
{
    if (auto js_exception = dynamic_cast<const Exception*>(&e))
        return js_exception->value();
    const String message(std::string(e.what()));
    JSValueRef argument = JSValueMakeString(ctx, message);
    return JSObjectMakeError(ctx, 1, &argument, nullptr);
}

static std::string type_error_text(const char* name, const std::string& type, const std::string& value_text)
{
    std::string text = name ? name : "JS value";
    text += " must be of type '";
    text += type;
    text += "', got (";
    text += value_text;
    text += ")";
    return text;
}

TypeErrorException::TypeErrorException(const char* name, const std::string& type, const std::string& value_text)
    : std::invalid_argument(type_error_text(name, type, value_text))
{
}

TypeErrorException::TypeErrorException(const std::string& message)
    : std::invalid_argument(message)
{
}

} // namespace js
} // namespace ombix
