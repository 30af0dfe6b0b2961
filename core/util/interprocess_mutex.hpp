#ifndef OMBIX_UTIL_INTERPROCESS_MUTEX_HPP
#define OMBIX_UTIL_INTERPROCESS_MUTEX_HPP

#include "core/util/file.hpp"
#include "core/util/thread.hpp"

#include <memory>
#include <utility>

namespace ombix {
namespace util {

/// A mutex shared by the threads of every process that uses one database: a
/// process-local mutex orders the threads of this process, and an exclusive
/// flock on a lock file orders the processes.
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
        /// The reverse order of `lock`.
        void unlock() noexcept
        {
            m_file.unlock();
            m_local_mutex.unlock();
        }
    };

    explicit InterprocessMutex(std::shared_ptr<LockInfo> info) noexcept
        : m_lock_info(std::move(info))
    {
    }

    void lock()
    {
        m_lock_info->lock();
    }
    void unlock() noexcept
    {
        m_lock_info->unlock();
    }
    LockInfo& lock_info() const noexcept
    {
        return *m_lock_info;
    }

private:
    std::shared_ptr<LockInfo> m_lock_info;
};

} // namespace util
} // namespace ombix

#endif
