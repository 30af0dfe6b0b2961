/*
 * Drives a single-threaded event loop in which operations move between queues until they reach the
 * completed queue, where their handlers run. I/O operations go back and forth between a
 * descriptor's suspended queues and the active queue as readiness changes, while timers wait in a
 * sorted vector. Posts, triggers and finished lookups can come from other threads, so they enter
 * through a handed-over queue guarded by the mutex, and wake_up() makes the loop collect them. The
 * loop ends when stopped, or when no completion, lookup, timer or counted I/O operation is left.
 */
#include "core/util/net/service.hpp"

#include "core/util/error_category.hpp"
#include "core/util/net/deadline_timer.hpp"
#include "core/util/net/resolver.hpp"
#include "core/util/net/trigger.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

namespace ombix {
namespace util {
namespace network {

namespace {

// At most this many kernel waits a pass while each one fills its event buffer,
// so that a flood of readiness cannot starve the completed operations.
constexpr int max_polls_per_wait = 4;
// One day, 86,400,000 ms. A longer wait is cut to this, and the loop then simply waits again.
constexpr int64_t max_wait_ms = 86400 * int64_t(1000);

} // namespace

std::error_code operation_aborted() noexcept
{
    return system_error_code(ECANCELED);
}

Descriptor::~Descriptor()
{
    // The callback given to the event loop holds this object's address, so the registration must
    // end before the object does.
    if (m_registered)
        m_service.deregister(*this);
}

Service::Service() = default;

Service::~Service() noexcept
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The lookup thread uses the mutex and the queues, so it is joined before they are
        // cleared. It reads this flag between lookups, which means a lookup in progress is waited
        // for.
        m_stop_resolver = true;
        m_resolver_cond.notify_all();
    }
    if (m_resolver_thread.joinable())
        m_resolver_thread.join();
    m_completed.clear();
    m_handed_over.clear();
    m_resolve_requests.clear();
    ::operator delete(m_cached_post_block);
    // The vector holds plain pointers, so clearing it alone would not discard the operations.
    for (WaitOperBase* op : m_timers)
        op->discard();
    m_timers.clear();
    m_active.clear();
}

int64_t Service::now_nanos() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Service::stop() noexcept
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped)
            return;
        m_stopped = true;
    }
    wake_up();
}

void Service::wake_up() noexcept
{
    // Set before the loop is woken: in the other order the loop could use up the wake-up, find the
    // flag clear and go back to sleep.
    m_woken.store(true, std::memory_order_release);
    m_loop.wake_up();
}

void Service::run()
{
    for (;;) {
        // Read under the mutex but used after its release. A lookup that finishes later also wakes
        // the loop, which starts a new pass and reads it again.
        bool no_resolve_work;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopped)
                return;
            // Takes over the whole queue in one step, so that handlers run without the mutex and
            // can call post() themselves.
            m_completed.push_back(m_handed_over);
            no_resolve_work = !m_resolve_in_progress && m_resolve_requests.empty();
        }
        if (!m_completed.empty()) {
            run_completed();
            continue;
        }
        int64_t now = now_nanos();
        for (;;) {
            if (expire_timers(now)) {
                run_completed();
                break;
            }
            if (no_resolve_work && m_timers.empty() && m_num_operations == 0)
                return;
            // 0 stands for "no timer"; the wait is then bounded by max_wait_ms alone.
            const int64_t deadline = m_timers.empty() ? 0 : m_timers.back()->expiration();
            bool next_iteration = false;
            while (!next_iteration) {
                // True means a wake-up, so the state guarded by the mutex has to be read again
                // before the next wait.
                if (wait_and_proceed(deadline, now)) {
                    next_iteration = true;
                }
                else if (!m_completed.empty()) {
                    run_completed();
                    next_iteration = true;
                }
                else if (deadline > 0) {
                    now = now_nanos();
                    if (now >= deadline)
                        break; // expire the timers again
                }
            }
            if (next_iteration)
                break;
        }
    }
}

void Service::run_completed()
{
    // Re-read after every handler, so that what a handler completes runs in
    // the same pass, in order. A handler that throws leaves the rest queued.
    while (AsyncOper* op = m_completed.pop_front())
        op->execute();
}

bool Service::expire_timers(int64_t now) noexcept
{
    bool any = false;
    while (!m_timers.empty() && m_timers.back()->expiration() <= now) {
        WaitOperBase* op = m_timers.back();
        m_timers.pop_back();
        // Tells DeadlineTimer::cancel() that the operation has left m_timers and is already queued
        // for its handler.
        op->set_complete();
        m_completed.push_back(op);
        any = true;
    }
    return any;
}

bool Service::wait_and_proceed(int64_t deadline, int64_t now)
{
    int64_t timeout_ms;
    if (!m_active.empty()) {
        // Active operations can go on at once, so the kernel is polled without sleeping.
        timeout_ms = 0;
    }
    else if (deadline <= 0) {
        timeout_ms = max_wait_ms;
    }
    else {
        // Rounded up: waking before the deadline would only wait again.
        const int64_t left = deadline - now;
        // With 1,500,000 ns left this gives (1,500,000 + 999,999) / 1,000,000 = 2 ms.
        timeout_ms = left <= 0 ? 0 : std::min(max_wait_ms, (left + 999999) / 1000000);
    }
    for (int poll = 0; poll < max_polls_per_wait; ++poll) {
        const size_t events = m_loop.run_once(std::chrono::milliseconds(timeout_ms));
        if (m_woken.exchange(false, std::memory_order_acq_rel))
            return true; // active operations wait for the next call
        if (events < size_t(EventLoop::max_events))
            break;
        // A full event buffer may mean that more events are waiting; they are collected without
        // sleeping.
        timeout_ms = 0;
    }
    proceed_active();
    return false;
}

void Service::proceed_active() noexcept
{
    // Kept apart from m_active so that each operation gets one turn per call; put straight back,
    // one whose descriptor stays ready would keep this loop going.
    OperQueue still_active;
    while (AsyncOper* oper = m_active.pop_front()) {
        IoOper& op = static_cast<IoOper&>(*oper);
        if (op.is_canceled()) {
            m_completed.push_back(&op);
            --m_num_operations;
            continue;
        }
        Descriptor& desc = op.descriptor();
        switch (op.proceed()) {
            case WaitFor::nothing:
                m_completed.push_back(&op);
                --m_num_operations;
                break;
            case WaitFor::readable:
                // While the ready flag is still set no new report will come, since on_ready() acts
                // on a change from not ready to ready. Such an operation must stay active;
                // suspended, it could wait for ever.
                if (desc.m_read_ready)
                    still_active.push_back(&op);
                else
                    desc.m_suspended_read_ops.push_back(&op);
                break;
            case WaitFor::writable:
                if (desc.m_write_ready)
                    still_active.push_back(&op);
                else
                    desc.m_suspended_write_ops.push_back(&op);
                break;
        }
    }
    m_active.push_back(still_active);
}

void Service::on_ready(Descriptor& desc, unsigned ready) noexcept
{
    if ((ready & EventLoop::writable) && !desc.m_write_ready) {
        desc.m_write_ready = true;
        m_active.push_back(desc.m_suspended_write_ops);
    }
    if ((ready & EventLoop::readable) && !desc.m_read_ready) {
        desc.m_read_ready = true;
        m_active.push_back(desc.m_suspended_read_ops);
    }
}

void Service::add_io_oper(Descriptor& desc, IoOper& op, WaitFor wait_for)
{
    if (wait_for == WaitFor::nothing) {
        // Not counted in m_num_operations: its place in the completed queue is enough to keep
        // run() going.
        m_completed.push_back(&op);
        return;
    }
    if (!desc.m_registered) {
        // Edge-triggered: an operation suspended on the descriptor resumes
        // only on a new readiness report, which clears nothing by itself.
        Descriptor* d = &desc;
        desc.m_fd_id = m_loop.add_fd(desc.m_fd, EventLoop::readable | EventLoop::writable, EventLoop::Trigger::edge,
                                     [this, d](unsigned ready) {
                                         on_ready(*d, ready);
                                     });
        desc.m_registered = true;
    }
    if (wait_for == WaitFor::readable && !desc.m_read_ready)
        desc.m_suspended_read_ops.push_back(&op);
    else if (wait_for == WaitFor::writable && !desc.m_write_ready)
        desc.m_suspended_write_ops.push_back(&op);
    else
        m_active.push_back(&op);
    // Counts suspended and active operations alike, and each move from there to the completed
    // queue takes one off. A missed decrement would keep run() from returning.
    ++m_num_operations;
}

void Service::deregister(Descriptor& desc) noexcept
{
    m_loop.remove_fd(desc.m_fd_id);
    desc.m_registered = false;
}

void Service::cancel_suspended(Descriptor& desc) noexcept
{
    // These operations are not in m_active, so proceed_active() would not come across their
    // canceled flag; they are completed and uncounted here.
    auto complete_all = [this](OperQueue& queue) {
        while (AsyncOper* op = queue.pop_front()) {
            m_completed.push_back(op);
            --m_num_operations;
        }
    };
    complete_all(desc.m_suspended_read_ops);
    complete_all(desc.m_suspended_write_ops);
}

void Service::add_wait_oper(WaitOperBase& op)
{
    // The first element whose expiration is at or before the new one: equal
    // deadlines keep the earlier start nearer the end, so it fires first.
    auto it = std::lower_bound(m_timers.begin(), m_timers.end(), op.expiration(),
                               [](const WaitOperBase* e, int64_t exp) { return e->expiration() > exp; });
    // With expirations 30, 20, 10 in the vector, a new 20 goes between the 30 and the old 20.
    m_timers.insert(it, &op);
}

void Service::cancel_wait_oper(WaitOperBase& op) noexcept
{
    // The order narrows the search to timers with the same expiration; the address then picks out
    // the right one.
    auto range = std::equal_range(m_timers.begin(), m_timers.end(), &op,
                                  [](const WaitOperBase* a, const WaitOperBase* b) {
                                      return a->expiration() > b->expiration();
                                  });
    auto it = std::find(range.first, range.second, &op);
    // Not in the vector, so there is nothing to move and the operation is not queued a second
    // time.
    if (it == range.second)
        return;
    m_timers.erase(it);
    m_completed.push_back(&op);
}

void* Service::take_post_block(size_t& size)
{
    if (m_cached_post_block && m_cached_post_size >= size) {
        void* block = m_cached_post_block;
        // Reports the block's real size, which the operation keeps and later returns with it, so a
        // large block does not shrink in the books when a small handler uses it.
        size = m_cached_post_size;
        m_cached_post_block = nullptr;
        m_cached_post_size = 0;
        return block;
    }
    return ::operator new(size);
}

void Service::give_back_post_block(void* block, size_t size) noexcept
{
    void* to_free = block;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Keeps the larger of the two blocks. With 64 bytes cached, a returned block of 128
        // replaces it and the 64 are freed, while a returned block of 32 is freed itself.
        if (!m_cached_post_block || m_cached_post_size < size) {
            to_free = m_cached_post_block;
            m_cached_post_block = block;
            m_cached_post_size = size;
        }
    }
    ::operator delete(to_free);
}

void Service::add_trigger_exec_oper(TriggerExecOperBase& op) noexcept
{
    // Under the service mutex, held by the trigger.
    m_handed_over.push_back(&op);
}

void TriggerExecOperBase::trigger() noexcept
{
    {
        std::lock_guard<std::mutex> lock(m_service.mutex());
        // Triggers that come while a run is already queued are merged into it.
        if (m_in_use || m_detached)
            return;
        m_in_use = true;
        // The queue holds its own reference, so the operation outlives an owner that goes away
        // before execute().
        bind_ptr();
        m_service.add_trigger_exec_oper(*this);
    }
    m_service.wake_up();
}

void TriggerExecOperBase::execute()
{
    // The queued reference is dropped whatever the handler does.
    struct Unbind {
        TriggerExecOperBase& op;
        ~Unbind()
        {
            op.unbind_ptr();
        }
    } unbind{*this};
    {
        std::lock_guard<std::mutex> lock(m_service.mutex());
        if (m_detached)
            return;
        // Cleared before the handler runs, so that a trigger during the handler queues another run
        // instead of being lost.
        m_in_use = false;
    }
    run_handler();
}

void TriggerExecOperBase::detach_owner() noexcept
{
    std::lock_guard<std::mutex> lock(m_service.mutex());
    // Set under the mutex that trigger() and execute() test it under: later triggers do nothing,
    // and a run still queued ends without calling the handler.
    m_detached = true;
}

void DeadlineTimer::cancel() noexcept
{
    AsyncOper* op = m_slot.get();
    if (!op || !op->in_use() || op->is_canceled())
        return;
    op->set_canceled();
    // An expired timer is already in the completed queue, where the canceled flag is enough. One
    // still waiting has to be moved there, or its handler would not run until the deadline.
    if (!op->is_complete())
        m_service.cancel_wait_oper(static_cast<WaitOperBase&>(*op));
}

} // namespace network
} // namespace util
} // namespace ombix
