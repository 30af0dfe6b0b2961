// The connection against a sync server played by each test on loopback, with
// sessions that send what the test gives them and record what they receive.

#include "sync/client/connection.hpp"
#include "sync/client/protocol_error.hpp"

#include "core/util/net/network_error.hpp"
#include "test/support/scripted_sync_server.hpp"
#include "test/support/child_process.hpp"
#include "test/support/scripted_transport.hpp"
#include "test/support/test_ca.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>

using namespace ombix;
using namespace ombix::sync;
using test::SyncPeer;
using Connection = ClientImplBase::Connection;

namespace {

// Sends its outbox one message at a time, and UNBIND once deactivating after
// it sent anything; records every call.
class FakeSession : public ClientImplBase::Session {
public:
    // The session keeps a reference to the event list, which has to outlive it. Harness declares
    // the list before the connection that owns the sessions.
    FakeSession(Connection& connection, uint64_t ident, std::vector<std::string>& events)
        : Session(connection, ident)
        , m_events(events)
    {
    }
    // Whole messages, header line included, taken from the front in send_next. Nothing puts a sent
    // message back, so a second connection would carry on with what is left.
    std::deque<std::string> outbox;
    // Returned by record, and so by each handler that takes a server message. The default is
    // success; a test that sets an error makes the session answer the next message with it, which
    // ends the connection.
    std::error_code fail_with;

    void start_session() override
    {
        m_active = true;
        connection().one_more_active_unsuspended_session();
    }
    // A session that has sent nothing has nothing to unbind, so it is done at once. Otherwise it
    // needs one more turn to send UNBIND; if it is already enlisted that turn is coming and it
    // must not be queued twice. The flag is set first because send_next reads it to choose UNBIND
    // over the outbox.
    void begin_deactivation() override
    {
        m_deactivation_initiated = true;
        connection().one_less_active_unsuspended_session();
        if (!m_sent_any)
            complete_deactivation();
        else if (!m_enlisted && connection().state() == Connection::State::connected)
            connection().queue_for_sending(*this);
    }
    // Starts at most one write per turn. Returning without a write gives the turn up, which
    // happens when the outbox is empty or UNBIND has already gone out. Once deactivation has
    // begun, messages still in the outbox stay unsent.
    void send_next() override
    {
        Connection::OutputBuffer& out = connection().output_buffer();
        // The buffer belongs to the connection and is used by all its sessions, so the bytes of
        // the previous message have to be cleared first.
        out.reset();
        if (m_deactivation_initiated) {
            if (m_unbind_sent)
                return;
            connection().client().codec().make_unbind_message(out, session_ident());
            m_unbind_sent = true;
        }
        else {
            if (outbox.empty())
                return;
            out.write(outbox.front().data(), std::streamsize(outbox.front().size()));
            outbox.pop_front();
            m_sent_any = true;
        }
        connection().initiate_write_message(out, *this);
        // Queues again for the next message instead of writing it now, so the other sessions get
        // their turn in between. Two sessions with two messages each therefore send in the order
        // 1, 2, 1, 2.
        if (!outbox.empty() && !m_deactivation_initiated)
            connection().queue_for_sending(*this);
    }
    // Clears the flags that describe one connection's exchange. The outbox and m_sent_any are left
    // as they are.
    void reset_for_new_connection() override
    {
        record("reset");
        m_enlisted = m_unbind_sent = m_unbind_written = m_error_received = m_unbound_received = false;
    }
    std::error_code handle_ident(uint64_t file, int64_t salt) override
    {
        return record("ident " + std::to_string(file) + " " + std::to_string(salt));
    }
    // Records the server version and the number of changesets: a DOWNLOAD up to version 4 with one
    // changeset becomes "download 4 1".
    std::error_code handle_download(const ProgressRecord& p, const std::vector<DownloadedChangeset>& c) override
    {
        return record("download " + std::to_string(p.download_server_version) + " " + std::to_string(c.size()));
    }
    std::error_code handle_mark(uint64_t request) override
    {
        return record("mark " + std::to_string(request));
    }
    std::error_code handle_alloc(uint64_t file) override
    {
        return record("alloc " + std::to_string(file));
    }
    // Deactivation is complete once UNBOUND arrives after this session's own UNBIND was written.
    // An UNBOUND at another time is recorded but does not complete anything.
    std::error_code handle_unbound() override
    {
        m_unbound_received = true;
        if (m_deactivation_initiated && m_unbind_written)
            complete_deactivation();
        return record("unbound");
    }
    // The text is taken by its size, not up to a terminating zero. The last number in the event is
    // try_again, as 1 or 0.
    std::error_code handle_error(int code, const char* message, size_t size, bool try_again) override
    {
        m_error_received = true;
        return record("error " + std::to_string(code) + " " + std::string(message, size) + " " +
                      std::to_string(try_again));
    }

private:
    std::vector<std::string>& m_events;
    bool m_sent_any = false;

    // Puts the session's identifier in front, so that one list shows the order of events across
    // sessions and the connection, and passes fail_with on as the handler's result.
    std::error_code record(std::string event)
    {
        m_events.push_back("session " + std::to_string(session_ident()) + ": " + std::move(event));
        return fail_with;
    }
};

// Supplies the path and headers of the handshake and writes connects and disconnects into the list
// the sessions use too. The two callbacks let a test act from inside the event loop at those
// moments.
class TestConnection : public Connection {
public:
    using Connection::Connection;
    // Has to be set before the loop runs, since both reports write through it without a check.
    // Harness does this right after constructing the connection.
    std::vector<std::string>* events = nullptr;
    std::string token;
    std::map<std::string, std::string> extra_headers;
    std::function<void()> on_connected;
    std::function<void(std::error_code, bool)> on_disconnected;

private:
    std::string request_path() override
    {
        return "/sync/db";
    }
    // The extra headers are assigned last, so one named Authorization would replace the value made
    // from the token. Tests also use them to plant headers the HTTP writer refuses.
    void request_headers(util::HTTPHeaders& headers) override
    {
        if (!token.empty())
            headers["Authorization"] = ProtocolCodec::make_authorization_value(token);
        for (const auto& header : extra_headers)
            headers[header.first] = header.second;
    }
    void report_connected() override
    {
        // Recorded before the callback runs, so whatever the callback causes comes later in the
        // list.
        events->push_back("connected");
        if (on_connected)
            on_connected();
    }
    // Builds the string the tests compare with, for example "disconnected category:101 transient
    // 'busy'". The quoted part is there just when the connection passes a message.
    void report_disconnected(std::error_code ec, bool is_fatal, const std::optional<std::string>& message) override
    {
        events->push_back(std::string("disconnected ") + ec.category().name() + ":" + std::to_string(ec.value()) +
                          (is_fatal ? " fatal" : " transient") + (message ? " '" + *message + "'" : ""));
        if (on_disconnected)
            on_disconnected(ec, is_fatal);
    }
};

// In milliseconds. As the clock stands still, reconnect_time minus this value is the wait before
// the next attempt, and the timestamps in PING messages can be predicted exactly.
constexpr int64_t start_time = 1000000;

// One client, one connection to the scripted server, a clock that stands
// still unless the test moves it, and a watchdog.
struct Harness {
    // The order of the members matters. The client's initializer calls with_defaults, which uses
    // the logger and the clock, so these come first; destruction runs the other way round, so the
    // connection goes before the events and the client it refers to.
    test::RecordingLogger logger{util::Logger::Level::all};
    // Atomic because a server script may move the clock while the event loop reads it, as
    // PongLegalityAndTiming does.
    std::atomic<int64_t> clock{start_time};
    ClientImplBase client;
    std::vector<std::string> events;
    std::unique_ptr<TestConnection> connection;

    // Verification is passed on for TLS alone: a plain connection gets false whatever the argument
    // says. The connection is built but not started, so a test can still set tokens, headers and
    // callbacks.
    explicit Harness(ClientImplBase::Config config, const std::string& address = "127.0.0.1", uint16_t port = 0,
                     Protocol protocol = Protocol::plain, std::optional<std::string> trust_file = std::nullopt,
                     bool verify = true, Connection::VerifyCallback verify_callback = nullptr)
        : client(with_defaults(std::move(config)))
    {
        connection = std::make_unique<TestConnection>(client, "Connection[1]: ", protocol, address, port,
                                                      verify && protocol == Protocol::tls, std::move(trust_file),
                                                      std::move(verify_callback), ReconnectInfo());
        connection->events = &events;
    }
    // The connection is destroyed first, while the client and the event list still exist. The
    // events and the log are printed only if the running test has failed; in a test that loops
    // over cases, a failure in one case makes the harnesses of later cases print as well.
    ~Harness()
    {
        connection.reset();
        if (::testing::Test::HasFailure()) {
            for (const auto& e : events)
                std::cerr << "event: " << e << "\n";
            for (const auto& line : logger.lines)
                std::cerr << "log: " << line.second << "\n";
        }
    }

    // Replaces the logger and clock a test may have set. The clock lambda captures this, so a
    // Harness has to stay where it was constructed.
    ClientImplBase::Config with_defaults(ClientImplBase::Config config)
    {
        config.logger = &logger;
        config.clock = [this] { return clock.load(); };
        return config;
    }
    // Identifiers follow the order of the calls, starting at 1, and the tests rely on that in
    // their messages and expected events. The outbox is filled before the session is attached, and
    // the reference is taken before ownership moves to the connection; it is good for as long as
    // the connection keeps the session.
    FakeSession& add_session(std::deque<std::string> outbox = {})
    {
        auto session = std::make_unique<FakeSession>(*connection, client.make_session_ident(), events);
        session->outbox = std::move(outbox);
        FakeSession& ref = *session;
        connection->attach_session(std::move(session));
        return ref;
    }
    /// Runs the loop until a report stops it; false when the watchdog had to.
    bool run(int seconds = 10)
    {
        // The watchdog waits on a condition, not for a plain notification, so it also ends at once
        // if the loop was finished before it began to wait. If the time runs out first, it stops
        // the service from its own thread, which makes run return here.
        std::mutex mutex;
        std::condition_variable cond;
        // done is guarded by the mutex. expired is written by the watchdog and read after the
        // join, which orders the two without a lock.
        bool done = false, expired = false;
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> lock(mutex);
            if (!cond.wait_for(lock, std::chrono::seconds(seconds), [&] { return done; })) {
                expired = true;
                client.service().stop();
            }
        });
        client.service().run();
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        cond.notify_one();
        watchdog.join();
        return !expired;
    }
    // For tests that end with the first disconnect. The loop is stopped from within the report, so
    // no second attempt is made, and the reconnect information can be read afterwards. It replaces
    // any other on_disconnected callback.
    void stop_on_disconnect()
    {
        connection->on_disconnected = [this](std::error_code, bool) { client.service().stop(); };
    }
    // Collects, in log order, the waits the connection announced before its PING messages. The
    // rfind from position 0 tests for the prefix at the start of the line, and stoll reads the
    // digits after it and ignores whatever follows them.
    std::vector<int64_t> logged_ping_delays() const
    {
        std::vector<int64_t> delays;
        for (const auto& line : logger.lines) {
            const std::string prefix = "Connection[1]: Will emit a ping in ";
            if (line.second.rfind(prefix, 0) == 0)
                delays.push_back(std::stoll(line.second.substr(prefix.size())));
        }
        return delays;
    }
};

// The timeouts of 5 s lie below the 10 s watchdog, so an unexpected stall tends to show up as a
// named error in the events and not just as an expired run. The ping period of ten minutes keeps
// sync PINGs out of the way of tests that are not about them.
ClientImplBase::Config quick_config()
{
    ClientImplBase::Config config;
    config.connect_timeout = 5000;
    config.connection_linger_time = 5000;
    config.ping_keepalive_period = 600000;
    config.pong_keepalive_timeout = 5000;
    return config;
}

// A PONG echoes the timestamp of a PING's payload "timestamp rtt\n".
std::string pong_for(const std::string& ping)
{
    // For the PING "1000000 0\n" this gives "1000000\n".
    return ping.substr(0, ping.find(' ')) + "\n";
}

// Reads the client's request and accepts it. An empty string means that no request came, and then
// nothing is answered; the script goes on either way.
std::string handshake(SyncPeer& peer)
{
    const std::string request = peer.read_request();
    if (!request.empty())
        peer.accept(request);
    return request;
}

// Gives "category:value" in the form report_disconnected records, here for errors the server
// sends; cc does the same for errors the client finds itself.
std::string pc(ProtocolError e)
{
    return std::string(protocol_error_category().name()) + ":" + std::to_string(int(e));
}
std::string cc(Client::Error e)
{
    return std::string(client_error_category().name()) + ":" + std::to_string(int(e));
}

} // namespace

// Follows two sessions over one connection: what the handshake carries, how their writes
// alternate, and how incoming messages find their session by the identifier in the header. The
// server ends it with an identifier that no session has.
TEST(SyncConnection, HandshakeRoutingAndRoundRobin)
{
    test::ScriptedSyncServer server;
    std::string request, received;
    server.serve({[&](SyncPeer& peer) {
        request = handshake(peer);
        std::string payload;
        // Opcode 2 is a binary frame, which carries one sync message. Four are expected, two from
        // each session; reading them all before answering keeps the answers out of the sending
        // order.
        for (int i = 0; i < 4 && peer.read_frame_of(2, payload); ++i)
            received += payload;
        peer.send_binary("ident 1 77 -3\n");
        peer.send_binary("mark 2 9\n");
        // The 14 in the header line is the length of the body after the newline: twelve bytes of
        // numbers and spaces, then the two bytes "ab" of the single changeset.
        peer.send_binary("download 1 4 0 4 0 0 0 0 0 14 0\n4 0 0 0 2 2 ab");
        peer.send_binary("unbound 3\n"); // no such session
        peer.wait_for_close();
    }});
    Harness h(quick_config(), "127.0.0.1", server.port());
    h.connection->token = "secret";
    h.stop_on_disconnect();
    h.connection->start();
    // Both sessions are attached before the loop runs, so both have messages waiting when the
    // connection comes up. Otherwise the alternation checked below would depend on timing.
    h.add_session({"mark 1 1\n", "mark 1 2\n"});
    h.add_session({"mark 2 1\n", "mark 2 2\n"});
    ASSERT_TRUE(h.run());
    server.join();

    EXPECT_EQ(request.rfind("GET /sync/db HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_EQ(test::header_value(request, "Sec-WebSocket-Protocol"), "net.ombix.sync.24");
    EXPECT_EQ(test::header_value(request, "Authorization"), "Ombix-Access-Token version=1 token=\"secret\"");
    EXPECT_EQ(test::header_value(request, "Host"), "127.0.0.1");
    // One write at a time, the sessions taking turns.
    EXPECT_EQ(received, "mark 1 1\nmark 2 1\nmark 1 2\nmark 2 2\n");
    // Each message shows up at the session it names. The UNBOUND for session 3 reaches none; it
    // ends the connection, and both sessions are reset before the disconnect is reported.
    const std::vector<std::string> expected{
        "connected",
        "session 1: ident 77 -3",
        "session 2: mark 9",
        "session 1: download 4 1",
        "session 1: reset",
        "session 2: reset",
        "disconnected " + cc(Client::Error::bad_session_ident) + " fatal",
    };
    EXPECT_EQ(h.events, expected);
    EXPECT_TRUE(h.logger.contains("Bad session identifier in UNBOUND message, session_ident = 3"));
    // The token went out over plain TCP: said once, loudly.
    EXPECT_TRUE(h.logger.contains("Sending the access token unencrypted to '127.0.0.1:"));
    // The access token itself must not appear in the log, even though the warning about it does.
    EXPECT_FALSE(h.logger.contains("secret"));
}

namespace {

// A DOWNLOAD of exactly `total` bytes: one changeset filling the body.
std::string download_of_size(size_t total)
{
    // The lengths are part of the text whose length they state, so they are found by repetition.
    // For 1048576 bytes the header line is 37 long, which leaves a body of 1048539; its entry
    // takes 24, which leaves a changeset of 1048515. The first pass still writes the starting
    // guesses; the second writes these numbers, and as the digit counts no longer change, later
    // passes repeat them. The spare passes cover totals where a number loses a digit on the way.
    std::string head, entry;
    size_t body = total, changeset = total;
    for (int i = 0; i < 4; ++i) {
        head = "download 1 4 0 4 0 0 0 0 0 " + std::to_string(body) + " 0\n";
        body = total - head.size();
        entry = "4 0 0 0 " + std::to_string(changeset) + " " + std::to_string(changeset) + " ";
        changeset = body - entry.size();
    }
    return head + entry + std::string(changeset, 'c');
}

} // namespace

// The largest message is a setting of the client; by default a download a
// little over 16 MiB, which an upload just under 16 MiB can come back as, is
// taken.
TEST(SyncConnection, LargestMessageIsASetting)
{
    struct Case {
        uint64_t limit; // 0: the default
        size_t size;
        bool taken;
    };
    // The limit is inclusive: a message of exactly 1 MiB is taken with a limit of 1 MiB, and one
    // byte more is refused.
    const Case cases[] = {
        {0, (16 << 20) + 4096, true},
        {1 << 20, 1 << 20, true},
        {1 << 20, (1 << 20) + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string message = download_of_size(c.size);
        ASSERT_EQ(message.size(), c.size);
        test::ScriptedSyncServer server;
        server.serve({[&](SyncPeer& peer) {
            handshake(peer);
            peer.send_binary(message);
            peer.wait_for_close(10000);
        }});
        ClientImplBase::Config config = quick_config();
        if (c.limit)
            config.max_message_size = c.limit;
        Harness h(config, "127.0.0.1", server.port());
        // Checks what the client reports as its limit, so the first row is known to run with the
        // default and not with some leftover value.
        EXPECT_EQ(h.client.max_message_size(), c.limit ? c.limit : Client::default_max_message_size);
        h.stop_on_disconnect();
        h.connection->start();
        // Once the session has the download, it ends the connection.
        h.add_session().fail_with = make_error_code(Client::Error::bad_changeset);
        ASSERT_TRUE(h.run(20));
        server.join();
        const bool delivered =
            std::find(h.events.begin(), h.events.end(), "session 1: download 4 1") != h.events.end();
        EXPECT_EQ(delivered, c.taken);
        // The two outcomes differ in who objects. A message that is taken reaches the session,
        // whose bad_changeset ends the connection; one over the limit is stopped by the WebSocket
        // layer as bad_message, and the session does not see it.
        EXPECT_EQ(h.events.back(), "disconnected " +
                                       (c.taken ? cc(Client::Error::bad_changeset)
                                                : std::string(util::websocket::error_category().name()) + ":" +
                                                      std::to_string(int(util::websocket::Error::bad_message))) +
                                       " fatal");
    }
    // Zero does not mean unlimited: the constructor refuses it.
    ClientImplBase::Config zero = quick_config();
    zero.max_message_size = 0;
    EXPECT_THROW(ClientImplBase client(zero), std::invalid_argument);
}

// Every WebSocket ping of the server gets a pong with its payload, also while
// the sessions have messages to send; a sync PING is still a ping frame of
// its own.
TEST(SyncConnection, ServerPingsAreAnsweredWithPongs)
{
    test::ScriptedSyncServer server;
    // The payloads cover the edges: empty, short, 125 bytes, which is the most a control frame may
    // carry, and bytes that are not text. The last is built with its length, because it starts
    // with a zero byte that would otherwise end it.
    const std::vector<std::string> pings = {"", "hello", std::string(125, 'p'), std::string("\0\xff\n", 3)};
    std::vector<std::pair<int, std::string>> frames;
    server.serve({[&](SyncPeer& peer) {
        handshake(peer);
        for (const std::string& ping : pings)
            peer.send(test::ws_frame(true, 9, ping));
        // The pongs and the sessions' three messages, in the order written,
        // until the last ping's pong and the third message are in.
        int opcode, num_messages = 0;
        bool last_answered = false;
        std::string payload;
        // Both conditions are needed, since pongs and messages may come in any mix. A failed read
        // ends the loop as well, and the checks below then report what is missing. When the script
        // is done the connection ends, which stops the client's loop.
        while ((num_messages < 3 || !last_answered) && peer.read_frame(opcode, payload)) {
            frames.emplace_back(opcode, payload);
            num_messages += opcode == 2;
            last_answered = last_answered || (opcode == 10 && payload == pings.back());
        }
    }});
    Harness h(quick_config(), "127.0.0.1", server.port());
    h.stop_on_disconnect();
    h.connection->start();
    h.add_session({"mark 1 1\n", "mark 1 2\n", "mark 1 3\n"});
    ASSERT_TRUE(h.run());
    server.join();
    std::vector<std::string> pongs, messages;
    // Opcode 10 is a pong and 2 a binary message; anything else the client sent in this time is a
    // failure.
    for (const auto& [opcode, payload] : frames) {
        if (opcode == 10)
            pongs.push_back(payload);
        else if (opcode == 2)
            messages.push_back(payload);
        else
            ADD_FAILURE() << "opcode " << opcode;
    }
    // Pings that arrive before a pong went out may share it (RFC 6455, 5.5.3);
    // the last one is always answered.
    ASSERT_FALSE(pongs.empty());
    EXPECT_EQ(pongs.back(), pings.back());
    // A pong has to repeat the payload of one of the pings byte for byte, so a shortened or
    // altered copy is found here.
    for (const std::string& pong : pongs)
        EXPECT_NE(std::find(pings.begin(), pings.end(), pong), pings.end());
    EXPECT_EQ(messages, (std::vector<std::string>{"mark 1 1\n", "mark 1 2\n", "mark 1 3\n"}));
}

namespace {

// Uses the exit status of the interpreter: the import fails with a nonzero status if the module is
// absent, and the test is then skipped.
bool have_python_websockets()
{
    return test::run_shell("/usr/bin/python3 -c 'import websockets' 2>/dev/null") == 0;
}

// A standard WebSocket server with keep-alive: it pings every 50 ms and drops
// a client whose pong does not come within 2 s (close code 1011). Its handler
// pings too, awaits each pong, then closes the connection normally.
const char* const keepalive_server = R"PY(
import asyncio, websockets

async def handler(ws, path):
    try:
        for i in range(10):
            waiter = await ws.ping(b"check %d" % i)
            await asyncio.wait_for(waiter, 3)
            print("pong", i, flush=True)
            await asyncio.sleep(0.05)
        await ws.close(code=1000)
    except Exception as e:
        print("failed:", type(e).__name__, ws.close_code, flush=True)
    print("done", flush=True)

async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, ping_interval=0.05, ping_timeout=2,
                                close_timeout=1) as server:
        print("PORT", server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()

asyncio.run(main())
)PY";

} // namespace

TEST(SyncConnection, KeepAliveOfAStandardWebSocketServer)
{
    if (!have_python_websockets())
        GTEST_SKIP() << "python3-websockets is not installed";
    // The child process prints "PORT" and a number once it listens; reading up to the first
    // newline therefore also waits until it is ready to be connected to.
    test::ChildProcess server({"/usr/bin/python3", "-c", keepalive_server});
    const std::string out = server.read_until("\n");
    const size_t at = out.find("PORT ");
    ASSERT_NE(at, std::string::npos) << out;
    ClientImplBase::Config config = quick_config();
    // No sync PING during the test: this server would echo it as it came.
    config.ping_keepalive_period = int64_t(1) << 40;
    Harness h(config, "127.0.0.1", uint16_t(std::stoi(out.substr(at + 5))));
    h.stop_on_disconnect();
    h.connection->start();
    // The session has an empty outbox, so it sends no messages and the client's part after the
    // handshake is to answer pings.
    h.add_session();
    ASSERT_TRUE(h.run(20));
    // The handler prints "done" after success and after failure alike, so this returns in both
    // cases, and the text read holds the lines the two checks below look for.
    const std::string text = server.read_until("done");
    EXPECT_NE(text.find("pong 9\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("failed"), std::string::npos) << text;
    // The server's normal close ends the connection, not a keep-alive failure.
    EXPECT_EQ(h.events, (std::vector<std::string>{"connected", "session 1: reset",
                                                  "disconnected ombix.network:" +
                                                      std::to_string(int(util::network::error::end_of_input)) +
                                                      " transient"}));
}

TEST(SyncConnection, ServerMessagesThatEndTheConnection)
{
    struct Case {
        std::string message;
        std::string error;
        bool fatal;
        int64_t min_delay, max_delay; // of the next attempt, from the end
    };
    // The third number of an ERROR is try_again and the fourth the session, 0 for the connection
    // as a whole. Code 101 with try_again set is transient and waits up to five minutes; the
    // others are fatal and wait up to an hour, each with a lower bound of three quarters of that.
    // Codes 200 and 300 are not accepted here, and the try_again of the latter does not soften it.
    // Message names are case-sensitive, and a space before the newline is a syntax error.
    const Case cases[] = {
        {"error 101 4 1 0\nbusy", pc(ProtocolError::other_error) + " transient 'busy'", false, 225000, 300000},
        {"error 105 3 0 0\nold", pc(ProtocolError::wrong_protocol_version) + " fatal 'old'", true, 2700000,
         3600000},
        {"error 200 0 0 0\n", cc(Client::Error::bad_error_code) + " fatal", true, 2700000, 3600000},
        {"error 300 0 1 0\n", cc(Client::Error::bad_error_code) + " fatal", true, 2700000, 3600000},
        {"Mark 1 1\n", cc(Client::Error::unknown_message) + " fatal", true, 2700000, 3600000},
        {"mark 1 1 \n", cc(Client::Error::bad_syntax) + " fatal", true, 2700000, 3600000},
        {"download 1 0 0 0 0 0 0 0 1 3 3\nabc", cc(Client::Error::bad_compression) + " fatal", true, 2700000,
         3600000},
    };
    for (const Case& c : cases) {
        test::ScriptedSyncServer server;
        server.serve({[&](SyncPeer& peer) {
            handshake(peer);
            peer.send_binary(c.message);
            peer.wait_for_close();
        }});
        Harness h(quick_config(), "127.0.0.1", server.port());
        h.stop_on_disconnect();
        h.connection->start();
        h.add_session();
        ASSERT_TRUE(h.run()) << c.message;
        server.join();
        // Connected, the reset of the session, and the disconnect. No session event comes in
        // between, so none of these messages was handed to the session.
        ASSERT_EQ(h.events.size(), 3u) << c.message;
        EXPECT_EQ(h.events[2], "disconnected " + c.error) << c.message;
        // The stopped loop never ran the reconnect wait; its computation did.
        const ReconnectInfo& info = h.connection->reconnect_info();
        EXPECT_FALSE(info.reason) << c.message;
        EXPECT_GE(info.reconnect_time - start_time, c.min_delay) << c.message;
        EXPECT_LE(info.reconnect_time - start_time, c.max_delay) << c.message;
        // delay holds the wait of the growing back-off, as after the connect timeout in
        // StalledServer. The waits here come from the kind of error instead, so it stays 0.
        EXPECT_EQ(info.delay, 0) << c.message;
    }
}

TEST(SyncConnection, PongLegalityAndTiming)
{
    // A PONG echoing the PING, then one echoing the older PING.
    test::ScriptedSyncServer server;
    ClientImplBase::Config config = quick_config();
    // Short, so that two PINGs come within the test. The 200 ms pass in real time, while the
    // harness clock moves just when the script moves it.
    config.ping_keepalive_period = 200;
    std::vector<int64_t> rtts;
    config.roundtrip_time_handler = [&](int64_t rtt) { rtts.push_back(rtt); };
    Harness h(config, "127.0.0.1", server.port());
    std::vector<std::string> pings;
    // The script is given to the server after the harness exists, because it moves the harness
    // clock.
    server.serve({[&](SyncPeer& peer) {
        handshake(peer);
        std::string payload;
        if (!peer.read_frame_of(9, payload))
            return;
        pings.push_back(payload);
        // Moved between the PING and its PONG, which makes the round trip exactly 25 ms however
        // long the exchange really takes.
        h.clock += 25;
        peer.send_pong(pong_for(payload));
        if (!peer.read_frame_of(9, payload))
            return;
        pings.push_back(payload);
        // The PING outstanding now carries 1000025, but this PONG repeats 1000000. Echoing an
        // older PING is refused with bad_timestamp, and its round trip is not reported: rtts keeps
        // the single value from the first PONG.
        peer.send_pong(pong_for(pings[0]));
        peer.wait_for_close();
    }});
    h.stop_on_disconnect();
    h.connection->start();
    h.add_session();
    ASSERT_TRUE(h.run());
    server.join();

    ASSERT_EQ(pings.size(), 2u);
    EXPECT_EQ(pings[0], std::to_string(start_time) + " 0\n");
    // A PING carries the round trip measured last, after the timestamp. The first one has 0
    // because nothing has been measured yet.
    EXPECT_EQ(pings[1], std::to_string(start_time + 25) + " 25\n");
    EXPECT_EQ(rtts, std::vector<int64_t>{25});
    EXPECT_EQ(h.events.back(), "disconnected " + cc(Client::Error::bad_timestamp) + " fatal");
    // The first PING after at most one period; the next 0.9 to 1.0 periods
    // after the first became due, of which the 25 ms round trip had passed.
    const std::vector<int64_t> delays = h.logged_ping_delays();
    // With a period of 200 ms the second wait lies between 155 and 175 ms: 180 to 200, less the 25
    // already spent on the round trip.
    ASSERT_EQ(delays.size(), 2u);
    EXPECT_LE(delays[0], 200);
    EXPECT_GE(delays[1], 180 - 25);
    EXPECT_LE(delays[1], 200 - 25);
}

TEST(SyncConnection, PongWithoutPingIsIllegal)
{
    test::ScriptedSyncServer server;
    Harness h(quick_config(), "127.0.0.1", server.port());
    server.serve({[&](SyncPeer& peer) {
        handshake(peer);
        // The timestamp is that of the present clock, so the payload gives no cause for complaint
        // and the error can come only from there being no PING to answer.
        peer.send_pong(std::to_string(start_time) + "\n");
        peer.wait_for_close();
    }});
    h.stop_on_disconnect();
    h.connection->start();
    h.add_session();
    ASSERT_TRUE(h.run());
    server.join();
    EXPECT_EQ(h.events.back(), "disconnected " + cc(Client::Error::bad_message_order) + " fatal");
    EXPECT_TRUE(h.logger.contains("Illegal message at this time"));
}

TEST(SyncConnection, StalledServer)
{
    // No PONG: the pong timeout ends the connection.
    {
        test::ScriptedSyncServer server;
        ClientImplBase::Config config = quick_config();
        config.ping_keepalive_period = 50;
        // Counts from a PING that gets no PONG. Like the other timers it runs in real time,
        // although the harness clock stands still.
        config.pong_keepalive_timeout = 150;
        Harness h(config, "127.0.0.1", server.port());
        bool pinged = false;
        server.serve({[&](SyncPeer& peer) {
            handshake(peer);
            std::string payload;
            pinged = peer.read_frame_of(9, payload);
            peer.wait_for_close();
        }});
        h.stop_on_disconnect();
        h.connection->start();
        h.add_session();
        ASSERT_TRUE(h.run());
        server.join();
        // Shows that a PING did go out, so that the disconnect below is about the missing answer
        // to it.
        EXPECT_TRUE(pinged);
        EXPECT_EQ(h.events.back(), "disconnected " + cc(Client::Error::pong_timeout) + " transient");
        EXPECT_TRUE(h.logger.contains("Timeout on reception of PONG message"));
        // A short delay follows a pong timeout.
        EXPECT_GE(h.connection->reconnect_info().reconnect_time - start_time, 750);
        EXPECT_LE(h.connection->reconnect_info().reconnect_time - start_time, 1000);
    }
    // No answer to the handshake: the connect timeout ends the attempt.
    {
        test::ScriptedSyncServer server;
        ClientImplBase::Config config = quick_config();
        // The server accepts the TCP connection and reads the request, then stays silent, so the
        // time that runs out covers the handshake too and not just the TCP connect.
        config.connect_timeout = 150;
        Harness h(config, "127.0.0.1", server.port());
        server.serve({[&](SyncPeer& peer) {
            peer.read_request();
            peer.wait_for_close();
        }});
        h.stop_on_disconnect();
        h.connection->start();
        h.add_session();
        ASSERT_TRUE(h.run());
        server.join();
        // The connection was not established, so there is neither a "connected" nor a reset of the
        // session, just the report of the failed attempt.
        EXPECT_EQ(h.events, std::vector<std::string>{"disconnected " + cc(Client::Error::connect_timeout) +
                                                     " transient"});
        EXPECT_TRUE(h.logger.contains("Connect timeout"));
        // Here the wait is a step of the back-off, so delay equals it.
        EXPECT_EQ(h.connection->reconnect_info().delay, h.connection->reconnect_info().reconnect_time - start_time);
    }
}

TEST(SyncConnection, ServerDropsTheConnectionMidMessage)
{
    test::ScriptedSyncServer server;
    Harness h(quick_config(), "127.0.0.1", server.port());
    server.serve({[&](SyncPeer& peer) {
        handshake(peer);
        // A binary frame announcing 256 bytes, of which 10 come.
        peer.send(std::string("\x82\x7e\x01\x00", 4) + "download 1");
    }});
    h.stop_on_disconnect();
    h.connection->start();
    h.add_session();
    ASSERT_TRUE(h.run());
    server.join();
    // The part of the message that did arrive is dropped: the session sees the reset and no
    // download.
    ASSERT_EQ(h.events.size(), 3u);
    EXPECT_EQ(h.events[0], "connected");
    EXPECT_EQ(h.events[1], "session 1: reset");
    EXPECT_EQ(h.events[2], "disconnected ombix.network:" + std::to_string(int(util::network::error::end_of_input)) +
                               " transient");
    EXPECT_TRUE(h.logger.contains("Reading failed: "));
}

TEST(SyncConnection, AllEndpointsFail)
{
    // Nobody listens: the only endpoint fails, and the back-off doubles from 1 s.
    {
        // Takes a port the system has just handed out and gives it up again when the probe goes
        // out of scope, so a connect to it is refused at once instead of waiting for a timeout.
        uint16_t closed_port;
        {
            test::ScriptedSyncServer probe;
            closed_port = probe.port();
        }
        Harness h(quick_config(), "127.0.0.1", closed_port);
        h.stop_on_disconnect();
        h.connection->start();
        h.add_session();
        ASSERT_TRUE(h.run());
        EXPECT_EQ(h.events.size(), 1u);
        // The log numbers the endpoints tried, here the first of one.
        EXPECT_TRUE(h.logger.contains("(1/1)"));
        EXPECT_TRUE(h.logger.contains("Failed to connect to '127.0.0.1:" + std::to_string(closed_port) +
                                      "': All endpoints failed"));
        // The first step of the back-off: 1 s, shortened by up to a quarter.
        const int64_t delay = h.connection->reconnect_info().delay;
        EXPECT_GE(delay, 750);
        EXPECT_LE(delay, 1000);
    }
}

TEST(SyncConnection, FirstEndpointFails)
{
    // "localhost" with two addresses: the server listens on the second only.
    std::error_code ec;
    // Resolved here to learn which addresses the client will get, and in which order. The server
    // then binds to the second, so the client's first try finds nobody on that port.
    util::network::Endpoint::List endpoints =
        util::network::Resolver::resolve({AI_ADDRCONFIG, AF_UNSPEC, SOCK_STREAM, 0, "localhost", "0"}, ec);
    if (ec || endpoints.size() < 2)
        GTEST_SKIP() << "localhost does not resolve to two addresses here";
    test::ScriptedSyncServer server(endpoints[1].data(), endpoints[1].size());
    Harness h(quick_config(), "localhost", server.port());
    server.serve({[&](SyncPeer& peer) {
        handshake(peer);
        // An unknown message is a quick way to end the connection from the server's side, used in
        // several tests when their real check is done.
        peer.send_binary("bogus\n");
        peer.wait_for_close();
    }});
    h.stop_on_disconnect();
    h.connection->start();
    h.add_session();
    ASSERT_TRUE(h.run());
    server.join();
    EXPECT_TRUE(h.logger.contains("(1/2)"));
    EXPECT_TRUE(h.logger.contains("(2/2)"));
    // The failure of the first endpoint stays inside the attempt: it is logged, but no disconnect
    // is reported before the connect.
    EXPECT_EQ(h.events.front(), "connected");
}

TEST(SyncConnection, Linger)
{
    // The last session leaves: the connection closes once the linger time is up.
    {
        test::ScriptedSyncServer server;
        ClientImplBase::Config config = quick_config();
        config.connection_linger_time = 100;
        Harness h(config, "127.0.0.1", server.port());
        server.serve({[&](SyncPeer& peer) {
            handshake(peer);
            peer.wait_for_close();
        }});
        // Filled in after start but before the loop runs. The callback runs from the loop, so it
        // finds the pointer set.
        FakeSession* session = nullptr;
        // Leaves the connection without a session. This one has sent nothing, so it can go without
        // an UNBIND, and since it is gone, no reset of it appears in the events.
        h.connection->on_connected = [&] { h.connection->detach_session(*session); };
        h.stop_on_disconnect();
        h.connection->start();
        session = &h.add_session();
        ASSERT_TRUE(h.run());
        server.join();
        EXPECT_EQ(h.events, (std::vector<std::string>{"connected", "disconnected " +
                                                                       cc(Client::Error::connection_closed) +
                                                                       " transient"}));
        EXPECT_TRUE(h.logger.contains("Linger time expired"));
        // Closed after the connect, with no more specific reason: a short delay.
        EXPECT_GE(h.connection->reconnect_info().reconnect_time - start_time, 750);
        EXPECT_LE(h.connection->reconnect_info().reconnect_time - start_time, 1000);
    }
    // A session that arrives before the linger time is up keeps the connection.
    {
        test::ScriptedSyncServer server;
        ClientImplBase::Config config = quick_config();
        config.connection_linger_time = 100;
        Harness h(config, "127.0.0.1", server.port());
        bool stayed = false;
        std::string message;
        server.serve({[&](SyncPeer& peer) {
            handshake(peer);
            peer.read_frame_of(2, message);
            // Waits four times the linger time for the client to close; stayed is true if it did
            // not.
            stayed = !peer.wait_for_close(400);
            peer.send_binary("bogus\n");
            peer.wait_for_close();
        }});
        FakeSession* first = nullptr;
        // The old session leaves and the new one arrives within the same callback, so the wait
        // begun by the first step has to be given up by the second. The new session gets
        // identifier 2, which its message names.
        h.connection->on_connected = [&] {
            h.connection->detach_session(*first);
            h.add_session({"mark 2 5\n"});
        };
        h.stop_on_disconnect();
        h.connection->start();
        first = &h.add_session();
        ASSERT_TRUE(h.run());
        server.join();
        EXPECT_EQ(message, "mark 2 5\n");
        EXPECT_TRUE(stayed);
        EXPECT_FALSE(h.logger.contains("Linger time expired"));
        EXPECT_EQ(h.events.back(), "disconnected " + cc(Client::Error::unknown_message) + " fatal");
    }
}

TEST(SyncConnection, CancelReconnectDelay)
{
    // Disconnected with no delay pending: nothing happens.
    {
        // The connection is not started here, so the port is not contacted; the call must neither
        // start it nor log anything about a delay.
        Harness h(quick_config(), "127.0.0.1", 1);
        h.connection->cancel_reconnect_delay();
        EXPECT_EQ(h.connection->state(), Connection::State::disconnected);
        EXPECT_FALSE(h.logger.contains("Canceling reconnect delay"));
        EXPECT_FALSE(h.logger.contains("Resolving"));
    }
    // After a transient server error the five-minute wait is cut short.
    {
        test::ScriptedSyncServer server;
        Harness h(quick_config(), "127.0.0.1", server.port());
        // Two scripts for two connections in turn. Reaching the second is what proves that the
        // wait was cut short, since it would otherwise last at least 225 s and the watchdog stops
        // the loop after 10.
        server.serve({[&](SyncPeer& peer) {
                          handshake(peer);
                          peer.send_binary("error 101 0 1 0\n");
                          peer.wait_for_close();
                      },
                      [&](SyncPeer& peer) {
                          handshake(peer);
                          peer.send_binary("bogus\n");
                          peer.wait_for_close();
                      }});
        int disconnects = 0;
        // The cancel is posted, not called directly, so that it runs from the loop once this
        // report has returned. The second disconnect stops the loop.
        h.connection->on_disconnected = [&](std::error_code, bool) {
            if (++disconnects == 2)
                h.client.service().stop();
            else
                h.client.service().post([&] { h.connection->cancel_reconnect_delay(); });
        };
        h.connection->start();
        h.add_session();
        ASSERT_TRUE(h.run());
        server.join();
        EXPECT_TRUE(h.logger.contains("Canceling reconnect delay"));
        EXPECT_EQ(std::count(h.events.begin(), h.events.end(), "connected"), 2);
    }
    // Connected: an immediate PING, and only one (the flag is spent).
    {
        test::ScriptedSyncServer server;
        ClientImplBase::Config config = quick_config();
        config.ping_keepalive_period = 100000;
        Harness h(config, "127.0.0.1", server.port());
        int pings = 0;
        server.serve({[&](SyncPeer& peer) {
            handshake(peer);
            std::string payload;
            if (peer.read_frame_of(9, payload)) {
                ++pings;
                peer.send_pong(pong_for(payload));
            }
            // No second PING comes soon after the PONG.
            int opcode;
            // Waits 300 ms for any further frame. If none comes the read fails, and the opcode,
            // which was not set then, is not looked at.
            if (peer.read_frame(opcode, payload, 300) && opcode == 9)
                ++pings;
            peer.send_binary("bogus\n");
            peer.wait_for_close();
        }});
        h.connection->on_connected = [&] { h.connection->cancel_reconnect_delay(); };
        h.stop_on_disconnect();
        h.connection->start();
        h.add_session();
        ASSERT_TRUE(h.run());
        server.join();
        EXPECT_EQ(pings, 1);
        const std::vector<int64_t> delays = h.logged_ping_delays();
        // First the regular wait set when the connection came up, then 0 for the PING the cancel
        // asked for, then the regular wait again after the PONG, at least 0.9 of the 100000 ms
        // period.
        ASSERT_EQ(delays.size(), 3u);
        EXPECT_EQ(delays[1], 0);
        EXPECT_GE(delays[2], 90000);
        // The PONG confirmed the connection: the back-off is kept.
        EXPECT_FALSE(h.connection->reconnect_info().scheduled_reset);
    }
}

TEST(SyncConnection, UnreadableTrustFileIsAFatalSetupError)
{
    test::ScriptedSyncServer server;
    Harness h(quick_config(), "127.0.0.1", server.port(), Protocol::tls, "/nonexistent/ca.pem");
    server.serve({[&](SyncPeer& peer) { peer.wait_for_close(); }});
    h.stop_on_disconnect();
    h.connection->start();
    h.add_session();
    ASSERT_TRUE(h.run());
    server.join();
    // The attempt ends before any handshake, so the disconnect is the sole event. Just the
    // category and the word "fatal" are compared, as the number is OpenSSL's own.
    ASSERT_EQ(h.events.size(), 1u);
    EXPECT_EQ(h.events[0].rfind("disconnected openssl:", 0), 0u) << h.events[0];
    EXPECT_NE(h.events[0].find(" fatal"), std::string::npos) << h.events[0];
    EXPECT_TRUE(h.logger.contains("Failed to set up TLS: ")) << "the cause is logged";
}

namespace {

// OpenSSL's s_server on loopback for one connection; with -www it answers the
// WebSocket handshake in HTTP/1.0, which the client refuses as malformed: the
// sign that TLS got through.
struct TlsServer {
    std::unique_ptr<test::ChildProcess> process;
    uint16_t port = 0;

    // The name selects both the certificate and its key, name.pem and name.key. Port 0 lets the
    // system choose, so tests do not collide, and the port is read from the line s_server prints
    // once it accepts connections.
    TlsServer(const test::TestCa& ca, const std::string& name, const std::vector<std::string>& extra)
    {
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1",
                                         "-cert", ca.path((name + ".pem").c_str()),
                                         "-key", ca.path((name + ".key").c_str()), "-www"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        process = std::make_unique<test::ChildProcess>(argv);
        const std::string out = process->read_until("ACCEPT 127.0.0.1:");
        const size_t at = out.find("ACCEPT 127.0.0.1:");
        // Output without that line means that the process ended or failed before listening; its
        // text goes into the exception to show why.
        if (at == std::string::npos)
            throw std::runtime_error("s_server did not start: " + out);
        process->read_until("\n");
        port = uint16_t(std::stoi(out.substr(at + 17)));
    }
};

// A successful TLS case is recognized by this failure: the client can complain about the HTTP
// answer only after the TLS handshake and the certificate check are through.
std::string tls_accepted()
{
    return "disconnected " + std::string(util::websocket::error_category().name()) + ":" +
           std::to_string(int(util::websocket::Error::bad_response_invalid_http)) + " fatal";
}

} // namespace

TEST(SyncConnection, TlsCertificatesAndProtocolVersions)
{
    test::TestCa ca;
    const std::string accepted = tls_accepted();
    const std::string rejected = "disconnected " + cc(Client::Error::ssl_server_cert_rejected) + " fatal";
    const std::string ca_file = ca.path("ca.pem");
    struct Case {
        const char* what;
        const char* cert;
        std::string address;
        bool verify;
        std::optional<std::string> trust_file; // none: the system's store, which trusts the test CA here
        std::vector<std::string> server_options;
        std::string outcome; // "refused": a transient TLS failure other than a rejected certificate
    };
    // Lowers the server's own security level so that it is willing to speak TLS 1.0 and 1.1. The
    // refusal then comes from the client and not from the server.
    const std::string seclevel0 = "DEFAULT:@SECLEVEL=0";
    // The self-signed, wrong-name and expired certificates each come twice, with verification on
    // and off, so the difference in outcome is down to that switch. Turning verification off does
    // not lift the lower bound on the protocol version: TLS 1.0 is refused in that case too.
    const Case cases[] = {
        {"signed by a trusted CA", "server", "127.0.0.1", true, std::nullopt, {}, accepted},
        {"checked by its DNS name", "server", "localhost", true, std::nullopt, {}, accepted},
        {"self-signed", "self", "127.0.0.1", true, std::nullopt, {}, rejected},
        {"self-signed, verification off", "self", "127.0.0.1", false, std::nullopt, {}, accepted},
        {"for another name", "other", "127.0.0.1", true, std::nullopt, {}, rejected},
        {"for another name, verification off", "other", "127.0.0.1", false, std::nullopt, {}, accepted},
        {"expired", "expired", "127.0.0.1", true, std::nullopt, {}, rejected},
        {"expired, verification off", "expired", "127.0.0.1", false, std::nullopt, {}, accepted},
        {"trust file of the CA", "server", "127.0.0.1", true, ca_file, {}, accepted},
        {"trust file holding the self-signed certificate", "self", "127.0.0.1", true, ca.path("self.pem"), {},
         accepted},
        {"trust file of the CA, self-signed server", "self", "127.0.0.1", true, ca_file, {}, rejected},
        {"trust file that vouches for another CA", "server", "127.0.0.1", true, ca.path("self.pem"), {}, rejected},
        {"TLS 1.0", "server", "127.0.0.1", true, std::nullopt, {"-tls1", "-cipher", seclevel0}, "refused"},
        {"TLS 1.1", "server", "127.0.0.1", true, std::nullopt, {"-tls1_1", "-cipher", seclevel0}, "refused"},
        {"TLS 1.0, verification off", "self", "127.0.0.1", false, std::nullopt, {"-tls1", "-cipher", seclevel0},
         "refused"},
        {"TLS 1.2", "server", "127.0.0.1", true, std::nullopt, {"-tls1_2"}, accepted},
        {"TLS 1.3", "server", "127.0.0.1", true, std::nullopt, {"-tls1_3"}, accepted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TlsServer server(ca, c.cert, c.server_options);
        // The system's store is the test CA alone, also where a trust file
        // is given (which must then be the only anchor).
        test::TrustStoreOverride trust(c.trust_file ? ca.path("other.pem") : ca_file);
        // When the case has a trust file, the store above is replaced by one holding other.pem
        // instead of the CA. An accepted certificate must then owe it to the trust file, and a
        // client that consulted the system's store would not pass by accident.
        Harness h(quick_config(), c.address, server.port, Protocol::tls, c.trust_file, c.verify);
        h.stop_on_disconnect();
        h.connection->start();
        h.add_session();
        ASSERT_TRUE(h.run());
        ASSERT_EQ(h.events.size(), 1u);
        // The exact OpenSSL error is left open; what counts is that it is not taken for a rejected
        // certificate, that it is transient, and that the cause is logged.
        if (c.outcome == "refused") {
            EXPECT_NE(h.events[0], accepted);
            EXPECT_NE(h.events[0], rejected);
            EXPECT_NE(h.events[0].find(" transient"), std::string::npos) << h.events[0];
            EXPECT_TRUE(h.logger.contains("SSL handshake failed: "));
        }
        else {
            EXPECT_EQ(h.events[0], c.outcome);
        }
        if (c.outcome == rejected) {
            // A rejected certificate is unlikely to be fixed soon, so the wait is in the range of
            // an hour, like that of other fatal errors.
            EXPECT_GE(h.connection->reconnect_info().reconnect_time - start_time, 2700000);
        }
    }
}

TEST(SyncConnection, TlsVerifyCallback)
{
    test::TestCa ca;
    test::TrustStoreOverride trust(ca.path("ca.pem"));
    const std::string accepted = tls_accepted();
    const std::string rejected = "disconnected " + cc(Client::Error::ssl_server_cert_rejected) + " fatal";
    // The arguments of one call of the callback. The certificate comes as a pointer and a size and
    // is copied into a string, so it can be examined after the run.
    struct Call {
        std::string host;
        uint16_t port;
        std::string pem;
        int preverify_ok, depth;
    };
    struct Case {
        const char* what;
        const char* cert;
        std::function<bool(const Call&)> answer;
        std::string outcome;
    };
    const std::string self_pem = [&] {
        std::ifstream in(ca.path("self.pem"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // The callback has the last word both ways: it can refuse what the store accepts and accept
    // what the store refuses. An exception counts as a refusal and does not leave the event loop.
    // Depth 0 is the server's own certificate, higher numbers the ones that signed it.
    const Case cases[] = {
        {"agrees with the store", "server", [](const Call& c) { return c.preverify_ok != 0; }, accepted},
        {"refuses what the store accepts", "server", [](const Call& c) { return c.depth != 0; }, rejected},
        // Pinning: the callback knows the server's own certificate.
        {"accepts a pinned self-signed certificate", "self", [&](const Call& c) { return c.pem == self_pem; },
         accepted},
                {"throws", "server",
         [](const Call& c) -> bool {
             if (c.depth == 0)
                 throw std::runtime_error("no answer");
             return true;
         },
         rejected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TlsServer server(ca, c.cert, {});
        std::vector<Call> calls;
        // Keeps references to calls and to the case. Both outlive the harness, which is declared
        // after them and destroyed first.
        auto callback = [&](const std::string& host, uint16_t port, const char* pem, size_t size, int ok, int depth) {
            calls.push_back({host, port, std::string(pem, size), ok, depth});
            return c.answer(calls.back());
        };
        Harness h(quick_config(), "127.0.0.1", server.port, Protocol::tls, std::nullopt, true, callback);
        h.stop_on_disconnect();
        h.connection->start();
        h.add_session();
        ASSERT_TRUE(h.run());
        EXPECT_EQ(h.events, std::vector<std::string>{c.outcome});
        ASSERT_FALSE(calls.empty());
        // The chain is checked from the CA down, so the last call is about the server's own
        // certificate.
        const Call& leaf = calls.back();
        EXPECT_EQ(leaf.host, "127.0.0.1");
        EXPECT_EQ(leaf.port, server.port);
        EXPECT_EQ(leaf.depth, 0);
        EXPECT_EQ(leaf.pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
        if (std::string(c.cert) == "server") {
            // The CA, then the server's own, both accepted by the store.
            ASSERT_EQ(calls.size(), 2u);
            EXPECT_EQ(calls[0].depth, 1);
            EXPECT_EQ(calls[0].preverify_ok, 1);
            EXPECT_EQ(leaf.preverify_ok, 1);
        }
        else {
            // The store refused it at first; the callback's answer let it on.
            EXPECT_EQ(calls[0].depth, 0);
            EXPECT_EQ(calls[0].preverify_ok, 0);
            EXPECT_EQ(leaf.pem, self_pem);
        }
    }
}

// A server that sends header lines without end cannot grow the client's memory
// past the bound on the handshake response.
TEST(SyncConnection, EndlessHandshakeHeadersAreCutOff)
{
    test::ScriptedSyncServer server;
    server.serve({[&](SyncPeer& peer) {
        peer.read_request();
        // A valid status line followed by headers, without the blank line that would end them.
        // Each header has a name of its own, and 4 MiB of them is far more than the client is
        // willing to hold.
        std::string lines = "HTTP/1.1 101 Switching Protocols\r\n";
        for (int i = 0; lines.size() < (4 << 20); ++i)
            lines += "X-Filler-" + std::to_string(i) + ": " + std::string(100, 'a') + "\r\n";
        peer.send(lines); // gives up once the client has closed
        peer.wait_for_close();
    }});
    Harness h(quick_config(), "127.0.0.1", server.port());
    h.stop_on_disconnect();
    h.connection->start();
    h.add_session();
    ASSERT_TRUE(h.run());
    server.join();
    // Cut off during the handshake, so there is no "connected". The error is transient, and the
    // client will try again.
    EXPECT_EQ(h.events, std::vector<std::string>{"disconnected HTTP Parser Error:" +
                                                 std::to_string(int(util::HTTPParserError::headers_too_long)) +
                                                 " transient"});
    EXPECT_TRUE(h.logger.contains("Response headers too long"));
}

// A request the HTTP writer refuses ends its connection, fatally, with the
// reason, instead of leaving the event loop with an exception.
TEST(SyncConnection, UnwritableHandshakeRequestEndsOnlyTheConnection)
{
    struct Case {
        std::string token;
        std::map<std::string, std::string> headers;
        std::string message;
    };
    // The first row announces a body that the request does not have. The second has a line break
    // in the token, which would otherwise start a header of its own. The third has a zero byte,
    // built with its length so that the string does not end there.
    const Case cases[] = {
        {"", {{"Content-Length", "0"}}, "Body provided but no Content-Length (or vice versa)."},
        {"tok\r\nX-Injected: yes", {},
         "HTTP header 'Authorization' holds a carriage return, line feed or NUL in its value"},
        {"", {{"X-Extra", std::string("a\0b", 3)}},
         "HTTP header 'X-Extra' holds a carriage return, line feed or NUL in its value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        test::ScriptedSyncServer server;
        // Starts with a text that read_request has to overwrite. Finding it empty afterwards shows
        // that the server did read and that no byte of the request was sent, not even the part
        // before the bad header.
        std::string request = "not read";
        server.serve({[&](SyncPeer& peer) { request = peer.read_request(); }});
        Harness h(quick_config(), "127.0.0.1", server.port());
        h.connection->token = c.token;
        h.connection->extra_headers = c.headers;
        h.stop_on_disconnect();
        h.connection->start();
        h.add_session();
        ASSERT_TRUE(h.run());
        server.join();
        EXPECT_EQ(request, "");
        // The writer's exception arrives as EINVAL with its text as the message, which is how the
        // reason gets into the report.
        EXPECT_EQ(h.events, std::vector<std::string>{"disconnected " +
                                                     std::string(std::generic_category().name()) + ":" +
                                                     std::to_string(EINVAL) + " fatal '" + c.message + "'"});
    }
}

TEST(SyncConnection, HandshakeRefusalsAndWebSocketViolations)
{
    struct Case {
        std::string answer; // to the handshake request; "accept" answers 101 and then sends `after`
        std::string after;
        std::string event;
        int64_t min_delay, max_delay;
    };
    const std::string ws = std::string(util::websocket::error_category().name()) + ":";
    // 503 and 301 are taken as passing conditions and tried again within a second; 404 and 401 are
    // fatal and wait up to an hour. In the last row the payload byte is 'x' combined with the
    // first byte of the mask, so the frame is masked correctly and the fault is solely that a
    // server masked it.
    const Case cases[] = {
        {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", "",
         ws + std::to_string(int(util::websocket::Error::bad_response_503_service_unavailable)) + " transient", 750,
         1000},
        {"HTTP/1.1 301 Moved Permanently\r\nContent-Length: 0\r\n\r\n", "",
         ws + std::to_string(int(util::websocket::Error::bad_response_301_moved_permanently)) + " transient", 750,
         1000},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "",
         ws + std::to_string(int(util::websocket::Error::bad_response_404_not_found)) + " fatal", 2700000, 3600000},
        {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", "",
         ws + std::to_string(int(util::websocket::Error::bad_response_401_unauthorized)) + " fatal", 2700000,
         3600000},
        // A server must not mask its frames.
        {"accept", std::string("\x82\x81\x01\x02\x03\x04", 6) + char('x' ^ 1),
         ws + std::to_string(int(util::websocket::Error::bad_message)) + " fatal", 2700000, 3600000},
    };
    for (const Case& c : cases) {
        test::ScriptedSyncServer server;
        server.serve({[&](SyncPeer& peer) {
            const std::string request = peer.read_request();
            if (c.answer == "accept") {
                peer.accept(request);
                peer.send(c.after);
            }
            else {
                peer.send(c.answer);
            }
            peer.wait_for_close();
        }});
        Harness h(quick_config(), "127.0.0.1", server.port());
        h.stop_on_disconnect();
        h.connection->start();
        h.add_session();
        ASSERT_TRUE(h.run()) << c.event;
        server.join();
        // The last event is compared, because the accepted handshake has a connect and a session
        // reset before it while the refused ones have the disconnect alone.
        EXPECT_EQ(h.events.back(), "disconnected " + c.event);
        const int64_t delay = h.connection->reconnect_info().reconnect_time - start_time;
        EXPECT_GE(delay, c.min_delay) << c.event;
        EXPECT_LE(delay, c.max_delay) << c.event;
    }
}
