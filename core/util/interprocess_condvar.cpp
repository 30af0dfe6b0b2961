#include "core/util/interprocess_condvar.hpp"

#include "core/util/named_pipe.hpp"
#include "core/util/throw_errno.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/time.h>
#include <system_error>
#include <unistd.h>

namespace ombix {
namespace util {

namespace {

// Milliseconds from now until the absolute wall-clock deadline, 0 when past.
int poll_timeout(const struct timespec& deadline) noexcept
{
    struct timeval now;
    ::gettimeofday(&now, nullptr);
    int64_t ms = (int64_t(deadline.tv_sec) - int64_t(now.tv_sec)) * 1000 + deadline.tv_nsec / 1000000 -
                 now.tv_usec / 1000;
    if (ms < 0)
        return 0;
    return ms > INT_MAX ? INT_MAX : int(ms);
}

} // namespace

void set_nonblocking(int fd)
{
    if (::fcntl(fd, F_SETFL, O_NONBLOCK) == -1)
        throw_errno(errno, "fcntl() failed");
}

InterprocessCondVar::~InterprocessCondVar() noexcept
{
    close();
}

void InterprocessCondVar::close() noexcept
{
    if (m_fd != -1) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_shared_part = nullptr;
}

void InterprocessCondVar::attach_shared_record(SharedPart* shared, const std::string& base_path,
                                               const std::string& name, const std::string& tmp_dir, bool create)
{
    if (m_fd != -1) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_shared_part = shared;
    m_resource_path = base_path + "." + name + ".cv";

    NamedPipe pipe = open_named_pipe(m_resource_path, ".cv", tmp_dir, create);
    m_fd = pipe.fd;
    m_resource_path = std::move(pipe.path);
    m_pipe_id = File::DeviceInode{int64_t(pipe.device), pipe.inode};
}

void InterprocessCondVar::wait(InterprocessMutex& m, const struct timespec* deadline)
{
    InterprocessMutex::LockInfo& info = m.lock_info();
    const uint64_t my_ticket = ++m_shared_part->m_wait_count;
    for (;;) {
        info.unlock();
        struct pollfd pfd;
        pfd.fd = m_fd;
        pfd.events = POLLIN;
        pfd.revents = 0;
        int r = ::poll(&pfd, 1, deadline ? poll_timeout(*deadline) : -1);
        int err = r == -1 ? errno : 0;
        if (r > 0 && (pfd.revents & POLLNVAL)) {
            r = -1;
            err = EBADF;
        }
        info.lock();
        const uint64_t signals = m_shared_part->m_signal_count;

        if (r == -1 && err == EINTR)
            continue;
        // A byte of an earlier waiter keeps the pipe readable, so poll alone
        // would never report the deadline.
        const bool timed_out =
            r == 0 || (r > 0 && signals < my_ticket && deadline && poll_timeout(*deadline) == 0);
        if (timed_out || r == -1) {
            // Leaving, we must account for our ticket exactly once: either take
            // the byte a notifier wrote for us after poll gave up, or count
            // ourselves as signalled so that no byte is ever written for us.
            char c;
            bool took_byte = signals >= my_ticket && ::read(m_fd, &c, 1) == 1;
            if (!took_byte && signals < m_shared_part->m_wait_count)
                m_shared_part->m_signal_count = signals + 1;
            if (r == -1) // retrying a failing poll would only spin
                throw_errno(err, "poll() failed");
            return;
        }
        if (signals < my_ticket) {
            // The byte belongs to an earlier waiter.
            sched_yield();
            continue;
        }
        char c;
        if (::read(m_fd, &c, 1) == 1)
            return;
        // Another waiter took the byte; sleep until the next one.
    }
}

void InterprocessCondVar::notify_all() noexcept
{
    while (m_shared_part->m_signal_count < m_shared_part->m_wait_count) {
        ++m_shared_part->m_signal_count;
        const char c = 0;
        ssize_t r;
        do {
            r = ::write(m_fd, &c, 1);
        } while (r == -1 && errno == EINTR);
        if (r != 1) {
            // The pipe is full, and only waiters holding the mutex we hold could
            // drain it: waiting for room would deadlock. Count every waiter as
            // signalled; any signalled waiter may take any byte, and the pipe
            // holds more bytes than there are waiters in any sane program.
            m_shared_part->m_signal_count = m_shared_part->m_wait_count.load();
            return;
        }
    }
}

} // namespace util
} // namespace ombix
