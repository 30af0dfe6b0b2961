#include "object-store/src/sync/sync_config.hpp"
#include "object-store/src/sync/sync_manager.hpp"
#include "object-store/src/sync/sync_session.hpp"
#include "object-store/src/sync/sync_user.hpp"
#include "test/support/fork_test_util.hpp"
#include "test/support/sync_storage_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace ombix;

namespace test_sync_manager_sessions {

namespace {

using PS = SyncSession::PublicState;

// A configuration whose bind-session handler only counts the token requests;
// no token ever comes, so no connection is made.
SyncConfig waiting_config(std::shared_ptr<SyncUser> user, std::atomic<int>& requests,
                          SyncSessionStopPolicy policy = SyncSessionStopPolicy::CloseImmediately)
{
    SyncConfig config(std::move(user), "ombix://127.0.0.1/db");
    config.stop_policy = policy;
    config.check_history_on_open = false;
    config.bind_session_handler = [&requests](const std::string&, const SyncConfig&, std::shared_ptr<SyncSession>) {
        ++requests;
    };
    return config;
}

class SyncManagerSessions : public test::SyncManagerTest {
protected:
    SyncManagerSessions() { configure(SyncManager::MetadataMode::Disabled); }
    std::atomic<int> requests{0};
};

// One session per path, filed with the user of every configuration that asks
// for it; forgotten once it ends unreferenced, kept while referenced.
TEST_F(SyncManagerSessions, OneSessionPerPathUntilItEndsUnreferenced)
{
    auto alice = manager().get_user({"alice", "https://auth"}, "a");
    auto bob = manager().get_user({"bob", "https://auth"}, "b");
    const std::string path = m_dir / "a.ombix";
    EXPECT_EQ(manager().find_live_session(path), nullptr);

    auto first = manager().get_session(path, waiting_config(alice, requests));
    auto second = manager().get_session(path, waiting_config(bob, requests));
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->state(), PS::WaitingForAccessToken);
    EXPECT_EQ(requests, 1); // the second revive finds it waiting already
    EXPECT_EQ(alice->session_for_on_disk_path(path), first);
    EXPECT_EQ(bob->session_for_on_disk_path(path), first);
    EXPECT_EQ(manager().find_live_session(path), first);

    // Logged out while referenced: ended, but still the path's session.
    alice->log_out();
    EXPECT_EQ(first->state(), PS::Inactive);
    EXPECT_EQ(manager().find_live_session(path), first);
    manager().reconnect_all_sessions(); // nothing to do for an inactive session
    EXPECT_EQ(requests, 1);

    // Ended while referenced, then closed: forgotten, so that logging in
    // again revives nothing, and the next request makes a new session.
    first.reset();
    second.reset();
    EXPECT_EQ(manager().find_live_session(path), nullptr);
    EXPECT_EQ(manager().get_user({"alice", "https://auth"}, "a2"), alice);
    EXPECT_EQ(alice->state(), SyncUser::State::Active);
    EXPECT_EQ(requests, 1);
    auto again = manager().get_session(path, waiting_config(bob, requests));
    EXPECT_EQ(again->config().user, bob);
    EXPECT_EQ(again->state(), PS::WaitingForAccessToken);
    EXPECT_EQ(requests, 2);

    // Unreferenced and ended: forgotten, so the next request makes a new one.
    again.reset();
    EXPECT_EQ(manager().find_live_session(path), nullptr);
    auto fresh = manager().get_session(path, waiting_config(bob, requests));
    EXPECT_EQ(fresh->config().user, bob);
    EXPECT_EQ(requests, 3);
}

// A session forgotten while the application still holds it (a callback not
// yet called, say) has ended for good: logging in again does not revive it
// beside the path's next session, which is the only one to ask for a token.
TEST_F(SyncManagerSessions, AForgottenSessionStillHeldStaysEndedAfterLogIn)
{
    auto alice = manager().get_user({"alice", "https://auth"}, "a");
    const std::string path = m_dir / "a.ombix";
    std::shared_ptr<SyncSession> held;
    SyncConfig config = waiting_config(alice, requests);
    config.bind_session_handler = [&](const std::string&, const SyncConfig&, std::shared_ptr<SyncSession> session) {
        ++requests;
        held = std::move(session);
    };
    auto first = manager().get_session(path, config);
    alice->log_out();
    first.reset();
    EXPECT_EQ(manager().find_live_session(path), nullptr);

    manager().get_user({"alice", "https://auth"}, "a2");
    EXPECT_EQ(held->state(), PS::Inactive);
    EXPECT_EQ(requests, 1);
    std::shared_ptr<SyncSession> ended = held;
    auto second = manager().get_session(path, config);
    EXPECT_NE(second.get(), ended.get());
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(ended->state(), PS::Inactive);
    EXPECT_EQ(alice->session_for_on_disk_path(path), second);
}

// Sessions waiting for a token ask again when the manager reconnects them all.
TEST_F(SyncManagerSessions, ReconnectAllAsksWaitingSessionsForTokens)
{
    auto alice = manager().get_user({"alice", "https://auth"}, "a");
    auto a = manager().get_session(m_dir / "a.ombix", waiting_config(alice, requests));
    auto b = manager().get_session(m_dir / "b.ombix", waiting_config(alice, requests));
    EXPECT_EQ(requests, 2);
    manager().reconnect_all_sessions();
    EXPECT_EQ(requests, 4);
}

// A file action (a client reset) replaces the file: refused, with nothing
// run, while a database of the path is open.
TEST_F(SyncManagerSessions, FileActionIsRefusedWhileThePathIsOpen)
{
    auto alice = manager().get_user({"alice", "https://auth"}, "a");
    const std::string path = m_dir / "a.ombix";
    auto open = manager().get_session(path, waiting_config(alice, requests));
    try {
        manager().run_file_action_for_path(path);
        ADD_FAILURE() << "no error";
    }
    catch (const std::logic_error& e) {
        EXPECT_NE(std::string(e.what()).find("'" + path + "' while it is open"), std::string::npos) << e.what();
    }
    open.reset();
    EXPECT_FALSE(manager().run_file_action_for_path(path)); // no metadata, so nothing to run
}

// The manager asked to forget a session (as its end does) while other
// threads open it and let go of it again at once: the reference it finds may
// turn out to be the last one as the others go, and its end forgets the
// session in turn. That must not wait for the manager's own lock. Run in a
// child, so that a hang fails the test.
TEST_F(SyncManagerSessions, ForgettingASessionWhileItsLastReferencesGoNeverHangs)
{
    auto alice = std::make_shared<SyncUser>("a", "alice", std::string("https://auth"));
    const std::string path = m_dir / "a.ombix";
    const SyncConfig config = waiting_config(alice, requests);
    const pid_t child = test::fork_child([&] {
        std::atomic<bool> stop{false};
        std::vector<std::thread> openers;
        for (int t = 0; t < 3; ++t)
            openers.emplace_back([&] {
                while (!stop.load())
                    manager().get_session(path, config);
            });
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        while (std::chrono::steady_clock::now() < until) {
            for (int i = 0; i < 1000; ++i)
                manager().forget_session(path);
        }
        stop = true;
        for (std::thread& opener : openers)
            opener.join();
        return 0;
    });
    EXPECT_EQ(test::wait_child_for(child, 15000), 0);
}

// A user's log-out on one thread while another opens a session for that user:
// the log-out ends sessions only after releasing the user's mutex, so the two
// never wait for each other (run under ThreadSanitizer).
class SyncManagerSessionsConcurrent : public SyncManagerSessions {
};

TEST_F(SyncManagerSessionsConcurrent, LogOutWhileASessionIsOpened)
{
    // Made directly: users are made by the manager on the binding's thread only.
    auto alice = std::make_shared<SyncUser>("a", "alice", std::string("https://auth"));
    const std::string path = m_dir / "a.ombix";
    const SyncConfig config = waiting_config(alice, requests);
    constexpr int rounds = 2000;
    std::thread opener([&] {
        for (int i = 0; i < rounds; ++i)
            manager().get_session(path, config);
    });
    for (int i = 0; i < rounds; ++i) {
        alice->log_out();
        alice->update_refresh_token("a");
    }
    opener.join();
    EXPECT_EQ(alice->state(), SyncUser::State::Active);
    EXPECT_EQ(manager().find_live_session(path), nullptr);
}

} // namespace

} // namespace test_sync_manager_sessions
