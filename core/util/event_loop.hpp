#ifndef OMBIX_UTIL_EVENT_LOOP_HPP
#define OMBIX_UTIL_EVENT_LOOP_HPP

// An event loop over epoll: descriptors watched for readiness, tasks posted
// from any thread, and a wake-up through an eventfd. Every callback and task
// runs on the thread that runs the loop.
//
// Thread safety: add_fd, remove_fd, post, wake_up and stop may be called from
// any thread, callbacks and tasks included. run, run_once and run_until are
// called by one thread at a time; that thread is "the loop's thread" while it
// is inside one of them, and a callback or task may run a nested pass. The loop
// holds no lock while a callback or task runs, so they may call anything here.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ombix {
namespace util {

class EventLoop {
public:
    /// Readiness bits: what add_fd watches and what its callback is given.
    static constexpr unsigned readable = 1;
    static constexpr unsigned writable = 2;
    /// Level: the callback runs on every pass while the descriptor is ready.
    /// Edge: it runs again only once new readiness arrives, so a descriptor
    /// that is never drained costs one call per burst.
    enum class Trigger { level, edge };
    using FdCallback = std::function<void(unsigned ready)>;
    using FdId = uint64_t;
    /// Readiness events taken from the kernel in one wait.
    static constexpr int max_events = 256;

    /// The calling thread's loop, made on first use; it lives as long as the
    /// thread or the last holder of the pointer. A thread of a forked child
    /// gets a new one, not the one its parent's thread had.
    static std::shared_ptr<EventLoop> current();

    /// Throws std::system_error when epoll or the eventfd cannot be made.
    EventLoop();
    /// No thread may be running the loop. Queued tasks are dropped unrun.
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    /// Watches `fd` for `interest` (readable, writable or both); `callback`
    /// gets the readiness found, where an error or a hang-up counts as every
    /// kind watched. The descriptor stays the caller's: remove it before
    /// closing it. Throws std::invalid_argument for an empty or unknown
    /// interest and std::system_error when epoll refuses the descriptor (one
    /// already watched, one that epoll cannot watch).
    FdId add_fd(int fd, unsigned interest, Trigger trigger, FdCallback callback);
    /// Stops watching; readiness already taken for it is dropped. Called from
    /// another thread than the loop's, waits for its callback if it is running,
    /// so that none runs after this returns; on the loop's thread (from a
    /// callback, its own included) returns at once and lets a running callback
    /// finish. The callback is destroyed outside the loop's lock, here or
    /// after its running call. Unknown ids are ignored.
    void remove_fd(FdId id);

    /// Runs `task` on the loop's thread after the tasks posted before it.
    void post(std::function<void()> task);
    /// Makes a wait in progress (or the next one) return at once.
    void wake_up() noexcept;
    /// Ends run() and every later run_once at once, for good: no callback or
    /// task starts after this returns; one that is running finishes.
    void stop() noexcept;

    /// Runs callbacks and tasks until stop(). An exception from a callback or
    /// task leaves at once: readiness taken in that pass is dropped (a
    /// level-triggered descriptor reports it again), later tasks stay queued.
    void run();
    /// Waits up to `timeout` for readiness, a task or a wake-up, then runs
    /// what is ready: the callbacks, then the tasks queued before them.
    /// Returns the number of callbacks and tasks run. Exceptions as run().
    size_t run_once(std::chrono::milliseconds timeout);
    /// Runs passes until `done` holds (checked before each) or `timeout` has
    /// passed or the loop is stopped; returns `done()`.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

private:
    struct Entry {
        int fd;
        unsigned interest;
        FdCallback callback;
    };

    int m_epoll_fd = -1;
    int m_wake_fd = -1;

    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Keyed by a serial number, so that readiness taken for a removed entry
    // finds nothing even when its descriptor number has been reused.
    std::unordered_map<FdId, std::shared_ptr<Entry>> m_entries;
    FdId m_next_id = 1;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopped = false;
    std::thread::id m_run_thread;
    // The entries whose callbacks are running, innermost pass last.
    std::vector<FdId> m_running;
    // Set from the wake-up write until the loop drains the eventfd, so that a
    // burst of posts costs one write.
    std::atomic<bool> m_wake_pending{false};

    bool stopped();
    size_t wait_and_run(int timeout_ms);
    bool run_entry(FdId id, uint32_t events);
    size_t run_tasks();
    void drain_wake_fd() noexcept;
};

} // namespace util
} // namespace ombix

#endif
