#ifndef OMBIX_JS_JSC_JSC_STRING_HPP
#define OMBIX_JS_JSC_JSC_STRING_HPP

// An owned reference to an engine string.

#include <JavaScriptCore/JavaScript.h>

#include <string>

namespace ombix {
namespace js {

class String {
public:
    String() noexcept = default;
    /// Retains `str` (may be null).
    String(JSStringRef str) noexcept;
    /// Makes a new engine string from UTF-8 text.
    String(const char* utf8);
    String(const std::string& utf8);
    String(const String& other) noexcept;
    String(String&& other) noexcept;
    String& operator=(String other) noexcept;
    ~String();

    JSStringRef get() const noexcept
    {
        return m_str;
    }
    operator JSStringRef() const noexcept
    {
        return m_str;
    }
    /// The UTF-8 text; the empty string for none.
    operator std::string() const;
    std::string str() const
    {
        return *this;
    }

    /// Takes over a reference the caller already owns (a "Create" or "Copy" result).
    static String adopt(JSStringRef str) noexcept;

private:
    JSStringRef m_str = nullptr;
};

} // namespace js
} // namespace ombix

#endif
