#ifndef OMBIX_OBJECT_STORE_UTIL_EVENT_LOOP_SIGNAL_HPP
#define OMBIX_OBJECT_STORE_UTIL_EVENT_LOOP_SIGNAL_HPP

// A thread's event loop (epoll) and the signals that make it call a function
// on that thread. A signal may be raised from any thread; raises that arrive
// before the loop runs again coalesce into one call.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace ombix {
namespace util {

class EventLoopSignal;

class EventLoop {
public:
    /// The loop of the calling thread, made on first use. Signals keep it
    /// alive after the thread has ended.
    static std::shared_ptr<EventLoop> current();

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    /// Waits up to `timeout` for signals and calls the callbacks of those
    /// raised. Only on the loop's own thread. Returns the number of calls.
    size_t run_once(std::chrono::milliseconds timeout);
    /// Runs the loop until `done` holds (checked after every pass) or
    /// `timeout` has passed; returns `done()`.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

private:
    friend class EventLoopSignal;
    struct Entry {
        int fd;
        std::function<void()> callback;
    };

    int m_epoll_fd;
    std::thread::id m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Keyed by a serial number so that a stale epoll event of a removed
    // signal finds nothing, even when its descriptor number is reused.
    std::unordered_map<uint64_t, Entry> m_entries;
    uint64_t m_next_id = 1;
    uint64_t m_running_id = 0;

    uint64_t add(int fd, std::function<void()> callback);
    void remove(uint64_t id);
};

class EventLoopSignal {
public:
    /// Attaches to the calling thread's loop; `callback` runs there.
    explicit EventLoopSignal(std::function<void()> callback);
    /// Detaches; when the callback is running on the loop's thread meanwhile,
    /// waits for it, so that none runs after this returns.
    ~EventLoopSignal();
    EventLoopSignal(const EventLoopSignal&) = delete;
    EventLoopSignal& operator=(const EventLoopSignal&) = delete;

    /// Any thread; never raises.
    void notify() noexcept;

private:
    std::shared_ptr<EventLoop> m_loop;
    int m_fd;
    uint64_t m_id;
};

} // namespace util
} // namespace ombix

#endif
