// The public client and its sessions: binding, abandoning, waits, connection
// sharing and state reports, against servers played on loopback. These run
// dry (no history is read or written), so that only the client is tested.

#include "sync/client/client.hpp"
#include "sync/client/protocol_error.hpp"
#include "sync/client/session.hpp"

#include "core/util/net/network_error.hpp"
#include "test/support/scripted_sync_server.hpp"
#include "test/support/scripted_transport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <cstdio>
#include <map>
#include <set>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace ombix;
using namespace ombix::sync;
using test::SyncPeer;

namespace test_client {

namespace {

Client::Config dry_config(util::Logger* logger)
{
    Client::Config config;
    config.logger = logger;
    config.dry_run = true;
    config.connect_timeout = 5000;
    config.connection_linger_time = 50;
    return config;
}

// The client's event loop on a thread of its own, stopped and joined at the end.
struct RunningClient {
    Client client;
    std::thread thread;
    explicit RunningClient(Client::Config config)
        : client(std::move(config))
        , thread([this] { client.run(); })
    {
    }
    ~RunningClient()
    {
        client.stop();
        thread.join();
    }
};

// Collects completion codes from the event loop for the test's thread.
struct Results {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> items;

    void add(std::string item)
    {
        std::lock_guard<std::mutex> lock(mutex);
        items.push_back(std::move(item));
        changed.notify_all();
    }
    bool wait_for(size_t n, int timeout_ms = 10000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return items.size() >= n; });
    }
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return items;
    }
};

std::string code_text(std::error_code ec)
{
    return ec ? std::string(ec.category().name()) + ":" + std::to_string(ec.value()) : "ok";
}

std::string handshake(SyncPeer& peer)
{
    const std::string request = peer.read_request();
    if (!request.empty())
        peer.accept(request);
    return request;
}

} // namespace

TEST(SyncClient, BindRefusesBadUrlsAndStopBeforeRunReturns)
{
    Client client(dry_config(nullptr));
    {
        Session session(client, "unused.ombix");
        for (const char* url : {"http://host/db", "ombix:/host", "ombix://host:0/db", "ombix://host/db?x=1"}) {
            SCOPED_TRACE(url);
            try {
                session.bind(url, "token");
                FAIL() << "accepted";
            }
            catch (const BadServerUrl& e) {
                EXPECT_STREQ(e.what(), "Bad server URL");
            }
        }
        // Never bound: the wait reaches the event loop with no engine session.
        Results results;
        session.async_wait_for(false, true, [&](std::error_code ec) { results.add(code_text(ec)); });
        std::thread loop([&] { client.run(); });
        ASSERT_TRUE(results.wait_for(1));
        EXPECT_EQ(results.get()[0], code_text(util::network::operation_aborted()));
        client.stop();
        loop.join();
    }
    client.stop(); // twice: nothing
    client.run();  // returns at once
}

// What would make the handshake request unwritable, or split a header line in
// two, is refused where it is given, before the event loop sees it.
TEST(SyncClient, HandshakeHeadersAreCheckedWhereGiven)
{
    Client client(dry_config(nullptr));
    struct Case {
        const char* what;
        std::function<void(Session::Config&)> set;
        const char* message;
    };
    const Case config_cases[] = {
        {"custom Content-Length", [](Session::Config& c) { c.custom_http_headers["Content-Length"] = "0"; },
         "The sync handshake cannot carry a header 'Content-Length'"},
        {"custom content-length in lower case",
         [](Session::Config& c) { c.custom_http_headers["content-length"] = "12"; },
         "The sync handshake cannot carry a header 'content-length'"},
        {"authorization header named Content-Length",
         [](Session::Config& c) { c.authorization_header_name = "CONTENT-LENGTH"; },
         "The sync handshake cannot carry a header 'CONTENT-LENGTH'"},
        {"CR LF in a custom value", [](Session::Config& c) { c.custom_http_headers["X-A"] = "1\r\nX-Injected: yes"; },
         "HTTP header 'X-A' holds a carriage return, line feed or NUL in its value"},
        {"LF in a custom name", [](Session::Config& c) { c.custom_http_headers["X-A\nX-B"] = "1"; },
         "HTTP header name holds a carriage return, line feed or NUL"},
        {"NUL in the authorization header name",
         [](Session::Config& c) { c.authorization_header_name = std::string("Auth\0x", 6); },
         "HTTP header name holds a carriage return, line feed or NUL"},
        {"CR LF in the service identifier", [](Session::Config& c) { c.service_identifier = "/s\r\nX: y"; },
         "The service identifier holds a carriage return, line feed or NUL"},
    };
    for (const Case& c : config_cases) {
        Session::Config config;
        c.set(config);
        try {
            Session session(client, "unused.ombix", config);
            ADD_FAILURE() << c.what << ": accepted";
        }
        catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message) << c.what;
        }
    }

    Session session(client, "unused.ombix");
    const char* const token_message = "The signed user token holds a carriage return, line feed or NUL";
    const char* const address_message = "The server address holds a carriage return, line feed or NUL";
    const std::pair<std::function<void()>, const char*> call_cases[] = {
        {[&] { session.bind("ombix://127.0.0.1:7800/a", "tok\r\nX-Injected: yes"); }, token_message},
        {[&] { session.bind("ombix://h\r\nX: y:7800/a", "tok"); }, address_message},
        {[&] { session.bind("h\n", "/a", "tok", 7800, Protocol::plain); }, address_message},
        {[&] { session.refresh(std::string("tok\0", 4)); }, token_message},
        {[&] { session.override_server("h\rX", 7800); }, address_message},
    };
    for (const auto& [call, message] : call_cases) {
        try {
            call();
            ADD_FAILURE() << message << ": accepted";
        }
        catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

// Through the public interface to a server played on loopback: the handshake's
// path and headers, the state reports, a download wait completed by MARK, and
// a session ERROR reaching the listener.
TEST(SyncClient, SessionOverLoopback)
{
    test::ScriptedSyncServer server;
    std::string request;
    std::vector<std::string> received;
    std::atomic<bool> unbind_read{false};
    server.serve({[&](SyncPeer& peer) {
        request = handshake(peer);
        std::string payload;
        peer.read_frame_of(2, payload); // BIND
        received.push_back(payload);
        peer.send_binary("ident 1 5 6\n");
        peer.read_frame_of(2, payload); // IDENT
        received.push_back(payload);
        peer.read_frame_of(2, payload); // MARK
        received.push_back(payload);
        peer.send_binary("mark 1 1\n");
        peer.send_binary("error 203 3 0 1\nbad");
        payload.clear();
        peer.read_frame_of(2, payload); // UNBIND
        received.push_back(payload);
        unbind_read = true;
        peer.wait_for_close(3000);
    }});
    test::RecordingLogger logger(util::Logger::Level::all);
    Results results;
    {
        Client::Config config = dry_config(&logger);
        RunningClient running(config);
        Session::Config session_config;
        session_config.custom_http_headers["X-Extra"] = "1";
        Session session(running.client, "local.ombix", session_config);
        session.set_state_listener([&](Session::ConnectionState state, const Session::ErrorInfo* error) {
            std::string item = "state " + std::to_string(int(state));
            if (error)
                item += " " + code_text(error->error_code) + " '" + error->detailed_message + "'" +
                        (error->is_fatal ? " fatal" : "");
            results.add(item);
        });
        session.bind("ombix://127.0.0.1:" + std::to_string(server.port()) + "/a b", "tok");
        session.async_wait_for(false, true, [&](std::error_code ec) { results.add("wait " + code_text(ec)); });
        ASSERT_TRUE(results.wait_for(4));
        // The suspended session's UNBIND is on its way; the client stays up for it.
        for (int i = 0; i < 500 && !unbind_read; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server.join();
    EXPECT_EQ(request.rfind("GET /ombix-sync/%2Fa%20b HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_EQ(test::header_value(request, "Authorization"), "Ombix-Access-Token version=1 token=\"tok\"");
    EXPECT_EQ(test::header_value(request, "X-Extra"), "1");
    const std::vector<std::string> expected_received{"bind 1 4 3 1\n/a btok", "ident 1 5 6 0 0 0 0\n", "mark 1 1\n",
                                                     "unbind 1\n"};
    EXPECT_EQ(received, expected_received);
    const std::vector<std::string> expected{
        "state 1", "state 2", "wait ok",
        "state 0 " + code_text(ProtocolError::bad_authentication) + " 'bad' fatal"};
    EXPECT_EQ(results.get(), expected);
}

TEST(SyncClient, SessionsShareAConnectionOnlyWhenAsked)
{
    for (bool own : {false, true}) {
        SCOPED_TRACE(own);
        test::RecordingLogger logger(util::Logger::Level::all);
        {
            Client::Config config = dry_config(&logger);
            config.one_connection_per_session = own;
            RunningClient running(config);
            Results connecting;
            Session a(running.client, "a.ombix"), b(running.client, "b.ombix");
            Session::Config labelled;
            labelled.label = "other";
            Session c(running.client, "c.ombix", labelled);
            for (Session* s : {&a, &b, &c}) {
                s->set_state_listener([&](Session::ConnectionState state, const Session::ErrorInfo*) {
                    if (state == Session::ConnectionState::connecting)
                        connecting.add("connecting");
                });
                // Port 1 on loopback refuses: nothing connects.
                s->bind("127.0.0.1", "/db", "tok", 1, Protocol::plain);
            }
            ASSERT_TRUE(connecting.wait_for(3));
        }
        // Bindings taken in one pass go in no set order: the connection of
        // each file, read from its "Binding" line.
        std::map<char, int> connection_of;
        std::set<int> session_idents;
        for (const auto& line : logger.lines) {
            int connection = 0, session = 0;
            char file = 0;
            if (std::sscanf(line.second.c_str(), "Connection[%d]: Session[%d]: Binding '%c.ombix'", &connection,
                            &session, &file) == 3) {
                connection_of[file] = connection;
                session_idents.insert(session);
            }
        }
        ASSERT_EQ(connection_of.size(), 3u);
        EXPECT_EQ(session_idents, (std::set<int>{1, 2, 3}));
        EXPECT_EQ(connection_of['a'] == connection_of['b'], !own);
        EXPECT_NE(connection_of['a'], connection_of['c']);
        EXPECT_NE(connection_of['b'], connection_of['c']);
    }
}

// Waits end once each: at finalization when the session is destroyed, with
// no error.
TEST(SyncClient, PendingWaitsCompleteAtFinalization)
{
    Results results;
    {
        RunningClient running(dry_config(nullptr));
        {
            Session session(running.client, "a.ombix");
            session.bind("127.0.0.1", "/db", "tok", 1, Protocol::plain);
            session.async_wait_for(true, true, [&](std::error_code ec) { results.add("both " + code_text(ec)); });
            session.async_wait_for(false, true, [&](std::error_code ec) { results.add("download " + code_text(ec)); });
            // Posted after the two, so its answer (aborted: never bound) says
            // they have been registered.
            Session unbound(running.client, "b.ombix");
            unbound.async_wait_for(false, false, [&](std::error_code) { results.add("registered"); });
            ASSERT_TRUE(results.wait_for(1));
        }
        ASSERT_TRUE(results.wait_for(3));
    }
    const std::vector<std::string> expected{"registered", "download ok", "both ok"};
    EXPECT_EQ(results.get(), expected);
}

// Sessions bound and destroyed from many threads while the client runs: each
// is actualized and finalized at most once, a session destroyed before the
// event loop saw it never connects, and every wait that reached an engine
// session ends exactly once.
TEST(SyncClientConcurrent, BindAndAbandonRace)
{
    std::atomic<int> completed{0}, aborted{0}, posted{0};
    {
        RunningClient running(dry_config(nullptr));
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i) {
                    Session session(running.client, "s" + std::to_string(t) + "_" + std::to_string(i) + ".ombix");
                    session.set_state_listener([](Session::ConnectionState, const Session::ErrorInfo*) {});
                    if (i % 3 != 0)
                        session.bind("127.0.0.1", "/db", "tok", 1, Protocol::plain);
                    if (i % 2 == 0) {
                        ++posted;
                        session.async_wait_for(false, true, [&](std::error_code ec) {
                            if (ec)
                                ++aborted;
                            else
                                ++completed;
                        });
                    }
                    if (i % 5 == 0)
                        session.nonsync_transact_notify(uint64_t(i));
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        // Every posted wait runs before this one reaches the loop.
        Results done;
        Session last(running.client, "last.ombix");
        last.async_wait_for(false, false, [&](std::error_code) { done.add("done"); });
        ASSERT_TRUE(done.wait_for(1));
        // The waits that reached an engine session end at finalization, which
        // the trigger runs; give it its turn.
        for (int n = 0; n < 200 && completed + aborted < posted; ++n)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(completed + aborted, posted.load());
}

} // namespace test_client
