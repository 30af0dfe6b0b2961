#include "js/jsc/jsc_string.hpp"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace ombix {
namespace js {

String::String(JSStringRef str) noexcept
    : m_str(str)
{
    if (m_str)
        JSStringRetain(m_str);
}

namespace {

// The UTF-16 units of `size` bytes of UTF-8 into `out`, which has room for
// `size` units (no sequence gives more units than it has bytes); answers the
// number written. Each maximal part of an ill-formed sequence becomes one
// U+FFFD, as the engine's TextDecoder reads it.
size_t utf16_from_utf8(const unsigned char* in, size_t size, JSChar* out) noexcept
{
    JSChar* o = out;
    size_t i = 0;
    while (i < size) {
        const unsigned char lead = in[i++];
        if (lead < 0x80) {
            *o++ = lead;
            continue;
        }
        size_t trail;
        uint32_t c;
        // The range of the first trail byte rules out overlong forms,
        // surrogates and code points past U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            trail = 1;
            c = lead & 0x1F;
        }
        else if (lead >= 0xE0 && lead <= 0xEF) {
            trail = 2;
            c = lead & 0x0F;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        }
        else if (lead >= 0xF0 && lead <= 0xF4) {
            trail = 3;
            c = lead & 0x07;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        }
        else {
            *o++ = 0xFFFD;
            continue;
        }
        for (; trail > 0 && i < size && in[i] >= low && in[i] <= high; --trail) {
            c = c << 6 | (in[i++] & 0x3F);
            low = 0x80;
            high = 0xBF;
        }
        if (trail > 0) {
            *o++ = 0xFFFD;
            continue;
        }
        if (c < 0x10000) {
            *o++ = JSChar(c);
            continue;
        }
        c -= 0x10000;
        *o++ = JSChar(0xD800 + (c >> 10));
        *o++ = JSChar(0xDC00 + (c & 0x3FF));
    }
    return size_t(o - out);
}

} // namespace

// Converted here, not by the engine: its conversion reads up to a zero byte,
// and costs more than the rest of a property read. The buffer of short texts
// is kept to spare an allocation per string; a long one (a script) gets its
// own, so that the kept buffer stays small.
String::String(std::string_view utf8)
{
    constexpr size_t kept_units = 1 << 16;
    thread_local std::vector<JSChar> kept;
    std::vector<JSChar> own;
    std::vector<JSChar>& units = utf8.size() <= kept_units ? kept : own;
    if (units.size() < utf8.size())
        units.resize(utf8.size());
    const size_t n = utf16_from_utf8(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size(), units.data());
    m_str = JSStringCreateWithCharacters(units.data(), n);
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
