// A process forked while its threads use the sync manager's users: the child
// keeps the users and reads them, whatever a thread it does not have was
// doing with them at the fork.
//
// Not run under ThreadSanitizer (the suite's name does not end in
// "Concurrent"): it refuses a forked child of a threaded process.

#include "object-store/src/sync/sync_manager.hpp"
#include "object-store/src/sync/sync_user.hpp"
#include "test/support/fork_test_util.hpp"
#include "test/support/sync_storage_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace ombix;

namespace {

using SyncUserForkedChild = test::SyncManagerTest;

// Children forked while threads of the parent change users (their token and
// admin flag, each written to the metadata under the user's mutex, a log-out
// and log-in, the manager's user list) read the users they inherited through
// the manager and the users themselves, and let go of them. None waits for a
// mutex of the manager or of a user that a thread it does not have held at
// the fork, nor finds a user half changed.
TEST_F(SyncUserForkedChild, AChildReadsTheUsersThatParentThreadsChange)
{
    configure();
    const SyncUserKey alice{"alice", "https://auth"};
    const SyncUserKey bob{"bob", "https://auth"};
    std::shared_ptr<SyncUser> user = manager().get_user(alice, "token-0");
    manager().get_user(bob, "token-0");
    std::shared_ptr<SyncUser> admin = manager().admin_user("https://auth", "admin-token");
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        ++started;
        for (int i = 1; !stop.load(); ++i) {
            user->update_refresh_token("token-" + std::to_string(i));
            user->set_is_admin(i % 2 == 0);
        }
    });
    threads.emplace_back([&] {
        ++started;
        for (int i = 1; !stop.load(); ++i) {
            std::shared_ptr<SyncUser> b = manager().get_user(bob, "token-" + std::to_string(i));
            b->log_out();
            manager().all_users();
        }
    });
    while (started.load() < 2)
        std::this_thread::yield();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
    for (int forks = 1; std::chrono::steady_clock::now() < until; ++forks) {
        const pid_t child = test::fork_child([&] {
            std::shared_ptr<SyncUser> found = manager().get_existing_user(alice);
            if (found != user)
                return 3;
            if (user->state() != SyncUser::State::Active || user->refresh_token().rfind("token-", 0) != 0)
                return 4;
            user->is_admin();
            if (user->session_for_on_disk_path("/nowhere"))
                return 5;
            if (manager().admin_user("https://auth", "other") != admin)
                return 6;
            const std::vector<std::shared_ptr<SyncUser>> users = manager().all_users();
            if (users.empty() || users.size() > 3)
                return 7;
            found.reset();
            user.reset();
            admin.reset();
            return 0;
        });
        const int rc = test::wait_child_for(child, 5000);
        if (rc != 0) {
            ADD_FAILURE() << "fork " << forks << (rc == -1 ? ": the child hung" : ": the child failed, " +
                                                                                  std::to_string(rc));
            break;
        }
    }
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
}

} // unnamed namespace
