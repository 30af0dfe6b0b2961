/*
 * Exercises the mutex and condition variable wrappers with real threads, then calls their error
 * reporters directly with errno values. Initialization errors must come back as exceptions, while
 * lock and destroy errors must end the process, so those run as death tests.
 */
#include "core/util/thread.hpp"

#include <cerrno>
#include <chrono>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace ombix::util;

TEST(Thread, MutexExcludesAndCondVarHandsOver)
{
    Mutex mutex;
    CondVar changed;
    long counter = 0;
    int turn = 0;
    const int rounds = 200;
    // Two threads take turns through the condition variable; the counter
    // checks mutual exclusion.
    auto worker = [&](int me) {
        for (int i = 0; i < rounds; ++i) {
            UniqueLock lock(mutex);
            // The predicate is tested under the lock before sleeping, so a notification sent
            // before this thread waits is not lost, and a spurious wake-up just waits again.
            changed.wait(lock, [&] { return turn == me; });
            ++counter;
            turn = 1 - me;
            // The lock is still held here; the other thread can go on only once this iteration
            // ends and releases it.
            changed.notify_all();
        }
    };
    // turn starts at 0, so the first worker goes first, and strict alternation brings the counter
    // to 400.
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    EXPECT_EQ(counter, 2 * rounds);
}

TEST(Thread, TimedWaitTimesOut)
{
    Mutex mutex;
    CondVar never;
    LockGuard lock(mutex);
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += 20 * 1000 * 1000;
    // The nanoseconds must stay below one second, so the excess is carried: 990000000 + 20000000
    // becomes one more second and 10000000.
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    // Spurious wake-ups return true; a timeout must eventually come.
    int tries = 0;
    while (never.wait(lock, deadline))
        ASSERT_LT(++tries, 1000);
}

TEST(Thread, TryLock)
{
    Mutex mutex;
    EXPECT_TRUE(mutex.try_lock());
    // Starts as true, so the check below passes only if the other thread really was refused.
    bool other = true;
    std::thread([&] { other = mutex.try_lock(); }).join();
    EXPECT_FALSE(other);
    mutex.unlock();
}

TEST(Thread, InitErrors)
{
    // Out of memory is reported as bad_alloc, the other codes tried here as runtime_error with the
    // name of the failed call.
    EXPECT_THROW(Mutex::report_init_error(ENOMEM), std::bad_alloc);
    EXPECT_THROW(CondVar::report_init_error(ENOMEM), std::bad_alloc);
    try {
        Mutex::report_init_error(EINVAL);
        FAIL();
    }
    catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "pthread_mutex_init() failed");
    }
    try {
        CondVar::report_init_error(EAGAIN);
        FAIL();
    }
    catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "pthread_cond_init() failed");
    }
}

TEST(ThreadDeathTest, LockAndDestroyErrorsTerminate)
{
    struct Case {
        void (*report)(int);
        int err;
        const char* message;
    };
    // The codes with a known meaning add an explanation. EPERM has none, and the newline in its
    // pattern proves that nothing follows "failed".
    const Case cases[] = {
        {Mutex::report_destroy_error, EBUSY, "Destruction of mutex in use"},
        {Mutex::report_destroy_error, EINVAL, "pthread_mutex_destroy\\(\\) failed"},
        {Mutex::report_lock_error, EDEADLK, "pthread_mutex_lock\\(\\) failed: Recursive locking of mutex \\(deadlock\\)"},
        {Mutex::report_lock_error, EINVAL, "pthread_mutex_lock\\(\\) failed: Invalid mutex object provided"},
        {Mutex::report_lock_error, EAGAIN,
         "pthread_mutex_lock\\(\\) failed: Maximum number of recursive locks exceeded"},
        {Mutex::report_lock_error, EPERM, "pthread_mutex_lock\\(\\) failed\n"},
        {CondVar::report_destroy_error, EBUSY, "Destruction of condition variable in use"},
        {CondVar::report_destroy_error, EINVAL, "pthread_cond_destroy\\(\\) failed"},
    };
    // Each case dies in its own child, so the loop goes on to the next.
    for (const Case& c : cases)
        EXPECT_DEATH(c.report(c.err), std::string("\\[ombix-core-5.6.0\\] ") + c.message) << c.message;
}
