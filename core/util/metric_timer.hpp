#ifndef OMBIX_UTIL_METRIC_TIMER_HPP
#define OMBIX_UTIL_METRIC_TIMER_HPP

#include <chrono>
#include <memory>

namespace ombix {
namespace metrics {

/// One measurement in seconds, shared between the timer that fills it and the
/// records that keep it. 0 until its timer ends.
class MetricTimerResult {
public:
    double get_elapsed_seconds() const noexcept
    {
        return m_elapsed_seconds;
    }
    void report_seconds(double seconds) noexcept
    {
        m_elapsed_seconds = seconds;
    }

private:
    double m_elapsed_seconds = 0;
};

/// Measures from its construction to its destruction on the steady clock and
/// stores the duration into its result, if it has one. Not copyable: a copy
/// would report the same measurement twice.
class MetricTimer {
public:
    using Clock = std::chrono::steady_clock;

    explicit MetricTimer(std::shared_ptr<MetricTimerResult> destination = nullptr)
        : m_start(Clock::now())
        , m_dest(std::move(destination))
    {
    }
    MetricTimer(const MetricTimer&) = delete;
    MetricTimer& operator=(const MetricTimer&) = delete;
    ~MetricTimer()
    {
        if (m_dest)
            m_dest->report_seconds(get_elapsed_seconds());
    }

    /// Seconds since construction, counted in nanoseconds.
    double get_elapsed_seconds() const noexcept
    {
        return elapsed_since(m_start);
    }

    static double elapsed_since(Clock::time_point start) noexcept
    {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        return double(ns) / 1e9;
    }

private:
    Clock::time_point m_start;
    std::shared_ptr<MetricTimerResult> m_dest;
};

} // namespace metrics
} // namespace ombix

#endif
