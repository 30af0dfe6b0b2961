#ifndef OMBIX_UTIL_INTERPROCESS_MUTEX_HPP
#define OMBIX_UTIL_INTERPROCESS_MUTEX_HPP

#include "core/util/file.hpp"
#include "core/util/thread.hpp"

#include <memory>
#include <string>
#include <utility>

namespace ombix {
namespace util {

/// A mutex shared by the threads of every process that uses one database: a
/// process-local mutex orders the threads of this process, and an exclusive
/// flock on a lock file orders the processes.
///
/// flock locks belong to an open file description, not to a thread, so every
/// mutex object of a process bound to one file shares one open file and one
/// local mutex (a `LockInfo`), found through a process-wide registry keyed by
/// the file's (device, inode). A lock held by a process that dies is released
/// by the kernel with its descriptors.
///
/// One object is used by one thread at a time; objects bound to the same file
/// may be used by different threads at once.
class InterprocessMutex {
public:
    /// What all mutexes of one lock file in this process share.
    struct LockInfo {
        File m_file;         ///< the lock file; held with an exclusive flock while locked
        Mutex m_local_mutex; ///< orders the threads of this process

        /// Local mutex first, then the file lock. A failed file lock throws
        /// (std::runtime_error from File::lock) with the local mutex released again.
        void lock()
        {
            m_local_mutex.lock();
            try {
                m_file.lock(true, false);
            }
            catch (...) {
                m_local_mutex.unlock();
                throw;
            }
        }
        /// Never blocks. False when a thread of this process or another process
        /// holds the lock.
        bool try_lock()
        {
            if (!m_local_mutex.try_lock())
                return false;
            bool got;
            try {
                got = m_file.lock(true, true);
            }
            catch (...) {
                m_local_mutex.unlock();
                throw;
            }
            if (!got)
                m_local_mutex.unlock();
            return got;
        }
        /// The reverse order of `lock`.
        void unlock() noexcept
        {
            m_file.unlock();
            m_local_mutex.unlock();
        }
    };

    /// Unbound; `attach_shared_part` binds it.
    InterprocessMutex() noexcept = default;
    /// Bound to a lock object made by the caller (outside the registry).
    explicit InterprocessMutex(std::shared_ptr<LockInfo> info) noexcept
        : m_lock_info(std::move(info))
    {
    }
    ~InterprocessMutex() noexcept
    {
        release_lock_info();
    }
    InterprocessMutex(const InterprocessMutex&) = delete;
    InterprocessMutex& operator=(const InterprocessMutex&) = delete;

    /// Binds to the file "<prefix>.<name>.mx", shared with every other object of
    /// this process bound to the same file; under `create_Auto` the file is
    /// created (mode 0644) when missing, under `create_Never` a missing one
    /// throws File::NotFound. `shared_part` (one byte in the lock file) is not
    /// used: only its size is part of the lock-file layout. Throws the
    /// util::File errors; the object is then unbound.
    void attach_shared_part(void* shared_part, const std::string& prefix, const std::string& name,
                            File::CreateMode create = File::create_Auto);
    /// Unbinds; the file is closed when no other object of the process uses it.
    void release_lock_info() noexcept;
    /// In a process other than the one that attached it (a forked child):
    /// lets go without destroying the lock object, whose local mutex a thread
    /// of the attaching process may have held at the fork, and without
    /// touching the registry.
    void abandon() noexcept;
    bool is_bound() const noexcept
    {
        return bool(m_lock_info);
    }
    const std::string& get_path() const noexcept
    {
        return m_filename;
    }
    /// The file it is bound to; only while bound.
    File::DeviceInode file_id() const noexcept
    {
        return m_file_id;
    }

    /// Blocks until this thread holds the mutex. Throws std::runtime_error when
    /// flock fails (the mutex is then not held).
    void lock()
    {
        m_lock_info->lock();
    }
    void unlock() noexcept
    {
        m_lock_info->unlock();
    }
    /// Never blocks.
    bool try_lock()
    {
        return m_lock_info->try_lock();
    }
    LockInfo& lock_info() const noexcept
    {
        return *m_lock_info;
    }

private:
    std::string m_filename;
    File::DeviceInode m_file_id = {0, 0};
    std::shared_ptr<LockInfo> m_lock_info;
    bool m_registered = false;
};

} // namespace util
} // namespace ombix

#endif
