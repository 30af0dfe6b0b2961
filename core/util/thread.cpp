/*
 * Wraps pthread mutexes and condition variables so that callers need not handle error codes. A
 * failed initialisation becomes an exception, while failed locks, unlocks, waits and destroys end
 * the process through terminate(). Two results count as ordinary answers and come back as false:
 * EBUSY from a try-lock and ETIMEDOUT from a timed wait.
 */
#include "core/util/thread.hpp"

#include "core/util/terminate.hpp"

#include <cerrno>
#include <new>
#include <stdexcept>

namespace ombix {
namespace util {

Mutex::Mutex()
{
    // Throwing is possible here because a constructor that throws leaves no object, so the
    // destructor never runs on an uninitialised mutex.
    int r = ::pthread_mutex_init(&m_impl, nullptr);
    if (r != 0)
        report_init_error(r);
}

Mutex::~Mutex() noexcept
{
    int r = ::pthread_mutex_destroy(&m_impl);
    if (r != 0)
        report_destroy_error(r);
}

bool Mutex::try_lock() noexcept
{
    int r = ::pthread_mutex_trylock(&m_impl);
    // EBUSY has to be picked out before the general test, or plain contention would end the
    // process.
    if (r == EBUSY)
        return false;
    if (r != 0)
        report_lock_error(r);
    return true;
}

void Mutex::unlock() noexcept
{
    int r = ::pthread_mutex_unlock(&m_impl);
    if (r != 0)
        terminate("Assertion failed: r == 0", __FILE__, __LINE__);
}

void Mutex::report_init_error(int err)
{
    if (err == ENOMEM)
        throw std::bad_alloc();
    throw std::runtime_error("pthread_mutex_init() failed");
}

void Mutex::report_destroy_error(int err) noexcept
{
    if (err == EBUSY)
        terminate("Destruction of mutex in use", __FILE__, __LINE__);
    terminate("pthread_mutex_destroy() failed", __FILE__, __LINE__);
}

void Mutex::report_lock_error(int err) noexcept
{
    // Both the inline lock() and try_lock() end up here. The cases need no break because
    // terminate() does not return.
    switch (err) {
        case EDEADLK:
            terminate("pthread_mutex_lock() failed: Recursive locking of mutex (deadlock)", __FILE__, __LINE__);
        case EINVAL:
            terminate("pthread_mutex_lock() failed: Invalid mutex object provided", __FILE__, __LINE__);
        case EAGAIN:
            terminate("pthread_mutex_lock() failed: Maximum number of recursive locks exceeded", __FILE__,
                      __LINE__);
    }
    terminate("pthread_mutex_lock() failed", __FILE__, __LINE__);
}

CondVar::CondVar()
{
    int r = ::pthread_cond_init(&m_impl, nullptr);
    if (r != 0)
        report_init_error(r);
}

CondVar::~CondVar() noexcept
{
    int r = ::pthread_cond_destroy(&m_impl);
    if (r != 0)
        report_destroy_error(r);
}

void CondVar::wait(Mutex& m) noexcept
{
    // Releasing the mutex and starting to wait is one atomic step, so a notify sent under the same
    // mutex cannot slip in between the caller's predicate check and the wait.
    int r = ::pthread_cond_wait(&m_impl, &m.m_impl);
    if (r != 0)
        terminate("pthread_cond_wait() failed", __FILE__, __LINE__);
}

bool CondVar::wait(Mutex& m, const struct timespec& deadline) noexcept
{
    // The mutex is held again after a timeout too, so the caller unlocks it whichever value comes
    // back. A deadline already in the past gives false.
    int r = ::pthread_cond_timedwait(&m_impl, &m.m_impl, &deadline);
    if (r == ETIMEDOUT)
        return false;
    if (r != 0)
        terminate("pthread_cond_timedwait() failed", __FILE__, __LINE__);
    return true;
}

void CondVar::notify() noexcept
{
    ::pthread_cond_signal(&m_impl);
}

void CondVar::notify_all() noexcept
{
    ::pthread_cond_broadcast(&m_impl);
}

void CondVar::report_init_error(int err)
{
    if (err == ENOMEM)
        throw std::bad_alloc();
    throw std::runtime_error("pthread_cond_init() failed");
}

void CondVar::report_destroy_error(int err) noexcept
{
    if (err == EBUSY)
        terminate("Destruction of condition variable in use", __FILE__, __LINE__);
    terminate("pthread_cond_destroy() failed", __FILE__, __LINE__);
}

} // namespace util
} // namespace ombix
