#ifndef OMBIX_TEST_SMALL_TMPFS_HPP
#define OMBIX_TEST_SMALL_TMPFS_HPP

// A small file system of its own for the tests of a full disk: a tmpfs mounted
// in a child's own mount namespace, so that the mount ends with the child.
// Mounting needs root, or user namespaces; where neither is there the child
// tells so and the test skips.

#include "core/util/file.hpp"
#include "test/support/fork_test_util.hpp"

#include <cstdio>
#include <string>

#include <sched.h>
#include <sys/mount.h>

/// In a child: a failed check prints what failed and ends the child's body
/// with `code`.
#define CHILD_CHECK(cond, code)                                                                                  \
    do {                                                                                                         \
        if (!(cond)) {                                                                                           \
            fprintf(stderr, "failed: %s\n", #cond);                                                              \
            return code;                                                                                         \
        }                                                                                                        \
    } while (false)

namespace ombix::test {

/// The exit code of with_small_tmpfs when no tmpfs can be mounted here.
constexpr int no_tmpfs = 77;

/// Runs `body` in a child with a tmpfs of `size` (as mount takes it: "256k",
/// "16m") mounted on `dir`; the child's exit code.
template <class F>
int with_small_tmpfs(const std::string& dir, const char* size, F body)
{
    const pid_t child = fork_child([&] {
        if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return no_tmpfs;
        const std::string options = std::string("size=") + size;
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
            return no_tmpfs;
        return body();
    });
    return wait_child(child);
}

/// Fills the file system of `path` to the last byte; removing the file gives
/// the space back.
inline void fill_disk(const std::string& path)
{
    util::File filler(path, util::File::access_ReadWrite, util::File::create_Auto);
    for (size_t block : {size_t(4096), size_t(1)}) {
        const std::string bytes(block, 'x');
        try {
            for (;;)
                filler.write(bytes.data(), bytes.size());
        }
        catch (const OutOfDiskSpace&) {
        }
    }
}

} // namespace ombix::test

#endif
