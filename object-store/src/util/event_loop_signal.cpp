#include "object-store/src/util/event_loop_signal.hpp"

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <sys/eventfd.h>
#include <unistd.h>

namespace ombix {
namespace util {

EventLoopSignal::EventLoopSignal(std::function<void()> callback)
    : m_loop(EventLoop::current())
    , m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (m_fd < 0)
        throw std::system_error(errno, std::system_category(), "eventfd failed");
    try {
        m_id = m_loop->add_fd(m_fd, EventLoop::readable, EventLoop::Trigger::level,
                              [fd = m_fd, callback = std::move(callback)](unsigned) {
                                  uint64_t count;
                                  // Resets the counter: every raise since the last call is this one.
                                  if (::read(fd, &count, sizeof count) == sizeof count)
                                      callback();
                              });
    }
    catch (...) {
        ::close(m_fd);
        throw;
    }
}

EventLoopSignal::~EventLoopSignal()
{
    m_loop->remove_fd(m_id);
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
