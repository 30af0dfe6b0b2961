/*
 * Turns Printable values into text through string streams. Both format overloads meet in the
 * pointer-and-count one, which walks the template once and passes arguments to print_plain, so
 * text goes in unquoted. to_string goes through Printable::print with quoting on, which sends text
 * to format_quoted and other kinds to print_plain.
 */
#include "core/util/format.hpp"

#include <cstring>
#include <locale>
#include <sstream>

namespace ombix {
namespace util {

namespace {

void print_plain(const Printable& arg, std::ostream& out)
{
    switch (arg.kind) {
        case Printable::Kind::boolean:
            // The bool constructor stores 0 or 1 in m_unsigned, so that is the union member to
            // read here.
            out << (arg.m_unsigned ? "true" : "false");
            return;
        case Printable::Kind::signed_int:
            out << arg.m_signed;
            return;
        case Printable::Kind::unsigned_int:
            out << arg.m_unsigned;
            return;
        case Printable::Kind::text:
            out << arg.m_text;
            return;
    }
}

const std::locale& classic_locale()
{
    static const std::locale locale = std::locale::classic();
    return locale;
}

} // anonymous namespace

std::ostream& format_quoted(std::ostream& out, const char* begin, const char* end, char quote, char escape)
{
    out << quote;
    for (const char* p = begin; p != end; ++p) {
        // The escape character is escaped too, or a reader could not tell it from one added here:
        // a"b\c comes out as "a\"b\\c".
        if (*p == quote || *p == escape)
            out << escape;
        out << *p;
    }
    return out << quote;
}

void Printable::print(const Printable& arg, std::ostream& out, bool quote)
{
    if (quote && arg.kind == Kind::text) {
        const char* s = arg.m_text;
        format_quoted(out, s, s + std::char_traits<char>::length(s), '"', '\\');
        return;
    }
    print_plain(arg, out);
}

void Printable::print_list(std::ostream& out, const Printable* args, size_t count, bool quote)
{
    if (count == 0)
        return;
    out << " [";
    for (size_t i = 0; i < count; ++i) {
        if (i > 0)
            out << ", ";
        print(args[i], out, quote);
    }
    out << "]";
}

std::string format(const char* fmt, const Printable* args, size_t count)
{
    std::ostringstream out;
    const char* p = fmt;
    for (;;) {
        const char* pct = std::strchr(p, '%');
        if (!pct) {
            out << p;
            break;
        }
        out.write(p, pct - p);
        if (pct[1] == '%') {
            out << '%';
            p = pct + 2;
            continue;
        }
        // Takes the whole run of digits: "%12" is argument 12, not argument 1 followed by a 2. A
        // "%" without digits leaves n at 0 and is written out as it stands.
        size_t n = 0;
        const char* q = pct + 1;
        while (*q >= '0' && *q <= '9')
            n = n * 10 + size_t(*q++ - '0');
        // A placeholder naming no argument is a caller bug; keep it visible instead of reading out of bounds.
        if (n >= 1 && n <= count)
            print_plain(args[n - 1], out);
        else
            out.write(pct, q - pct);
        // Resumes after the placeholder in the template, so a "%" inside an inserted argument is
        // not expanded.
        p = q;
    }
    return out.str();
}

std::string format(const char* fmt, std::initializer_list<Printable> args)
{
    return format(fmt, args.begin(), args.size());
}

std::string to_string(const Printable& arg)
{
    std::ostringstream out;
    // Keeps a global locale with digit grouping from turning 1234567 into 1,234,567.
    out.imbue(classic_locale());
    // A failed write throws instead of returning cut-off text.
    out.exceptions(std::ios_base::badbit | std::ios_base::failbit);
    Printable::print(arg, out, true);
    return out.str();
}

} // namespace util
} // namespace ombix
