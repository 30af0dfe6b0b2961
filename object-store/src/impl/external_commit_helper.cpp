#include "object-store/src/impl/external_commit_helper.hpp"

#include "core/group/group_shared.hpp"
#include "core/util/assert.hpp"
#include "core/util/process_id.hpp"
#include "core/util/resolved_path.hpp"

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <typeinfo>
#include <utility>

#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

namespace ombix {
namespace _impl {

ExternalCommitHelper::OwnedPipe::~OwnedPipe()
{
    ::close(pipe.fd);
}

util::NamedPipe ExternalCommitHelper::open_pipe(const std::string& path)
{
    // ".note" alone would be a file of the working folder's, maybe a user's.
    if (path.empty())
        throw std::system_error(ENOENT, std::system_category(), "an empty path names no database file");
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
    : m_path(util::resolved_path(path))
    , m_on_change(std::move(on_change))
    , m_on_end(std::move(on_end))
    , m_pipe(open_pipe(m_path))
    , m_owner_pid(util::current_process_id())
{
    // Nobody reads the pipe: edge-triggered, one call per burst of commits.
    m_pipe_entry = m_loop.add_fd(m_pipe.pipe.fd, util::EventLoop::readable, util::EventLoop::Trigger::edge,
                                 [this](unsigned) { m_on_change(); });
    if (m_watch.fd() != -1) {
        m_loop.add_fd(m_watch.fd(), util::EventLoop::readable, util::EventLoop::Trigger::level, [this](unsigned) {
            m_watch.clear();
            follow_pipe();
        });
    }
    m_watching = m_watch.watch(m_pipe.pipe.path);
    // The name may have left the pipe between its opening and the watch.
    m_loop.post([this] { follow_pipe(); });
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
    if (m_owner_pid != util::current_process_id()) {
        // The future's end would wait for the listener, which is not in this
        // process; stopping the loop would wake the opener's listener through
        // the descriptor the two processes share.
        util::keep_for_life(std::make_shared<std::future<void>>(std::move(m_thread)));
        return;
    }
    m_stopping.store(true, std::memory_order_release);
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
    // The listener follows the pipe's name, so a commit costs no look at it.
    std::lock_guard<std::mutex> lock(m_pipe_mutex);
    write_note(m_pipe.pipe.fd);
}

void ExternalCommitHelper::follow_path(const std::string& path)
{
    m_loop.post([this, path] {
        if (path == m_path)
            return;
        m_path = path;
        m_path_changed = true;
        follow_pipe();
    });
}

void ExternalCommitHelper::notify_path(const std::string& path)
{
    OwnedPipe pipe(open_pipe(util::resolved_path(path)));
    write_note(pipe.pipe.fd);
}

void ExternalCommitHelper::listen()
{
    // Linux keeps 15 characters of a thread's name.
    pthread_setname_np(pthread_self(), std::string("VyxOmbix notification listener").substr(0, 15).c_str());
    while (!m_stopping.load(std::memory_order_acquire)) {
        if (m_watching) {
            m_loop.run_once(std::chrono::milliseconds::max());
        }
        else {
            m_loop.run_once(unwatched_look_interval);
            follow_pipe();
        }
    }
}

void ExternalCommitHelper::follow_pipe()
{
    if (!m_path_changed && util::pipe_is_at_its_path(m_pipe.pipe))
        return;
    try {
        // The pipe at the name may change again before it is watched: until
        // the watched pipe is the one opened.
        OwnedPipe fresh(open_pipe(m_path));
        m_watching = m_watch.watch(fresh.pipe.path);
        for (int tries = 0; m_watching && !util::pipe_is_at_its_path(fresh.pipe) && tries < 3; ++tries) {
            OwnedPipe newer(open_pipe(m_path));
            std::swap(fresh.pipe, newer.pipe);
            m_watching = m_watch.watch(fresh.pipe.path);
        }
        // The name may still give the removed pipe for a moment, and no watch
        // tells when it stops: look again now and then.
        if (!util::pipe_is_at_its_path(fresh.pipe))
            m_watching = false;
        const util::EventLoop::FdId entry =
            m_loop.add_fd(fresh.pipe.fd, util::EventLoop::readable, util::EventLoop::Trigger::edge,
                          [this](unsigned) { m_on_change(); });
        {
            std::lock_guard<std::mutex> lock(m_pipe_mutex);
            std::swap(m_pipe.pipe, fresh.pipe);
        }
        m_loop.remove_fd(m_pipe_entry);
        m_pipe_entry = entry;
        m_path_changed = false;
    }
    catch (const std::system_error&) {
        // No pipe to be had at the name now (its folder gone, say): keep the
        // old one and look again now and then.
        m_watching = false;
        return;
    }
    // Commits this process wrote to the old pipe after others had left it,
    // and those written to the new one before this process came: a byte on
    // the new one makes every listener of it, this one too, look at the file.
    write_note(m_pipe.pipe.fd);
}

} // namespace _impl
} // namespace ombix
