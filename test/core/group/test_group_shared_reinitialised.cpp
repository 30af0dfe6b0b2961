// An opener that initialised the record lets its exclusive lock go before it
// takes the shared one; another opener may initialise the record anew in
// between, making files anew where the first one's were deleted meanwhile.
// The first one must then join with the record's files, not with those it
// made: a writer locking another write mutex would commit beside the others.
// The race is forced by the hook that pauses an opener in that gap.

#include "core/group/group_shared.hpp"

#include "core/group/group.hpp"
#include "core/group/group_shared_lock_file.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/file.hpp"

#include "test/support/fork_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

using namespace ombix;
using namespace ombix::util;

namespace {

// In memory that forked children share: the first opener to reach the hook
// once it is armed waits there until it is let go.
struct InitialiserGate {
    std::atomic<bool> armed;
    std::atomic<bool> arrived;
    std::atomic<bool> go;
};
InitialiserGate* g_initialiser_gate = nullptr;

void pause_initialiser()
{
    bool expected = true;
    if (!g_initialiser_gate->armed.compare_exchange_strong(expected, false))
        return;
    g_initialiser_gate->arrived = true;
    while (!g_initialiser_gate->go)
        std::this_thread::yield();
}

class SharedGroupReinitialisedConcurrent : public ::testing::Test {
protected:
    void SetUp() override
    {
        disable_sync_to_disk();
        m_dir = test::make_temp_dir("ombix_reinit_");
        m_path = m_dir + "/db.ombix";
        g_initialiser_gate = test::map_shared<InitialiserGate>();
        // Closed: the next opener initialises the record.
        SharedGroup sg(m_path);
        sg.begin_write();
        sg.commit();
    }
    void TearDown() override
    {
        SharedLockFile::set_initialised_hook(nullptr);
        test::unmap_shared(g_initialiser_gate);
        g_initialiser_gate = nullptr;
        remove_dir_recursive(m_dir);
    }

    std::string m_dir, m_path;
};

// The paused initialiser is a thread of this process or another process, and
// the write mutex's file is deleted while it waits. Once both sessions are
// open, one's write transaction keeps the other out, and their commits follow
// one another.
TEST_F(SharedGroupReinitialisedConcurrent, AnInitialiserOvertakenInTheGapJoinsWithTheRecordsWriteMutex)
{
    SharedLockFile::set_initialised_hook(&pause_initialiser);
    for (bool other_process : {false, true}) {
        SCOPED_TRACE(other_process ? "other process" : "thread");
        g_initialiser_gate->armed = true;
        g_initialiser_gate->arrived = false;
        g_initialiser_gate->go = false;
        std::unique_ptr<SharedGroup> paused;
        std::thread opener;
        pid_t child = 0;
        int to_child[2], from_child[2];
        ASSERT_EQ(::pipe(to_child), 0);
        ASSERT_EQ(::pipe(from_child), 0);
        if (other_process) {
            // Opens, then tries a write while the test holds one, then
            // commits once the test has: exits 0 when kept out and its
            // commit followed the test's.
            child = test::fork_child([&] {
                SharedGroup sg(m_path);
                char c = 0;
                if (::write(from_child[1], &c, 1) != 1 || ::read(to_child[0], &c, 1) != 1)
                    return 3;
                Group* g = nullptr;
                const bool got = sg.try_begin_write(g);
                if (got)
                    sg.rollback();
                if (::write(from_child[1], &c, 1) != 1 || ::read(to_child[0], &c, 1) != 1)
                    return 3;
                const uint64_t before = sg.get_latest_version();
                sg.begin_write();
                const uint64_t version = sg.commit();
                return got ? 4 : version == before + 1 ? 0 : 5;
            });
        }
        else {
            opener = std::thread([&] { paused = std::make_unique<SharedGroup>(m_path); });
        }
        while (!g_initialiser_gate->arrived)
            std::this_thread::yield();
        ASSERT_EQ(::unlink((m_path + ".management/access_control.write.mx").c_str()), 0);
        SharedGroup overtaking(m_path);
        g_initialiser_gate->go = true;
        char c = 0;
        if (other_process) {
            ASSERT_EQ(::read(from_child[0], &c, 1), 1);
        }
        else {
            opener.join();
            ASSERT_TRUE(paused);
        }
        EXPECT_TRUE(overtaking.has_other_sessions());
        overtaking.begin_write();
        if (other_process) {
            ASSERT_EQ(::write(to_child[1], &c, 1), 1);
            ASSERT_EQ(::read(from_child[0], &c, 1), 1);
        }
        else {
            bool got = false;
            std::thread([&] {
                Group* g = nullptr;
                got = paused->try_begin_write(g);
                if (got)
                    paused->rollback();
            }).join();
            EXPECT_FALSE(got);
        }
        const uint64_t committed = overtaking.commit();
        if (other_process) {
            ASSERT_EQ(::write(to_child[1], &c, 1), 1);
            EXPECT_EQ(test::wait_child_for(child, 20000), 0);
        }
        else {
            paused->begin_write();
            EXPECT_EQ(paused->commit(), committed + 1);
            paused.reset();
        }
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
            ::close(fd);
    }
}

} // namespace
