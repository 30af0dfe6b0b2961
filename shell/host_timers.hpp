#ifndef OMBIX_SHELL_HOST_TIMERS_HPP
#define OMBIX_SHELL_HOST_TIMERS_HPP

// The timers a script gets from its host: setTimeout, clearTimeout,
// setInterval and clearInterval, run on the JavaScript thread's event loop.
// While any timer is pending the table holds what keeps that loop running, so
// that a program waiting for a timer does not end.

#include "js/jsc/jsc_forward.hpp"
#include "js/jsc/jsc_protected.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace ombix {
namespace util {
class EventLoop;
}

namespace shell {

class HostTimers {
public:
    /// What holds the loop running while a timer is pending.
    using Hold = std::function<std::shared_ptr<void>()>;
    /// Reports an exception a timer's function threw; the timers due with it
    /// wait for the next turn of the loop.
    using Report = std::function<void(JSContextRef, JSValueRef exception)>;

    /// On the JavaScript thread of `ctx`, whose loop is `loop`: installs the
    /// four functions in the global object. One table per thread.
    HostTimers(JSGlobalContextRef ctx, std::shared_ptr<util::EventLoop> loop, Hold hold, Report report);
    /// On the same thread, before the context is released: drops every pending
    /// timer unrun.
    ~HostTimers();
    HostTimers(const HostTimers&) = delete;
    HostTimers& operator=(const HostTimers&) = delete;

    /// Returns the timer's id (from 1); a delay below zero counts as zero, an
    /// interval's period as at least one millisecond.
    uint32_t add(JSObjectRef function, std::vector<JSValueRef> arguments, double delay_ms, bool repeat);
    /// An unknown or finished id is ignored.
    void clear(uint32_t id);

private:
    using Clock = std::chrono::steady_clock;
    struct Timer {
        js::Protected<JSObjectRef> function;
        std::vector<js::Protected<JSValueRef>> arguments;
        Clock::duration period; // zero: runs once
        Clock::time_point due;
    };

    JSGlobalContextRef m_context;
    std::shared_ptr<util::EventLoop> m_loop;
    Hold m_hold;
    Report m_report;
    int m_timer_fd = -1;
    uint64_t m_fd_id = 0;
    uint32_t m_next_id = 1;
    std::map<uint32_t, Timer> m_timers;
    // Due time and id of every pending timer: timers due at the same time run
    // in the order they were set.
    std::set<std::pair<Clock::time_point, uint32_t>> m_queue;
    std::shared_ptr<void> m_held; // while m_timers is not empty

    void arm();
    void run_due();
};

} // namespace shell
} // namespace ombix

#endif
