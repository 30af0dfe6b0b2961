#ifndef OMBIX_GROUP_SESSION_FILE_LOCK_HPP
#define OMBIX_GROUP_SESSION_FILE_LOCK_HPP

#include "core/util/file.hpp"

#include <atomic>
#include <cstdint>
#include <string>

namespace ombix {

/// A session's flock on the database file itself, which outlives a lock file
/// deleted under the session: every live session holds it shared, and the
/// session that initialises a lock record takes it exclusively first, so it
/// learns whether sessions of another record (one whose lock file was
/// deleted) still use the file. It is taken on a description of the file
/// opened for it alone, never mapped or shared with the file's other uses,
/// and fork-private: a forked child, which keeps other descriptions of the
/// file alive, holds this one only until its fork handler runs.
class SessionFileLock {
public:
    SessionFileLock() noexcept = default;
    SessionFileLock(const SessionFileLock&) = delete;
    SessionFileLock& operator=(const SessionFileLock&) = delete;

    /// Opens the file `path` names, read-only, creating nothing; false when
    /// there is none.
    bool open(const std::string& path);
    void close() noexcept
    {
        m_file.close();
    }
    bool is_open() const noexcept
    {
        return m_file.is_attached();
    }
    util::File::DeviceInode file_id() const
    {
        return m_file.device_and_inode();
    }

    /// Tries the exclusive lock; `wait_for_forked_child`: while a child forked
    /// from this process may not have dropped its copy of a session's
    /// description yet (util::forked_child_may_hold_copies), with short
    /// growing pauses for a bounded time. False when another session holds
    /// the file (all that time).
    bool try_lock_exclusive(bool wait_for_forked_child);
    /// The shared lock, or this session's exclusive one turned shared; false
    /// while another session holds it exclusively.
    bool try_lock_shared();

    /// For tests of a refused initialiser: how long try_lock_exclusive tries.
    static void set_exclusive_wait_ms(uint32_t milliseconds) noexcept;
    static constexpr uint32_t default_exclusive_wait_ms = 3000;

private:
    static std::atomic<uint32_t> s_exclusive_wait_ms;

    util::File m_file;
};

} // namespace ombix

#endif
