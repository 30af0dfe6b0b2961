#include "shell/host_timers.hpp"

#include "core/util/event_loop.hpp"
#include "js/jsc/jsc_class.hpp"
#include "js/jsc/jsc_exception.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

namespace ombix {
namespace shell {

namespace {

thread_local HostTimers* t_timers = nullptr;

HostTimers& timers()
{
    if (!t_timers)
        throw std::runtime_error("Timers are not available on this thread");
    return *t_timers;
}

// A delay that converts to no number (undefined, "abc", {}) counts as zero, as
// on the web; what the conversion itself throws reaches the caller.
double delay_argument(JSContextRef ctx, js::Arguments& args)
{
    if (args.size() < 2)
        return 0;
    JSValueRef exception = nullptr;
    const double delay = JSValueToNumber(ctx, args[1], &exception);
    js::check_exception(ctx, exception);
    return std::isnan(delay) ? 0 : delay;
}

void set_timer(JSContextRef ctx, js::Arguments& args, js::ReturnValue& result, bool repeat)
{
    JSObjectRef function = js::ValueOps::validated_to_function(ctx, args.size() ? args[0] : nullptr, "callback");
    std::vector<JSValueRef> extra;
    for (size_t i = 2; i < args.size(); ++i)
        extra.push_back(args[i]);
    result.set(js::ValueOps::from_number(ctx, timers().add(function, std::move(extra), delay_argument(ctx, args),
                                                           repeat)));
}

void set_timeout(JSContextRef ctx, JSObjectRef, js::Arguments& args, js::ReturnValue& result)
{
    set_timer(ctx, args, result, false);
}

void set_interval(JSContextRef ctx, JSObjectRef, js::Arguments& args, js::ReturnValue& result)
{
    set_timer(ctx, args, result, true);
}

// clearTimeout and clearInterval take each other's ids, as on the web.
void clear_timer(JSContextRef ctx, JSObjectRef, js::Arguments& args, js::ReturnValue&)
{
    if (!args.size() || !js::ValueOps::is_number(ctx, args[0]))
        return;
    const double id = js::ValueOps::to_number(ctx, args[0]);
    if (id >= 1 && id <= double(UINT32_MAX) && id == std::floor(id))
        timers().clear(uint32_t(id));
}

void define(JSContextRef ctx, const char* name, JSObjectCallAsFunctionCallback callback)
{
    const js::String function_name(name);
    js::ObjectOps::set_property(ctx, JSContextGetGlobalObject(ctx), function_name,
                                JSObjectMakeFunctionWithCallback(ctx, function_name, callback), js::hidden);
}

} // namespace

HostTimers::HostTimers(JSGlobalContextRef ctx, std::shared_ptr<util::EventLoop> loop, Hold hold, Report report)
    : m_context(ctx)
    , m_loop(std::move(loop))
    , m_hold(std::move(hold))
    , m_report(std::move(report))
{
    m_timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_timer_fd < 0)
        throw std::system_error(errno, std::generic_category(), "timerfd_create");
    m_fd_id = m_loop->add_fd(m_timer_fd, util::EventLoop::readable, util::EventLoop::Trigger::level,
                             [this](unsigned) { run_due(); });
    t_timers = this;
    define(ctx, "setTimeout", js::wrap<set_timeout>);
    define(ctx, "setInterval", js::wrap<set_interval>);
    define(ctx, "clearTimeout", js::wrap<clear_timer>);
    define(ctx, "clearInterval", js::wrap<clear_timer>);
}

HostTimers::~HostTimers()
{
    t_timers = nullptr;
    m_loop->remove_fd(m_fd_id);
    ::close(m_timer_fd);
}

uint32_t HostTimers::add(JSObjectRef function, std::vector<JSValueRef> arguments, double delay_ms, bool repeat)
{
    using namespace std::chrono;
    // Capped at about thirty years, which the clock adds without overflow.
    const double clamped = std::min(std::max(delay_ms, 0.0), 1e12);
    const auto delay = duration_cast<Clock::duration>(duration<double, std::milli>(clamped));
    Timer timer;
    timer.function = js::Protected<JSObjectRef>(m_context, function);
    for (JSValueRef value : arguments)
        timer.arguments.emplace_back(m_context, value);
    timer.period = repeat ? std::max<Clock::duration>(delay, milliseconds(1)) : Clock::duration::zero();
    timer.due = Clock::now() + delay;
    const uint32_t id = m_next_id++;
    m_queue.emplace(timer.due, id);
    m_timers.emplace(id, std::move(timer));
    if (!m_held)
        m_held = m_hold();
    arm();
    return id;
}

void HostTimers::clear(uint32_t id)
{
    auto found = m_timers.find(id);
    if (found == m_timers.end())
        return;
    m_queue.erase({found->second.due, id});
    m_timers.erase(found);
    if (m_timers.empty())
        m_held.reset();
    arm();
}

void HostTimers::arm()
{
    itimerspec spec{};
    if (!m_queue.empty()) {
        const auto wait = std::max(m_queue.begin()->first - Clock::now(), Clock::duration::zero());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        // A zero value disarms the timer: a due one fires after a nanosecond.
        spec.it_value.tv_sec = ns / 1000000000;
        spec.it_value.tv_nsec = ns % 1000000000 ? ns % 1000000000 : (ns ? 0 : 1);
    }
    if (timerfd_settime(m_timer_fd, 0, &spec, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "timerfd_settime");
}

void HostTimers::run_due()
{
    uint64_t expirations;
    while (::read(m_timer_fd, &expirations, sizeof expirations) > 0) {
    }
    // Only the timers due now: one set again by a function that runs here waits
    // for the next pass.
    const auto now = Clock::now();
    std::vector<uint32_t> due;
    for (auto it = m_queue.begin(); it != m_queue.end() && it->first <= now; ++it)
        due.push_back(it->second);
    for (uint32_t id : due) {
        auto found = m_timers.find(id);
        if (found == m_timers.end())
            continue; // cleared by a function that ran before it
        m_queue.erase({found->second.due, id});
        // The function may clear its own timer: it runs on a copy of what it needs.
        const js::Protected<JSObjectRef> function = found->second.function;
        const std::vector<js::Protected<JSValueRef>> kept = found->second.arguments;
        if (found->second.period == Clock::duration::zero()) {
            m_timers.erase(found);
        }
        else {
            found->second.due = std::max(found->second.due + found->second.period, now);
            m_queue.emplace(found->second.due, id);
        }
        std::vector<JSValueRef> arguments(kept.begin(), kept.end());
        JSValueRef exception = nullptr;
        JSObjectCallAsFunction(m_context, function, nullptr, arguments.size(), arguments.data(), &exception);
        if (exception) {
            // Uncaught: no later timer of this turn runs after it.
            m_report(m_context, exception);
            break;
        }
    }
    // Released after the calls, so that the loop cannot end while they run.
    if (m_timers.empty())
        m_held.reset();
    arm();
}

} // namespace shell
} // namespace ombix
