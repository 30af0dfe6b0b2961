#ifndef OMBIX_UTIL_NET_DEADLINE_TIMER_HPP
#define OMBIX_UTIL_NET_DEADLINE_TIMER_HPP

#include "core/util/net/service.hpp"

#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace ombix {
namespace util {
namespace network {

/// One wait at a time on the loop's clock. Loop thread only.
class DeadlineTimer {
public:
    explicit DeadlineTimer(Service& service) noexcept
        : m_service(service)
    {
    }
    /// Cancels the wait; its handler still runs, with operation_aborted.
    ~DeadlineTimer()
    {
        cancel();
    }
    DeadlineTimer(const DeadlineTimer&) = delete;
    DeadlineTimer& operator=(const DeadlineTimer&) = delete;

    /// Calls `handler(std::error_code)` from the loop once `delay_ms` has
    /// passed (success), or when canceled (operation_aborted). Timers with
    /// equal deadlines fire in the order they were started. A negative delay
    /// counts as 0. Throws std::runtime_error "Expiration time overflow" when
    /// the deadline is beyond the clock's range, and std::logic_error while a
    /// wait of this timer is still pending; nothing changes in either case.
    template <class H>
    void async_wait_for(int64_t delay_ms, H handler)
    {
        const int64_t now = Service::now_nanos();
        if (delay_ms < 0)
            delay_ms = 0;
        if ((INT64_MAX - now) / 1000000 < delay_ms)
            throw std::runtime_error("Expiration time overflow");
        WaitOper<H>& op = m_slot.start<WaitOper<H>>(now + delay_ms * 1000000, std::move(handler));
        m_service.add_wait_oper(op);
    }

    /// A pending wait completes with operation_aborted in a later iteration,
    /// also when its deadline has passed but its handler has not run yet.
    void cancel() noexcept;

private:
    template <class H>
    class WaitOper final : public WaitOperBase {
    public:
        WaitOper(size_t size, int64_t expiration, H&& handler)
            : WaitOperBase(size, expiration)
            , m_handler(std::move(handler))
        {
        }
        void execute() override
        {
            const std::error_code ec = is_canceled() ? operation_aborted() : std::error_code();
            H handler = std::move(m_handler);
            recycle(this);
            handler(ec);
        }

    private:
        H m_handler;
    };

    Service& m_service;
    OperSlot m_slot;
};

} // namespace network
} // namespace util
} // namespace ombix

#endif
