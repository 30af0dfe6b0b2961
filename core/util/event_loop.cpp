#include "core/util/event_loop.hpp"

#include "core/util/process_id.hpp"
#include "core/util/throw_errno.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <stdexcept>
#include <system_error>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ombix {
namespace util {

namespace {

// Entries are numbered from 1; the wake-up eventfd is registered as 0.
constexpr EventLoop::FdId wake_id = 0;

unsigned ready_of(unsigned interest, uint32_t events) noexcept
{
    unsigned ready = 0;
    if ((interest & EventLoop::readable) && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
        ready |= EventLoop::readable;
    if ((interest & EventLoop::writable) && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)))
        ready |= EventLoop::writable;
    return ready;
}

} // namespace

std::shared_ptr<EventLoop> EventLoop::current()
{
    // One per thread of each process. A forked child's thread inherits the
    // loop its parent's thread made, whose epoll instance and eventfd are the
    // parent's (a descriptor copied by fork() names the same kernel object):
    // waiting on it would run the parent's callbacks and tasks in the child
    // and take the readiness the parent waits for. The child makes its own;
    // the inherited one, which the parent's objects in the child's memory may
    // still reach, is kept as it is until the thread ends.
    struct OfThread {
        std::shared_ptr<EventLoop> loop;
        pid_t process = 0;
        std::vector<std::shared_ptr<EventLoop>> inherited;
    };
    thread_local OfThread of_thread;
    if (!of_thread.loop || !is_current_process(of_thread.process)) {
        if (of_thread.loop)
            of_thread.inherited.push_back(std::move(of_thread.loop));
        of_thread.loop = std::make_shared<EventLoop>();
        of_thread.process = current_process_id();
    }
    return of_thread.loop;
}

EventLoop::EventLoop()
{
    m_epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll_fd == -1)
        throw_errno(errno, "epoll_create1() failed");
    m_wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = wake_id;
    if (m_wake_fd == -1 || ::epoll_ctl(m_epoll_fd, EPOLL_CTL_ADD, m_wake_fd, &event) != 0) {
        const int err = errno;
        if (m_wake_fd != -1)
            ::close(m_wake_fd);
        ::close(m_epoll_fd);
        throw_errno(err, "cannot watch the wake-up eventfd");
    }
}

EventLoop::~EventLoop()
{
    ::close(m_wake_fd);
    ::close(m_epoll_fd);
}

EventLoop::FdId EventLoop::add_fd(int fd, unsigned interest, Trigger trigger, FdCallback callback)
{
    if (interest == 0 || (interest & ~(readable | writable)) != 0)
        throw std::invalid_argument("EventLoop::add_fd(): interest must be readable, writable or both");
    auto entry = std::make_shared<Entry>(Entry{fd, interest, std::move(callback)});
    epoll_event event{};
    event.events = ((interest & readable) ? EPOLLIN : 0u) | ((interest & writable) ? EPOLLOUT : 0u) |
                   (trigger == Trigger::edge ? uint32_t(EPOLLET) : 0u);
    std::lock_guard<std::mutex> lock(m_mutex);
    const FdId id = m_next_id++;
    event.data.u64 = id;
    auto it = m_entries.emplace(id, std::move(entry)).first;
    if (::epoll_ctl(m_epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
        const int err = errno;
        m_entries.erase(it);
        throw_errno(err, "epoll_ctl() failed");
    }
    return id;
}

void EventLoop::remove_fd(FdId id)
{
    // Declared first, so that the callback is destroyed after the lock is released.
    std::shared_ptr<Entry> entry;
    std::unique_lock<std::mutex> lock(m_mutex);
    auto it = m_entries.find(id);
    if (it == m_entries.end())
        return;
    entry = std::move(it->second);
    m_entries.erase(it);
    // Fails harmlessly when the descriptor was closed already: closing it left the set.
    ::epoll_ctl(m_epoll_fd, EPOLL_CTL_DEL, entry->fd, nullptr);
    if (std::this_thread::get_id() != m_run_thread)
        m_cv.wait(lock, [&] { return std::find(m_running.begin(), m_running.end(), id) == m_running.end(); });
}

void EventLoop::post(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    wake_up();
}

void EventLoop::wake_up() noexcept
{
    if (m_wake_pending.exchange(true))
        return;
    const uint64_t one = 1;
    // Only a counter at its maximum refuses, and that one wakes the loop already.
    (void)!::write(m_wake_fd, &one, sizeof one);
}

void EventLoop::stop() noexcept
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
    }
    wake_up();
}

bool EventLoop::stopped()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopped;
}

void EventLoop::run()
{
    while (!stopped())
        wait_and_run(-1);
}

size_t EventLoop::run_once(std::chrono::milliseconds timeout)
{
    const auto ms = timeout.count();
    return wait_and_run(ms < 0 ? 0 : ms > INT_MAX ? INT_MAX : int(ms));
}

bool EventLoop::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || stopped())
            return false;
        run_once(left);
    }
    return true;
}

size_t EventLoop::wait_and_run(int timeout_ms)
{
    std::thread::id outer_thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped)
            return 0;
        // Tasks left queued by a task that threw have no wake-up pending.
        if (!m_tasks.empty())
            timeout_ms = 0;
        outer_thread = m_run_thread;
        m_run_thread = std::this_thread::get_id();
    }
    struct EndPass {
        EventLoop& loop;
        std::thread::id outer_thread;
        ~EndPass()
        {
            std::lock_guard<std::mutex> lock(loop.m_mutex);
            loop.m_run_thread = outer_thread;
        }
    } end_pass{*this, outer_thread};

    // On the stack, so that a nested pass has its own.
    epoll_event events[max_events];
    const int n = ::epoll_wait(m_epoll_fd, events, max_events, timeout_ms);
    if (n < 0) {
        if (errno == EINTR)
            return 0;
        throw_errno(errno, "epoll_wait() failed");
    }
    size_t calls = 0;
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == wake_id)
            drain_wake_fd();
        else if (run_entry(events[i].data.u64, events[i].events))
            ++calls;
    }
    return calls + run_tasks();
}

bool EventLoop::run_entry(FdId id, uint32_t events)
{
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped)
            return false;
        auto it = m_entries.find(id);
        if (it == m_entries.end())
            return false;
        entry = it->second;
        m_running.push_back(id);
    }
    struct EndRun {
        EventLoop& loop;
        std::shared_ptr<Entry>& entry;
        ~EndRun()
        {
            // Let go before the remover is told: it may free what the callback refers to.
            entry.reset();
            {
                std::lock_guard<std::mutex> lock(loop.m_mutex);
                loop.m_running.pop_back();
            }
            loop.m_cv.notify_all();
        }
    } end_run{*this, entry};
    entry->callback(ready_of(entry->interest, events));
    return true;
}

size_t EventLoop::run_tasks()
{
    size_t queued;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        queued = m_tasks.size();
    }
    // Only those queued before this pass: a task that posts again waits for
    // the next one, so that it cannot starve the descriptors.
    size_t ran = 0;
    while (ran < queued) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopped || m_tasks.empty())
                break;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
        ++ran;
    }
    return ran;
}

void EventLoop::drain_wake_fd() noexcept
{
    // Cleared after the read: were it cleared first, a wake-up written between
    // the two would be swallowed with the flag left set, and every later one
    // would skip its write while the loop slept. A poster that finds the flag
    // still set queued its task before it is cleared, so this pass runs it.
    uint64_t count;
    (void)!::read(m_wake_fd, &count, sizeof count);
    m_wake_pending.store(false);
}

} // namespace util
} // namespace ombix
