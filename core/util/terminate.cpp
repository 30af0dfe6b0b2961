#include "core/util/terminate.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <locale>
#include <syslog.h>

namespace ombix {
namespace util {

namespace {

const char g_version_tag[] = "[ombix-core-5.6.0]";

void print_plain(const TerminateArg& arg, std::ostream& out)
{
    switch (arg.kind) {
        case TerminateArg::Kind::boolean:
            out << (arg.m_unsigned ? "true" : "false");
            return;
        case TerminateArg::Kind::signed_int:
            out << arg.m_signed;
            return;
        case TerminateArg::Kind::unsigned_int:
            out << arg.m_unsigned;
            return;
        case TerminateArg::Kind::text:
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
        if (*p == quote || *p == escape)
            out << escape;
        out << *p;
    }
    return out << quote;
}

void TerminateArg::print(const TerminateArg& arg, std::ostream& out, bool quote)
{
    if (quote && arg.kind == Kind::text) {
        const char* s = arg.m_text;
        format_quoted(out, s, s + std::char_traits<char>::length(s), '"', '\\');
        return;
    }
    print_plain(arg, out);
}

void TerminateArg::print_list(std::ostream& out, const TerminateArg* args, size_t count, bool quote)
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

std::string format(const char* fmt, const TerminateArg* args, size_t count)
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
        size_t n = 0;
        const char* q = pct + 1;
        while (*q >= '0' && *q <= '9')
            n = n * 10 + size_t(*q++ - '0');
        // A placeholder naming no argument is a caller bug; keep it visible instead of reading out of bounds.
        if (n >= 1 && n <= count)
            print_plain(args[n - 1], out);
        else
            out.write(pct, q - pct);
        p = q;
    }
    return out.str();
}

std::string format(const char* fmt, std::initializer_list<TerminateArg> args)
{
    return format(fmt, args.begin(), args.size());
}

std::string to_string(const TerminateArg& arg)
{
    std::ostringstream out;
    out.imbue(classic_locale());
    out.exceptions(std::ios_base::badbit | std::ios_base::failbit);
    TerminateArg::print(arg, out, true);
    return out.str();
}

void abort_with_log(const std::ostringstream& report_stream) noexcept
{
    std::ostringstream report;
    report << report_stream.str();
    void* frames[128];
    int n = ::backtrace(frames, 128);
    if (char** symbols = ::backtrace_symbols(frames, n)) {
        for (int i = 0; i < n; ++i)
            report << symbols[i] << '\n';
        std::free(symbols);
    }
    report << "!!! IMPORTANT: Please send this log and info about Ombix SDK version and other relevant "
              "reproduction info to support@ombix.io.";
    const std::string text = report.str();
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    ::syslog(LOG_ERR, "%s", text.c_str());
    // A crash reporter linked into the process exposes this hook; it takes a plain C string here.
    using ClsLog = void (*)(const char*, ...);
    if (auto hook = reinterpret_cast<ClsLog>(::dlsym(RTLD_DEFAULT, "CLSLog")))
        hook("%s", text.c_str());
    std::abort();
}

void terminate(const char* message, const char* file, int64_t line,
               std::initializer_list<TerminateArg> values) noexcept
{
    std::ostringstream report;
    report << file << ":" << line << ": " << g_version_tag << " " << message;
    TerminateArg::print_list(report, values.begin(), values.size(), false);
    report << '\n';
    abort_with_log(report);
}

void terminate_with_values(const char* message, const char* file, int64_t line, const char* names,
                           std::initializer_list<TerminateArg> values) noexcept
{
    std::ostringstream report;
    report << file << ":" << line << ": " << g_version_tag << " " << message << " with " << names << " = ";
    TerminateArg::print_list(report, values.begin(), values.size(), true);
    report << '\n';
    abort_with_log(report);
}

} // namespace util
} // namespace ombix
