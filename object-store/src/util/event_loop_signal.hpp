#ifndef OMBIX_OBJECT_STORE_UTIL_EVENT_LOOP_SIGNAL_HPP
#define OMBIX_OBJECT_STORE_UTIL_EVENT_LOOP_SIGNAL_HPP

// A signal that makes a thread's event loop call a function on that thread. It
// may be raised from any thread; raises that arrive before the loop runs again
// coalesce into one call.

#include "core/util/event_loop.hpp"

#include <functional>
#include <memory>

namespace ombix {
namespace util {

class EventLoopSignal {
public:
    /// Attaches to the calling thread's loop (EventLoop::current()), where
    /// `callback` runs. Throws std::system_error.
    explicit EventLoopSignal(std::function<void()> callback);
    /// Detaches; when the callback is running on the loop's thread meanwhile,
    /// waits for it, so that none runs after this returns.
    ~EventLoopSignal();
    EventLoopSignal(const EventLoopSignal&) = delete;
    EventLoopSignal& operator=(const EventLoopSignal&) = delete;

    /// Any thread; never raises.
    void notify() noexcept;

private:
    // Keeps the loop alive after its thread has ended.
    std::shared_ptr<EventLoop> m_loop;
    int m_fd;
    EventLoop::FdId m_id;
};

} // namespace util
} // namespace ombix

#endif
