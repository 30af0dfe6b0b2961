#include "core/util/interprocess_condvar.hpp"

#include "test/support/fork_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ombix;
using namespace ombix::util;

namespace {

// State shared with forked children lives in one anonymous shared page, as it
// lives in the mapped lock file in real use.
struct SharedState {
    InterprocessCondVar::SharedPart cv;
    std::atomic<int> flag;
};

class InterprocessCondVarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ombix_cv_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_base = m_dir + "/db";
        void* p = ::mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        m_shared = new (p) SharedState();
        InterprocessCondVar::reset_shared_record(m_shared->cv);
        m_info = make_lock_info();
    }
    void TearDown() override
    {
        ::munmap(m_shared, sizeof(SharedState));
        std::string cmd = "rm -rf " + m_dir;
        (void)std::system(cmd.c_str());
    }

    // A process gets its own descriptor of the lock file: flock locks belong to
    // the open file, so a forked child must not reuse the parent's.
    std::shared_ptr<InterprocessMutex::LockInfo> make_lock_info()
    {
        auto info = std::make_shared<InterprocessMutex::LockInfo>();
        info->m_file.open_path(m_base + ".lock", File::access_ReadWrite, File::create_Auto);
        return info;
    }

    // Waits on the condvar `name` until the flag is set.
    void wait_for_flag(const std::shared_ptr<InterprocessMutex::LockInfo>& info, const char* name)
    {
        InterprocessCondVar cv;
        cv.attach_shared_record(&m_shared->cv, m_base, name, m_dir + "/");
        InterprocessMutex m(info);
        m.lock();
        while (m_shared->flag.load() == 0)
            cv.wait(m, nullptr);
        m.unlock();
    }

    // Once `waiters` wait on the condvar `name`, sets the flag and wakes them,
    // the mutex held; answers the condvar's signal count right after.
    uint64_t set_flag_once_waited(int waiters, const char* name, InterprocessCondVar& cv)
    {
        cv.attach_shared_record(&m_shared->cv, m_base, name, m_dir + "/");
        InterprocessMutex m(m_info);
        for (;;) {
            m.lock();
            if (m_shared->cv.m_wait_count == uint64_t(waiters))
                break;
            m.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m_shared->flag = 1;
        cv.notify_all();
        const uint64_t signals = m_shared->cv.m_signal_count;
        m.unlock();
        return signals;
    }

    // Another descriptor of the pipe, to look into it without the condvar.
    int open_pipe(const std::string& path)
    {
        int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        return fd;
    }

    static bool pipe_has_byte(int fd)
    {
        char c;
        return ::read(fd, &c, 1) == 1;
    }

    static timespec deadline_in(int ms)
    {
        timeval now;
        ::gettimeofday(&now, nullptr);
        int64_t ns = int64_t(now.tv_usec) * 1000 + int64_t(ms) * 1000000;
        timespec ts;
        ts.tv_sec = now.tv_sec + time_t(ns / 1000000000);
        ts.tv_nsec = long(ns % 1000000000);
        return ts;
    }

    // Runs `body` in a forked child with a watchdog; returns its exit status.
    template <class F>
    static int run_child(F body, int watchdog_seconds = 20)
    {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(unsigned(watchdog_seconds));
            int rc = 1;
            try {
                rc = body();
            }
            catch (...) {
                rc = 2;
            }
            ::_exit(rc);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string m_dir, m_base;
    SharedState* m_shared = nullptr;
    std::shared_ptr<InterprocessMutex::LockInfo> m_info;
};

TEST_F(InterprocessCondVarTest, PipeIsCreatedBesideTheBaseAndReused)
{
    InterprocessCondVar cv;
    cv.attach_shared_record(&m_shared->cv, m_base, "new_commit", m_dir + "/");
    EXPECT_EQ(cv.get_resource_path(), m_base + ".new_commit.cv");
    struct stat st;
    ASSERT_EQ(::stat(cv.get_resource_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Attaching again (same or another object) reuses the existing pipe.
    cv.attach_shared_record(&m_shared->cv, m_base, "new_commit", m_dir + "/");
    InterprocessCondVar other;
    other.attach_shared_record(&m_shared->cv, m_base, "new_commit", m_dir + "/");
    EXPECT_EQ(other.get_resource_path(), cv.get_resource_path());
}

TEST_F(InterprocessCondVarTest, RegularFileAtThePathIsRefused)
{
    std::string path = m_base + ".pick_writer.cv";
    { File f(path, File::access_ReadWrite, File::create_Auto); }
    InterprocessCondVar cv;
    try {
        cv.attach_shared_record(&m_shared->cv, m_base, "pick_writer", m_dir + "/");
        FAIL() << "attached to a regular file";
    }
    catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), path + " exists and it is not a fifo.");
    }
}

TEST_F(InterprocessCondVarTest, NotifyWithoutWaitersWritesNothing)
{
    InterprocessCondVar cv;
    cv.attach_shared_record(&m_shared->cv, m_base, "cv", m_dir + "/");
    int fd = open_pipe(cv.get_resource_path());
    InterprocessMutex m(m_info);
    m.lock();
    cv.notify_all();
    m.unlock();
    EXPECT_EQ(m_shared->cv.m_signal_count, 0u);
    EXPECT_FALSE(pipe_has_byte(fd));
    ::close(fd);
}

TEST_F(InterprocessCondVarTest, NotifyAllWakesEveryCountedWaiter)
{
    const int n = 3;
    std::atomic<int> returned{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&] {
            wait_for_flag(m_info, "cv");
            ++returned;
        });
    }
    InterprocessCondVar cv;
    EXPECT_EQ(set_flag_once_waited(n, "cv", cv), uint64_t(n));
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(returned.load(), n);
    // Every byte went to a waiter.
    int fd = open_pipe(cv.get_resource_path());
    EXPECT_FALSE(pipe_has_byte(fd));
    ::close(fd);
}

TEST_F(InterprocessCondVarTest, ForkedWaiterIsWokenByNotify)
{
    // Forked before this process has a thread besides the test's.
    const pid_t child = test::fork_child([&] {
        wait_for_flag(make_lock_info(), "new_commit");
        return 0;
    });
    InterprocessCondVar cv;
    set_flag_once_waited(1, "new_commit", cv);
    EXPECT_EQ(test::wait_child_for(child, 20000), 0);
}

TEST_F(InterprocessCondVarTest, TimedWaitReturnsAtTheDeadlineHoldingTheMutex)
{
    InterprocessCondVar cv;
    cv.attach_shared_record(&m_shared->cv, m_base, "cv", m_dir + "/");
    InterprocessMutex m(m_info);
    File probe(m_base + ".lock", File::access_ReadWrite);

    for (int ms : {-50, 0, 150}) {
        SCOPED_TRACE(ms);
        m.lock();
        timespec deadline = deadline_in(ms);
        auto t0 = std::chrono::steady_clock::now();
        cv.wait(m, &deadline);
        auto elapsed = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(elapsed, std::chrono::milliseconds(std::max(ms, 0) - 10));
        EXPECT_LT(elapsed, std::chrono::milliseconds(std::max(ms, 0) + 2000));
        // The file lock is held again, and the waiter counted itself signalled.
        EXPECT_FALSE(probe.lock(true, true));
        EXPECT_EQ(m_shared->cv.m_signal_count, m_shared->cv.m_wait_count);
        m.unlock();
    }
    // Nothing is owed, so a later notify writes nothing for the timed-out waiters.
    m.lock();
    cv.notify_all();
    m.unlock();
    int fd = open_pipe(cv.get_resource_path());
    EXPECT_FALSE(pipe_has_byte(fd));
    ::close(fd);
}

TEST_F(InterprocessCondVarTest, LateWaiterLeavesAnEarlierWaitersByte)
{
    InterprocessCondVar cv;
    cv.attach_shared_record(&m_shared->cv, m_base, "cv", m_dir + "/");
    int fd = open_pipe(cv.get_resource_path());
    // An earlier waiter has been signalled but has not taken its byte yet.
    m_shared->cv.m_wait_count = 1;
    m_shared->cv.m_signal_count = 1;
    ASSERT_EQ(::write(fd, "", 1), 1);

    InterprocessMutex m(m_info);
    m.lock();
    timespec deadline = deadline_in(100);
    cv.wait(m, &deadline);
    m.unlock();
    EXPECT_EQ(m_shared->cv.m_wait_count, 2u);
    EXPECT_EQ(m_shared->cv.m_signal_count, 2u);
    EXPECT_TRUE(pipe_has_byte(fd));
    ::close(fd);
}

// A notifier holds the mutex, so no waiter can drain a full pipe: retrying the
// write would never end. notify_all must return at once with everyone counted.
TEST_F(InterprocessCondVarTest, NotifyOnAFullPipeReturns)
{
    InterprocessCondVar cv;
    cv.attach_shared_record(&m_shared->cv, m_base, "cv", m_dir + "/");
    int fd = open_pipe(cv.get_resource_path());
    std::vector<char> junk(4096, 0);
    while (::write(fd, junk.data(), junk.size()) > 0) {
    }
    while (::write(fd, junk.data(), 1) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);

    m_shared->cv.m_wait_count = 5;
    InterprocessMutex m(m_info);
    m.lock();
    auto t0 = std::chrono::steady_clock::now();
    cv.notify_all();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(m_shared->cv.m_signal_count, 5u);
    m.unlock();
    ::close(fd);
}

// A poll that keeps failing must not turn the wait into a busy loop. Here the
// pipe's descriptor is closed behind the condition variable's back, so every
// poll reports it invalid.
TEST_F(InterprocessCondVarTest, FailingPollThrowsWithTheMutexHeld)
{
    int rc = run_child(
        [&] {
            auto info = make_lock_info();
            InterprocessCondVar cv;
            cv.attach_shared_record(&m_shared->cv, m_base, "cv", m_dir + "/");
            int victim = -1;
            for (int fd = 3; fd < 1024 && victim < 0; ++fd) {
                char buf[4096];
                std::string link = "/proc/self/fd/" + std::to_string(fd);
                ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
                if (n > 0 && std::string(buf, size_t(n)) == cv.get_resource_path())
                    victim = fd;
            }
            if (victim < 0 || ::close(victim) != 0)
                return 3;
            InterprocessMutex m(info);
            m.lock();
            try {
                cv.wait(m, nullptr);
            }
            catch (const std::system_error& e) {
                if (e.code().value() != EBADF)
                    return 4;
                // Held again: unlocking must work, and the waiter is accounted for.
                bool balanced = m_shared->cv.m_signal_count == m_shared->cv.m_wait_count;
                m.unlock();
                return balanced ? 0 : 5;
            }
            return 6;
        },
        5);
    EXPECT_EQ(rc, 0);
}

} // namespace
