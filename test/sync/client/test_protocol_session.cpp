// The session protocol against a sync server played by each test on
// loopback, with the file's history kept in memory.

#include "sync/client/connection.hpp"
#include "sync/client/protocol_error.hpp"
#include "sync/client/protocol_session.hpp"

#include "core/util/file.hpp"
#include "core/util/net/deadline_timer.hpp"
#include "test/support/scripted_sync_server.hpp"
#include "test/support/scripted_transport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <thread>

using namespace ombix;
using namespace ombix::sync;
using test::SyncPeer;
using Connection = ClientImplBase::Connection;

namespace test_protocol_session {

namespace {

// Local changeset i produced version i + 1; every one is uploadable.
struct FakeHistory : SessionHistory {
    // What the file holds between connections: tests fill these in before the session reads them
    // and look at them again after the exchange.
    ClientFileIdentity identity;
    ProgressRecord progress;
    std::vector<std::string> local;
    std::vector<std::string> integrated;
    // Each hook runs before its method changes or returns anything, so one that throws leaves the
    // history as it was. An empty hook is skipped.
    std::function<void()> fail_on_status, fail_on_integrate;
    bool refuse = false;
    int stores = 0;

    void get_status(uint64_t& version, ClientFileIdentity& id, ProgressRecord& p) override
    {
        if (fail_on_status)
            fail_on_status();
        // The version is the number of entries in local, so {"one", "two"} is at version 2 and an
        // empty list is at version 0.
        version = local.size();
        id = identity;
        p = progress;
    }
    void set_client_file_ident(const ClientFileIdentity& id) override
    {
        identity = id;
    }
    void set_sync_progress(const ProgressRecord& p) override
    {
        progress = p;
        ++stores;
    }
    // Scans the versions after the cursor up to and including end, which must not exceed the
    // number of entries in local. With the cursor at 0 and end at 2 it gives versions 1 and 2,
    // stamped 1001 and 1002.
    void find_uploadable_changesets(UploadCursor& cursor, uint64_t end, std::vector<UploadChangeset>& out) override
    {
        for (uint64_t v = cursor.client_version + 1; v <= end; ++v) {
            UploadChangeset c;
            c.client_version = v;
            c.origin_timestamp = 1000 + v;
            c.last_integrated_server_version = progress.download_server_version;
            // Versions count from 1 and the vector from 0, hence v - 1.
            c.changeset = BinaryData(local[v - 1].data(), local[v - 1].size());
            out.push_back(std::move(c));
        }
        // Moving the cursor to end makes the next scan start at end + 1, so the versions just
        // handed out are not handed out again.
        cursor.client_version = end;
    }
    // Takes a DOWNLOAD in one of three ways: the hook may throw, refuse makes it return false with
    // bad_changeset, and otherwise the changesets and the progress are stored. Both failures come
    // before the first change, which is what lets the tests expect an untouched history after
    // them.
    bool integrate_server_changesets(const ProgressRecord& p, const DownloadedChangeset* c, size_t n,
                                     IntegrationError& error, std::string&, uint64_t& produced, util::Logger&,
                                     TransactReporter*) override
    {
        if (fail_on_integrate)
            fail_on_integrate();
        if (refuse) {
            error = IntegrationError::bad_changeset;
            return false;
        }
        for (size_t i = 0; i < n; ++i) {
            integrated.emplace_back(c[i].data, c[i].size);
            local.emplace_back(); // a received changeset makes a version too
        }
        // The progress is stored in the same call as the changesets it covers. If it were stored
        // for a DOWNLOAD that failed, the next IDENT would ask from behind that DOWNLOAD and its
        // changesets would be skipped.
        progress = p;
        // The version after the last received changeset: two local entries and one received give
        // 3, which the session reports as "integrated 3".
        produced = local.size();
        return true;
    }
};

// A session that turns each report into a line of text, prefixed with its session ident, in a list
// shared by the sessions of one connection. The tests then wait for and compare these lines
// instead of looking into the session.
class TestSession : public ProtocolSession {
public:
    TestSession(Connection& connection, uint64_t ident, FakeHistory& history, std::vector<std::string>& events)
        : ProtocolSession(connection, ident, nullptr)
        , m_history(history)
        , m_events(events)
    {
    }
    // The BIND message carries the sizes of these two and then both without a separator, which is
    // why the tests expect "3 3" and "/dbtok".
    std::string path = "/db";
    std::string token = "tok";
    // Called from inside the report, so a test can act on the session while it is still handling
    // the event that is being reported.
    std::function<void(const std::string&)> on_event;

private:
    // Held by reference: the history and the event list must outlive the session, which belongs to
    // the connection once attached.
    FakeHistory& m_history;
    std::vector<std::string>& m_events;

    const std::string& server_path() override
    {
        return path;
    }
    const std::string& signed_user_token() override
    {
        return token;
    }
    SessionHistory& history() override
    {
        return m_history;
    }
    void record(const std::string& event)
    {
        // The event is stored before the callback runs, so events that the callback itself causes
        // come after it in the list.
        m_events.push_back(std::to_string(session_ident()) + " " + event);
        if (on_event)
            on_event(event);
    }
    void report_changesets_integrated(uint64_t version) override
    {
        record("integrated " + std::to_string(version));
    }
    void report_upload_completed() override
    {
        record("upload completed");
    }
    void report_download_completed() override
    {
        record("download completed");
    }
    void report_suspended(std::error_code ec, const std::string& message, bool fatal) override
    {
        // A server error 206 with the text "denied" on session 1 becomes "1 suspended 206
        // 'denied'", with " fatal" appended when the flag is set.
        record("suspended " + std::to_string(ec.value()) + " '" + message + "'" + (fatal ? " fatal" : ""));
    }
    void report_local_failure(std::error_code ec, const std::string& message) override
    {
        record("local failure " + std::to_string(ec.value()) + " '" + message + "'");
    }
    void report_resumed() override
    {
        record("resumed");
    }
};

// Records the end of a connection in the same list as the session events, without a session ident
// since it concerns them all.
class TestConnection : public Connection {
public:
    using Connection::Connection;
    // The inherited constructors cannot take this pointer, so it has to be set before the
    // connection is started: the report below uses it unchecked.
    std::vector<std::string>* events = nullptr;

private:
    std::string request_path() override
    {
        return "/ombix-sync/db";
    }
    void report_disconnected(std::error_code ec, bool fatal, const std::optional<std::string>&) override
    {
        events->push_back("disconnected " + std::to_string(ec.value()) + (fatal ? " fatal" : ""));
    }
};

// A client with one connection to the given loopback port, run by the test itself. The member
// order matters: the client's configuration points to the logger, and the connection refers to the
// client and the events, so each is built after what it uses and destroyed before it.
struct Harness {
    test::RecordingLogger logger{util::Logger::Level::all};
    ClientImplBase client;
    std::vector<std::string> events;
    std::unique_ptr<TestConnection> connection;

    explicit Harness(uint16_t port, bool compaction = false)
        : client(config(compaction))
    {
        connection = std::make_unique<TestConnection>(client, "Connection[1]: ", Protocol::plain, "127.0.0.1",
                                                      port, false, std::nullopt, nullptr, ReconnectInfo());
        connection->events = &events;
        connection->start();
    }
    ~Harness()
    {
        // The connection goes first, so that whatever its end adds to the events and the log is
        // still printed below.
        connection.reset();
        // HasFailure covers the whole running test, so in a test with several cases the ones after
        // a failed case print their events and log too.
        if (::testing::Test::HasFailure()) {
            for (const auto& e : events)
                std::cerr << "event: " << e << "\n";
            for (const auto& line : logger.lines)
                std::cerr << "log: " << line.second << "\n";
        }
    }
    // Called while the client member is being constructed, so it may use only the logger, which is
    // declared before it.
    ClientImplBase::Config config(bool compaction)
    {
        ClientImplBase::Config c;
        c.logger = &logger;
        c.connect_timeout = 5000;
        c.connection_linger_time = 5000;
        c.pong_keepalive_timeout = 60000;
        // The option is the opposite of the parameter: a Harness made with the default false has
        // upload compaction disabled.
        c.disable_upload_compaction = !compaction;
        return c;
    }
    // The connection takes ownership, so the returned reference is good only as long as the
    // connection keeps the session. Idents come from this harness's own client, and the tests rely
    // on the first session added being 1 and the second 2.
    TestSession& add(FakeHistory& history)
    {
        auto owned = std::make_unique<TestSession>(*connection, client.make_session_ident(), history, events);
        TestSession& session = *owned;
        connection->attach_session(std::move(owned));
        return session;
    }
    // Compares whole entries, so the session ident, the code and the quoted text are all part of
    // what is looked for.
    bool has(const std::string& event) const
    {
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    /// Runs the loop until `done` holds (checked every few milliseconds);
    /// false when it did not within the time. The loop is left by an
    /// exception, so that a later call can run it again (stopping is final).
    bool run_until(std::function<bool()> done, int64_t timeout_ms = 10000)
    {
        // A type local to this function, so the handler below catches nothing but the exit made
        // here. Exceptions of other types from the event loop reach the test.
        struct Leave {};
        util::network::DeadlineTimer timer(client.service());
        int64_t waited = 0;
        bool met = false;
        // Each call starts one wait of 5 ms and returns; the handler starts the next by calling
        // poll again from the loop, so the calls do not nest. The lambda refers to these locals,
        // which is fine because run() is left before they go.
        std::function<void()> poll = [&] {
            timer.async_wait_for(5, [&](std::error_code ec) {
                if (ec)
                    return;
                // Counts timer rounds, not clock time: the default limit of 10000 allows 2000
                // checks, and slow handlers stretch the real time beyond it.
                waited += 5;
                // The condition runs between other handlers on the thread that runs the loop, so
                // it can look at sessions and histories without a lock. The first check comes
                // after 5 ms, even if the condition holds already.
                met = done();
                // Thrown before a new wait is started, so no poll is pending when the loop is
                // left.
                if (met || waited >= timeout_ms)
                    throw Leave();
                poll();
            });
        };
        poll();
        try {
            client.service().run();
        }
        catch (const Leave&) {
        }
        // Still false if the time ran out or the loop returned by itself.
        return met;
    }
};

// Reads the client's opening request and accepts it. With an empty request there is nothing to
// accept, and the caller gets the empty string.
std::string handshake(SyncPeer& peer)
{
    const std::string request = peer.read_request();
    if (!request.empty())
        peer.accept(request);
    return request;
}

// The placeholder for a missing message still takes a place in the recorded list, so a comparison
// shows where the exchange stopped and the entries after it keep their positions.
std::string next_message(SyncPeer& peer)
{
    std::string payload;
    return peer.read_frame_of(2, payload) ? payload : "(none)";
}

// Builds a DOWNLOAD with the progress fields in the order the message has them and the body size
// worked out from the body. An empty body makes a message that only reports progress, which some
// tests use to confirm an upload.
std::string download(uint64_t session, const ProgressRecord& p, const std::string& body = "")
{
    return "download " + std::to_string(session) + " " + std::to_string(p.download_server_version) + " " +
           std::to_string(p.download_client_version) + " " + std::to_string(p.latest_server_version) + " " +
           std::to_string(p.latest_server_version_salt) + " " + std::to_string(p.upload_client_version) + " " +
           std::to_string(p.upload_server_version) + " " + std::to_string(p.downloadable_bytes) + " 0 " +
           std::to_string(body.size()) + " 0\n" + body;
}

// One changeset of a DOWNLOAD body: (1, 0, 8, "xyz") gives "1 0 7 8 3 3 xyz", with the size
// written twice. Entries can be joined without a separator, because the size tells where the bytes
// end.
std::string changeset_entry(uint64_t server_version, uint64_t client_version, uint64_t origin,
                            const std::string& bytes)
{
    return std::to_string(server_version) + " " + std::to_string(client_version) + " 7 " + std::to_string(origin) +
           " " + std::to_string(bytes.size()) + " " + std::to_string(bytes.size()) + " " + bytes;
}

} // namespace

TEST(SyncSessionProtocol, NewFileGetsIdentityUploadsAndIsAcknowledged)
{
    test::ScriptedSyncServer server;
    std::vector<std::string> received;
    server.serve({[&](SyncPeer& peer) {
        handshake(peer);
        // The BIND comes alone: without an identity the client has nothing to put in an IDENT
        // until the server answers.
        received.push_back(next_message(peer));
        peer.send_binary("ident 1 5 77\n");
        received.push_back(next_message(peer));
        received.push_back(next_message(peer));
        ProgressRecord p;
        // Confirms both local versions, which is what completes the upload. The changeset in the
        // same message comes from file 8, not from the client's own file 5, or it would be
        // refused.
        p.upload_client_version = 2;
        p.latest_server_version = p.download_server_version = 1;
        p.latest_server_version_salt = 9;
        peer.send_binary(download(1, p, changeset_entry(1, 0, 8, "xyz")));
        peer.wait_for_close(2000);
    }});
    Harness h(server.port());
    FakeHistory history;
    history.local = {"one", "two"};
    TestSession& session = h.add(history);
    session.request_upload_completion();
    ASSERT_TRUE(h.run_until([&] { return h.has("1 upload completed"); }));

    // The completion follows from the DOWNLOAD, which the script sends after its third read, so
    // all three messages are there by now.
    ASSERT_EQ(received.size(), 3u);
    // The last 1 asks for an identity; a file that already has one sends 0 here, as in the tests
    // below.
    EXPECT_EQ(received[0], std::string("bind 1 3 3 1\n/dbtok"));
    EXPECT_EQ(received[1], "ident 1 5 77 0 0 0 0\n");
    // Each entry is 13 characters of numbers and spaces plus 3 bytes of changeset, 16 in all, so
    // two of them give the body size 32.
    EXPECT_EQ(received[2], "upload 1 0 32 0\n1 0 1001 0 3 one2 0 1002 0 3 two");
    EXPECT_EQ(history.identity.ident, 5u);
    EXPECT_EQ(history.identity.salt, 77);
    EXPECT_EQ(history.integrated, std::vector<std::string>{"xyz"});
    EXPECT_EQ(history.progress.upload_client_version, 2u);
    EXPECT_EQ(session.progress().latest_server_version_salt, 9);
    EXPECT_TRUE(h.has("1 integrated 3"));
    // Ends the session while the history it refers to still exists, and closes the connection the
    // server script is waiting on, so that the join can return.
    h.connection.reset();
    server.join();
}

// Each case: what the session has stored, then one DOWNLOAD for it after its
// IDENT, and the error that ends the connection (0: accepted).
TEST(SyncSessionProtocol, DownloadChecks)
{
    struct Case {
        const char* name;
        ProgressRecord p;
        std::string body;
        int error;
    };
    // Stored: latest 5, download (4, 2), upload (2, 3); three local versions.
    ProgressRecord s;
    s.latest_server_version = 5;
    s.download_server_version = 4;
    s.download_client_version = 2;
    s.upload_client_version = 2;
    s.upload_server_version = 3;
    // Each case changes a copy of the stored progress, so only the named fields differ from a
    // DOWNLOAD that would be accepted.
    auto with = [&](std::function<void(ProgressRecord&)> change) {
        ProgressRecord p = s;
        change(p);
        return p;
    };
    const int ok = 0, progress = int(Client::Error::bad_progress);
    // The bounds come from the stored values: check 1 takes the latest version back from 5 to 4,
    // check 3 confirms version 4 when only 3 exist, check 5 downloads 6 when the latest is 5, and
    // check 7 has a download client version of 3 above the confirmed 2. For the changesets, server
    // versions must rise strictly above 4, while client versions may repeat.
    const Case cases[] = {
        {"same progress", s, "", ok},
        {"check 1", with([](auto& p) { p.latest_server_version = 4; }), "", progress},
        {"check 2", with([](auto& p) { p.upload_client_version = 1; }), "", progress},
        {"check 3", with([](auto& p) { p.upload_client_version = 4; }), "", progress},
        {"check 4", with([](auto& p) { p.download_server_version = 3; }), "", progress},
        {"check 5", with([](auto& p) { p.download_server_version = 6; }), "", progress},
        {"check 6", with([](auto& p) { p.download_client_version = 1; }), "", progress},
        {"check 7", with([](auto& p) { p.download_client_version = 3; p.upload_client_version = 2; }), "", progress},
        {"two changesets", with([](auto& p) { p.download_server_version = 5; p.download_client_version = 2; }),
         changeset_entry(5, 2, 8, "a") , ok},
        {"equal server versions", with([](auto& p) { p.latest_server_version = 7; p.download_server_version = 7; }),
         changeset_entry(6, 2, 8, "a") + changeset_entry(6, 2, 8, "b"), int(Client::Error::bad_server_version)},
        {"server version at the stored one", with([](auto& p) { p.download_server_version = 5; }),
         changeset_entry(4, 2, 8, "a"), int(Client::Error::bad_server_version)},
        {"server version above the progress", with([](auto& p) { p.download_server_version = 5; }),
         changeset_entry(6, 2, 8, "a"), int(Client::Error::bad_server_version)},
        {"equal client versions", with([](auto& p) { p.latest_server_version = 7; p.download_server_version = 7; }),
         changeset_entry(6, 2, 8, "a") + changeset_entry(7, 2, 8, "b"), ok},
        {"client version going back", with([](auto& p) { p.download_server_version = 5; }),
         changeset_entry(5, 1, 8, "a"), int(Client::Error::bad_client_version)},
        {"client version above the progress", with([](auto& p) { p.download_server_version = 5; }),
         changeset_entry(5, 3, 8, "a"), int(Client::Error::bad_client_version)},
        {"own origin", with([](auto& p) { p.download_server_version = 5; }), changeset_entry(5, 2, 3, "a"),
         int(Client::Error::bad_origin_file_ident)},
        {"origin 0", with([](auto& p) { p.download_server_version = 5; }), changeset_entry(5, 2, 0, "a"),
         int(Client::Error::bad_origin_file_ident)},
    };
    // Every case gets its own server, harness and history, so the session is always number 1 and
    // starts from the same stored state.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScriptedSyncServer server;
        server.serve({[&](SyncPeer& peer) {
            handshake(peer);
            next_message(peer); // BIND
            next_message(peer); // IDENT
            peer.send_binary(download(1, c.p, c.body));
            peer.send_binary("mark 1 1\n");
            peer.wait_for_close(2000);
        }});
        Harness h(server.port());
        FakeHistory history;
        // File 3 is the client itself, which is why the "own origin" case fails with origin 3
        // while 8 passes.
        history.identity = {3, 1};
        history.progress = s;
        history.local = {"a", "b", "c"};
        TestSession& session = h.add(history);
        session.request_download_completion();
        // The answer to the MARK comes after the DOWNLOAD on the same connection, so its
        // completion shows that the DOWNLOAD before it was accepted. A refused one ends the
        // connection instead.
        const std::string end = c.error ? "disconnected " + std::to_string(c.error) + " fatal" : "1 download completed";
        ASSERT_TRUE(h.run_until([&] { return h.has(end); }));
        if (c.error) {
            // A refused DOWNLOAD leaves the stored progress as it was.
            EXPECT_EQ(history.progress.download_server_version, 4u);
            EXPECT_TRUE(history.integrated.empty());
        }
        else {
            EXPECT_EQ(history.progress.download_server_version, c.p.download_server_version);
        }
        h.connection.reset();
        server.join();
    }
}

TEST(SyncSessionProtocol, MessagesOutOfOrderOrUnasked)
{
    struct Case {
        const char* name;
        bool identified; // the file has an identity, so IDENT goes out after BIND
        std::string message;
        int error;
    };
    const Case cases[] = {
        {"download before ident", false, download(1, ProgressRecord()), int(Client::Error::bad_message_order)},
        {"ident twice", true, "ident 1 4 4\n", int(Client::Error::bad_message_order)},
        {"ident 0", false, "ident 1 0 4\n", int(Client::Error::bad_client_file_ident)},
        {"salt 0", false, "ident 1 4 0\n", int(Client::Error::bad_client_file_ident_salt)},
        {"unbound before unbind", true, "unbound 1\n", int(Client::Error::bad_message_order)},
        {"alloc", true, "alloc 1 4\n", int(Client::Error::bad_message_order)},
        {"mark above the sent", true, "mark 1 2\n", int(Client::Error::bad_request_ident)},
        {"mark 0", true, "mark 1 0\n", int(Client::Error::bad_request_ident)},
        {"connection-level code", true, "error 101 0 0 1\n", int(Client::Error::bad_error_code)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScriptedSyncServer server;
        server.serve({[&](SyncPeer& peer) {
            handshake(peer);
            next_message(peer);
            // With an identity the client goes on to IDENT and MARK without waiting, and reading
            // both makes sure that request 1 has been sent before the test message arrives.
            // Without one, nothing follows the BIND.
            if (c.identified) {
                next_message(peer); // IDENT
                next_message(peer); // MARK 1
            }
            peer.send_binary(c.message);
            peer.wait_for_close(2000);
        }});
        Harness h(server.port());
        FakeHistory history;
        if (c.identified)
            history.identity = {3, 1};
        TestSession& session = h.add(history);
        // Makes the session send MARK 1 once identified, so the mark cases have one request
        // outstanding: an answer of 2 is above it and 0 is below any request.
        session.request_download_completion();
        const std::string end = "disconnected " + std::to_string(c.error) + " fatal";
        ASSERT_TRUE(h.run_until([&] { return h.has(end); }));
        h.connection.reset();
        server.join();
    }
}

TEST(SyncSessionProtocol, MarkAnsweredOnceInOrder)
{
    test::ScriptedSyncServer server;
    std::vector<std::string> received;
    server.serve({[&](SyncPeer& peer) {
        handshake(peer);
        for (int i = 0; i < 3; ++i)
            received.push_back(next_message(peer));
        // Answer 1 is below the MARK that was sent, 2, and completes nothing. The first 2
        // completes the wait and the second 2 has no request left to answer, which ends the
        // connection.
        peer.send_binary("mark 1 1\n");
        peer.send_binary("mark 1 2\n");
        peer.send_binary("mark 1 2\n"); // repeats the last answer
        peer.wait_for_close(2000);
    }});
    Harness h(server.port());
    FakeHistory history;
    history.identity = {3, 1};
    TestSession& session = h.add(history);
    // Both requests are made before the loop runs, so nothing has been sent yet when the second
    // one raises the request number to 2.
    session.request_download_completion();
    session.request_download_completion();
    const std::string end = "disconnected " + std::to_string(int(Client::Error::bad_request_ident)) + " fatal";
    ASSERT_TRUE(h.run_until([&] { return h.has(end); }));
    // Two requests before the first was sent make one MARK; its answer completes both.
    const std::vector<std::string> expected{"bind 1 3 3 0\n/dbtok", "ident 1 3 1 0 0 0 0\n", "mark 1 2\n"};
    EXPECT_EQ(received, expected);
    // The two requests share one report, since a single answer settled both.
    EXPECT_EQ(std::count(h.events.begin(), h.events.end(), "1 download completed"), 1);
    h.connection.reset();
    server.join();
}

// A session-level ERROR suspends its session alone: it sends UNBIND, the other
// session goes on, and after resumption the first binds again on the same
// connection.
TEST(SyncSessionProtocol, SessionErrorSuspendsOnlyItsSession)
{
    test::ScriptedSyncServer server;
    std::vector<std::string> received;
    // The script fills the list while the test runs the loop, so the test watches this flag and
    // reads the list only after the join.
    std::atomic<bool> all_received{false};
    server.serve({[&](SyncPeer& peer) {
        handshake(peer);
        for (int i = 0; i < 5; ++i)
            received.push_back(next_message(peer)); // BIND and IDENT of each, MARK of the second
        // The 6 is the size of "denied" and the last 1 is the session the error is for.
        peer.send_binary("error 206 6 1 1\ndenied");
        received.push_back(next_message(peer)); // UNBIND of session 1
        // Sent after session 1's UNBIND was read, so the completion of session 2 shows that it
        // still works once the other has left.
        peer.send_binary("mark 2 1\n");
        // No UNBOUND is sent in this script: after the ERROR and its own UNBIND the session does
        // not need one to bind again.
        received.push_back(next_message(peer)); // session 1 binds again
        received.push_back(next_message(peer));
        all_received = true;
        peer.wait_for_close(2000);
    }});
    Harness h(server.port());
    FakeHistory first, second;
    first.identity = {3, 1};
    second.identity = {4, 1};
    TestSession& one = h.add(first);
    TestSession& two = h.add(second);
    two.request_download_completion();
    // Waiting for both makes sure that the resume below meets a session that is already suspended.
    ASSERT_TRUE(h.run_until([&] { return h.has("2 download completed") && one.is_suspended(); }));
    EXPECT_TRUE(h.has("1 suspended 206 'denied'"));
    EXPECT_EQ(h.connection->state(), Connection::State::connected);
    one.resume_session();
    ASSERT_TRUE(h.run_until([&] { return all_received.load(); }));
    h.connection.reset();
    server.join();
    const std::vector<std::string> expected{
        "bind 1 3 3 0\n/dbtok", "bind 2 3 3 0\n/dbtok", "ident 1 3 1 0 0 0 0\n", "ident 2 4 1 0 0 0 0\n",
        "mark 2 1\n",           "unbind 1\n",           "bind 1 3 3 0\n/dbtok", "ident 1 3 1 0 0 0 0\n"};
    EXPECT_EQ(received, expected);
    EXPECT_TRUE(h.has("1 resumed"));
    EXPECT_FALSE(h.has("disconnected"));
}

TEST(SyncSessionProtocol, DeactivationUnbindsOrCompletesAtOnce)
{
    // Never bound: nothing to take back.
    {
        // The loop is never run here, so no connection is made and no BIND goes out; the detach
        // has to complete within the call.
        Harness h(1);
        FakeHistory history;
        TestSession& session = h.add(history);
        // Copied before the detach, because the connection owns the session and the reference may
        // not be good afterwards.
        const uint64_t ident = session.session_ident();
        h.connection->detach_session(session);
        EXPECT_TRUE(h.logger.contains("Session[" + std::to_string(ident) + "]: Deactivation completed"));
    }
    test::ScriptedSyncServer server;
    std::vector<std::string> received;
    server.serve({[&](SyncPeer& peer) {
        handshake(peer);
        received.push_back(next_message(peer));
        received.push_back(next_message(peer));
        peer.send_binary(download(1, ProgressRecord())); // ignored while deactivating
        received.push_back(next_message(peer));
        peer.send_binary("unbound 1\n");
        peer.wait_for_close(6000);
    }});
    Harness h(server.port());
    FakeHistory history;
    history.identity = {3, 1};
    TestSession& session = h.add(history);
    // Waits until the IDENT is out and the session is no longer enlisted, so the detach meets a
    // bound session that owes the server an UNBIND.
    ASSERT_TRUE(h.run_until([&] { return !session.is_enlisted() && h.logger.contains("Sending: IDENT"); }));
    h.connection->detach_session(session);
    // The deactivation now has to wait for the UNBOUND, which the script sends only after reading
    // the UNBIND.
    ASSERT_TRUE(h.run_until([&] { return h.logger.contains("Deactivation completed"); }));
    EXPECT_FALSE(h.has("disconnected"));
    h.connection.reset();
    server.join();
    EXPECT_EQ(received[2], "unbind 1\n");
}

// A file that cannot be used is its session's error: the session is suspended
// (unbinding when it had bound) and the connection and the other sessions go on.
TEST(SyncSessionProtocol, LocalFileFailureSuspendsTheSession)
{
    test::ScriptedSyncServer server;
    std::vector<std::string> received;
    std::atomic<bool> all_received{false};
    server.serve({[&](SyncPeer& peer) {
        // Session 1 fails while reading its file's status, before it has bound, so the server
        // never hears of it and all messages here are session 2's.
        handshake(peer);
        for (int i = 0; i < 2; ++i)
            received.push_back(next_message(peer)); // session 2's BIND and IDENT
        ProgressRecord p;
        p.latest_server_version = p.download_server_version = 1;
        // A valid changeset from another file: it passes the protocol checks and gets as far as
        // the history, whose hook then throws.
        peer.send_binary(download(2, p, changeset_entry(1, 0, 8, "a")));
        received.push_back(next_message(peer)); // UNBIND
        peer.send_binary("unbound 2\n");
        all_received = true;
        peer.wait_for_close(5000);
    }});
    Harness h(server.port());
    FakeHistory broken, failing;
    broken.fail_on_status = [] { throw std::runtime_error("wrong key"); };
    failing.identity = {4, 1};
    failing.fail_on_integrate = [] { throw std::system_error(std::make_error_code(std::errc::permission_denied)); };
    TestSession& one = h.add(broken);
    TestSession& two = h.add(failing);
    // The flag is set once the UNBOUND is sent, which is not yet when the client has handled it,
    // hence the second condition.
    ASSERT_TRUE(h.run_until([&] { return all_received && two.error_or_unbound_received(); }));
    EXPECT_TRUE(one.is_suspended());
    EXPECT_TRUE(two.is_suspended());
    // An exception that carries no error code is reported as 201 with its text, while a
    // std::system_error keeps its own code.
    EXPECT_TRUE(h.has("1 local failure 201 'wrong key'"));
    EXPECT_TRUE(h.has("2 local failure " + std::to_string(int(std::errc::permission_denied)) + " '" +
                      std::system_error(std::make_error_code(std::errc::permission_denied)).what() + "'"));
    EXPECT_EQ(received[2], "unbind 2\n");
    EXPECT_FALSE(h.has("disconnected"));
    EXPECT_TRUE(failing.integrated.empty());
    // Resumed, the first reads the file's status before it binds: with the
    // identity the file has, not a new one.
    broken.fail_on_status = nullptr;
    broken.identity = {7, 1};
    one.resume_session();
    // The script has stopped reading by now, so the log is where the new IDENT can be seen.
    ASSERT_TRUE(h.run_until([&] {
        return h.logger.contains("Session[1]: Sending: IDENT(client_file_ident=7, client_file_ident_salt=1");
    }));
    h.connection.reset();
    server.join();
}

// A full disk fails the integration of a DOWNLOAD with the out-of-space code
// (the waits are answered with the code alone), and the MARK that follows it
// is no news: what the session asked for is not in the file.
TEST(SyncSessionProtocol, AFullDiskFailsTheDownloadWithItsCodeAndTheMarkAfterItCompletesNothing)
{
    test::ScriptedSyncServer server;
    std::vector<std::string> received;
    std::atomic<bool> all_received{false};
    server.serve({[&](SyncPeer& peer) {
        handshake(peer);
        for (int i = 0; i < 3; ++i)
            received.push_back(next_message(peer)); // BIND, IDENT and MARK
        ProgressRecord p;
        p.latest_server_version = p.download_server_version = 1;
        peer.send_binary(download(1, p, changeset_entry(1, 0, 8, "a")));
        // Answers the wait although the DOWNLOAD before it could not be stored. The session has to
        // drop this answer, or the caller would take the file to be up to date.
        peer.send_binary("mark 1 1\n");
        received.push_back(next_message(peer)); // UNBIND
        peer.send_binary("unbound 1\n");
        all_received = true;
        peer.wait_for_close(5000);
    }});
    Harness h(server.port());
    FakeHistory full;
    full.identity = {4, 1};
    full.fail_on_integrate = [] { throw OutOfDiskSpace("pwrite() failed: No space left on device"); };
    TestSession& session = h.add(full);
    session.request_download_completion();
    ASSERT_TRUE(h.run_until([&] { return all_received && session.error_or_unbound_received(); }));
    EXPECT_TRUE(session.is_suspended());
    EXPECT_TRUE(h.has("1 local failure " + std::to_string(ENOSPC) + " 'pwrite() failed: No space left on device'"));
    // Checked after the UNBOUND was handled. The MARK's answer was sent before that, so it has
    // arrived by now and would have left its event.
    EXPECT_FALSE(h.has("1 download completed"));
    EXPECT_EQ(received.at(2), "mark 1 1\n");
    EXPECT_EQ(received.at(3), "unbind 1\n");
    h.connection.reset();
    server.join();
}

// A session resumed after its file failed (space freed, say) while the
// binding it gave up is still ending sends nothing for that binding, neither
// the UPLOAD of a new commit nor the MARK of a download wait: the server has
// dropped the session at the UNBIND and would end the connection for good.
// The UNBIND goes out even when the resume comes before it, and the session
// binds again once the server has answered it, asking again for the download
// its file failed to take. Resumed early: within the failure's report, as a
// resume does that reaches the event loop while the UNBIND waits to be written.
TEST(SyncSessionProtocol, ASessionResumedWhileItsBindingEndsWaitsForTheUnboundAndBindsAgain)
{
    struct Case {
        const char* name;
        bool early;
        bool commit; // a new local version; else a download wait
        const char* request;
    };
    const Case cases[] = {
        {"download wait, resumed after the UNBIND went out", false, false, "mark 1 1\n"},
        {"new commit, resumed after the UNBIND went out", false, true, "upload 1 "},
        {"download wait, resumed before the UNBIND went out", true, false, "mark 1 1\n"},
        {"new commit, resumed before the UNBIND went out", true, true, "upload 1 "},
    };
    // Each case runs in a function of its own, since a failed ASSERT returns from the function it
    // is in: the next cases are then still run.
    const auto run = [](const Case& c) {
        test::ScriptedSyncServer server;
        std::vector<std::string> received;
        // Passes the turn between script and test: 1 when the server has read the UNBIND, 2 when
        // the test has resumed the session, 3 when the second binding has been served.
        std::atomic<int> step{0};
        server.serve({[&](SyncPeer& peer) {
            handshake(peer);
            next_message(peer); // BIND
            next_message(peer); // IDENT
            ProgressRecord p;
            p.latest_server_version = p.download_server_version = 1;
            peer.send_binary(download(1, p, changeset_entry(1, 0, 8, "a")));
            received.push_back(next_message(peer)); // UNBIND
            step = 1;
            // Holds back the UNBOUND until the test has resumed, so anything the session sent too
            // early would be read in place of the BIND. The wait ends after 5000 rounds of 2 ms,
            // 10 seconds, so a failed test does not leave the script waiting for good.
            for (int i = 0; i < 5000 && step == 1; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            peer.send_binary("unbound 1\n");
            for (int i = 0; i < 3; ++i)
                received.push_back(next_message(peer)); // BIND, IDENT and the request
            // The same DOWNLOAD again, because the second IDENT still reports zero progress: the
            // first attempt stored nothing.
            peer.send_binary(download(1, p, changeset_entry(1, 0, 8, "a")));
            // Only the download cases have asked for a MARK; in the commit cases the last message
            // is an UPLOAD, and an unasked answer would end the connection.
            if (received.back().rfind("mark", 0) == 0)
                peer.send_binary("mark 1 1\n");
            step = 3;
            peer.wait_for_close(5000);
        }});
        Harness h(server.port());
        FakeHistory history;
        history.identity = {4, 1};
        bool disk_full = true;
        // Fails the first integration only. The flag is cleared before the throw, so the repeated
        // DOWNLOAD is taken.
        history.fail_on_integrate = [&] {
            if (disk_full) {
                disk_full = false;
                throw OutOfDiskSpace("pwrite() failed: No space left on device");
            }
        };
        TestSession& session = h.add(history);
        const auto resume = [&] {
            session.resume_session();
            if (c.commit) {
                history.local.push_back("x");
                // The failed integration added no entry to local, so the pushed changeset is the
                // first and its version is 1.
                session.note_new_local_version(1);
            }
            else {
                session.request_download_completion();
            }
        };
        if (c.early) {
            session.on_event = [&](const std::string& event) {
                // Resuming records an event as well and so calls this function again from within;
                // matching only the local failure keeps it from resuming a second time.
                if (event.rfind("local failure", 0) == 0)
                    resume();
            };
        }
        ASSERT_TRUE(h.run_until([&] { return step == 1; }));
        // An early case has already resumed by itself inside the failure report.
        if (!c.early)
            resume();
        step = 2;
        ASSERT_TRUE(h.run_until([&] { return step == 3; }));
        ASSERT_EQ(received.size(), 4u);
        EXPECT_EQ(received[0], "unbind 1\n");
        EXPECT_EQ(received[1], "bind 1 3 3 0\n/dbtok");
        EXPECT_EQ(received[2], "ident 1 4 1 0 0 0 0\n");
        // Only the start is compared: an UPLOAD goes on with its sizes and changesets, which do
        // not matter here.
        EXPECT_EQ(received[3].rfind(c.request, 0), 0u) << received[3];
        // Step 3 tells that the server has sent its messages, not that the client has handled
        // them, so the loop has to run once more.
        ASSERT_TRUE(h.run_until([&] {
            return !history.integrated.empty() && (c.commit || h.has("1 download completed"));
        }));
        EXPECT_EQ(history.integrated, std::vector<std::string>{"a"});
        EXPECT_FALSE(session.is_suspended());
        EXPECT_FALSE(h.has("disconnected"));
        h.connection.reset();
        server.join();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(c);
    }
}

// A DOWNLOAD the history refuses ends the connection; the next connection
// asks again from the progress the history holds, so nothing is skipped.
TEST(SyncSessionProtocol, RefusedIntegrationIsDownloadedAgain)
{
    test::ScriptedSyncServer server;
    std::vector<std::string> idents;
    // Declared before the harness, so it outlives the connection and carries its state from the
    // first connection to the second.
    FakeHistory history;
    history.identity = {3, 1};
    history.refuse = true;
    ProgressRecord p;
    p.latest_server_version = p.download_server_version = 1;
    auto script = [&](SyncPeer& peer) {
        handshake(peer);
        next_message(peer);
        idents.push_back(next_message(peer));
        peer.send_binary(download(1, p, changeset_entry(1, 0, 8, "a")));
        peer.wait_for_close(2000);
    };
    // One script for each connection in turn: the second gets the same DOWNLOAD as the first.
    server.serve({script, script});
    Harness h(server.port());
    h.add(history);
    const std::string refused = "disconnected " + std::to_string(int(Client::Error::bad_changeset)) + " fatal";
    ASSERT_TRUE(h.run_until([&] { return h.has(refused); }));
    // Changed before the delay is cancelled, so the second connection already finds a history that
    // accepts the changeset.
    history.refuse = false;
    // Without this the client would sit out its delay after a fatal error, which could exceed the
    // time run_until allows.
    h.connection->cancel_reconnect_delay();
    ASSERT_TRUE(h.run_until([&] { return !history.integrated.empty(); }));
    h.connection.reset();
    server.join();
    ASSERT_EQ(idents.size(), 2u);
    // The two are the same because the refusal left the stored progress at zero; a progress saved
    // too early would show up in the second.
    EXPECT_EQ(idents[0], "ident 1 3 1 0 0 0 0\n");
    EXPECT_EQ(idents[1], "ident 1 3 1 0 0 0 0\n");
}

// With nothing new to upload, upload completion waits for the server to
// confirm the last version selected for upload.
TEST(SyncSessionProtocol, UploadCompletionWaitsForTheServer)
{
    test::ScriptedSyncServer server;
    std::atomic<int> step{0};
    server.serve({[&](SyncPeer& peer) {
        handshake(peer);
        next_message(peer);
        next_message(peer);
        next_message(peer); // UPLOAD of version 1
        step = 1;
        // Keeps the confirmation back until the test has made its request and seen that it is not
        // answered yet.
        while (step == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ProgressRecord p;
        // Confirms version 1, the only local one. The message has no changesets and leaves the
        // download progress where it was.
        p.upload_client_version = 1;
        peer.send_binary(download(1, p));
        peer.wait_for_close(2000);
    }});
    Harness h(server.port());
    FakeHistory history;
    history.identity = {3, 1};
    history.local = {"x"};
    TestSession& session = h.add(history);
    ASSERT_TRUE(h.run_until([&] { return step == 1; }));
    session.request_upload_completion();
    // The upload has been sent but not confirmed, so the request must not be answered on the spot.
    EXPECT_FALSE(h.has("1 upload completed"));
    step = 2;
    ASSERT_TRUE(h.run_until([&] { return h.has("1 upload completed"); }));
    h.connection.reset();
    server.join();
}

} // namespace test_protocol_session
