#include "object-store/src/util/event_loop_signal.hpp"

#include <cerrno>
#include <system_error>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ombix {
namespace util {

std::shared_ptr<EventLoop> EventLoop::current()
{
    thread_local std::shared_ptr<EventLoop> loop = std::make_shared<EventLoop>();
    return loop;
}

EventLoop::EventLoop()
    : m_epoll_fd(::epoll_create1(EPOLL_CLOEXEC))
    , m_thread(std::this_thread::get_id())
{
    if (m_epoll_fd < 0)
        throw std::system_error(errno, std::system_category(), "epoll_create1 failed");
}

EventLoop::~EventLoop()
{
    ::close(m_epoll_fd);
}

uint64_t EventLoop::add(int fd, std::function<void()> callback)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t id = m_next_id++;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = id;
    if (::epoll_ctl(m_epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0)
        throw std::system_error(errno, std::system_category(), "epoll_ctl failed");
    m_entries.emplace(id, Entry{fd, std::move(callback)});
    return id;
}

void EventLoop::remove(uint64_t id)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto it = m_entries.find(id);
    ::epoll_ctl(m_epoll_fd, EPOLL_CTL_DEL, it->second.fd, nullptr);
    // The callback may be the one destroying its own signal; only another
    // thread waits for it to return.
    if (std::this_thread::get_id() != m_thread)
        m_cv.wait(lock, [&] { return m_running_id != id; });
    std::function<void()> callback = std::move(it->second.callback);
    m_entries.erase(it);
    lock.unlock();
    // Destroyed without the lock: the callback may own things that detach
    // signals of their own.
}

size_t EventLoop::run_once(std::chrono::milliseconds timeout)
{
    constexpr int max_events = 16;
    epoll_event events[max_events];
    const int n = ::epoll_wait(m_epoll_fd, events, max_events, int(timeout.count()));
    if (n < 0) {
        if (errno == EINTR)
            return 0;
        throw std::system_error(errno, std::system_category(), "epoll_wait failed");
    }
    size_t calls = 0;
    for (int i = 0; i < n; ++i) {
        const uint64_t id = events[i].data.u64;
        std::function<void()> callback;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_entries.find(id);
            if (it == m_entries.end())
                continue;
            uint64_t count;
            // Resets the counter: every raise since the last call is this one.
            if (::read(it->second.fd, &count, sizeof count) != sizeof count)
                continue;
            callback = it->second.callback;
            m_running_id = id;
        }
        struct EndRun {
            EventLoop& loop;
            ~EndRun()
            {
                {
                    std::lock_guard<std::mutex> lock(loop.m_mutex);
                    loop.m_running_id = 0;
                }
                loop.m_cv.notify_all();
            }
        } end_run{*this};
        callback();
        ++calls;
    }
    return calls;
}

bool EventLoop::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        run_once(left);
    }
    return true;
}

EventLoopSignal::EventLoopSignal(std::function<void()> callback)
    : m_loop(EventLoop::current())
    , m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (m_fd < 0)
        throw std::system_error(errno, std::system_category(), "eventfd failed");
    try {
        m_id = m_loop->add(m_fd, std::move(callback));
    }
    catch (...) {
        ::close(m_fd);
        throw;
    }
}

EventLoopSignal::~EventLoopSignal()
{
    m_loop->remove(m_id);
    ::close(m_fd);
}

void EventLoopSignal::notify() noexcept
{
    const uint64_t one = 1;
    // Only a counter at its maximum refuses, and that is already signalled.
    (void)!::write(m_fd, &one, sizeof one);
}

} // namespace util
} // namespace ombix
