#include "core/util/process_id.hpp"

#include "test/support/fork_test_util.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace ombix;

// The id in memory follows the process into a forked child, where a handle's
// check must tell the child from the parent that opened the handle.
TEST(ProcessId, AForkedChildIsNotItsParent)
{
    const pid_t parent = util::current_process_id();
    EXPECT_EQ(parent, ::getpid());
    EXPECT_TRUE(util::is_current_process(parent));
    EXPECT_FALSE(util::is_current_process(0));
    EXPECT_FALSE(util::is_current_process(parent + 1));

    const pid_t child = test::fork_child([parent] {
        const pid_t own = util::current_process_id();
        if (own != ::getpid())
            return 5;
        if (util::is_current_process(parent))
            return 6;
        return util::is_current_process(own) ? 0 : 7;
    });
    EXPECT_EQ(test::wait_child(child), 0);
}
