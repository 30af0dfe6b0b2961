#ifndef OMBIX_UTIL_THREAD_HPP
#define OMBIX_UTIL_THREAD_HPP

#include <pthread.h>
#include <ctime>

namespace ombix {
namespace util {

class CondVar;

/// Process-local mutex over a pthread mutex (not recursive). Construction
/// throws std::bad_alloc or std::runtime_error("pthread_mutex_init() failed");
/// a failed lock or destroy ends the process, since the mutex's own state is
/// then broken.
class Mutex {
public:
    Mutex();
    ~Mutex() noexcept;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() noexcept
    {
        int r = ::pthread_mutex_lock(&m_impl);
        if (r != 0)
            report_lock_error(r);
    }
    /// True when the lock was taken; false when another thread holds it.
    bool try_lock() noexcept;
    void unlock() noexcept;

    [[noreturn]] static void report_init_error(int err);
    [[noreturn]] static void report_destroy_error(int err) noexcept;
    [[noreturn]] static void report_lock_error(int err) noexcept;

private:
    pthread_mutex_t m_impl;
    friend class CondVar;
};

/// Holds a mutex locked for the guard's lifetime.
class LockGuard {
public:
    explicit LockGuard(Mutex& m) noexcept : m_mutex(m)
    {
        m_mutex.lock();
    }
    ~LockGuard() noexcept
    {
        m_mutex.unlock();
    }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

    Mutex& mutex() const noexcept
    {
        return m_mutex;
    }

private:
    Mutex& m_mutex;
};

/// A lock that may be released and taken again before it goes out of scope.
class UniqueLock {
public:
    explicit UniqueLock(Mutex& m) noexcept : m_mutex(m)
    {
        lock();
    }
    ~UniqueLock() noexcept
    {
        if (m_locked)
            m_mutex.unlock();
    }
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() noexcept
    {
        m_mutex.lock();
        m_locked = true;
    }
    void unlock() noexcept
    {
        m_mutex.unlock();
        m_locked = false;
    }
    bool holds_lock() const noexcept
    {
        return m_locked;
    }
    Mutex& mutex() const noexcept
    {
        return m_mutex;
    }

private:
    Mutex& m_mutex;
    bool m_locked = false;
};

/// Condition variable over a pthread condition, waited on with a locked
/// `Mutex`. Deadlines are absolute CLOCK_REALTIME times. Waits may wake
/// spuriously: callers re-check their predicate. Construction throws
/// std::bad_alloc or std::runtime_error("pthread_cond_init() failed").
class CondVar {
public:
    CondVar();
    ~CondVar() noexcept;
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    /// Needs `m` locked by the calling thread; returns with it locked again.
    void wait(Mutex& m) noexcept;
    /// As `wait`, but gives up at the deadline: returns false on timeout.
    bool wait(Mutex& m, const struct timespec& deadline) noexcept;

    void wait(LockGuard& l) noexcept
    {
        wait(l.mutex());
    }
    bool wait(LockGuard& l, const struct timespec& deadline) noexcept
    {
        return wait(l.mutex(), deadline);
    }
    void wait(UniqueLock& l) noexcept
    {
        wait(l.mutex());
    }
    bool wait(UniqueLock& l, const struct timespec& deadline) noexcept
    {
        return wait(l.mutex(), deadline);
    }

    template <class Lock, class Predicate>
    void wait(Lock& l, Predicate pred)
    {
        while (!pred())
            wait(l);
    }

    /// Wakes at least one waiter.
    void notify() noexcept;
    /// Wakes every waiter.
    void notify_all() noexcept;

    [[noreturn]] static void report_init_error(int err);
    [[noreturn]] static void report_destroy_error(int err) noexcept;

private:
    pthread_cond_t m_impl;
};

} // namespace util
} // namespace ombix

#endif
