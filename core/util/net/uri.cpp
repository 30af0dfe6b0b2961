#include "core/util/net/uri.hpp"

namespace ombix {
namespace util {

Uri::Uri(const std::string& text)
{
    const size_t end = text.size();
    size_t pos = 0;
    // A ':' ends a scheme only when it comes before any '/', '?' or '#': "a/b:c" has no scheme and
    // is all path.
    const size_t first = text.find_first_of(":/?#");
    if (first != std::string::npos && text[first] == ':') {
        m_scheme.assign(text, 0, first + 1);
        pos = first + 1;
    }
    if (end - pos >= 2 && text[pos] == '/' && text[pos + 1] == '/') {
        size_t stop = text.find_first_of("/?#", pos + 2);
        if (stop == std::string::npos)
            stop = end;
        m_auth.assign(text, pos, stop - pos);
        pos = stop;
    }
    size_t stop = text.find_first_of("?#", pos);
    if (stop == std::string::npos)
        stop = end;
    m_path.assign(text, pos, stop - pos);
    pos = stop;
    stop = text.find('#', pos);
    if (stop == std::string::npos)
        stop = end;
    m_query.assign(text, pos, stop - pos);
    m_frag.assign(text, stop, end - stop);
}

void Uri::normalize()
{
    if (m_scheme == ":")
        m_scheme.clear();
    if (m_auth == "//")
        m_auth.clear();
    // Tested after the scheme and authority are cleaned, so that a bare "//" leaves an empty path
    // and not "/".
    if (m_path.empty() && (!m_scheme.empty() || !m_auth.empty()))
        m_path = "/";
    if (m_query == "?")
        m_query.clear();
    if (m_frag == "#")
        m_frag.clear();
}

bool Uri::split_authority(std::string& userinfo, std::string& host, std::string& port) const
{
    if (m_auth.empty())
        return false;
    // An authority that is not empty starts with "//".
    size_t host_begin = 2;
    const size_t at = m_auth.find('@', 2);
    if (at != std::string::npos) {
        userinfo.assign(m_auth, 2, at - 2);
        host_begin = at + 1;
    }
    else {
        userinfo.clear();
    }
    // A ':' before host_begin belongs to the user information: in "//u:p@h" it is at 3 and the
    // host begins at 6, so the port is empty.
    const size_t colon = m_auth.rfind(':');
    if (colon != std::string::npos && colon >= host_begin) {
        host.assign(m_auth, host_begin, colon - host_begin);
        port.assign(m_auth, colon + 1, std::string::npos);
    }
    else {
        host.assign(m_auth, host_begin, std::string::npos);
        port.clear();
    }
    return true;
}

std::string percent_encode(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Unsigned, since a negative char would give a negative index into hex; byte 0xC3 becomes
        // "%C3".
        const unsigned char b = static_cast<unsigned char>(c);
        const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                           b == '.' || b == '_' || b == '~';
        if (plain) {
            out += c;
        }
        else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

} // namespace util
} // namespace ombix
