// Fork-private descriptors beside fork(): a child never holds the parent's
// open file description of such a file, however the fork falls among the
// parent's threads opening and closing them.
//
// Not run under ThreadSanitizer (the suite's name does not end in
// "Concurrent"): it forks a threaded process.

#include "core/util/file.hpp"

#include "test/support/fork_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace ombix;

namespace {

// Whether a descriptor of this process names a file under `dir` (a path
// ending in '/'). Only system calls and stack memory: it runs in a child
// forked from a threaded process.
bool holds_a_file_under(const char* dir) noexcept
{
    const int fds = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0)
        return true; // reported as held: the check cannot be made
    const size_t dir_size = std::strlen(dir);
    bool held = false;
    alignas(8) char entries[4096];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, fds, entries, sizeof entries);
        if (got <= 0)
            break;
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
            at += entry->d_reclen;
            char link[64] = "/proc/self/fd/";
            if (entry->d_name[0] == '.' || std::strlen(entry->d_name) > 40)
                continue;
            std::strcat(link, entry->d_name);
            char target[512];
            const ssize_t n = ::readlink(link, target, sizeof target);
            if (n >= ssize_t(dir_size) && std::memcmp(target, dir, dir_size) == 0)
                held = true;
        }
    }
    ::close(fds);
    return held;
}

// Threads open and close fork-private files in a loop while this thread
// forks; each child looks for a descriptor of those files. A close that left
// the list of fork-private descriptors before its close(2) gave a child
// forked in between the parent's real descriptor (and with it the
// description's locks), not the refusing copy.
TEST(ForkPrivateDescriptors, AChildNeverGetsOneOfAClosingThread)
{
    const std::string dir = test::make_temp_dir("ombix_fork_fd_") + "/";
    constexpr int closers = 4;
    std::atomic<bool> stop{false};
    std::atomic<long> rounds{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < closers; ++i) {
        threads.emplace_back([&, i] {
            const std::string path = dir + "f" + std::to_string(i);
            while (!stop.load(std::memory_order_relaxed)) {
                util::File file(path, util::File::access_ReadWrite, util::File::create_Auto,
                                util::File::flag_ForkPrivate);
                file.close();
                rounds.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    while (rounds.load() < closers)
        std::this_thread::yield();

    // Long enough for the old order to be caught within a fraction of it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int forks = 0, leaks = 0, failures = 0;
    while (std::chrono::steady_clock::now() < until && leaks == 0) {
        const pid_t child = test::fork_child([&] {
            return holds_a_file_under(dir.c_str()) ? 1 : 0;
        });
        ASSERT_GT(child, 0);
        const int rc = test::wait_child_for(child, 20000);
        ++forks;
        leaks += rc == 1;
        failures += rc != 0 && rc != 1;
    }
    stop = true;
    for (auto& t : threads)
        t.join();
    util::remove_dir_recursive(dir);
    EXPECT_EQ(leaks, 0) << "a child held a closing thread's descriptor, after " << forks << " forks";
    EXPECT_EQ(failures, 0);
    EXPECT_GT(rounds.load(), forks);
}

} // unnamed namespace
