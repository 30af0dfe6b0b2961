// The sync client's worker: a session's job that throws becomes that
// session's error and the worker goes on; a reachability change makes every
// session of the sync manager reconnect at once.

#include "object-store/src/sync/sync_client.hpp"

#include "object-store/src/sync/sync_config.hpp"
#include "object-store/src/sync/sync_manager.hpp"
#include "object-store/src/sync/sync_session.hpp"
#include "object-store/src/sync/sync_user.hpp"

#include "core/util/file.hpp"
#include "core/util/logger.hpp"
#include "sync/client/protocol_error.hpp"
#include "sync/test_server/test_server.hpp"
#include "test/support/fake_reachability_source.hpp"
#include "test/support/fork_test_util.hpp"
#include "test/support/sync_storage_test_util.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace ombix;
using namespace std::chrono_literals;

namespace test_sync_client {
namespace {

const std::string token = "worker-token";

// Returned by value so that each test can add its own faults before it constructs the server from
// it.
sync::TestServer::Config server_config()
{
    sync::TestServer::Config config;
    config.settings.tokens = {token};
    return config;
}

// The arguments of one error_handler call, kept so that the test can check them on its own thread.
struct Reported {
    std::error_code code;
    bool is_fatal;
    std::string message;
};

// What the worker reported for one session, waited for by the test.
class Reports {
public:
    // Called from the session callbacks on the worker's thread, while the test waits in
    // wait_for().
    void add(Reported report)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.push_back(std::move(report));
        m_cv.notify_all();
    }
    // Returns a copy of everything reported so far, taken under the lock. After 20 seconds it
    // returns what there is, which can be fewer than count, so callers check the size before they
    // index.
    std::vector<Reported> wait_for(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, 20s, [&] { return m_reports.size() >= count; });
        return m_reports;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Reported> m_reports;
};

// Declared before the client in the test, and so destroyed after it: the session files are removed
// only when the client is gone.
struct Dir {
    std::string path = test::make_temp_dir("ombix_worker_");
    ~Dir()
    {
        util::remove_dir_recursive(path);
    }
};

TEST(SyncClientConcurrent, AThrowingJobBecomesItsSessionsErrorAndTheWorkerGoesOn)
{
    sync::TestServer::Config config = server_config();
    sync::TestServerFault fault;
    fault.kind = sync::TestServerFault::Kind::session_error;
    // The fault answers the session's bind, so binding the first session is enough to bring an
    // error to its handler.
    fault.trigger = sync::TestServerFault::Trigger::bind;
    fault.error_code = int(sync::ProtocolError::bad_client_file_ident);
    config.settings.faults = {fault};
    sync::TestServer server(config);
    const std::string url = "ombix://127.0.0.1:" + std::to_string(server.port()) + "/worker";
    Dir dir;
    auto control = std::make_shared<test::FakeReachabilitySource::Control>();
    _impl::SyncClient client(std::make_unique<util::StderrLogger>(util::Logger::Level::off),
                             sync::Client::ReconnectMode::normal, false,
                             std::make_unique<test::FakeReachabilitySource>(control));

    // The server's error reaches a handler that fails, as handling a client
    // reset fails when no recovery path can be made: that failure becomes the
    // session's error.
    Reports reports;
    // Tells the two calls of the handler apart. The first carries the server's error and throws;
    // the second carries what the worker made of that exception, and is the one recorded.
    int error_calls = 0;
    _impl::SyncClientSession::Callbacks failing;
    failing.error_handler = [&](std::error_code code, bool is_fatal, const std::string& message) {
        if (error_calls++ == 0)
            throw std::system_error(std::make_error_code(std::errc::no_space_on_device), "no recovery path");
        reports.add({code, is_fatal, message});
    };
    auto a = client.make_session(dir.path + "/a.ombix", {}, failing);
    a->bind(url, token);
    const std::vector<Reported> got = reports.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    // A std::system_error keeps its own code on the way to the session. The message is searched
    // rather than compared, because what() of a system_error adds the text of the code to the
    // given string.
    EXPECT_EQ(got[0].code, std::make_error_code(std::errc::no_space_on_device));
    EXPECT_TRUE(got[0].is_fatal);
    EXPECT_NE(got[0].message.find("no recovery path"), std::string::npos) << got[0].message;

    // A progress report and a completion handler that throw.
    Reports other_reports;
    _impl::SyncClientSession::Callbacks throwing;
    // Throws on every call, so the number of errors this session reports is not fixed.
    throwing.progress_handler = [](uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
        throw std::runtime_error("progress went wrong");
    };
    throwing.error_handler = [&](std::error_code code, bool is_fatal, const std::string& message) {
        other_reports.add({code, is_fatal, message});
    };
    auto b = client.make_session(dir.path + "/b.ombix", {}, throwing);
    b->bind(url, token);
    b->async_wait_for(false, true, [](std::error_code) { throw std::logic_error("waiter went wrong"); });
    bool progress_seen = false, waiter_seen = false;
    // The two failures may come in either order and the progress one more than once, so the
    // reports are read until both have been seen. The variable seen counts those already checked:
    // if the first wait returns three, the inner loop moves it from 0 to 3 and the next wait asks
    // for a fourth. The limit of 100 ends the loop if one message keeps repeating and the other
    // does not come.
    for (size_t seen = 0; seen < 100 && !(progress_seen && waiter_seen);) {
        const std::vector<Reported> other = other_reports.wait_for(seen + 1);
        // Nothing new within the wait's 20 seconds ends the test here instead of asking again for
        // the same count.
        ASSERT_GT(other.size(), seen);
        for (; seen < other.size(); ++seen) {
            // Unlike the system_error above, these exceptions carry no error code, so they are
            // reported as state_not_recoverable with exactly their what() text.
            EXPECT_EQ(other[seen].code, std::make_error_code(std::errc::state_not_recoverable));
            EXPECT_TRUE(other[seen].is_fatal);
            progress_seen = progress_seen || other[seen].message == "progress went wrong";
            waiter_seen = waiter_seen || other[seen].message == "waiter went wrong";
        }
    }
    EXPECT_TRUE(progress_seen);
    EXPECT_TRUE(waiter_seen);

    // The worker still serves its sessions.
    auto c = client.make_session(dir.path + "/c.ombix", {}, {});
    c->bind(url, token);
    std::promise<std::error_code> done;
    c->async_wait_for(false, true, [&](std::error_code ec) { done.set_value(ec); });
    // May be taken after the handler was registered: the promise keeps its value even if the
    // handler has already run.
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    // An error_code converts to false when its value is zero, so this expects a wait that ended
    // without an error.
    EXPECT_FALSE(future.get());

    // The callbacks refer to locals declared after the client, which are destroyed before it.
    // Dropping the sessions and stopping the worker here ends the callbacks while those locals
    // still exist.
    a.reset();
    b.reset();
    c.reset();
    client.stop();
    client.stop(); // the worker is already joined
}

// Sessions of the sync manager wait five minutes after the server asked them
// to try again later; the network coming back makes them connect at once,
// its loss does nothing.
TEST(SyncClientConcurrent, ReachabilityChangeReconnectsEverySession)
{
    sync::TestServer::Config config = server_config();
    sync::TestServerFault fault;
    fault.kind = sync::TestServerFault::Kind::connection_error;
    fault.trigger = sync::TestServerFault::Trigger::bind;
    fault.error_code = int(sync::ProtocolError::other_error);
    fault.try_again = true;
    config.settings.faults = {fault};
    sync::TestServer server(config);
    const std::string url = "ombix://127.0.0.1:" + std::to_string(server.port()) + "/reachability";

    test::TempDir dir;
    SyncManager& manager = SyncManager::shared();
    // The manager is shared by the whole process, so it is cleared before it gets this test's
    // directory.
    manager.reset();
    manager.configure_storage(dir.path(), SyncManager::MetadataMode::Disabled);
    {
        auto sync_config = SyncConfig(manager.get_user({"alice", url}, "refresh-token"), url);
        sync_config.stop_policy = SyncSessionStopPolicy::CloseImmediately;
        sync_config.check_history_on_open = false;
        // Holds its own copy of the URL, so the handler does not depend on the local variable
        // wherever the configuration is copied.
        sync_config.bind_session_handler = [url](const std::string&, const SyncConfig&,
                                                 std::shared_ptr<SyncSession> session) {
            session->refresh_access_token(token, url);
        };
        std::shared_ptr<SyncSession> session = manager.get_session(dir / "r.ombix", sync_config);
        session->revive();
        std::promise<std::error_code> downloaded;
        // Registered before the fault is awaited and left pending through it. Its completion is
        // the test's only sign that the session has connected again.
        session->wait_for_download_completion([&](std::error_code ec) { downloaded.set_value(ec); });
        auto future = downloaded.get_future();

        // The fault fired: the session now waits minutes before it tries again.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // The count reaching zero means the server has used up the fault. The loop also ends at
        // the deadline, and the assertion after it tells the two apart.
        while (server.settings().faults.front().times != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(server.settings().faults.front().times, 0);

        auto control = std::make_shared<test::FakeReachabilitySource::Control>();
        // A second client, which makes no session of its own here. The waiting session belongs to
        // the manager, so it can finish early only if this client passes the change on to the
        // manager's sessions.
        _impl::SyncClient observer(std::make_unique<util::StderrLogger>(util::Logger::Level::off),
                                   sync::Client::ReconnectMode::normal, false,
                                   std::make_unique<test::FakeReachabilitySource>(control));
        control->set(_impl::NetworkReachabilityStatus::Unreachable);
        // Half a second without completion shows that losing the network does not start a
        // connection attempt.
        EXPECT_EQ(future.wait_for(500ms), std::future_status::timeout);
        control->set(_impl::NetworkReachabilityStatus::Cellular);
        // The limit of 20 seconds is far below the five-minute wait, so a download that completes
        // in time cannot come from the ordinary retry.
        ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
        EXPECT_FALSE(future.get());
    }
    // The inner scope has ended, so the test no longer holds the session or the observer when the
    // manager is reset, and the directory is removed only afterwards.
    manager.reset();
}

} // namespace
} // namespace test_sync_client
