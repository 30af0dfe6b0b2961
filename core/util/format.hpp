#ifndef OMBIX_UTIL_FORMAT_HPP
#define OMBIX_UTIL_FORMAT_HPP

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <type_traits>

namespace ombix {
namespace util {

/// One printable value in the argument list of `format`, `to_string` and the
/// termination functions (core/util/terminate.hpp). Text is borrowed: it must
/// outlive the call.
struct Printable {
    enum class Kind : int32_t { boolean = 0, signed_int = 1, unsigned_int = 2, text = 3 };

    Kind kind;
    union {
        uint64_t m_unsigned;
        int64_t m_signed;
        const char* m_text;
    };

    Printable(bool b) noexcept : kind(Kind::boolean), m_unsigned(b ? 1 : 0) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                            !std::is_same_v<T, char> && std::is_signed_v<T>, int> = 0>
    Printable(T v) noexcept : kind(Kind::signed_int), m_signed(int64_t(v)) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                            !std::is_same_v<T, char> && std::is_unsigned_v<T>, int> = 0>
    Printable(T v) noexcept : kind(Kind::unsigned_int), m_unsigned(uint64_t(v)) {}
    Printable(const char* s) noexcept : kind(Kind::text), m_text(s) {}
    Printable(const std::string& s) noexcept : kind(Kind::text), m_text(s.c_str()) {}

    /// Writes the value; text is quoted and escaped when `quote` is set.
    static void print(const Printable& arg, std::ostream& out, bool quote);
    /// Writes " [a, b, ...]", or nothing for an empty list.
    static void print_list(std::ostream& out, const Printable* args, size_t count, bool quote);
};

/// Writes [begin, end) between two `quote` characters, escaping quote and escape characters.
std::ostream& format_quoted(std::ostream& out, const char* begin, const char* end, char quote, char escape);

/// Replaces "%n" (n counted from 1) by the n-th argument and "%%" by "%". Callers
/// guarantee that every placeholder names an existing argument.
std::string format(const char* fmt, std::initializer_list<Printable> args);
std::string format(const char* fmt, const Printable* args, size_t count);

/// The text of one value; text values come out quoted.
std::string to_string(const Printable& arg);

} // namespace util
} // namespace ombix

#endif
