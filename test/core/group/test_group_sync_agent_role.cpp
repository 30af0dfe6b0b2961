#include "core/group/group_sync_agent_role.hpp"

#include "core/util/file.hpp"
#include "test/support/fork_test_util.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ombix;

namespace {

// What the hook does to the role file the first time it runs, between the
// taker's open and its lock.
struct RoleFileSwap {
    std::string path;
    bool recreate = false;
    int calls = 0;
};
RoleFileSwap s_role_file_swap;

void swap_role_file()
{
    if (s_role_file_swap.calls++ != 0)
        return;
    ::unlink(s_role_file_swap.path.c_str());
    if (s_role_file_swap.recreate) {
        const int fd = ::open(s_role_file_swap.path.c_str(), O_RDWR | O_CREAT, 0644);
        if (fd >= 0)
            ::close(fd);
    }
}

// The role file is unlinked, and maybe replaced by another, after the taker
// opened it and before it locked it: the taker locks the file the path names
// afterwards, which a second taker then finds held.
TEST(SyncAgentRole, TakesTheFileThePathNamesAfterItLocked)
{
    const std::string dir = test::make_temp_dir("ombix_role_");
    for (const bool recreate : {true, false}) {
        SCOPED_TRACE(recreate ? "replaced" : "removed");
        const std::string path = dir + "/role";
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
        s_role_file_swap = {path, recreate, 0};
        SyncAgentRole::set_before_lock_hook(&swap_role_file);
        SyncAgentRole role;
        const bool taken = role.try_take(path);
        SyncAgentRole::set_before_lock_hook(nullptr);
        ASSERT_TRUE(taken);
        EXPECT_EQ(s_role_file_swap.calls, 2); // locked, found another file named, and again

        struct stat named;
        ASSERT_EQ(::stat(path.c_str(), &named), 0);
        EXPECT_EQ(role.file_id().inode, uint64_t(named.st_ino));
        SyncAgentRole second;
        EXPECT_FALSE(second.try_take(path));
        role.release();
        EXPECT_TRUE(second.try_take(path));
        ::unlink(path.c_str());
    }
    util::remove_dir_recursive(dir);
}

} // namespace
