#ifndef OMBIX_OBJECT_STORE_IMPL_EXTERNAL_COMMIT_HELPER_HPP
#define OMBIX_OBJECT_STORE_IMPL_EXTERNAL_COMMIT_HELPER_HPP

// The commit signal between processes: every process with the file open
// opens one named pipe beside it, writes a byte after each commit and has a
// listener thread that wakes (edge-triggered) when anyone has written. A pipe
// removed or replaced while the file is open is followed: the listener opens
// whatever pipe the name gives now (making it when missing), so processes that
// open the file later and those open already keep hearing one another.

#include "core/util/event_loop.hpp"
#include "core/util/named_pipe.hpp"
#include "core/util/path_watch.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <utility>

#include <sys/types.h>

namespace ombix {
namespace _impl {

class ExternalCommitHelper {
public:
    /// Opens (making it when needed) the pipe of the database at `path` and
    /// starts the listener thread. The pipe is named after the file the path
    /// leads to (util::resolved_path), so that the helpers of every path to
    /// one file share it. It calls `on_change` after any process has
    /// written to the pipe (several writes during one call make one more call),
    /// and `on_end` as it ends, for whatever reason, once is_listening() tells
    /// how. Both must stay callable until the destructor returns. Raises
    /// std::system_error.
    ExternalCommitHelper(const std::string& path, std::function<void()> on_change, std::function<void()> on_end);
    /// Stops the listener after its current call and closes everything; the
    /// pipe file stays. Never on the listener thread. In a process forked from
    /// the one that made the helper, which has no listener thread, it closes
    /// this process's descriptors and waits for nothing.
    ~ExternalCommitHelper();
    ExternalCommitHelper(const ExternalCommitHelper&) = delete;
    ExternalCommitHelper& operator=(const ExternalCommitHelper&) = delete;

    /// Wakes the listeners of every process; any thread. One write to the
    /// pipe the listener follows.
    void notify_others();
    /// The pipe is that of the database whose resolved path is `path` from
    /// now on (compaction moved the file's sessions to the file's own path):
    /// the listener takes it soon after, as it follows a replaced pipe, and
    /// retries while it cannot be had. Any thread.
    void follow_path(const std::string& path);
    /// The same for the database at `path`, through a pipe opened for the
    /// call, as a process without a helper of its own does: for background
    /// work that must not keep the file's coordinator alive. Raises
    /// std::system_error.
    static void notify_path(const std::string& path);
    /// False once the listener has ended through an exception.
    bool is_listening() const noexcept
    {
        return m_listening.load(std::memory_order_acquire);
    }

    /// The pipe of the database whose resolved path is `path`
    /// (util::open_named_pipe of "<path>.note"); the caller closes it. An
    /// empty path names no database: std::system_error, nothing opened.
    static util::NamedPipe open_pipe(const std::string& path);

private:
    // A pipe closed with its holder.
    struct OwnedPipe {
        util::NamedPipe pipe;
        explicit OwnedPipe(util::NamedPipe p) noexcept
            : pipe(std::move(p))
        {
        }
        ~OwnedPipe();
        OwnedPipe(const OwnedPipe&) = delete;
        OwnedPipe& operator=(const OwnedPipe&) = delete;
    };

    // How often the listener looks at the pipe's name where nothing tells it
    // that the pipe left it.
    static constexpr std::chrono::milliseconds unwatched_look_interval{1000};

    // Resolved; the listener thread's once it runs.
    std::string m_path;
    // Set on the listener thread while the pipe it follows is not yet the
    // one named after m_path.
    bool m_path_changed = false;
    std::function<void()> m_on_change;
    std::function<void()> m_on_end;
    std::atomic<bool> m_listening{true};
    std::atomic<bool> m_stopping{false};
    // Replaced on the listener thread alone, under the mutex, which writers
    // hold while they write to it.
    std::mutex m_pipe_mutex;
    OwnedPipe m_pipe;
    util::PathWatch m_watch;
    // Whether m_watch tells of the pipe leaving its name; the listener
    // thread's alone once it runs.
    bool m_watching = false;
    util::EventLoop m_loop;
    util::EventLoop::FdId m_pipe_entry = 0;
    std::future<void> m_thread;
    const pid_t m_owner_pid;

    void listen();
    void follow_pipe();
};

} // namespace _impl
} // namespace ombix

#endif
