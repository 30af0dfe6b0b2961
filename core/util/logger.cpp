/*
 * Fills a message's numbered placeholders one argument at a time, then writes it to standard error
 * or passes it, prefixed, to a base logger.
 */
#include "core/util/logger.hpp"

#include <iostream>
#include <locale>

namespace ombix {
namespace util {

const char* Logger::level_prefix(Level level) noexcept
{
    switch (level) {
        case Level::warn:
            return "WARNING: ";
        case Level::error:
            return "ERROR: ";
        case Level::fatal:
            return "FATAL: ";
        default:
            return "";
    }
}

Logger::State::State(const char* text)
    : message(text)
    , search(text)
{
    formatter.imbue(std::locale::classic());
}

void Logger::replace_next(State& state)
{
    std::string value = state.formatter.str();
    state.formatter.str({});
    // str() leaves the error flags alone; a failure set by one argument would silence all later
    // ones.
    state.formatter.clear();
    std::string key = "%" + std::to_string(state.param_num++);
    size_t p = state.search.find(key);
    if (p == std::string::npos)
        return;
    state.message.replace(p, key.size(), value);
    // Filling with the value's length keeps offsets equal in both strings: "%1 %2" with "%2" and
    // "x" gives "%2 x".
    state.search.replace(p, key.size(), value.size(), '\0');
}

void StderrLogger::do_log(Level level, const std::string& message)
{
    std::cerr << level_prefix(level) << message << '\n';
    std::cerr.flush();
}

StderrLogger& default_logger() noexcept
{
    static StderrLogger* const logger = new StderrLogger(Logger::Level::info);
    return *logger;
}

void PrefixLogger::do_log(Level level, const std::string& message)
{
    Logger::do_log(m_base, level, m_prefix + message);
}

} // namespace util
} // namespace ombix
