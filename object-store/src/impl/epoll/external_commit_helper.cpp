#include "object-store/src/impl/epoll/external_commit_helper.hpp"

#include "core/util/assert.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <typeinfo>

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace ombix {
namespace _impl {

namespace {

[[noreturn]] void throw_errno(int err, const char* what)
{
    throw std::system_error(err, std::system_category(), what);
}

// FNV-1a: fixed across builds and platforms, so that every process sharing a
// file derives the same fallback name.
uint64_t name_hash(const std::string& s) noexcept
{
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// A directory only this user can enter, so that nobody else can plant or
// remove the pipes in it.
std::string private_dir()
{
    const char* base = std::getenv("XDG_RUNTIME_DIR");
    if (!base || !*base)
        base = std::getenv("TMPDIR");
    if (!base || !*base)
        base = "/tmp";
    const uid_t uid = ::geteuid();
    std::string dir = std::string(base) + "/ombix-" + std::to_string(uid);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw_errno(errno, "cannot make the private directory for the commit pipe");
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0)
        throw_errno(errno, "cannot check the private directory for the commit pipe");
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0)
        throw_errno(EACCES, "the directory for the commit pipe is not private to this user");
    return dir;
}

bool refuses_fifos(int err) noexcept
{
    return err == EPERM || err == EOPNOTSUPP || err == ENOTSUP;
}

// One byte into `write_fd`; when the pipe is full, drains some of it through
// `read_fd` first. Nobody reads the pipe otherwise.
void notify_fd(int write_fd, int read_fd)
{
    for (;;) {
        const char c = 0;
        const ssize_t ret = ::write(write_fd, &c, 1);
        if (ret == 1)
            return;
        if (ret == -1 && errno == EINTR)
            continue;
        OMBIX_ASSERT(ret == -1 && errno == EAGAIN);
        char buf[1024];
        (void)!::read(read_fd, buf, sizeof buf);
    }
}

} // namespace

void ExternalCommitHelper::FileDescriptor::reset(int fd) noexcept
{
    if (m_fd != -1)
        ::close(m_fd);
    m_fd = fd;
}

std::string ExternalCommitHelper::open_pipe(const std::string& path, int& fd)
{
    std::string pipe_path = path + ".note";
    if (::mkfifo(pipe_path.c_str(), 0600) != 0) {
        int err = errno;
        if (refuses_fifos(err)) {
            pipe_path = private_dir() + "/ombix_" + std::to_string(name_hash(pipe_path)) + ".note";
            err = ::mkfifo(pipe_path.c_str(), 0600) == 0 ? 0 : errno;
        }
        // An existing pipe, of another process or an earlier run, is used.
        if (err != 0 && err != EEXIST)
            throw_errno(err, "cannot make the commit pipe");
    }
    // Read and write, so that opening never blocks and no writer ever meets a
    // pipe without readers. Not through a link: the name may have been
    // planted by someone else.
    fd = ::open(pipe_path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1)
        throw_errno(errno, "cannot open the commit pipe");
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        fd = -1;
        throw_errno(EACCES, "the commit pipe is not a named pipe owned by this user");
    }
    return pipe_path;
}

ExternalCommitHelper::ExternalCommitHelper(OmbixCoordinator& coordinator)
    : m_coordinator(coordinator)
{
    m_epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll_fd == -1)
        throw_errno(errno, "epoll_create1 failed");
    int fd;
    open_pipe(coordinator.m_config.path, fd);
    m_notify_fd = fd;

    int shutdown[2];
    if (::pipe2(shutdown, O_CLOEXEC) != 0)
        throw_errno(errno, "pipe failed");
    m_shutdown_read_fd = shutdown[0];
    m_shutdown_write_fd = shutdown[1];

    try {
        m_thread = std::async(std::launch::async, [this] {
            // Threads waiting for a notifier run must not wait for a dead listener.
            struct WakeWaitersOnExit {
                OmbixCoordinator& coordinator;
                ~WakeWaitersOnExit()
                {
                    { std::lock_guard<std::mutex> lock(coordinator.m_notifier_mutex); }
                    coordinator.m_notifier_cv.notify_all();
                }
            } wake{m_coordinator};
            try {
                listen();
            }
            catch (const std::exception& e) {
                m_listening.store(false, std::memory_order_release);
                fprintf(stderr, "uncaught exception in notifier thread: %s: %s\n", typeid(e).name(), e.what());
                syslog(LOG_ERR, "uncaught exception in notifier thread: %s: %s", typeid(e).name(), e.what());
                throw;
            }
            catch (...) {
                m_listening.store(false, std::memory_order_release);
                fprintf(stderr, "uncaught exception in notifier thread\n");
                syslog(LOG_ERR, "uncaught exception in notifier thread");
                throw;
            }
        });
    }
    catch (const std::system_error& e) {
        throw std::system_error(e.code(), "thread constructor failed");
    }
}

ExternalCommitHelper::~ExternalCommitHelper()
{
    notify_fd(m_shutdown_write_fd, m_shutdown_read_fd);
    // A listener ended by an exception keeps it; nothing rethrows it here.
    m_thread.wait();
}

void ExternalCommitHelper::notify_others()
{
    notify_fd(m_notify_fd, m_notify_fd);
}

void ExternalCommitHelper::listen()
{
    // Linux keeps 15 characters of a thread's name.
    pthread_setname_np(pthread_self(), std::string("VyxOmbix notification listener").substr(0, 15).c_str());

    for (int fd : {int(m_notify_fd), int(m_shutdown_read_fd)}) {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLET;
        event.data.fd = fd;
        int ret = ::epoll_ctl(m_epoll_fd, EPOLL_CTL_ADD, fd, &event);
        OMBIX_ASSERT(ret == 0);
    }
    for (;;) {
        epoll_event event{};
        const int ret = ::epoll_wait(m_epoll_fd, &event, 1, -1);
        if (ret == -1 && errno == EINTR)
            continue;
        OMBIX_ASSERT(ret >= 0);
        if (ret == 0)
            continue;
        if (event.data.fd == m_shutdown_read_fd)
            return;
        OMBIX_ASSERT(event.data.fd == m_notify_fd);
        m_coordinator.on_change();
    }
}

} // namespace _impl
} // namespace ombix
