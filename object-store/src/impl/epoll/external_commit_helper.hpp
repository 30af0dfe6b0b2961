#ifndef OMBIX_OBJECT_STORE_IMPL_EPOLL_EXTERNAL_COMMIT_HELPER_HPP
#define OMBIX_OBJECT_STORE_IMPL_EPOLL_EXTERNAL_COMMIT_HELPER_HPP

// The commit signal between processes: every process with the file open
// opens one named pipe beside it, writes a byte after each commit and has a
// listener thread that wakes (edge-triggered) when anyone has written.

#include <atomic>
#include <future>
#include <string>

namespace ombix {
namespace _impl {

class OmbixCoordinator;

class ExternalCommitHelper {
public:
    /// Opens (making it when needed) the pipe of `coordinator`'s path and
    /// starts the listener, which calls `coordinator.on_change()`. Raises
    /// std::system_error.
    explicit ExternalCommitHelper(OmbixCoordinator& coordinator);
    /// Stops the listener after its current call and closes everything; the
    /// pipe file stays. Never on the listener thread.
    ~ExternalCommitHelper();
    ExternalCommitHelper(const ExternalCommitHelper&) = delete;
    ExternalCommitHelper& operator=(const ExternalCommitHelper&) = delete;

    /// Wakes the listeners of every process; any thread.
    void notify_others();
    /// False once the listener has ended through an exception.
    bool is_listening() const noexcept
    {
        return m_listening.load(std::memory_order_acquire);
    }

    /// The pipe for `path`: "<path>.note", or where the file system refuses
    /// named pipes, "ombix_<hash of that name>.note" in a directory private
    /// to the user. Made when missing; checked to be a pipe owned by this user.
    static std::string open_pipe(const std::string& path, int& fd);

private:
    class FileDescriptor {
    public:
        FileDescriptor() = default;
        ~FileDescriptor()
        {
            reset(-1);
        }
        FileDescriptor& operator=(int fd) noexcept
        {
            reset(fd);
            return *this;
        }
        operator int() const noexcept
        {
            return m_fd;
        }

    private:
        int m_fd = -1;
        void reset(int fd) noexcept;
    };

    OmbixCoordinator& m_coordinator;
    std::atomic<bool> m_listening{true};
    std::future<void> m_thread;
    FileDescriptor m_notify_fd;
    FileDescriptor m_epoll_fd;
    FileDescriptor m_shutdown_read_fd;
    FileDescriptor m_shutdown_write_fd;

    void listen();
};

} // namespace _impl
} // namespace ombix

#endif
