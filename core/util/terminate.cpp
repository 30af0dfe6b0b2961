/*
 * Ends the process after an internal inconsistency, leaving one report in several places. The two
 * terminate functions build a line of source position, version tag, message and values, then pass
 * the stream to abort_with_log. That function adds a backtrace and sends the finished text to
 * standard error, the system log and, where present, a crash reporter hook before it aborts.
 */
#include "core/util/terminate.hpp"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <execinfo.h>
#include <syslog.h>

namespace ombix {
namespace util {

namespace {

const char g_version_tag[] = "[ombix-core-5.6.0]";

} // anonymous namespace

void abort_with_log(const std::ostringstream& report_stream) noexcept
{
    std::ostringstream report;
    report << report_stream.str();
    // The fixed array bounds the trace: a stack deeper than 128 frames loses its outermost
    // callers.
    void* frames[128];
    int n = ::backtrace(frames, 128);
    // When the symbol lookup returns null, the report goes out without frames.
    if (char** symbols = ::backtrace_symbols(frames, n)) {
        for (int i = 0; i < n; ++i)
            report << symbols[i] << '\n';
        // backtrace_symbols allocates the pointers and strings as one block, so this single free
        // releases both.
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
    // dlsym yields null when no loaded image defines the symbol, which keeps the hook optional at
    // run time.
    if (auto hook = reinterpret_cast<ClsLog>(::dlsym(RTLD_DEFAULT, "CLSLog")))
        hook("%s", text.c_str());
    std::abort();
}

void terminate(const char* message, const char* file, int64_t line,
               std::initializer_list<Printable> values) noexcept
{
    std::ostringstream report;
    report << file << ":" << line << ": " << g_version_tag << " " << message;
    Printable::print_list(report, values.begin(), values.size(), false);
    report << '\n';
    abort_with_log(report);
}

void terminate_with_values(const char* message, const char* file, int64_t line, const char* names,
                           std::initializer_list<Printable> values) noexcept
{
    std::ostringstream report;
    report << file << ":" << line << ": " << g_version_tag << " " << message << " with " << names << " = ";
    Printable::print_list(report, values.begin(), values.size(), true);
    report << '\n';
    abort_with_log(report);
}

} // namespace util
} // namespace ombix
