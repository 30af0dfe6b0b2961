#ifndef OMBIX_UTIL_LOGGER_HPP
#define OMBIX_UTIL_LOGGER_HPP

#include <cstddef>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

namespace ombix {
namespace util {

/// Level-filtered logger. A message is produced only when its level is at
/// least the threshold, and the threshold is tested before any formatting,
/// so a suppressed message costs one virtual call. A logger has no lock of
/// its own: one thread at a time.
class Logger {
public:
    enum class Level { all = 0, trace = 1, debug = 2, detail = 3, info = 4, warn = 5, error = 6, fatal = 7, off = 8 };

    class LevelThreshold {
    public:
        virtual Level get() const noexcept = 0;

    protected:
        ~LevelThreshold() = default;
    };

    /// Replaces the first "%1", "%2", ... of `message` by the arguments in
    /// order (a placeholder that is missing drops its argument; text that
    /// came from an argument is never searched again), then writes it.
    template <class... Params>
    void log(Level level, const char* message, Params&&... params)
    {
        if (would_log(level))
            log_impl(level, message, std::forward<Params>(params)...);
    }

    template <class... Params>
    void trace(const char* message, Params&&... params)
    {
        log(Level::trace, message, std::forward<Params>(params)...);
    }
    template <class... Params>
    void debug(const char* message, Params&&... params)
    {
        log(Level::debug, message, std::forward<Params>(params)...);
    }
    template <class... Params>
    void detail(const char* message, Params&&... params)
    {
        log(Level::detail, message, std::forward<Params>(params)...);
    }
    template <class... Params>
    void info(const char* message, Params&&... params)
    {
        log(Level::info, message, std::forward<Params>(params)...);
    }
    template <class... Params>
    void warn(const char* message, Params&&... params)
    {
        log(Level::warn, message, std::forward<Params>(params)...);
    }
    template <class... Params>
    void error(const char* message, Params&&... params)
    {
        log(Level::error, message, std::forward<Params>(params)...);
    }
    template <class... Params>
    void fatal(const char* message, Params&&... params)
    {
        log(Level::fatal, message, std::forward<Params>(params)...);
    }

    bool would_log(Level level) const noexcept
    {
        return int(level) >= int(level_threshold.get());
    }

    /// "WARNING: ", "ERROR: " or "FATAL: " for those levels, else "".
    static const char* level_prefix(Level level) noexcept;

    virtual ~Logger() noexcept = default;

    const LevelThreshold& level_threshold;

protected:
    explicit Logger(const LevelThreshold& threshold) noexcept : level_threshold(threshold) {}

    /// Writes one finished message; the threshold has already been tested.
    virtual void do_log(Level level, const std::string& message) = 0;

    /// Lets a chaining logger hand a finished message to another logger.
    static void do_log(Logger& target, Level level, const std::string& message)
    {
        target.do_log(level, message);
    }

private:
    struct State {
        std::string message;
        std::string search; // aligned copy of `message` in which substituted text is blanked
        int param_num = 1;
        std::ostringstream formatter;
        explicit State(const char* text);
    };

    template <class... Params>
    void log_impl(Level level, const char* message, Params&&... params)
    {
        State state(message);
        (subst(state, std::forward<Params>(params)), ...);
        do_log(level, state.message);
    }

    template <class T>
    static void subst(State& state, const T& param)
    {
        // 8-bit integers are logged as numbers, not as characters.
        if constexpr (std::is_integral_v<T> && sizeof(T) == 1 && !std::is_same_v<T, bool>)
            state.formatter << int(param);
        else
            state.formatter << param;
        replace_next(state);
    }

    /// Puts the formatter's text in place of the next placeholder.
    static void replace_next(State& state);
};

/// A logger that is its own threshold.
class RootLogger : private Logger::LevelThreshold, public Logger {
public:
    void set_level_threshold(Level level) noexcept
    {
        m_threshold = level;
    }
    Level get_level_threshold() const noexcept
    {
        return m_threshold;
    }

protected:
    explicit RootLogger(Level threshold = Level::info) noexcept
        : Logger(static_cast<const Logger::LevelThreshold&>(*this))
        , m_threshold(threshold)
    {
    }

private:
    Level get() const noexcept override
    {
        return m_threshold;
    }

    Level m_threshold;
};

/// Writes each message to standard error as the level prefix, the message
/// and a line feed, then flushes.
class StderrLogger : public RootLogger {
public:
    explicit StderrLogger(Level threshold = Level::info) noexcept : RootLogger(threshold) {}

protected:
    void do_log(Level level, const std::string& message) override;
};

/// The process-wide logger for code that is given none: a StderrLogger with
/// threshold info, never destroyed, so that it serves static destructors too.
StderrLogger& default_logger() noexcept;

/// Puts a fixed prefix in front of every message and passes it on to a base
/// logger, whose threshold it shares. The base must outlive it.
class PrefixLogger : public Logger {
public:
    PrefixLogger(std::string prefix, Logger& base) noexcept
        : Logger(base.level_threshold)
        , m_prefix(std::move(prefix))
        , m_base(base)
    {
    }

protected:
    void do_log(Level level, const std::string& message) override;

private:
    const std::string m_prefix;
    Logger& m_base;
};

} // namespace util
} // namespace ombix

#endif
