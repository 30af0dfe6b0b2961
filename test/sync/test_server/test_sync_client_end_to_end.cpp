// The sync client end to end: local files written by the application, synced
// by sync::Client sessions through the sync test server over loopback, plain
// and TLS.

#include "sync/client/client.hpp"
#include "sync/client/protocol_error.hpp"
#include "sync/client/session.hpp"
#include "sync/test_server/test_server.hpp"

#include "core/group/group_shared.hpp"
#include "core/group/group_shared_lock_file.hpp"
#include "core/util/net/network_error.hpp"
#include "core/util/net/websocket.hpp"
#include "core/util/file.hpp"
#include "sync/client_history.hpp"
#include "sync/object.hpp"
#include "test/support/fork_test_util.hpp"
#include "test/support/test_ca.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

using namespace ombix;
using namespace ombix::sync;

namespace test_sync_client_end_to_end {

namespace {

const std::string token = "secret-token";

// The application's side of one local file: its own history and SharedGroup,
// as the object store would hold them.
class LocalFile {
public:
    explicit LocalFile(std::string path, bool sync_agent = false)
        : m_path(std::move(path))
        , m_history(create_client_history(m_path, {sync_agent, nullptr}))
        , m_sg(std::make_unique<SharedGroup>(*m_history))
    {
    }
    const std::string& path() const noexcept
    {
        return m_path;
    }
    /// Sets item `key`'s value, creating the table and the item when missing;
    /// answers the version committed.
    uint64_t set(int64_t key, int64_t value)
    {
        Group& g = m_sg->begin_write();
        TableRef items = create_table_with_primary_key(g, "class_Item", type_Int, "id");
        if (items->get_column_index("value") == Table::npos)
            items->add_column(type_Int, "value");
        TableInfoCache cache(g);
        const size_t row = create_object_with_primary_key(cache, *items, key);
        items->set_int(items->get_column_index("value"), row, value);
        return m_sg->commit();
    }
    /// Every item, by key.
    std::map<int64_t, int64_t> items()
    {
        std::map<int64_t, int64_t> result;
        const Group& g = m_sg->begin_read();
        if (ConstTableRef items = g.has_table("class_Item") ? g.get_table_by_name("class_Item") : ConstTableRef()) {
            const size_t id = items->get_column_index("id"), value = items->get_column_index("value");
            for (size_t row = 0; row < items->size(); ++row)
                result[items->get_int(id, row)] = value == Table::npos ? 0 : items->get_int(value, row);
        }
        m_sg->end_read();
        return result;
    }
    ClientFileIdentity identity()
    {
        uint64_t version;
        ClientFileIdentity id;
        SyncProgress progress;
        m_history->get_status(version, id, progress);
        return id;
    }

private:
    std::string m_path;
    std::unique_ptr<ClientHistory> m_history;
    std::unique_ptr<SharedGroup> m_sg;
};

struct Dir {
    std::string path = test::make_temp_dir("ombix_e2e_");
    ~Dir()
    {
        util::remove_dir_recursive(path);
    }
};

struct RunningClient {
    Client client;
    std::thread thread;
    explicit RunningClient(Client::Config config = quick())
        : client(std::move(config))
        , thread([this] { client.run(); })
    {
    }
    ~RunningClient()
    {
        client.stop();
        thread.join();
    }
    static Client::Config quick()
    {
        Client::Config config;
        config.connect_timeout = 10000;
        config.connection_linger_time = 100;
        config.one_connection_per_session = false;
        return config;
    }
};

/// Waits (bounded) for a wait of the session; the code it ended with.
std::error_code wait(Session& session, bool upload, bool download)
{
    auto done = std::make_shared<std::promise<std::error_code>>();
    std::future<std::error_code> result = done->get_future();
    session.async_wait_for(upload, download, [done](std::error_code ec) { done->set_value(ec); });
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        return std::make_error_code(std::errc::timed_out);
    return result.get();
}

TestServer::Config server_config()
{
    TestServer::Config config;
    config.settings.tokens = {token};
    return config;
}

// Two files of one server path: each gets its identity, writes concurrently
// (the same item set differently on both), uploads and downloads, and both
// end with the same items.
void converge(TestServer& server, Protocol protocol, Session::Config session_config)
{
    Dir dir;
    LocalFile a(dir.path + "/a.ombix"), b(dir.path + "/b.ombix");
    RunningClient running;
    Session sa(running.client, a.path(), session_config), sb(running.client, b.path(), session_config);
    std::mutex mutex;
    std::vector<uint64_t> progress_versions;
    sa.set_progress_callback([&](uint64_t, uint64_t, uint64_t uploaded, uint64_t uploadable, uint64_t version,
                                 uint64_t) {
        std::lock_guard<std::mutex> lock(mutex);
        progress_versions.push_back(version);
        EXPECT_LE(uploaded, uploadable);
    });
    std::vector<std::string> errors;
    for (Session* s : {&sa, &sb})
        s->set_error_handler([&](std::error_code ec, bool, const std::string& message) {
            std::lock_guard<std::mutex> lock(mutex);
            errors.push_back(ec.message() + ": " + message);
        });
    sa.bind("127.0.0.1", "/items", token, server.port(), protocol);
    sb.bind("127.0.0.1", "/items", token, server.port(), protocol);
    ASSERT_FALSE(wait(sa, true, true));
    ASSERT_FALSE(wait(sb, true, true));
    EXPECT_NE(a.identity().ident, 0u);
    EXPECT_NE(b.identity().ident, 0u);
    EXPECT_NE(a.identity().ident, b.identity().ident);

    // Concurrent edits: both create item 1 and set it, each adds one of its own.
    sa.nonsync_transact_notify(a.set(1, 10));
    sb.nonsync_transact_notify(b.set(1, 20));
    sa.nonsync_transact_notify(a.set(2, 30));
    sb.nonsync_transact_notify(b.set(3, 40));
    for (int round = 0; round < 2; ++round) {
        ASSERT_FALSE(wait(sa, true, true));
        ASSERT_FALSE(wait(sb, true, true));
    }
    const std::map<int64_t, int64_t> items_a = a.items(), items_b = b.items();
    EXPECT_EQ(items_a, items_b);
    EXPECT_EQ(items_a.size(), 3u);
    EXPECT_EQ(items_a.at(2), 30);
    EXPECT_EQ(items_a.at(3), 40);
    EXPECT_TRUE(items_a.at(1) == 10 || items_a.at(1) == 20);
    // Every upload reached the server once.
    EXPECT_EQ(server.history("/items").size(), 4u);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(errors.empty()) << errors.front();
    ASSERT_FALSE(progress_versions.empty());
    EXPECT_EQ(progress_versions.front(), 0u);
    EXPECT_EQ(progress_versions.back(), 1u);
}

} // namespace

TEST(SyncClientEndToEndConcurrent, TwoFilesConvergePlain)
{
    TestServer server(server_config());
    converge(server, Protocol::plain, {});
}

TEST(SyncClientEndToEndConcurrent, TwoFilesConvergeOverTls)
{
    test::TestCa ca;
    TestServer::Config config = server_config();
    config.certificate_file = ca.path("server.pem");
    config.private_key_file = ca.path("server.key");
    TestServer server(config);
    // The server's certificate is checked, against the test CA.
    test::TrustStoreOverride trust(ca.path("ca.pem"));
    converge(server, Protocol::tls, {});
}

// An "ombixs:" session against a server that speaks plain WebSocket: the
// server reads the TLS handshake as the start of a request and waits for the
// rest, and without a limit of its own the session would hear nothing until
// the connect timeout. It hears, within the TLS handshake's limit, an error
// whose message names TLS; a TLS server inside the limit is not affected.
TEST(SyncClientEndToEndConcurrent, ATlsSessionAgainstAPlainServerFailsItsHandshakeSoon)
{
    TestServer server(server_config());
    Dir dir;
    LocalFile app(dir.path + "/tls.ombix");
    Client::Config config = RunningClient::quick();
    config.connect_timeout = 60000;
    config.tls_handshake_timeout = 500;
    RunningClient running(config);
    Session session(running.client, app.path());
    auto heard = std::make_shared<std::promise<std::pair<std::error_code, std::string>>>();
    auto once = std::make_shared<std::once_flag>();
    session.set_error_handler([heard, once](std::error_code ec, bool, const std::string& message) {
        std::call_once(*once, [&] { heard->set_value({ec, message}); });
    });
    const auto started = std::chrono::steady_clock::now();
    session.bind("127.0.0.1", "/items", token, server.port(), Protocol::tls);
    std::future<std::pair<std::error_code, std::string>> error = heard->get_future();
    ASSERT_EQ(error.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    const auto [code, message] = error.get();
    EXPECT_EQ(code, make_error_code(Client::Error::connect_timeout));
    EXPECT_NE(message.find("TLS"), std::string::npos) << message;
    EXPECT_NE(message.find("ombixs:"), std::string::npos) << message;
}

// A file closed and opened again in one process: the new session is made
// while the event loop has not yet wound the old one down (it is held in a
// handler of the old one's), so the old one still holds the file's role. The
// role is this process's own, handed to the new session once the old one is
// gone: the new session does not read as standing by, at once or later.
TEST(SyncClientEndToEndConcurrent, AFileReopenedInOneProcessDoesNotStandBy)
{
    TestServer server(server_config());
    Dir dir;
    LocalFile app(dir.path + "/reopened.ombix");
    RunningClient running;
    auto first = std::make_unique<Session>(running.client, app.path());
    first->bind("127.0.0.1", "/items", token, server.port(), Protocol::plain);
    ASSERT_FALSE(wait(*first, true, true));

    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    first->async_wait_for(true, false, [&entered, released](std::error_code) {
        entered.set_value();
        released.wait();
    });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    first.reset();
    Session second(running.client, app.path());
    second.bind("127.0.0.1", "/items", token, server.port(), Protocol::plain);
    EXPECT_FALSE(second.is_standing_by());
    release.set_value();

    second.nonsync_transact_notify(app.set(1, 10));
    EXPECT_FALSE(wait(second, true, true));
    EXPECT_FALSE(second.is_standing_by());
    EXPECT_EQ(server.history("/items").size(), 1u);
}

// Another process holds the file's session; this one closes and opens the
// file over and over. Each new session stands by at once, as the one it
// replaces did: the closing session held no role that it could hand over,
// so the role check must not be skipped for it.
TEST(SyncClientEndToEndConcurrent, AFileReopenedBesideAnotherProcessesHolderStandsByEveryTime)
{
    Dir dir;
    const std::string path = dir.path + "/held.ombix";
    int to_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    // Forked before this process starts a thread; nothing listens on port 1,
    // and the holder needs no server to hold the role.
    const pid_t holder = test::fork_child([&] {
        ::close(to_child[1]);
        LocalFile file(path);
        RunningClient running;
        Session session(running.client, path);
        session.bind("127.0.0.1", "/items", token, 1, Protocol::plain);
        char byte;
        return ::read(to_child[0], &byte, 1) == 0 ? 0 : 1; // until the parent closes its end
    });
    ::close(to_child[0]);
    for (int i = 0; i < 2000 && !SharedLockFile::is_sync_agent_role_held(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(SharedLockFile::is_sync_agent_role_held(path));

    {
        RunningClient running;
        int not_standing_by = 0;
        for (int cycle = 0; cycle < 200; ++cycle) {
            Session session(running.client, path);
            session.bind("127.0.0.1", "/items", token, 1, Protocol::plain);
            not_standing_by += !session.is_standing_by();
            // Time for the event loop to take the session up, as an app's
            // open file's session is when it closes.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        EXPECT_EQ(not_standing_by, 0);
    }
    ::close(to_child[1]);
    EXPECT_EQ(test::wait_child(holder), 0);
}

/// Polls (bounded) until `done` holds.
template <class F>
bool eventually(F done)
{
    for (int i = 0; i < 2000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

// Devices that synced once come back after another wrote much, each uploads
// one offline change and leaves. The server keeps, for each, the changesets
// it had not seen, parsed for its next upload, while its session lives; once
// it leaves nothing of that is kept. A bound on what is kept holds too.
TEST(SyncClientEndToEndConcurrent, TheServerKeepsNothingForTheMergesOfADeviceThatLeft)
{
    TestServer server(server_config());
    Dir dir;
    RunningClient running;
    LocalFile writer(dir.path + "/writer.ombix");
    std::vector<std::unique_ptr<LocalFile>> devices;
    for (int d = 0; d < 3; ++d) {
        devices.push_back(std::make_unique<LocalFile>(dir.path + "/device" + std::to_string(d) + ".ombix"));
        Session once(running.client, devices.back()->path());
        once.bind("127.0.0.1", "/items", token, server.port(), Protocol::plain);
        ASSERT_FALSE(wait(once, true, true));
    }
    {
        Session session(running.client, writer.path());
        session.bind("127.0.0.1", "/items", token, server.port(), Protocol::plain);
        for (int64_t key = 1; key <= 100; ++key)
            session.nonsync_transact_notify(writer.set(key, key));
        ASSERT_FALSE(wait(session, true, false));
    }
    ASSERT_TRUE(eventually([&] { return server.kept_merge_bytes() == 0; }));

    std::vector<std::unique_ptr<Session>> back;
    for (int d = 0; d < 2; ++d) {
        back.push_back(std::make_unique<Session>(running.client, devices[d]->path()));
        back.back()->nonsync_transact_notify(devices[d]->set(1000 + d, d));
        back.back()->bind("127.0.0.1", "/items", token, server.port(), Protocol::plain);
        ASSERT_FALSE(wait(*back.back(), true, false));
    }
    const size_t both = server.kept_merge_bytes();
    EXPECT_GT(both, 0u);
    back[0].reset();
    EXPECT_TRUE(eventually([&] { return server.kept_merge_bytes() > 0 && server.kept_merge_bytes() < both; }))
        << server.kept_merge_bytes() << " of " << both;
    back[1].reset();
    EXPECT_TRUE(eventually([&] { return server.kept_merge_bytes() == 0; })) << server.kept_merge_bytes();

    // Bounded below what one device's merge reads: nothing is kept, even
    // while its session lives.
    TestServerSettings settings = server.settings();
    settings.kept_merge_bytes = both / 4;
    server.set_settings(settings);
    Session last(running.client, devices[2]->path());
    last.nonsync_transact_notify(devices[2]->set(2000, 2));
    last.bind("127.0.0.1", "/items", token, server.port(), Protocol::plain);
    ASSERT_FALSE(wait(last, true, false));
    EXPECT_EQ(server.kept_merge_bytes(), 0u);
    EXPECT_EQ(server.history("/items").size(), 103u);
}

// A session-level ERROR suspends that session alone; the other goes on over
// the same connection, and the first syncs after it is resumed.
TEST(SyncClientEndToEndConcurrent, SessionErrorSuspendsOnlyItsSession)
{
    TestServer::Config config = server_config();
    TestServerFault fault;
    fault.kind = TestServerFault::Kind::session_error;
    fault.trigger = TestServerFault::Trigger::bind;
    fault.error_code = int(ProtocolError::permission_denied);
    fault.try_again = true;
    fault.message = "not now";
    config.settings.faults = {fault};
    TestServer server(config);
    Dir dir;
    LocalFile a(dir.path + "/a.ombix"), b(dir.path + "/b.ombix");
    RunningClient running;
    Session sa(running.client, a.path()), sb(running.client, b.path());
    auto error = std::make_shared<std::promise<std::string>>();
    sa.set_error_handler([error](std::error_code ec, bool fatal, const std::string& message) {
        error->set_value(std::string(ec.category().name()) + ":" + std::to_string(ec.value()) + " " + message +
                         (fatal ? " fatal" : ""));
    });
    sa.bind("127.0.0.1", "/items", token, server.port(), Protocol::plain);
    auto heard = error->get_future();
    ASSERT_EQ(heard.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(heard.get(), std::string(protocol_error_category().name()) + ":206 not now");
    sb.bind("127.0.0.1", "/items", token, server.port(), Protocol::plain);
    sb.nonsync_transact_notify(b.set(1, 1));
    ASSERT_FALSE(wait(sb, true, true));
    EXPECT_NE(b.identity().ident, 0u);
    EXPECT_EQ(a.identity().ident, 0u);
    EXPECT_EQ(server.num_connections(), 1u);
    sa.cancel_reconnect_delay();
    ASSERT_FALSE(wait(sa, true, true));
    EXPECT_EQ(a.items(), b.items());
}

// A file the client cannot open is its session's error, heard by its error
// handler; the client, its thread and the other sessions go on.
TEST(SyncClientEndToEndConcurrent, FileThatCannotBeOpenedFailsItsSessionOnly)
{
    TestServer server(server_config());
    Dir dir;
    LocalFile good(dir.path + "/good.ombix");
    LocalFile plain(dir.path + "/plain.ombix");
    plain.set(1, 1);
    Session::Config wrong_key;
    wrong_key.encryption_key = std::array<char, 64>{};
    wrong_key.encryption_key->fill('k');
    struct Case {
        const char* name;
        std::string path;
        Session::Config config;
    };
    const Case cases[] = {{"wrong key", plain.path(), wrong_key}};
    RunningClient running;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session failing(running.client, c.path, c.config);
        auto error = std::make_shared<std::promise<bool>>();
        failing.set_error_handler([error](std::error_code, bool fatal, const std::string&) {
            error->set_value(fatal);
        });
        failing.bind("127.0.0.1", "/items", token, server.port(), Protocol::plain);
        auto heard = error->get_future();
        ASSERT_EQ(heard.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_TRUE(heard.get());
    }
    Session ok(running.client, good.path());
    ok.bind("127.0.0.1", "/items", token, server.port(), Protocol::plain);
    ok.nonsync_transact_notify(good.set(2, 2));
    ASSERT_FALSE(wait(ok, true, true));
    EXPECT_EQ(server.history("/items").size(), 1u);
}

// Wakes the session holding a file when another client commits to it for
// the holder to see, as the object store's listener does across processes.
struct HolderWaker {
    std::mutex mutex;
    Session* holder = nullptr;

    Client::Config config()
    {
        Client::Config config = RunningClient::quick();
        config.wake_other_processes = [this](const std::string&) {
            std::lock_guard<std::mutex> lock(mutex);
            if (holder)
                holder->nonsync_transact_notify(0);
        };
        return config;
    }
    void forget()
    {
        std::lock_guard<std::mutex> lock(mutex);
        holder = nullptr;
    }
};

// Two clients' sessions of one file, as two processes would have: the second
// finds the file's role held and stands by, without an error. The first
// uploads what the application commits, and the second's waits are answered
// from what the first records in the file; once the first ends, the second
// takes the file's session and uploads by itself.
TEST(SyncClientEndToEndConcurrent, ASecondSessionOfAFileStandsByUntilTheFirstEnds)
{
    TestServer server(server_config());
    Dir dir;
    LocalFile app(dir.path + "/shared.ombix");
    RunningClient first_client;
    auto first = std::make_unique<Session>(first_client.client, app.path());
    first->bind("127.0.0.1", "/items", token, server.port(), Protocol::plain);
    ASSERT_FALSE(wait(*first, true, true));

    // The application wakes the holder's process when the standing-by client
    // commits, as the object store does.
    HolderWaker waker;
    waker.holder = first.get();
    RunningClient second_client(waker.config());
    Session second(second_client.client, app.path());
    std::mutex mutex;
    std::vector<std::string> errors;
    uint64_t uploaded = 0, uploadable = 0;
    second.set_error_handler([&](std::error_code ec, bool, const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back(ec.message() + ": " + message);
    });
    second.set_progress_callback([&](uint64_t, uint64_t, uint64_t up, uint64_t upable, uint64_t, uint64_t) {
        std::lock_guard<std::mutex> lock(mutex);
        uploaded = up;
        uploadable = upable;
    });
    second.bind("127.0.0.1", "/items", token, server.port(), Protocol::plain);
    for (int i = 0; i < 1000 && !second.is_standing_by(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(second.is_standing_by());

    const uint64_t v1 = app.set(1, 10);
    first->nonsync_transact_notify(v1);
    second.nonsync_transact_notify(v1);
    EXPECT_FALSE(wait(second, true, false));
    EXPECT_FALSE(wait(second, false, true));
    EXPECT_FALSE(wait(second, true, true));
    EXPECT_EQ(server.history("/items").size(), 1u);
    EXPECT_TRUE(second.is_standing_by());
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_GT(uploadable, 0u);
        EXPECT_EQ(uploaded, uploadable);
    }

    // A wait made while standing by, for a commit the first session never
    // hears of, is answered once the second has taken the file's session.
    const uint64_t v2 = app.set(2, 20);
    auto done = std::make_shared<std::promise<std::error_code>>();
    std::future<std::error_code> answered = done->get_future();
    second.async_wait_for(true, false, [done](std::error_code ec) { done->set_value(ec); });
    second.nonsync_transact_notify(v2);
    waker.forget();
    first.reset();
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(answered.get());
    for (int i = 0; i < 1000 && second.is_standing_by(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(second.is_standing_by());
    EXPECT_FALSE(wait(second, true, true));
    EXPECT_EQ(server.history("/items").size(), 2u);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(errors.empty()) << errors.front();
}

// A standing-by session's download wait is answered only once the holder has
// heard from the server after the wait began: with the holder unable to reach
// the server while another file uploads to it, the wait stays open and the
// file holds none of those uploads, as the holder's own wait would; once the
// holder reaches the server again, the wait is answered with the uploads in
// the file. With the holder online and nothing new, it is answered too.
TEST(SyncClientEndToEndConcurrent, AStandingByDownloadWaitWaitsForTheHolderToHearFromTheServer)
{
    TestServer server(server_config());
    Dir dir;
    LocalFile app(dir.path + "/shared.ombix"), writer(dir.path + "/writer.ombix");
    RunningClient first_client;
    Session first(first_client.client, app.path());
    first.bind("127.0.0.1", "/items", token, server.port(), Protocol::plain);
    ASSERT_FALSE(wait(first, true, true));
    HolderWaker waker;
    waker.holder = &first;
    RunningClient second_client(waker.config());
    Session second(second_client.client, app.path());
    second.bind("127.0.0.1", "/items", token, server.port(), Protocol::plain);
    ASSERT_TRUE(second.is_standing_by());
    EXPECT_FALSE(wait(second, false, true)); // online, nothing new

    // Nothing listens on port 1: the holder is offline from here.
    first.override_server("127.0.0.1", 1);
    Session writing(second_client.client, writer.path());
    writing.bind("127.0.0.1", "/items", token, server.port(), Protocol::plain);
    for (int64_t key = 1; key <= 20; ++key)
        writing.nonsync_transact_notify(writer.set(key, key * 10));
    ASSERT_FALSE(wait(writing, true, false));
    ASSERT_EQ(server.history("/items").size(), 20u);

    auto done = std::make_shared<std::promise<std::error_code>>();
    std::future<std::error_code> answered = done->get_future();
    second.async_wait_for(false, true, [done](std::error_code ec) { done->set_value(ec); });
    // The wait has been looked at many times over (every quarter of a second,
    // and at once when it was made) and is still open.
    EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(1000)), std::future_status::timeout);
    EXPECT_TRUE(app.items().empty());

    first.override_server("127.0.0.1", server.port());
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(answered.get());
    EXPECT_EQ(app.items().size(), 20u);
    EXPECT_TRUE(second.is_standing_by());
    waker.forget();
}

// Each injected fault ends in its error, heard by the session's error handler,
// and a reconnect; once it has cleared, every local write reaches the other
// file, and the server holds each exactly once.
TEST(SyncClientEndToEndConcurrent, InjectedFaultsLoseNothing)
{
    using K = TestServerFault::Kind;
    using T = TestServerFault::Trigger;
    struct Case {
        const char* name;
        std::optional<TestServerFault> fault;
        int handshake_status;
        std::error_code expected;
        bool fatal;
    };
    auto fault = [](K kind, T trigger, int code = 0, bool try_again = false) {
        TestServerFault f;
        f.kind = kind;
        f.trigger = trigger;
        f.error_code = code;
        f.try_again = try_again;
        return f;
    };
    using util::websocket::Error;
    const Case cases[] = {
        {"connection error, try again", fault(K::connection_error, T::upload, 101, true), 0,
         ProtocolError::other_error, false},
        {"connection error, final", fault(K::connection_error, T::upload, 105, false), 0,
         ProtocolError::wrong_protocol_version, true},
        {"unknown error code", fault(K::session_error, T::upload, 299, true), 0, Client::Error::bad_error_code, true},
        {"malformed head", fault(K::malformed_head, T::upload), 0, Client::Error::bad_syntax, true},
        {"wrong size", fault(K::wrong_size, T::upload), 0, Client::Error::bad_changeset_size, true},
        {"bad progress", fault(K::bad_progress, T::upload), 0, Client::Error::bad_progress, true},
        {"dropped", fault(K::drop, T::upload), 0, util::network::error::end_of_input, false},
        {"stalled", fault(K::stall, T::upload), 0, Client::Error::pong_timeout, false},
        {"401", std::nullopt, 401, Error::bad_response_401_unauthorized, true},
        {"503", std::nullopt, 503, Error::bad_response_503_service_unavailable, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer::Config config = server_config();
        if (c.fault)
            config.settings.faults = {*c.fault};
        config.settings.handshake_status = c.handshake_status;
        TestServer server(config);
        Dir dir;
        LocalFile a(dir.path + "/a.ombix"), b(dir.path + "/b.ombix");
        a.set(1, 1);
        Client::Config client_config = RunningClient::quick();
        client_config.reconnect_mode = Client::ReconnectMode::testing; // waits for cancel_reconnect_delay
        client_config.ping_keepalive_period = 300;
        client_config.pong_keepalive_timeout = 300;
        RunningClient running(client_config);
        Session sa(running.client, a.path());
        auto error = std::make_shared<std::promise<std::pair<std::error_code, bool>>>();
        auto once = std::make_shared<std::once_flag>();
        sa.set_error_handler([error, once](std::error_code ec, bool fatal, const std::string&) {
            std::call_once(*once, [&] { error->set_value({ec, fatal}); });
        });
        sa.bind("127.0.0.1", "/items", token, server.port(), Protocol::plain);
        auto heard = error->get_future();
        ASSERT_EQ(heard.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        const auto [ec, fatal] = heard.get();
        EXPECT_EQ(ec, c.expected) << ec.message();
        EXPECT_EQ(fatal, c.fatal);

        // The fault clears; the session writes on and reconnects.
        TestServerSettings settings = server.settings();
        settings.faults.clear();
        settings.handshake_status = 0;
        server.set_settings(settings);
        sa.nonsync_transact_notify(a.set(2, 2));
        sa.cancel_reconnect_delay();
        ASSERT_FALSE(wait(sa, true, true));
        Session sb(running.client, b.path());
        sb.bind("127.0.0.1", "/items", token, server.port(), Protocol::plain);
        ASSERT_FALSE(wait(sb, false, true));
        const std::map<int64_t, int64_t> expected{{1, 1}, {2, 2}};
        EXPECT_EQ(b.items(), expected);
        EXPECT_EQ(server.history("/items").size(), 2u);
    }
}

} // namespace test_sync_client_end_to_end
