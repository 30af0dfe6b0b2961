#include "core/group/group_sync_agent_role.hpp"

#include <cerrno>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombix {

namespace {

// The held roles of the process. Locked across fork(), so that the child
// finds the list whole.
std::mutex s_held_roles_mutex;
SyncAgentRole* s_held_roles = nullptr;

} // unnamed namespace

std::atomic<SyncAgentRole::LockHook> SyncAgentRole::s_before_lock_hook{nullptr};

void SyncAgentRole::set_before_lock_hook(LockHook hook) noexcept
{
    s_before_lock_hook.store(hook, std::memory_order_release);
}

SyncAgentRole::~SyncAgentRole() noexcept
{
    release();
}

bool SyncAgentRole::try_take(const std::string& path)
{
    if (held())
        return true;
    for (;;) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            throw std::system_error(errno, std::generic_category(), "open() of " + path + " failed");
        if (LockHook hook = s_before_lock_hook.load(std::memory_order_acquire))
            hook();
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK)
                return false;
            if (err == EINTR)
                continue;
            throw std::system_error(err, std::generic_category(), "flock() of " + path + " failed");
        }
        // A holder's file may have been unlinked (its folder removed) while
        // this one waited for it: the holders that matter are those of the
        // file the path names now.
        struct stat locked, named;
        if (::fstat(fd, &locked) != 0) {
            int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category(), "fstat() of " + path + " failed");
        }
        if (::stat(path.c_str(), &named) != 0 || named.st_dev != locked.st_dev || named.st_ino != locked.st_ino) {
            ::close(fd);
            continue;
        }
        m_file_id = util::File::DeviceInode{int64_t(locked.st_dev), uint64_t(locked.st_ino)};
        // Registered before the list's mutex is taken: fork() runs the
        // handlers under the registry's own lock.
        static const int registered = ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
        (void)registered;
        std::lock_guard<std::mutex> guard(s_held_roles_mutex);
        m_fd = fd;
        enlist(*this);
        return true;
    }
}

void SyncAgentRole::release() noexcept
{
    // A role never taken leaves the list's mutex alone: every session's close
    // comes here, also in a process that never took a role and so has no fork
    // handlers yet, where a fork beside such a close would leave the mutex
    // locked in the child. Only the role's owner and the child's fork handler
    // (the child's only thread) set m_fd.
    if (m_fd < 0)
        return;
    std::lock_guard<std::mutex> guard(s_held_roles_mutex);
    if (m_fd < 0)
        return;
    delist(*this);
    ::close(m_fd); // the last descriptor of the description: the lock goes
    m_fd = -1;
}

void SyncAgentRole::enlist(SyncAgentRole& role) noexcept
{
    role.m_prev = nullptr;
    role.m_next = s_held_roles;
    if (s_held_roles)
        s_held_roles->m_prev = &role;
    s_held_roles = &role;
}

void SyncAgentRole::delist(SyncAgentRole& role) noexcept
{
    if (role.m_prev)
        role.m_prev->m_next = role.m_next;
    else
        s_held_roles = role.m_next;
    if (role.m_next)
        role.m_next->m_prev = role.m_prev;
    role.m_prev = role.m_next = nullptr;
}

void SyncAgentRole::before_fork() noexcept
{
    s_held_roles_mutex.lock();
}

void SyncAgentRole::after_fork_in_parent() noexcept
{
    s_held_roles_mutex.unlock();
}

void SyncAgentRole::after_fork_in_child() noexcept
{
    // Closing the child's copy leaves the parent's description, and with it
    // the lock, alone (only an explicit unlock would drop it for both).
    while (SyncAgentRole* role = s_held_roles) {
        delist(*role);
        ::close(role->m_fd);
        role->m_fd = -1;
    }
    s_held_roles_mutex.unlock();
}

} // namespace ombix
