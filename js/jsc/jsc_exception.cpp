#include "js/jsc/jsc_exception.hpp"

#include "js/jsc/jsc_string.hpp"

namespace ombix {
namespace js {

Exception::Described Exception::describe(JSContextRef ctx, JSValueRef value)
{
    // The value travels unchanged whatever it is; only the text falls back. A
    // value without one (a Symbol, an object without a prototype, one whose
    // toString throws) is told by what its conversion threw, and failing that
    // by a fixed text, so that a hostile toString cannot recurse without end.
    JSValueRef thrown = nullptr;
    JSStringRef str = JSValueToStringCopy(ctx, value, &thrown);
    if (!thrown)
        return {value, String::adopt(str)};
    std::string text = "exception whose text cannot be read";
    JSValueRef thrown_again = nullptr;
    JSStringRef reason = JSValueToStringCopy(ctx, thrown, &thrown_again);
    if (!thrown_again)
        text += " (" + std::string(String::adopt(reason)) + ")";
    return {value, text};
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
