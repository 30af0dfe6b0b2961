/*
 * Tests a mutex backed by a lock file, which has to exclude threads of one process as well as
 * separate processes. Each test gets a fresh directory for the lock files and a block of counters
 * shared with forked children, through which the processes signal their progress and record what
 * happened inside the critical section. The children attach mutex objects of their own by path
 * prefix and name, after the fork.
 */
#include "core/util/interprocess_mutex.hpp"

#include "test/support/fork_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <signal.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ombix;
using namespace ombix::util;

namespace {

using test::fork_child;
using test::wait_child;

struct SharedCounters {
    std::atomic<int> state;
    // Not atomic, so two holders at once could lose an increment and leave the final sum short.
    long counter;        // guarded by the mutex only
    std::atomic<int> inside; // threads inside the critical section right now
    std::atomic<int> overlap;
};

class InterprocessMutexTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = test::make_temp_dir("ombix_mx_");
        m_prefix = m_dir + "/access_control";
        m_shared = test::map_shared<SharedCounters>();
    }
    void TearDown() override
    {
        test::unmap_shared(m_shared);
        remove_dir_recursive(m_dir);
    }

    // Polls with no time limit, so the other process must reach this value and stay at it until it
    // is seen here.
    void wait_state(int value)
    {
        while (m_shared->state.load() != value)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::string m_dir, m_prefix;
    SharedCounters* m_shared = nullptr;
};

TEST_F(InterprocessMutexTest, ObjectsOfOneFileShareTheLockObject)
{
    char part = 0;
    InterprocessMutex a, b, other;
    a.attach_shared_part(&part, m_prefix, "write");
    b.attach_shared_part(&part, m_prefix, "write");
    other.attach_shared_part(&part, m_prefix, "control");
    EXPECT_EQ(a.get_path(), m_prefix + ".write.mx");
    EXPECT_EQ(&a.lock_info(), &b.lock_info());
    EXPECT_NE(&a.lock_info(), &other.lock_info());

    a.lock();
    // Refused by the local mutex: a second flock on the same open file would succeed.
    EXPECT_FALSE(b.try_lock());
    // A different name means a different lock file, so this succeeds while "write" is still held.
    EXPECT_TRUE(other.try_lock());
    other.unlock();
    a.unlock();
    EXPECT_TRUE(b.try_lock());
    b.unlock();

    // Once every binding is gone the file is opened (and created) anew.
    a.release_lock_info();
    b.release_lock_info();
    EXPECT_FALSE(a.is_bound());
    // With the old file gone, the existence check below proves that attaching created it again.
    File::remove(m_prefix + ".write.mx");
    InterprocessMutex c;
    c.attach_shared_part(&part, m_prefix, "write");
    EXPECT_TRUE(File::exists(m_prefix + ".write.mx"));
    EXPECT_TRUE(c.try_lock());
    c.unlock();
}

TEST_F(InterprocessMutexTest, BindingFailsInMissingDirectory)
{
    char part = 0;
    InterprocessMutex m;
    EXPECT_THROW(m.attach_shared_part(&part, m_dir + "/missing/access_control", "write"), File::NotFound);
    EXPECT_FALSE(m.is_bound());
}

// Two processes with two threads each, every thread with its own mutex object,
// increment a plain counter under the mutex.
TEST_F(InterprocessMutexTest, ExcludesThreadsOfSeveralProcesses)
{
    constexpr int per_thread = 1500;
    // Runs in both processes. Each thread attaches after the fork, because an flock belongs to the
    // open file description, and one inherited from the parent would not exclude the parent.
    auto work = [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&] {
                char part = 0;
                InterprocessMutex m;
                m.attach_shared_part(&part, m_prefix, "write");
                for (int i = 0; i < per_thread; ++i) {
                    m.lock();
                    // fetch_add returns the count before the increment, so anything but 0 means
                    // another thread is already inside.
                    if (m_shared->inside.fetch_add(1) != 0)
                        m_shared->overlap.fetch_add(1);
                    long v = m_shared->counter;
                    // Yielding between the read and the write back gives other threads a chance to
                    // interfere if exclusion fails.
                    if (i % 64 == 0)
                        sched_yield();
                    m_shared->counter = v + 1;
                    m_shared->inside.fetch_sub(1);
                    m.unlock();
                }
            });
        }
        for (auto& t : threads)
            t.join();
        return 0;
    };
    pid_t child = fork_child(work);
    work();
    EXPECT_EQ(wait_child(child), 0);
    // Two processes with two threads of 1500 rounds each give 6000.
    EXPECT_EQ(m_shared->counter, 4L * per_thread);
    EXPECT_EQ(m_shared->overlap.load(), 0);
}

TEST_F(InterprocessMutexTest, WaiterContinuesWhenHolderUnlocksOrDies)
{
    char part = 0;
    // Child holds the lock until killed.
    pid_t holder = fork_child([&] {
        InterprocessMutex m;
        m.attach_shared_part(&part, m_prefix, "control");
        m.lock();
        // Set after locking, so a parent that sees 1 knows the lock is taken and its try_lock must
        // fail.
        m_shared->state = 1;
        for (;;)
            ::pause();
        return 0;
    });
    wait_state(1);
    InterprocessMutex m;
    m.attach_shared_part(&part, m_prefix, "control");
    EXPECT_FALSE(m.try_lock());
    ::kill(holder, SIGKILL);
    wait_child(holder);
    m.lock(); // the kernel dropped the dead process's flock

    // Child blocks in lock until we unlock.
    pid_t waiter = fork_child([&] {
        InterprocessMutex m2;
        m2.attach_shared_part(&part, m_prefix, "control");
        // Set before locking, so 2 says just that the attempt is about to start; the parent's 30
        // ms sleep gives it time to block.
        m_shared->state = 2;
        m2.lock();
        m_shared->state = 3;
        m2.unlock();
        return 0;
    });
    wait_state(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // The child stores 3 as soon as it has the lock, so a state still at 2 shows it has not got
    // past lock().
    EXPECT_EQ(m_shared->state.load(), 2);
    m.unlock();
    EXPECT_EQ(wait_child(waiter), 0);
    EXPECT_EQ(m_shared->state.load(), 3);
}

} // unnamed namespace
