#include "js/jsc/jsc_string.hpp"

#include <cstdint>
#include <memory>
#include <utility>

namespace ombix {
namespace js {

String::String(JSStringRef str) noexcept
    : m_str(str)
{
    if (m_str)
        JSStringRetain(m_str);
}

String::String(const char* utf8)
    : m_str(JSStringCreateWithUTF8CString(utf8))
{
}

String::String(const std::string& utf8)
    : String(utf8.c_str())
{
}

String::String(const String& other) noexcept
    : String(other.m_str)
{
}

String::String(String&& other) noexcept
    : m_str(std::exchange(other.m_str, nullptr))
{
}

String& String::operator=(String other) noexcept
{
    std::swap(m_str, other.m_str);
    return *this;
}

String::~String()
{
    if (m_str)
        JSStringRelease(m_str);
}

String String::adopt(JSStringRef str) noexcept
{
    String s;
    s.m_str = str;
    return s;
}

String::operator std::string() const
{
    std::string out;
    if (m_str)
        assign_utf8(m_str, out);
    return out;
}

// The engine's own UTF-8 conversion stops at a lone surrogate, losing the rest
// of the text, and is slower than converting its UTF-16 units here.
void assign_utf8(JSStringRef str, std::string& out)
{
    const JSChar* units = JSStringGetCharactersPtr(str);
    const size_t length = JSStringGetLength(str);
    // A unit gives at most three bytes; a surrogate pair four for two units.
    out.resize(length * 3);
    char* o = out.data();
    for (size_t i = 0; i < length; ++i) {
        uint32_t c = units[i];
        if (c < 0x80) {
            *o++ = char(c);
            continue;
        }
        if (c < 0x800) {
            *o++ = char(0xC0 | c >> 6);
            *o++ = char(0x80 | (c & 0x3F));
            continue;
        }
        if (c >= 0xD800 && c <= 0xDFFF) {
            if (c <= 0xDBFF && i + 1 < length && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00u);
                *o++ = char(0xF0 | c >> 18);
                *o++ = char(0x80 | ((c >> 12) & 0x3F));
                *o++ = char(0x80 | ((c >> 6) & 0x3F));
                *o++ = char(0x80 | (c & 0x3F));
                continue;
            }
            c = 0xFFFD;
        }
        *o++ = char(0xE0 | c >> 12);
        *o++ = char(0x80 | ((c >> 6) & 0x3F));
        *o++ = char(0x80 | (c & 0x3F));
    }
    out.resize(size_t(o - out.data()));
}

} // namespace js
} // namespace ombix
