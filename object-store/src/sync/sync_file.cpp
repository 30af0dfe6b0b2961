/*
 * Builds names and paths as strings; of these functions, only reserve_unique_file_name touches the
 * file system. Paths and extensions share one joining rule. For a unique name,
 * timestamped_template supplies a name ending in "X" characters, which reserve_unique_file_name
 * places in a directory and has mkstemp fill in.
 */
#include "object-store/src/sync/sync_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

namespace ombix {
namespace util {

namespace {

bool is_unreserved(unsigned char c) noexcept
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// The joining rule shared by paths and extensions: exactly one separator
// between the two parts.
void append_with_separator(std::string& out, const std::string& part, char separator)
{
    // With "/", "a/" and "/b" give "a/b", as do "a" and "b". An empty first part still gets the
    // separator: "" and "b" give "/b".
    const bool ends = !out.empty() && out.back() == separator;
    const bool starts = !part.empty() && part.front() == separator;
    if (ends && starts)
        out.append(part, 1, std::string::npos);
    else if (ends || starts)
        out += part;
    else {
        out += separator;
        out += part;
    }
}

} // namespace

std::string percent_encode_name(const std::string& name)
{
    std::string out;
    out.reserve(name.size());
    for (char ch : name) {
        // Where char is signed, a byte from 0x80 up would otherwise widen to a huge unsigned value
        // and no longer print as two digits.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out += ch;
            continue;
        }
        char buffer[4];
        std::snprintf(buffer, sizeof buffer, "%%%2X", unsigned(c));
        out += buffer;
    }
    return out;
}

std::string append_path_component(const std::string& path, const std::string& component, PathKind kind)
{
    std::string out;
    out.reserve(path.size() + component.size() + 2);
    out = path;
    append_with_separator(out, component, '/');
    if (kind == PathKind::Directory && (component.empty() || component.back() != '/'))
        out += '/';
    return out;
}

std::string append_file_extension(const std::string& name, const std::string& extension)
{
    std::string out;
    out.reserve(name.size() + extension.size() + 1);
    out = name;
    append_with_separator(out, extension, '.');
    return out;
}

std::string format_local_time(std::time_t time, const char* format)
{
    std::tm local;
    if (!::localtime_r(&time, &local))
        throw std::system_error(errno, std::system_category());
    // A first guess that may be too small: "%Y%m%d-%H%M%S" gives 14 bytes but needs 16, so
    // strftime returns 0 and the second pass runs with 22.
    std::vector<char> buffer(std::char_traits<char>::length(format) + 1);
    for (;;) {
        const size_t n = std::strftime(buffer.data(), buffer.size(), format, &local);
        if (n != 0)
            return std::string(buffer.data(), n);
        buffer.resize(buffer.size() + 8);
    }
}

std::string timestamped_template(const std::string& prefix, int unique_chars)
{
    const std::time_t now = std::time(nullptr);
    // mkstemp needs at least six trailing "X" characters, so a request for 3 yields 6.
    const int n = std::clamp(unique_chars, 6, 20);
    return prefix + "-" + format_local_time(now, "%Y%m%d-%H%M%S") + "-" + std::string(size_t(n), 'X');
}

std::string reserve_unique_file_name(const std::string& directory, const std::string& name_template)
{
    std::string path = append_path_component(directory, name_template, PathKind::File);
    // mkstemp overwrites the "X" characters in the string's own buffer, so path then holds the
    // chosen name at unchanged length.
    const int fd = ::mkstemp(path.data());
    if (fd < 0)
        throw std::system_error(errno, std::system_category());
    ::close(fd);
    ::unlink(path.c_str());
    return path;
}

} // namespace util
} // namespace ombix
