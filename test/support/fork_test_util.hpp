#ifndef OMBIX_TEST_FORK_TEST_UTIL_HPP
#define OMBIX_TEST_FORK_TEST_UTIL_HPP

// Helpers of the tests that run several processes over one file.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OMBIX_TEST_FORK_UNDER_ASAN 1
#endif
#endif
#if !defined(OMBIX_TEST_FORK_UNDER_ASAN) && defined(__SANITIZE_ADDRESS__)
#define OMBIX_TEST_FORK_UNDER_ASAN 1
#endif

#ifdef OMBIX_TEST_FORK_UNDER_ASAN
// The sanitizer's allocator of this toolchain does not take its locks across
// fork(): a child forked while another thread of the parent allocated would
// wait for ever at its own next allocation, or in the leak check at its exit.
// Its runtime's own lock functions, taken in fork()'s first-registered
// handlers (the last to run before the fork, the first after), close that gap
// for the tests that fork beside threads.
namespace __lsan {
void LockAllocator();
void UnlockAllocator();
} // namespace __lsan

namespace ombix::test::detail {
inline const int sanitizer_allocator_fork_handlers =
    ::pthread_atfork(&__lsan::LockAllocator, &__lsan::UnlockAllocator, &__lsan::UnlockAllocator);
} // namespace ombix::test::detail
#endif

namespace ombix::test {

namespace detail {

// What the child of fork_child and fork_child_that_exits runs: `body`, under
// an alarm that ends a child that hangs, to the exit code it returns, or 2
// when it throws.
template <class F>
int run_child_body(F& body) noexcept
{
    ::alarm(60);
    try {
        return body();
    }
    catch (std::exception& e) {
        fprintf(stderr, "child: %s\n", e.what());
    }
    catch (...) {
    }
    return 2;
}

} // namespace detail

/// Runs `body` in a forked child that exits with what it returns, or 2 when
/// it throws; an alarm ends a child that hangs.
template <class F>
pid_t fork_child(F body)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(detail::run_child_body(body));
    return pid;
}

/// As fork_child, but the child ends through exit(), as a program that
/// returns from main does: the destructors of static objects and the atexit
/// handlers run in it.
template <class F>
pid_t fork_child_that_exits(F body)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        std::exit(detail::run_child_body(body));
    return pid;
}

/// As wait_child, but a child that has not ended after `limit_ms` is killed:
/// it answers -1 then, so that a hang fails the test at once.
inline int wait_child_for(pid_t pid, int limit_ms)
{
    int status = 0;
    for (int waited = 0;; waited += 5) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0)
            return -2;
        if (waited >= limit_ms) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        ::usleep(5000);
    }
}

/// The child's exit code, or 128 plus the signal that ended it.
inline int wait_child(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/// A new directory "/tmp/<prefix>XXXXXX".
inline std::string make_temp_dir(const std::string& prefix)
{
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp");
    return tmpl;
}

/// A value-initialised T in memory that forked children share.
template <class T>
T* map_shared()
{
    void* p = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::runtime_error("mmap");
    return new (p) T();
}

template <class T>
void unmap_shared(T* shared) noexcept
{
    ::munmap(shared, sizeof(T));
}

} // namespace ombix::test

#endif
