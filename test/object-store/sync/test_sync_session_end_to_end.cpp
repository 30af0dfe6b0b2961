// Sync sessions end to end: the sync manager's own client against the sync
// test server over loopback, with the application writing the local files.

#include "object-store/src/sync/sync_config.hpp"
#include "object-store/src/sync/sync_manager.hpp"
#include "object-store/src/sync/sync_metadata.hpp"
#include "object-store/src/sync/sync_session.hpp"
#include "object-store/src/sync/sync_user.hpp"
#include "sync/client/client.hpp"
#include "sync/client/protocol_error.hpp"
#include "sync/test_server/test_server.hpp"
#include "test/support/sync_storage_test_util.hpp"
#include "test/support/test_ca.hpp"

#include "core/group/group_shared.hpp"
#include "core/util/error_category.hpp"
#include "core/util/file.hpp"
#include "sync/changeset_limits.hpp"
#include "sync/client_history.hpp"
#include "sync/object.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <thread>

using namespace ombix;

namespace test_sync_session_end_to_end {

namespace {

using sync::TestServer;
using sync::TestServerFault;

// The application's side of a synchronised file: its history and SharedGroup.
class LocalFile {
public:
    explicit LocalFile(const std::string& path)
        : m_history(sync::create_client_history(path, {false, nullptr}))
        , m_sg(std::make_unique<SharedGroup>(*m_history))
    {
    }
    /// Sets item `key` to `value`; the version committed.
    uint64_t set(int64_t key, int64_t value)
    {
        Group& g = m_sg->begin_write();
        TableRef items = sync::create_table_with_primary_key(g, "class_Item", type_Int, "id");
        if (items->get_column_index("value") == Table::npos)
            items->add_column(type_Int, "value");
        sync::TableInfoCache cache(g);
        const size_t row = sync::create_object_with_primary_key(cache, *items, key);
        items->set_int(items->get_column_index("value"), row, value);
        return m_sg->commit();
    }
    /// Writes `count` texts of `size` bytes in one transaction; the version committed.
    uint64_t put_texts(int64_t first_key, size_t count, size_t size)
    {
        Group& g = m_sg->begin_write();
        TableRef texts = sync::create_table_with_primary_key(g, "class_Text", type_Int, "id");
        if (texts->get_column_index("text") == Table::npos)
            texts->add_column(type_String, "text");
        sync::TableInfoCache cache(g);
        const std::string text(size, 't');
        for (size_t i = 0; i < count; ++i) {
            const size_t row = sync::create_object_with_primary_key(cache, *texts, first_key + int64_t(i));
            texts->set_string(texts->get_column_index("text"), row, text);
        }
        try {
            return m_sg->commit();
        }
        catch (...) {
            m_sg->rollback();
            throw;
        }
    }
    size_t text_count()
    {
        const Group& g = m_sg->begin_read();
        const size_t count = g.has_table("class_Text") ? g.get_table_by_name("class_Text")->size() : 0;
        m_sg->end_read();
        return count;
    }
    std::map<int64_t, int64_t> items()
    {
        std::map<int64_t, int64_t> result;
        const Group& g = m_sg->begin_read();
        if (g.has_table("class_Item")) {
            ConstTableRef items = g.get_table_by_name("class_Item");
            const size_t id = items->get_column_index("id"), value = items->get_column_index("value");
            for (size_t row = 0; row < items->size(); ++row)
                result[items->get_int(id, row)] = items->get_int(value, row);
        }
        m_sg->end_read();
        return result;
    }

private:
    std::unique_ptr<sync::ClientHistory> m_history;
    std::unique_ptr<SharedGroup> m_sg;
};

/// Waits (bounded) for the session's downloads; the code the wait ended with.
std::error_code wait_for_download(SyncSession& session)
{
    auto done = std::make_shared<std::promise<std::error_code>>();
    std::future<std::error_code> result = done->get_future();
    session.wait_for_download_completion([done](std::error_code ec) { done->set_value(ec); });
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        return std::make_error_code(std::errc::timed_out);
    return result.get();
}

/// Polls (bounded) until the server holds `count` changesets of `path`.
bool server_has(const TestServer& server, const std::string& path, size_t count)
{
    for (int i = 0; i < 3000; ++i) {
        if (server.history(path).size() >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class SyncSessionEndToEnd : public test::SyncManagerTest {
protected:
    SyncSessionEndToEnd()
    {
        TestServer::Config config;
        config.settings.tokens = {"token-1", "token-2", "token-3"};
        m_server = std::make_unique<TestServer>(config);
        configure();
        manager().set_log_level(util::Logger::Level::warn);
        m_user = manager().get_user({"alice", "https://auth"}, "refresh");
    }
    // The sessions' handlers write into this fixture's members: the client
    // stops, and its sessions go, before those members do.
    ~SyncSessionEndToEnd() override
    {
        manager().reset();
        m_server->stop();
    }

    /// A configuration whose bind-session handler hands out the next token at once.
    SyncConfig config()
    {
        SyncConfig config(m_user, "ombix://127.0.0.1:" + std::to_string(m_server->port()) + "/items");
        config.bind_session_handler = [this](const std::string&, const SyncConfig& config,
                                             std::shared_ptr<SyncSession> session) {
            const int n = ++m_token_requests;
            session->refresh_access_token("token-" + std::to_string(n), config.server_url);
        };
        config.error_handler = [this](std::shared_ptr<SyncSession> session, SyncError error) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_errors.push_back({session->state(), std::move(error)});
                m_error_heard.notify_all();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(m_handler_delay_ms.load()));
        };
        return config;
    }

    void inject(TestServerFault fault)
    {
        sync::TestServerSettings settings = m_server->settings();
        settings.faults = {std::move(fault)};
        m_server->set_settings(std::move(settings));
    }

    struct Heard {
        SyncSession::PublicState state;
        SyncError error;
    };
    /// The errors the application heard, once there are `count` (bounded wait).
    std::vector<Heard> errors(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_error_heard.wait_for(lock, std::chrono::seconds(30), [&] { return m_errors.size() >= count; });
        return m_errors;
    }

    std::unique_ptr<TestServer> m_server;
    std::shared_ptr<SyncUser> m_user;
    std::atomic<int> m_token_requests{0};
    /// How long the error handler keeps the sync client's thread after it
    /// has told of an error.
    std::atomic<int> m_handler_delay_ms{0};
    std::mutex m_mutex;
    std::condition_variable m_error_heard;
    std::vector<Heard> m_errors;
};

// An expired token is answered with a new one and the session goes on
// syncing; the application never hears of it.
TEST_F(SyncSessionEndToEnd, ExpiredTokenIsReplacedAndTheSessionGoesOn)
{
    TestServerFault fault;
    fault.kind = TestServerFault::Kind::session_error;
    fault.trigger = TestServerFault::Trigger::bind;
    fault.error_code = int(sync::ProtocolError::token_expired);
    fault.try_again = true;
    inject(fault);

    const std::string path = m_dir / "a.ombix";
    LocalFile file(path);
    std::shared_ptr<SyncSession> session = manager().get_session(path, config());
    session->nonsync_transact_notify(file.set(1, 10));
    EXPECT_FALSE(wait_for_download(*session));
    ASSERT_TRUE(server_has(*m_server, "/items", 1));
    EXPECT_EQ(m_token_requests, 2);
    EXPECT_EQ(session->state(), SyncSession::PublicState::Active);
    EXPECT_TRUE(m_server->settings().faults[0].times == 0);
    EXPECT_TRUE(errors(0).empty());
}

// The application's certificate settings reach the client's TLS: with
// validation off a server whose certificate nobody vouches for is used; with
// it on the same server is refused, fatally.
TEST_F(SyncSessionEndToEnd, CertificateValidationCanBeSwitchedOff)
{
    test::TestCa ca;
    TestServer::Config server_config;
    server_config.settings.tokens = {"token-1", "token-2", "token-3", "token-4"};
    server_config.certificate_file = ca.path("self.pem");
    server_config.private_key_file = ca.path("self.key");
    m_server->stop();
    m_server = std::make_unique<TestServer>(server_config);
    const std::string url = "ombixs://127.0.0.1:" + std::to_string(m_server->port()) + "/items";

    {
        const std::string path = m_dir / "unchecked.ombix";
        LocalFile file(path);
        SyncConfig unchecked = config();
        unchecked.server_url = url;
        unchecked.client_validate_ssl = false;
        std::shared_ptr<SyncSession> session = manager().get_session(path, unchecked);
        session->nonsync_transact_notify(file.set(1, 10));
        EXPECT_FALSE(wait_for_download(*session));
        EXPECT_TRUE(server_has(*m_server, "/items", 1));
        EXPECT_TRUE(errors(0).empty());
    }

    const std::string path = m_dir / "checked.ombix";
    LocalFile file(path);
    SyncConfig checked = config();
    checked.server_url = url;
    std::shared_ptr<SyncSession> session = manager().get_session(path, checked);
    std::vector<Heard> heard = errors(1);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].error.error_code, make_error_code(sync::Client::Error::ssl_server_cert_rejected));
    EXPECT_TRUE(heard[0].error.is_fatal);
}

// A client reset: the session ends, the application is told where the file
// is and where its backup will go, the recorded action makes the backup, and
// a fresh file at the same path syncs again. The server asks for it by
// refusing the file's identity, or by refusing an upload for good (a bad
// changeset: one its merge made too large, say), which the file would
// otherwise send again in every session.
TEST_F(SyncSessionEndToEnd, ClientResetBacksTheFileUpAndAFreshFileSyncs)
{
    // Each session asks for a token of its own.
    sync::TestServerSettings settings = m_server->settings();
    for (int n = 4; n <= 8; ++n)
        settings.tokens.push_back("token-" + std::to_string(n));
    m_server->set_settings(std::move(settings));
    // Another device's change is on the server first.
    {
        const std::string other = m_dir / "other.ombix";
        LocalFile file(other);
        std::shared_ptr<SyncSession> session = manager().get_session(other, config());
        session->nonsync_transact_notify(file.set(1, 10));
        ASSERT_TRUE(server_has(*m_server, "/items", 1));
    }

    const struct {
        const char* file;
        TestServerFault::Trigger trigger;
        sync::ProtocolError refusal;
        bool requests_reset;
        std::map<int64_t, int64_t> backup; // refused on upload, the download came first
    } cases[] = {
        {"a.ombix", TestServerFault::Trigger::bind, sync::ProtocolError::bad_client_file_ident, true, {{2, 20}}},
        {"b.ombix", TestServerFault::Trigger::upload, sync::ProtocolError::bad_changeset, false, {{1, 10}, {2, 20}}},
    };
    // The handler keeps the client's thread a while: the reset is asked for
    // before the client has closed the file.
    m_handler_delay_ms = 300;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_errors.clear();
        }
        TestServerFault fault;
        fault.kind = TestServerFault::Kind::session_error;
        fault.trigger = c.trigger;
        fault.error_code = int(c.refusal);
        inject(fault);

        const std::string path = m_dir / c.file;
        auto file = std::make_unique<LocalFile>(path);
        file->set(2, 20); // local only: it goes to the backup
        std::shared_ptr<SyncSession> session = manager().get_session(path, config());
        std::vector<Heard> heard = errors(1);
        ASSERT_EQ(heard.size(), 1u);
        const SyncError& error = heard[0].error;
        EXPECT_EQ(error.error_code, make_error_code(c.refusal));
        EXPECT_EQ(error.requests_client_reset(), c.requests_reset);
        EXPECT_EQ(heard[0].state, SyncSession::PublicState::Inactive);
        EXPECT_EQ(error.user_info.at("ORIGINAL_FILE_PATH"), path);
        const std::string recovery = error.user_info.at("RECOVERY_FILE_PATH");

        session.reset();
        file.reset();
        // The sync client's thread closes its copy of the file once the
        // handler has returned: the reset waits for that.
        ASSERT_TRUE(manager().run_file_action_for_path(path));
        EXPECT_FALSE(util::File::exists(path));
        EXPECT_EQ(LocalFile(recovery).items(), c.backup);

        session = manager().get_session(path, config());
        EXPECT_FALSE(wait_for_download(*session));
        EXPECT_EQ(LocalFile(path).items(), (std::map<int64_t, int64_t>{{1, 10}}));
        EXPECT_EQ(errors(1).size(), 1u);
    }
}

// A download wait the session ends before it completes (the server has
// gone) is answered with the operation-canceled code, not with the success
// the client's session gives the waits it winds down: after a log-out, and
// after the last reference goes with a policy that closes at once.
TEST_F(SyncSessionEndToEnd, AWaitTheSessionEndsBeforeItCompletesIsCanceled)
{
    const std::string names[] = {"log out", "close at once"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        TestServer::Config server_config;
        server_config.settings.tokens = {"token-1", "token-2", "token-3"};
        m_server = std::make_unique<TestServer>(server_config);
        m_token_requests = 0;
        const std::string path = m_dir / (name == "log out" ? "out.ombix" : "closed.ombix");
        LocalFile file(path);
        SyncConfig closing = config();
        closing.stop_policy = SyncSessionStopPolicy::CloseImmediately;
        std::shared_ptr<SyncSession> session = manager().get_session(path, closing);
        ASSERT_FALSE(wait_for_download(*session)); // the client's session is at work
        m_server->stop();

        auto answer = std::make_shared<std::promise<std::error_code>>();
        std::future<std::error_code> answered = answer->get_future();
        session->wait_for_download_completion([answer](std::error_code ec) { answer->set_value(ec); });
        if (name == "log out")
            session->log_out();
        else
            session.reset();
        ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(answered.get(), util::system_error_code(ECANCELED));
    }
}

// Whether the session still holds a progress callback, and how often it was called.
struct WatchedCallback {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::weak_ptr<std::atomic<int>> held = calls;

    void register_on(SyncSession& session, ProgressDirection direction, bool is_streaming)
    {
        session.add_progress_notification([calls = calls](uint64_t, uint64_t) { ++*calls; }, direction,
                                          is_streaming);
        calls.reset();
    }
    bool dropped() const { return held.expired(); }
};

// A fatal error from the server, for one session or its whole connection:
// the download wait is answered with it, the progress callbacks (an upload
// one for the outstanding work, a streaming one) are dropped, and the close
// ends the session at once.
TEST_F(SyncSessionEndToEnd, AFatalErrorFromTheServerAnswersTheWaitAndEndsProgress)
{
    struct Case {
        TestServerFault::Kind kind;
        TestServerFault::Trigger trigger;
        sync::ProtocolError error;
    };
    // Last, since the user then stays in error.
    const Case cases[] = {
        {TestServerFault::Kind::connection_error, TestServerFault::Trigger::upload,
         sync::ProtocolError::bad_changeset_size},
        {TestServerFault::Kind::session_error, TestServerFault::Trigger::bind, sync::ProtocolError::bad_authentication},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.error));
        TestServerFault fault;
        fault.kind = c.kind;
        fault.trigger = c.trigger;
        fault.error_code = int(c.error);
        inject(fault);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_errors.clear();
        }

        const std::string path = m_dir / ("fatal" + std::to_string(++n) + ".ombix");
        LocalFile file(path);
        const uint64_t version = file.set(1, 10);
        std::shared_ptr<SyncSession> session = manager().get_session(path, config());
        WatchedCallback uploaded, downloading;
        uploaded.register_on(*session, ProgressDirection::Upload, false);
        downloading.register_on(*session, ProgressDirection::Download, true);
        auto answer = std::make_shared<std::promise<std::error_code>>();
        std::future<std::error_code> answered = answer->get_future();
        session->wait_for_download_completion([answer](std::error_code ec) { answer->set_value(ec); });
        session->nonsync_transact_notify(version);

        std::vector<Heard> heard = errors(1);
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].error.error_code, make_error_code(c.error));
        EXPECT_TRUE(heard[0].error.is_fatal);
        // Dropped once the application has heard, before the wait is answered.
        ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(answered.get(), make_error_code(c.error));
        EXPECT_TRUE(uploaded.dropped());
        EXPECT_TRUE(downloading.dropped());

        std::weak_ptr<SyncSession> weak = session;
        session.reset();
        EXPECT_EQ(manager().find_live_session(path), nullptr);
        if (auto left = weak.lock()) {
            EXPECT_EQ(left->state(), SyncSession::PublicState::Inactive);
        }
    }
}

// A transaction whose changes no UPLOAD could carry is refused when it is
// committed, with an error naming its size and the limit, and nothing of it
// is kept: the file goes on syncing, and another client converges with it.
TEST_F(SyncSessionEndToEnd, ATransactionTooLargeToUploadIsRefusedWhenItIsCommitted)
{
    const std::string path = m_dir / "large.ombix";
    LocalFile file(path);
    try {
        file.put_texts(1, 17, 1024 * 1024);
        FAIL() << "committed";
    }
    catch (const sync::ChangesetTooLarge& e) {
        const std::string message = e.what();
        std::smatch found;
        ASSERT_TRUE(std::regex_search(message, found,
                                      std::regex("^The changes of this transaction take ([0-9]+) bytes, more than "
                                                 "the 16776704 bytes that one upload can carry \\(a message of at "
                                                 "most 16777216 bytes\\): write them in smaller transactions$")))
            << message;
        EXPECT_EQ(std::stoull(found[1]), e.size());
        EXPECT_GT(e.size(), 17u * 1024 * 1024);
        EXPECT_LT(e.size(), 18u * 1024 * 1024);
    }
    EXPECT_EQ(file.text_count(), 0u);

    const uint64_t version = file.set(1, 10);
    std::shared_ptr<SyncSession> session = manager().get_session(path, config());
    session->nonsync_transact_notify(version);
    ASSERT_TRUE(server_has(*m_server, "/items", 1));
    EXPECT_FALSE(wait_for_download(*session));

    const std::string other_path = m_dir / "other.ombix";
    LocalFile other(other_path);
    std::shared_ptr<SyncSession> other_session = manager().get_session(other_path, config());
    EXPECT_FALSE(wait_for_download(*other_session));
    EXPECT_EQ(other.items(), (std::map<int64_t, int64_t>{{1, 10}}));
    EXPECT_EQ(file.items(), other.items());
    EXPECT_TRUE(errors(0).empty());
}

// Transactions that each fit an UPLOAD are never put together into one that
// does not: a small one followed by one close to the limit goes in two.
TEST_F(SyncSessionEndToEnd, UploadsAreSplitWhereTheyWouldExceedTheLimit)
{
    const std::string path = m_dir / "split.ombix";
    LocalFile file(path);
    file.put_texts(1, 1, 100 * 1024);
    const uint64_t version = file.put_texts(2, 16, 1024 * 1024 - 4096);
    std::shared_ptr<SyncSession> session = manager().get_session(path, config());
    session->nonsync_transact_notify(version);
    EXPECT_TRUE(server_has(*m_server, "/items", 2));
    EXPECT_FALSE(wait_for_download(*session));
    EXPECT_TRUE(errors(0).empty());
}

size_t open_descriptors()
{
    size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator();
         ++it)
        ++count;
    return count;
}

// Every session has a connection of its own, which nothing can use once the
// session has ended: it closes then, rather than lingering for a session that
// never comes. A process that opens and closes a synchronised file hundreds of
// times holds as many descriptors as after the first time (client and server
// both live here: each connection is a socket on either side).
TEST_F(SyncSessionEndToEnd, AnEndedSessionsConnectionClosesWithIt)
{
    SyncConfig cycling = config();
    cycling.bind_session_handler = [](const std::string&, const SyncConfig& config,
                                      std::shared_ptr<SyncSession> session) {
        session->refresh_access_token("token-1", config.server_url);
    };
    manager().set_log_level(util::Logger::Level::error); // not a warning per connection
    const std::string path = m_dir / "cycled.ombix";
    // Each open makes a new session: the one before has ended.
    auto open_and_close = [&] {
        std::shared_ptr<SyncSession> session = manager().get_session(path, cycling);
        EXPECT_FALSE(wait_for_download(*session));
        session.reset();
        manager().wait_for_ended_sessions(path);
        EXPECT_FALSE(manager().find_live_session(path));
    };
    open_and_close();
    const size_t first = open_descriptors();
    for (int cycle = 0; cycle < 50; ++cycle)
        open_and_close();
    // The last sessions end on the client's thread, their sockets close a
    // moment later: bounded, and well short of any lingering connection.
    size_t now = open_descriptors();
    for (int i = 0; i < 1000 && now > first + 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = open_descriptors();
    }
    EXPECT_LE(now, first + 4);
    EXPECT_TRUE(errors(0).empty());
}

} // namespace

} // namespace test_sync_session_end_to_end
