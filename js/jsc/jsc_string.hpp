#ifndef OMBIX_JS_JSC_JSC_STRING_HPP
#define OMBIX_JS_JSC_JSC_STRING_HPP

// An owned reference to an engine string.

#include <JavaScriptCore/JavaScript.h>

#include <string>
#include <string_view>

namespace ombix {
namespace js {

class String {
public:
    String() noexcept = default;
    /// Retains `str` (may be null).
    String(JSStringRef str) noexcept;
    /// Makes a new engine string from UTF-8 text, zero characters included; an
    /// ill-formed sequence becomes U+FFFD as in the engine's TextDecoder.
    explicit String(std::string_view utf8);
    String(const char* utf8)
        : String(std::string_view(utf8))
    {
    }
    String(const std::string& utf8)
        : String(std::string_view(utf8))
    {
    }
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
    /// The UTF-8 text; the empty string for none. A lone surrogate, which
    /// UTF-8 cannot hold, becomes U+FFFD as in the engine's TextEncoder.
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

/// Replaces `out` with the UTF-8 text of `str` (as String's conversion),
/// reusing its storage.
void assign_utf8(JSStringRef str, std::string& out);

} // namespace js
} // namespace ombix

#endif
