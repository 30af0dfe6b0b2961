#include "object-store/src/impl/external_commit_helper.hpp"

#include "core/group/group_shared.hpp"
#include "core/util/assert.hpp"

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

namespace ombix {
namespace _impl {

ExternalCommitHelper::FileDescriptor::~FileDescriptor()
{
    ::close(m_fd);
}

util::NamedPipe ExternalCommitHelper::open_pipe(const std::string& path)
{
    try {
        // The same temporary directory as the lock file's pipes.
        return util::open_named_pipe(path + ".note", ".note", shared_group_default_temp_dir());
    }
    catch (const std::system_error&) {
        throw;
    }
    catch (const std::runtime_error& e) {
        // Something else sits where the pipe belongs.
        throw std::system_error(EACCES, std::system_category(), e.what());
    }
}

ExternalCommitHelper::ExternalCommitHelper(const std::string& path, std::function<void()> on_change,
                                           std::function<void()> on_end)
    : m_on_change(std::move(on_change))
    , m_on_end(std::move(on_end))
    , m_pipe_fd(open_pipe(path).fd)
{
    // Nobody reads the pipe: edge-triggered, one call per burst of commits.
    m_loop.add_fd(m_pipe_fd, util::EventLoop::readable, util::EventLoop::Trigger::edge,
                  [this](unsigned) { m_on_change(); });
    try {
        m_thread = std::async(std::launch::async, [this] {
            // Threads waiting for a notifier run must not wait for a dead listener.
            struct EndOnExit {
                const std::function<void()>& on_end;
                ~EndOnExit()
                {
                    on_end();
                }
            } end{m_on_end};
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
    m_loop.stop();
    // A listener ended by an exception keeps it; nothing rethrows it here.
    m_thread.wait();
}

namespace {

void write_note(int fd)
{
    for (;;) {
        const char c = 0;
        const ssize_t ret = ::write(fd, &c, 1);
        if (ret == 1)
            return;
        if (ret == -1 && errno == EINTR)
            continue;
        OMBIX_ASSERT(ret == -1 && errno == EAGAIN);
        // Full: nobody reads the pipe otherwise, so make room.
        char buf[1024];
        (void)!::read(fd, buf, sizeof buf);
    }
}

} // namespace

void ExternalCommitHelper::notify_others()
{
    write_note(m_pipe_fd);
}

void ExternalCommitHelper::notify_path(const std::string& path)
{
    FileDescriptor fd(open_pipe(path).fd);
    write_note(fd);
}

void ExternalCommitHelper::listen()
{
    // Linux keeps 15 characters of a thread's name.
    pthread_setname_np(pthread_self(), std::string("VyxOmbix notification listener").substr(0, 15).c_str());
    m_loop.run();
}

} // namespace _impl
} // namespace ombix
