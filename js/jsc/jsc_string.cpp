#include "js/jsc/jsc_string.hpp"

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
    if (!m_str)
        return {};
    const size_t max = JSStringGetMaximumUTF8CStringSize(m_str);
    std::string out(max, '\0');
    // The written size counts the terminating zero.
    const size_t written = JSStringGetUTF8CString(m_str, out.data(), max);
    out.resize(written ? written - 1 : 0);
    return out;
}

} // namespace js
} // namespace ombix
