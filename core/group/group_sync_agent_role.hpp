#ifndef OMBIX_GROUP_SYNC_AGENT_ROLE_HPP
#define OMBIX_GROUP_SYNC_AGENT_ROLE_HPP

#include "core/util/file.hpp"

#include <atomic>
#include <string>

namespace ombix {

/// The sync agent's role over one database: an exclusive flock on the role's
/// file, held by the session that took it until it gives it back or its
/// process ends. A process forked from the holder does not hold it: its copy
/// of the descriptor is closed at the fork, so neither its life nor its exit
/// decides whether the role is free.
class SyncAgentRole {
public:
    SyncAgentRole() noexcept = default;
    ~SyncAgentRole() noexcept;
    SyncAgentRole(const SyncAgentRole&) = delete;
    SyncAgentRole& operator=(const SyncAgentRole&) = delete;

    /// Locks the file `path` names (creating it), on a description of its own,
    /// so that a second session of this process is refused as well; false
    /// while another holder has it. A file unlinked while it was being locked
    /// is left for the one the path names then. Throws std::system_error when
    /// the file cannot be opened.
    bool try_take(const std::string& path);
    /// Gives the role back; nothing when not held.
    void release() noexcept;
    bool held() const noexcept
    {
        return m_fd >= 0;
    }
    /// The locked file; only while held.
    util::File::DeviceInode file_id() const noexcept
    {
        return m_file_id;
    }

    /// For tests of a role file replaced while it is taken: called by
    /// `try_take` after it opened the file and before it locks it; nullptr
    /// for none.
    using LockHook = void (*)();
    static void set_before_lock_hook(LockHook hook) noexcept;

private:
    int m_fd = -1;
    util::File::DeviceInode m_file_id{};
    // Every held role of the process, for the fork handler.
    SyncAgentRole* m_prev = nullptr;
    SyncAgentRole* m_next = nullptr;

    static std::atomic<LockHook> s_before_lock_hook;

    static void enlist(SyncAgentRole& role) noexcept;
    static void delist(SyncAgentRole& role) noexcept;
    static void before_fork() noexcept;
    static void after_fork_in_parent() noexcept;
    static void after_fork_in_child() noexcept;
};

} // namespace ombix

#endif
