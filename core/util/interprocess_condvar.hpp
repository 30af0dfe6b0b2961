#ifndef OMBIX_UTIL_INTERPROCESS_CONDVAR_HPP
#define OMBIX_UTIL_INTERPROCESS_CONDVAR_HPP

#include "core/util/interprocess_mutex.hpp"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

namespace ombix {
namespace util {

/// fcntl(F_SETFL, O_NONBLOCK). Throws std::system_error (system category).
void set_nonblocking(int fd);

/// A condition variable shared by threads of several processes. Waiters sleep
/// in poll on a named pipe; a notifier writes one byte for every waiter counted
/// so far. Two counters in memory shared by all processes (the lock file) say
/// which waiters a byte may wake, so a byte meant for one waiter is not taken by
/// one that started waiting later.
///
/// The counters are changed only with the associated InterprocessMutex held.
/// One object per process and use; distinct objects on one pipe may be used by
/// different threads at once.
class InterprocessCondVar {
public:
    /// The shared counters: 16 bytes inside the lock file's shared memory.
    struct SharedPart {
        std::atomic<uint64_t> m_signal_count;
        std::atomic<uint64_t> m_wait_count;
    };
    static_assert(sizeof(SharedPart) == 16, "part of the lock file layout");
    static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared between processes");

    InterprocessCondVar() = default;
    ~InterprocessCondVar() noexcept;
    InterprocessCondVar(const InterprocessCondVar&) = delete;
    InterprocessCondVar& operator=(const InterprocessCondVar&) = delete;

    /// Binds `shared` and opens the pipe "<base_path>.<name>.cv" through
    /// open_named_pipe (core/util/named_pipe.hpp), which says where the pipe
    /// lives on file systems without pipes (a private directory under
    /// `tmp_dir`), when it is made (`create`) and what it throws. After a
    /// failure the record and the path stay bound but no pipe is open.
    void attach_shared_record(SharedPart* shared, const std::string& base_path, const std::string& name,
                              const std::string& tmp_dir, bool create = true);

    /// Binds another mapping of the record it is bound to; the pipe stays.
    void rebind_shared_record(SharedPart* shared) noexcept
    {
        m_shared_part = shared;
    }

    /// The pipe opened; only while one is.
    File::DeviceInode pipe_id() const noexcept
    {
        return m_pipe_id;
    }

    static void reset_shared_record(SharedPart& shared) noexcept
    {
        shared.m_signal_count = 0;
        shared.m_wait_count = 0;
    }

    /// Needs `m` held by the calling thread; returns with it held again after a
    /// notification, at the deadline (absolute wall-clock time; nullptr waits
    /// without limit) or spuriously. A failing poll throws std::system_error
    /// with `m` held. A failed file lock while re-taking `m` throws with `m` not held.
    void wait(InterprocessMutex& m, const struct timespec* deadline);

    /// Whether a waiter is counted and not yet signalled; needs no mutex. A
    /// waiter that counts itself just after this look is not seen, so only a
    /// notifier whose waiters can bear a missed wake-up may skip notify_all on
    /// false.
    bool has_waiters() const noexcept
    {
        return m_shared_part->m_signal_count.load() < m_shared_part->m_wait_count.load();
    }

    /// Wakes every waiter counted so far; needs the mutex held. Never blocks: a
    /// full pipe (which no waiter can drain while we hold the mutex) ends the
    /// writing early, and the bytes already in the pipe serve the waiters.
    void notify_all() noexcept;

    /// Closes the pipe and forgets the record. The pipe stays in the file system.
    void close() noexcept;

    const std::string& get_resource_path() const noexcept
    {
        return m_resource_path;
    }

private:
    SharedPart* m_shared_part = nullptr;
    std::string m_resource_path;
    int m_fd = -1;
    File::DeviceInode m_pipe_id{};
};

} // namespace util
} // namespace ombix

#endif
