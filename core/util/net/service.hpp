#ifndef OMBIX_UTIL_NET_SERVICE_HPP
#define OMBIX_UTIL_NET_SERVICE_HPP

// The network event loop: one thread runs it, every completion handler runs on
// that thread, and never inside the call that started the operation. It stands
// on the process's epoll loop (readiness of descriptors and the wake-up), and
// adds what a network client needs on top: completed-operation queues, posts in
// order, deadline timers and the name-lookup thread.
//
// Thread safety: post(), stop() and Trigger::trigger() may be called from any
// thread. Everything else, and every socket, timer and resolver of the
// service, belongs to the thread that runs it (or to the thread that owns it
// while it is not running).

#include "core/util/event_loop.hpp"
#include "core/util/net/async_oper.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace ombix {
namespace util {
namespace network {

class Service;

/// The result of a canceled operation.
std::error_code operation_aborted() noexcept;

/// What an I/O operation needs next.
enum class WaitFor { nothing = 0, readable = 1, writable = 2 };

/// The part of a socket that the loop watches.
class Descriptor {
public:
    explicit Descriptor(Service& service) noexcept
        : m_service(service)
    {
    }
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    Service& service() const noexcept
    {
        return m_service;
    }
    int fd() const noexcept
    {
        return m_fd;
    }
    bool is_open() const noexcept
    {
        return m_fd != -1;
    }

    Service& m_service;
    int m_fd = -1;
    bool m_in_blocking_mode = true;
    bool m_read_ready = false;
    bool m_write_ready = false;
    bool m_registered = false;
    EventLoop::FdId m_fd_id = 0;
    OperQueue m_suspended_read_ops;
    OperQueue m_suspended_write_ops;
};

/// An operation that waits for a descriptor's readiness.
class IoOper : public AsyncOper {
public:
    virtual Descriptor& descriptor() noexcept = 0;
    /// Tries to make progress now; says what it waits for next.
    virtual WaitFor proceed() noexcept = 0;

protected:
    using AsyncOper::AsyncOper;
};

class WaitOperBase : public AsyncOper {
public:
    int64_t expiration() const noexcept
    {
        return m_expiration;
    }

protected:
    WaitOperBase(size_t size, int64_t expiration) noexcept
        : AsyncOper(size, true)
        , m_expiration(expiration)
    {
    }

private:
    const int64_t m_expiration; // nanoseconds of the monotonic clock
};

class ResolveOperBase;
class TriggerExecOperBase;

class Service {
public:
    /// Throws std::system_error when the poller cannot be made.
    Service();
    /// Ends the name-lookup thread, then discards every queued operation
    /// without calling its handler. Sockets, timers, resolvers and triggers
    /// of the service must be gone first.
    ~Service() noexcept;
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    /// Runs handlers on the calling thread until stop() or until nothing is
    /// left that could complete. A handler's exception leaves run() at once;
    /// the rest stays queued, and a later run() goes on where it stopped.
    /// std::system_error when waiting fails.
    void run();
    /// Any thread. Final: every later run() returns at once, and operations
    /// still queued are never executed.
    void stop() noexcept;
    /// Any thread. Queues `handler()` to run on the loop's thread, after the
    /// handlers posted before it.
    template <class H>
    void post(H handler);

    /// The monotonic clock in nanoseconds, the clock of every deadline.
    static int64_t now_nanos() noexcept;

    // For the sockets, timers, resolvers and triggers of this library.
    void add_io_oper(Descriptor&, IoOper&, WaitFor);
    void deregister(Descriptor&) noexcept;
    /// Completes the suspended operations of a descriptor whose operations
    /// were canceled.
    void cancel_suspended(Descriptor&) noexcept;
    void add_completed_oper(AsyncOper& op) noexcept
    {
        m_completed.push_back(&op);
    }
    void add_wait_oper(WaitOperBase&);
    void cancel_wait_oper(WaitOperBase&) noexcept;
    void add_resolve_oper(ResolveOperBase&);
    void cancel_resolve_oper(ResolveOperBase&) noexcept;
    void add_trigger_exec_oper(TriggerExecOperBase&) noexcept;
    /// The service mutex, for triggers.
    std::mutex& mutex() noexcept
    {
        return m_mutex;
    }

private:
    class PostOperBase;
    template <class H>
    class PostOper;

    EventLoop m_loop;
    // Set by wake_up() before it wakes the loop, cleared by the loop: tells a
    // wake-up from readiness.
    std::atomic<bool> m_woken{false};

    // Loop thread only.
    OperQueue m_completed;
    OperQueue m_active;
    size_t m_num_operations = 0;
    std::vector<WaitOperBase*> m_timers; // descending expiration: the next to expire is last

    std::mutex m_mutex;
    void* m_cached_post_block = nullptr;
    size_t m_cached_post_size = 0;
    OperQueue m_resolve_requests;
    OperQueue m_handed_over;
    bool m_stopped = false;
    bool m_stop_resolver = false;
    bool m_resolve_in_progress = false;
    std::condition_variable m_resolver_cond;
    std::thread m_resolver_thread;

    friend class TriggerExecOperBase;

    void wake_up() noexcept;
    void run_completed();
    bool expire_timers(int64_t now) noexcept;
    bool wait_and_proceed(int64_t deadline, int64_t now);
    void proceed_active() noexcept;
    void on_ready(Descriptor&, unsigned ready) noexcept;
    void resolver_thread() noexcept;
    /// Under the mutex: the cached block when it is large enough (`size`
    /// becomes its size), else a new one of `size` bytes.
    void* take_post_block(size_t& size);
    void give_back_post_block(void* block, size_t size) noexcept;
};

class Service::PostOperBase : public AsyncOper {
protected:
    PostOperBase(size_t size, Service& service) noexcept
        : AsyncOper(size, true)
        , m_service(service)
    {
    }
    Service& m_service;
};

template <class H>
class Service::PostOper final : public PostOperBase {
public:
    PostOper(size_t size, Service& service, H&& handler)
        : PostOperBase(size, service)
        , m_handler(std::move(handler))
    {
    }
    void execute() override
    {
        H handler = std::move(m_handler);
        Service& service = m_service;
        const size_t size = alloc_size();
        this->~PostOper();
        service.give_back_post_block(this, size);
        handler();
    }
    void discard() noexcept override
    {
        this->~PostOper();
        ::operator delete(static_cast<void*>(this));
    }

private:
    H m_handler;
};

template <class H>
void Service::post(H handler)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t size = sizeof(PostOper<H>);
        void* block = take_post_block(size);
        try {
            m_handed_over.push_back(new (block) PostOper<H>(size, *this, std::move(handler)));
        }
        catch (...) {
            ::operator delete(block);
            throw;
        }
    }
    wake_up();
}

} // namespace network
} // namespace util
} // namespace ombix

#endif
