#ifndef OMBIX_JS_JSC_JSC_EXCEPTION_HPP
#define OMBIX_JS_JSC_JSC_EXCEPTION_HPP

// The binding's exceptions. A js::Exception carries a JavaScript value through
// native code and hands the same value back to the engine at the next thunk;
// every other standard exception reaches JavaScript as an Error with its text.

#include "js/jsc/jsc_protected.hpp"

#include <stdexcept>
#include <string>

namespace ombix {
namespace js {

class Exception : public std::runtime_error {
public:
    /// Holds `value` protected, unchanged; the message is the value as a
    /// string, or, when that conversion throws, a text saying so.
    Exception(JSContextRef ctx, JSValueRef value);

    JSValueRef value() const noexcept
    {
        return m_value;
    }

    /// The engine value for `e`: the value a js::Exception carries, otherwise a
    /// new Error whose message is e.what().
    static JSValueRef value(JSContextRef ctx, const std::exception& e);

private:
    Protected<JSValueRef> m_value;

    struct Described {
        JSValueRef value;
        std::string message;
    };
    Exception(JSContextRef ctx, Described described);
    static Described describe(JSContextRef ctx, JSValueRef value);
};

/// "%1 must be of type '%2', got (%3)"; %1 is "JS value" when no name is given.
class TypeErrorException : public std::invalid_argument {
public:
    TypeErrorException(const char* name, const std::string& type, const std::string& value_text);
    /// A type error of another shape, whose whole text is `message`.
    explicit TypeErrorException(const std::string& message);
};

/// Throws a js::Exception when the engine left a value in `exception`.
inline void check_exception(JSContextRef ctx, JSValueRef exception)
{
    if (exception)
        throw Exception(ctx, exception);
}

} // namespace js
} // namespace ombix

#endif
