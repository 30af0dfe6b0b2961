#ifndef OMBIX_TEST_FORK_TEST_UTIL_HPP
#define OMBIX_TEST_FORK_TEST_UTIL_HPP

// Helpers of the tests that run several processes over one file.

#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ombix::test {

/// Runs `body` in a forked child that exits with what it returns, or 2 when
/// it throws; an alarm ends a child that hangs.
template <class F>
pid_t fork_child(F body)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(60);
        int rc = 1;
        try {
            rc = body();
        }
        catch (std::exception& e) {
            fprintf(stderr, "child: %s\n", e.what());
            rc = 2;
        }
        catch (...) {
            rc = 2;
        }
        ::_exit(rc);
    }
    return pid;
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
