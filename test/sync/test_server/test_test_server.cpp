// The test server over loopback against the client's own connection, with
// sessions that send what the test gives them, check every DOWNLOAD as a
// client does and record what they receive.

#include "sync/test_server/test_server.hpp"

#include "core/util/net/network_error.hpp"
#include "core/util/net/uri.hpp"
#include "sync/client/connection.hpp"
#include "sync/client/protocol_error.hpp"
#include "test/support/filler_changeset.hpp"
#include "test/support/scripted_transport.hpp"
#include "test/support/sync_progress_check.hpp"
#include "test/support/test_ca.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

using namespace ombix;
using namespace ombix::sync;
using Connection = ClientImplBase::Connection;
using Fault = TestServerFault;

namespace {

// server_config lists this as the sole accepted token, and connect and send_bind use it by
// default. A test that wants a refusal passes some other string, or an empty one, for the
// handshake or for BIND.
const std::string token = "let-me-in";

// A session driven by a script. Messages are encoded ahead into outbox and written one per
// send_next, while the handle_* methods turn what arrives into an event string that record stores
// and then passes to on_event. The script in on_event runs inside the handler, on the loop's
// thread, and may queue replies or add further sessions from there.
class ProbeSession : public ClientImplBase::Session {
public:
    ProbeSession(Connection& connection, uint64_t ident, std::vector<std::string>& events)
        : Session(connection, ident)
        , m_events(events)
    {
    }
    std::deque<std::string> outbox;
    // An ident of 0 stands for a file without an identity, which makes send_bind ask for one. A
    // script may fill this in beforehand to claim an identity.
    ClientFileIdentity identity;
    // The progress of the last DOWNLOAD that passed the check. send_ident reports it, the uploads
    // name its server version as the one they were made after, and the next DOWNLOAD is checked
    // against it.
    ProgressRecord held;
    // The client version of the newest changeset put in an UPLOAD. The upload methods raise it
    // before use, so the first changeset is version 1. check_download receives it too.
    uint64_t last_version = 0;
    std::vector<std::string> changesets; // received, as origin ":" bytes
    std::function<void(const std::string&)> on_event;

    /// Queues a message made by `make` with the client's codec.
    template <class F>
    void send(F make)
    {
        // The message is encoded at the time of the call, so it carries identity, held and
        // last_version as they are now. A change made while it waits in outbox does not reach it.
        Connection::OutputBuffer out;
        make(connection().client().codec(), out);
        outbox.emplace_back(out.data(), out.size());
        // What is queued while the connection is being reset waits for the
        // next one, which takes the session in turn once it is up.
        if (!m_enlisted && !m_resetting && connection().state() == Connection::State::connected)
            connection().queue_for_sending(*this);
    }
    // The last argument is true while no identity is known, which asks the server for one. After a
    // reconnect the ident is nonzero, so the same call binds without asking and no "ident" event
    // should be waited for.
    void send_bind(const std::string& path, const std::string& with_token = token)
    {
        send([&](ProtocolCodec& codec, Connection::OutputBuffer& out) {
            codec.make_bind_message(out, session_ident(), path, with_token, identity.ident == 0);
        });
    }
    void send_refresh(const std::string& with_token)
    {
        send([&](ProtocolCodec& codec, Connection::OutputBuffer& out) {
            codec.make_refresh_message(out, session_ident(), with_token);
        });
    }
    void send_alloc()
    {
        send([&](ProtocolCodec& codec, Connection::OutputBuffer& out) {
            codec.make_alloc_message(out, session_ident());
        });
    }
    void send_ident()
    {
        send([&](ProtocolCodec& codec, Connection::OutputBuffer& out) {
            codec.make_ident_message(out, session_ident(), identity, held);
        });
    }
    /// Changesets of the given sizes that change nothing, made after what
    /// this file has integrated; the n-th of the file is filled with the n-th
    /// letter.
    void send_upload(std::vector<size_t> sizes)
    {
        send([&](ProtocolCodec& codec, Connection::OutputBuffer& out) {
            auto builder = codec.make_upload_message_builder();
            for (size_t size : sizes) {
                // The letter is taken before the next statement raises last_version: version 1
                // gets 'a', version 2 gets 'b', and version 27 starts at 'a' again. Setting
                // last_version back to 0 therefore reproduces the same bytes.
                const std::string bytes = test::filler_changeset(size, char('a' + last_version % 26));
                // 42 is the origin timestamp, which the exchange test finds again in the server's
                // history.
                builder.add_changeset(++last_version, held.download_server_version, 42, 0, bytes.data(), size);
            }
            builder.make_upload_message(out, session_ident());
        });
    }
    /// One changeset per string, made after what this file has integrated.
    void send_upload_of(const std::vector<std::string>& changesets)
    {
        // The strings go out as they are, with no check that they are changesets, so that a test
        // can send bytes the server has to refuse.
        send([&](ProtocolCodec& codec, Connection::OutputBuffer& out) {
            auto builder = codec.make_upload_message_builder();
            for (const std::string& bytes : changesets)
                builder.add_changeset(++last_version, held.download_server_version, 42, 0, bytes.data(),
                                      bytes.size());
            builder.make_upload_message(out, session_ident());
        });
    }
    void send_mark(uint64_t request)
    {
        send([&](ProtocolCodec& codec, Connection::OutputBuffer& out) {
            codec.make_mark_message(out, session_ident(), request);
        });
    }
    void send_unbind()
    {
        send([&](ProtocolCodec& codec, Connection::OutputBuffer& out) {
            codec.make_unbind_message(out, session_ident());
        });
    }

    // Counts the session as active on its connection. begin_deactivation takes the count back, so
    // the two calls have to stay paired.
    void start_session() override
    {
        m_active = true;
        connection().one_more_active_unsuspended_session();
    }
    // Deactivation completes on the spot, without sending UNBIND or waiting for UNBOUND. A test
    // that wants that exchange calls send_unbind itself.
    void begin_deactivation() override
    {
        m_deactivation_initiated = true;
        connection().one_less_active_unsuspended_session();
        complete_deactivation();
    }
    // Writes one message per turn and queues the session again if more are waiting, so sessions
    // sharing a connection take turns. With an empty outbox the turn passes without a write.
    void send_next() override
    {
        if (outbox.empty())
            return;
        Connection::OutputBuffer& out = connection().output_buffer();
        out.reset();
        // The bytes are copied to the connection's buffer before pop_front destroys the string
        // that holds them.
        out.write(outbox.front().data(), std::streamsize(outbox.front().size()));
        outbox.pop_front();
        connection().initiate_write_message(out, *this);
        if (!outbox.empty())
            connection().queue_for_sending(*this);
    }
    // Clears the inherited per-connection flags, then lets the script react to "reset". The outbox
    // is kept, so messages left from the old connection would go out on the new one unless the
    // script clears them. Identity, held and last_version survive as well.
    void reset_for_new_connection() override
    {
        m_enlisted = m_unbind_sent = m_unbind_written = m_error_received = m_unbound_received = false;
        // While this is set, send fills the outbox without queueing the session on a connection
        // that is still being reset. It has to cover the whole record call, as the script queues
        // its messages from in there.
        m_resetting = true;
        record("reset");
        m_resetting = false;
    }
    std::error_code handle_ident(uint64_t file, int64_t salt) override
    {
        // Stored before the event is recorded, because scripts answer "ident" with send_ident,
        // which reads it.
        identity = {file, salt};
        return record("ident");
    }
    // Checks the DOWNLOAD against the progress held so far. A failed check is recorded as an event
    // and returned as bad_progress, leaving held and changesets as they were. A good one gives an
    // event such as "download 3 up 2 [3 from 1 after 2]": server version 3, client version 2
    // acknowledged, and one changeset, version 3, from file 1, made after client version 2.
    std::error_code handle_download(const ProgressRecord& p, const std::vector<DownloadedChangeset>& c) override
    {
        const std::string failed = test::check_download(held, p, last_version, identity.ident, c);
        if (!failed.empty()) {
            record("refused download: " + failed);
            return Client::Error::bad_progress;
        }
        // Updated before the event goes out, so that an upload made by the script in answer counts
        // this DOWNLOAD as integrated.
        held = p;
        std::string event = "download " + std::to_string(p.download_server_version) + " up " +
                            std::to_string(p.upload_client_version);
        for (const DownloadedChangeset& d : c) {
            // The data is copied into a string of its own, by length, as it may contain zero
            // bytes.
            changesets.push_back(std::to_string(d.origin_file_ident) + ":" + std::string(d.data, d.size));
            event += " [" + std::to_string(d.server_version) + " from " + std::to_string(d.origin_file_ident) +
                     " after " + std::to_string(d.last_integrated_client_version) + "]";
        }
        return record(event);
    }
    std::error_code handle_mark(uint64_t request) override
    {
        return record("mark " + std::to_string(request));
    }
    // No script expects ALLOC from the server, so its arrival is returned as an error instead of
    // being recorded.
    std::error_code handle_alloc(uint64_t) override
    {
        return Client::Error::bad_message_order;
    }
    std::error_code handle_unbound() override
    {
        m_unbound_received = true;
        return record("unbound");
    }
    // Records the ERROR and returns success, so the connection stays up and its other sessions can
    // go on.
    std::error_code handle_error(int code, const char*, size_t, bool try_again) override
    {
        m_error_received = true;
        return record("error " + std::to_string(code) + (try_again ? " transient" : " fatal"));
    }

private:
    std::vector<std::string>& m_events;
    bool m_resetting = false;

    // Stores the event with the session's number in front but passes it to on_event without, so
    // scripts compare plain names such as "ident". It is stored first, which puts it ahead of
    // whatever events the script itself causes. The result is success, and the handlers return it
    // as theirs.
    std::error_code record(const std::string& event)
    {
        m_events.push_back("session " + std::to_string(session_ident()) + ": " + event);
        if (on_event)
            on_event(event);
        return {};
    }
};

// A connection that writes its start and end into the event list shared with the sessions. The
// fields are read by the overrides below, and events must point to a list before start is called,
// as report_connected and report_disconnected use it without a check.
class ProbeConnection : public Connection {
public:
    using Connection::Connection;
    std::string path;
    // The token of the HTTP handshake, which hides the file-wide constant of the same name inside
    // this class. BIND carries its own token, given to send_bind.
    std::string token;
    std::vector<std::string>* events = nullptr;
    std::function<void(std::error_code, bool)> on_disconnected;

private:
    // The path is percent-encoded, so a space in it does not break the request line. An empty path
    // leaves just "/ombix-sync/", which the refusal test uses to get a 404.
    std::string request_path() override
    {
        return "/ombix-sync/" + util::percent_encode(path);
    }
    void request_headers(util::HTTPHeaders& headers) override
    {
        headers["Authorization"] = ProtocolCodec::make_authorization_value(token);
    }
    void report_connected() override
    {
        events->push_back("connected");
    }
    // Gives "disconnected category:value fatal" or the same with "transient". The event is stored
    // before on_disconnected runs, so when that callback stops the loop, the reason is already in
    // the list.
    void report_disconnected(std::error_code ec, bool fatal, const std::optional<std::string>&) override
    {
        events->push_back(std::string("disconnected ") + ec.category().name() + ":" + std::to_string(ec.value()) +
                          (fatal ? " fatal" : " transient"));
        if (on_disconnected)
            on_disconnected(ec, fatal);
    }
};

// Builds the "category:value" part of a disconnect event for a protocol error, in the format
// report_disconnected writes. cc does the same for the client's own errors.
std::string pc(ProtocolError e)
{
    return std::string(protocol_error_category().name()) + ":" + std::to_string(int(e));
}
std::string cc(Client::Error e)
{
    return std::string(client_error_category().name()) + ":" + std::to_string(int(e));
}

// Clients of one loop (the real clock), with their connections and sessions.
struct Clients {
    // Declared before client because client is built with a pointer to it. Members are destroyed
    // in reverse order, so the logger outlives the client.
    test::RecordingLogger logger{util::Logger::Level::debug};
    ClientImplBase client;
    std::vector<std::string> events;
    std::vector<std::unique_ptr<ProbeConnection>> connections;

    explicit Clients(ClientImplBase::Config config = quick_config())
        : client(with_logger(std::move(config), logger))
    {
    }
    ~Clients()
    {
        // The connections go first, while the client and the event list they refer to still exist.
        // The output below then also has what was logged or recorded during their destruction.
        connections.clear();
        // Printed for a failed test alone, to show how far the exchange got. In a test that loops
        // over cases, an earlier case's failure makes the later ones print too.
        if (::testing::Test::HasFailure()) {
            for (const auto& e : events)
                std::cerr << "event: " << e << "\n";
            for (const auto& line : logger.lines)
                std::cerr << "log: " << line.second << "\n";
        }
    }
    // The base settings of the tests. Those that need a quick timeout or frequent pings copy them
    // and change single fields.
    static ClientImplBase::Config quick_config()
    {
        ClientImplBase::Config config;
        config.connect_timeout = 5000;
        config.connection_linger_time = 5000;
        config.pong_keepalive_timeout = 5000;
        return config;
    }
    // Sets the logger on a copy of the settings from within the initializer list, since client
    // takes its settings at construction.
    static ClientImplBase::Config with_logger(ClientImplBase::Config config, util::Logger& logger)
    {
        config.logger = &logger;
        return config;
    }

    // Makes a connection to the loopback server and starts it. The returned reference stays valid
    // when more connections are added, because the vector holds pointers to them.
    ProbeConnection& connect(uint16_t port, const std::string& path, Protocol protocol = Protocol::plain,
                             const std::string& with_token = token)
    {
        connections.push_back(std::make_unique<ProbeConnection>(
            client, "Connection[" + std::to_string(connections.size() + 1) + "]: ", protocol, "127.0.0.1", port,
            protocol == Protocol::tls, std::nullopt, nullptr, ReconnectInfo()));
        ProbeConnection& c = *connections.back();
        c.path = path;
        c.token = with_token;
        c.events = &events;
        // Comes last, because the connection's overrides read path, token and events once it is
        // under way.
        c.start();
        return c;
    }
    // Hands the session over to the connection and returns a reference for the script. The
    // reference is taken before the move, which leaves the local pointer empty, and must not be
    // used after the connection has let go of the session.
    ProbeSession& add_session(ProbeConnection& connection)
    {
        auto session = std::make_unique<ProbeSession>(connection, client.make_session_ident(), events);
        ProbeSession& ref = *session;
        connection.attach_session(std::move(session));
        return ref;
    }
    void stop()
    {
        client.service().stop();
    }
    /// Runs the loop until the test stops it; false when the watchdog had to.
    bool run(int seconds = 20)
    {
        std::mutex mutex;
        std::condition_variable cond;
        bool done = false, expired = false;
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> lock(mutex);
            // With the predicate, wait_for returns false only if the time is up and done is still
            // unset. Early wakeups do not count as expiry.
            if (!cond.wait_for(lock, std::chrono::seconds(seconds), [&] { return done; })) {
                expired = true;
                client.service().stop();
            }
        });
        client.service().run();
        {
            // done is set under the mutex so that the change cannot fall between the watchdog's
            // look at it and its wait, where the notification would be lost and join would last
            // until the timeout.
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        cond.notify_one();
        // The join comes before expired is read, so the watchdog can no longer be writing it.
        watchdog.join();
        return !expired;
    }
};

TestServer::Config server_config(TestServerSettings settings = {})
{
    TestServer::Config config;
    config.settings = std::move(settings);
    // Replaces whatever tokens the given settings had. The other settings pass through unchanged.
    config.settings.tokens = {token};
    return config;
}

/// The events that start with `prefix`, without it.
std::vector<std::string> events_of(const std::vector<std::string>& events, const std::string& prefix)
{
    std::vector<std::string> found;
    for (const std::string& e : events) {
        // rfind from position 0 can match at the very start and nowhere else, so this tests for a
        // prefix without searching the rest.
        if (e.rfind(prefix, 0) == 0)
            found.push_back(e.substr(prefix.size()));
    }
    return found;
}

size_t count_of(const std::vector<std::string>& events, const std::string& prefix)
{
    return size_t(std::count_if(events.begin(), events.end(),
                                [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
}

// A new file gets its identity; its uploads are acknowledged and reach a
// second file of the path with the progress a client checks; the second
// file's MARK is answered after its downloads; UNBIND is answered.
void exchange(TestServer& server, Protocol protocol)
{
    // The slash and the space make the request path depend on percent-encoding, while BIND carries
    // the path as it is.
    const std::string path = "/shared/db one";
    Clients clients;
    ProbeConnection& first = clients.connect(server.port(), path, protocol);
    ProbeConnection& second = clients.connect(server.port(), path, protocol);
    // Nothing here ends a connection: an end is a failure, reported at once.
    first.on_disconnected = second.on_disconnected = [&](std::error_code, bool) { clients.stop(); };
    ProbeSession& a = clients.add_session(first);
    ProbeSession* b = nullptr;
    a.send_bind(path);
    // The script runs in a chain: a's identity leads to its upload, the acknowledgement of both
    // changesets brings in b, b's upload follows its MARK, and the arrival of that changeset at a
    // leads to UNBIND. The test on b keeps a repeated "download 2 up 2" from adding another
    // session.
    a.on_event = [&](const std::string& e) {
        if (e == "ident") {
            a.send_ident();
            // One changeset large enough for the UPLOAD to go compressed.
            a.send_upload({3000, 5});
        }
        else if (e == "download 2 up 2" && !b) {
            b = &clients.add_session(second);
            b->send_bind(path);
            b->on_event = [&](const std::string& e) {
                if (e == "ident") {
                    b->send_ident();
                    b->send_mark(1);
                }
                else if (e == "mark 1") {
                    // Made after integrating both of a's changesets.
                    b->send_upload({7});
                }
            };
        }
        else if (e.find(" from ") != std::string::npos) {
            // " from " appears in an event just when a DOWNLOAD carries a changeset. For a that
            // can be b's alone, since its own are not sent back to it.
            a.send_unbind();
        }
        else if (e == "unbound") {
            clients.stop();
        }
    };
    ASSERT_TRUE(clients.run());
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a.identity.ident, 0u);
    EXPECT_NE(a.identity.salt, 0);
    EXPECT_NE(b->identity.ident, a.identity.ident);

    // The two connections' events interleave as the loop runs them: each
    // session's own are in order.
    const std::string a_ident = std::to_string(a.identity.ident), b_ident = std::to_string(b->identity.ident);
    // "download 2 up 2" lists no changesets: a's own two move both versions forward but are not
    // echoed.
    EXPECT_EQ(events_of(clients.events, "session 1: "), (std::vector<std::string>{
                                                            "ident",
                                                            "download 0 up 0",
                                                            "download 2 up 2",
                                                            // b's changeset had seen both of a's.
                                                            "download 3 up 2 [3 from " + b_ident + " after 2]",
                                                            "unbound",
                                                        }));
    // Both of a's changesets come in one DOWNLOAD, "after 0" because b had uploaded nothing yet.
    // "download 3 up 1" then acknowledges b's own changeset, again without echoing it.
    EXPECT_EQ(events_of(clients.events, "session 2: "),
              (std::vector<std::string>{
                  "ident",
                  "download 2 up 0 [1 from " + a_ident + " after 0] [2 from " + a_ident + " after 0]",
                  "mark 1",
                  "download 3 up 1",
              }));
    EXPECT_EQ(b->changesets,
              (std::vector<std::string>{std::to_string(a.identity.ident) + ":" + test::filler_changeset(3000, 'a'),
                                        std::to_string(a.identity.ident) + ":" + test::filler_changeset(5, 'b')}));
    const std::vector<ServerChangeset> history = server.history(path);
    // An ASSERT, because the checks below index up to history[2]. That entry is b's first
    // changeset, so its client version is 1 while its server version is 3.
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].origin_file_ident, a.identity.ident);
    EXPECT_EQ(history[2].origin_file_ident, b->identity.ident);
    EXPECT_EQ(history[2].origin_client_version, 1u);
    EXPECT_EQ(history[2].last_integrated_server_version, 2u);
    EXPECT_EQ(history[2].origin_timestamp, 42u);
    EXPECT_TRUE(server.history("/other").empty());
}

} // namespace

TEST(SyncTestServerConcurrent, ExchangeOverPlainTcp)
{
    TestServer server(server_config());
    exchange(server, Protocol::plain);
}

TEST(SyncTestServerConcurrent, ExchangeOverTls)
{
    test::TestCa ca;
    TestServer::Config config = server_config();
    config.certificate_file = ca.path("server.pem");
    config.private_key_file = ca.path("server.key");
    TestServer server(config);
    // Has to be in place before exchange makes its client, and lasts until exchange has returned,
    // so that the client accepts the certificate made by this CA.
    test::TrustStoreOverride trust(ca.path("ca.pem"));
    exchange(server, Protocol::tls);
}

TEST(SyncTestServerConcurrent, HandshakeRefusals)
{
    using util::websocket::Error;
    struct Case {
        const char* what;
        // Zero leaves the answer to the server's own checks of token and path. Another value is
        // the status it gives whatever the request is.
        int handshake_status;
        std::string path; // of the request, before "/ombix-sync/"
        std::string token;
        Error error;
    };
    const Case cases[] = {
        {"token not listed", 0, "/db", "someone-else", Error::bad_response_401_unauthorized},
        {"no token", 0, "/db", "", Error::bad_response_401_unauthorized},
        {"no path", 0, "", token, Error::bad_response_404_not_found},
        {"server failing", 500, "/db", token, Error::bad_response_500_internal_server_error},
        {"server unavailable", 503, "/db", token, Error::bad_response_503_service_unavailable},
    };
    for (const Case& c : cases) {
        TestServerSettings settings;
        settings.handshake_status = c.handshake_status;
        TestServer server(server_config(settings));
        Clients clients;
        ProbeConnection& connection = clients.connect(server.port(), c.path, Protocol::plain, c.token);
        connection.on_disconnected = [&](std::error_code, bool) { clients.stop(); };
        clients.add_session(connection).send_bind("/db");
        ASSERT_TRUE(clients.run()) << c.what;
        // The entire list is compared, so a "connected" or a session's event would fail the case
        // too: the handshake is refused before the queued BIND gets anywhere. The forced 500 and
        // 503 are expected as transient, the 401 and 404 as fatal.
        EXPECT_EQ(clients.events, std::vector<std::string>{"disconnected ombix::util::websocket::Error:" +
                                                           std::to_string(int(c.error)) +
                                                           (c.handshake_status ? " transient" : " fatal")})
            << c.what;
    }
}

// Each fault ends as the client's error for it, or, for a session's ERROR,
// suspends only that session: the other session of the connection goes on,
// and the server sends nothing after the ERROR, not even UNBOUND.
TEST(SyncTestServerConcurrent, InjectedFaults)
{
    using K = Fault::Kind;
    using T = Fault::Trigger;
    struct Case {
        Fault fault;
        // Compared as a prefix, which lets a case leave the error number open.
        std::string outcome; // the last event
        ClientImplBase::Config config = Clients::quick_config();
    };
    ClientImplBase::Config pinging = Clients::quick_config();
    // Short times, so that the missing PONG is noticed soon instead of after the 5000 of the base
    // settings.
    pinging.ping_keepalive_period = 100;
    pinging.pong_keepalive_timeout = 300;
    ClientImplBase::Config impatient = Clients::quick_config();
    impatient.connect_timeout = 300;
    // Ends at the colon, as the error number of a dropped connection is not fixed here.
    const std::string closed = std::string("disconnected ") + util::network::network_error_category().name() + ":";
    // A fault is given as kind, trigger, error code and try_again. Codes 150 and 299 are ones the
    // client does not accept, so it ends the connection itself with bad_error_code, fatal even
    // where try_again is true. For 201 and 202 the connection survives, and the last event is the
    // identity of the second session.
    const Case cases[] = {
        {{K::connection_error, T::bind, 101, true}, "disconnected " + pc(ProtocolError::other_error) + " transient"},
        {{K::connection_error, T::ident, 104, false},
         "disconnected " + pc(ProtocolError::limits_exceeded) + " fatal"},
        {{K::connection_error, T::bind, 150, false}, "disconnected " + cc(Client::Error::bad_error_code) + " fatal"},
        {{K::session_error, T::bind, 299, true}, "disconnected " + cc(Client::Error::bad_error_code) + " fatal"},
        {{K::session_error, T::bind, 201, true}, "session 2: ident"},
        {{K::session_error, T::mark, 202, false}, "session 2: ident"},
        {{K::malformed_head, T::bind}, "disconnected " + cc(Client::Error::bad_syntax) + " fatal"},
        {{K::wrong_size, T::ident}, "disconnected " + cc(Client::Error::bad_changeset_size) + " fatal"},
        {{K::bad_progress, T::ident}, "disconnected " + cc(Client::Error::bad_progress) + " fatal"},
        {{K::bad_progress, T::mark}, "disconnected " + cc(Client::Error::bad_progress) + " fatal"},
        {{K::drop, T::bind}, closed},
        {{K::stall, T::ping}, "disconnected " + cc(Client::Error::pong_timeout) + " transient", pinging},
        {{K::stall, T::handshake}, "disconnected " + cc(Client::Error::connect_timeout) + " transient", impatient},
    };
    for (const Case& c : cases) {
        const std::string what = "fault " + std::to_string(int(c.fault.kind)) + " on " +
                                 std::to_string(int(c.fault.trigger)) + " code " + std::to_string(c.fault.error_code);
        TestServerSettings settings;
        settings.faults = {c.fault};
        TestServer server(server_config(settings));
        Clients clients(c.config);
        ProbeConnection& connection = clients.connect(server.port(), "/db");
        connection.on_disconnected = [&](std::error_code, bool) { clients.stop(); };
        ProbeSession& first = clients.add_session(connection);
        first.send_bind("/db");
        // IDENT and MARK are sent in each case so that the faults triggered by them have something
        // to fire on. A session's ERROR leads to an UNBIND, which must stay unanswered, and to a
        // second session whose "ident" ends the run. The other faults end it through
        // on_disconnected.
        first.on_event = [&](const std::string& e) {
            if (e == "ident") {
                first.send_ident();
                first.send_mark(1);
            }
            else if (e.rfind("error ", 0) == 0) {
                first.send_unbind();
                // The server goes on with the other sessions.
                ProbeSession& second = clients.add_session(connection);
                second.send_bind("/db");
                second.on_event = [&](const std::string& e) {
                    if (e == "ident")
                        clients.stop();
                };
            }
        };
        ASSERT_TRUE(clients.run()) << what;
        ASSERT_FALSE(clients.events.empty()) << what;
        EXPECT_EQ(clients.events.back().rfind(c.outcome, 0), 0u) << what << ": " << clients.events.back();
        if (c.fault.kind == K::bad_progress) {
            // The disconnect alone would not tell who found the fault. This shows that it was
            // check_download, and that it refused exactly one DOWNLOAD.
            EXPECT_EQ(count_of(clients.events, "session 1: refused download: progress 5"), 1u) << what;
        }
        // The outcome is tested as well to leave out code 299, which is a session error too but is
        // expected to end the connection.
        if (c.fault.kind == K::session_error && c.outcome == "session 2: ident") {
            EXPECT_EQ(count_of(clients.events, "session 1: error " + std::to_string(c.fault.error_code) +
                                                   (c.fault.try_again ? " transient" : " fatal")),
                      1u)
                << what;
            EXPECT_EQ(count_of(clients.events, "session 1: unbound"), 0u) << what;
        }
    }
}

// A connection dropped before an upload was acknowledged: the client sends
// it again on the next connection, and the server keeps it once.
TEST(SyncTestServerConcurrent, ResentUploadAfterADroppedConnection)
{
    TestServerSettings settings;
    // The drop has to happen once: the second connection also sends a MARK, and the test ends when
    // that one is answered.
    settings.faults = {{Fault::Kind::drop, Fault::Trigger::mark}};
    TestServer server(server_config(settings));
    // The next attempt follows after the short delay of a lost connection (about a second).
    Clients clients;
    ProbeConnection& connection = clients.connect(server.port(), "/db");
    ProbeSession& a = clients.add_session(connection);
    a.send_bind("/db");
    // Counts the connections that ended, not those that were made.
    int connections = 0;
    a.on_event = [&](const std::string& e) {
        if (e == "ident") {
            a.send_ident();
            a.send_upload({4, 4});
            a.send_mark(1); // the server drops the connection here
        }
        else if (e == "reset") {
            // The same changesets again, whether or not their acknowledgement came.
            a.outbox.clear();
            // Numbering starts over, so send_upload produces versions 1 and 2 with the letters 'a'
            // and 'b' again, the same bytes as the first time.
            a.last_version = 0;
            a.send_bind("/db");
            // Sent right behind BIND, without waiting for an "ident" event: the identity from the
            // first connection is still held, so this BIND does not ask for one.
            a.send_ident();
            a.send_upload({4, 4});
            a.send_mark(2);
        }
        else if (e == "mark 2") {
            clients.stop();
        }
    };
    connection.on_disconnected = [&](std::error_code, bool) { ++connections; };
    ASSERT_TRUE(clients.run());
    EXPECT_EQ(connections, 1);
    // Two and not four: the resent versions 1 and 2 were recognized as those already kept. The
    // next check shows that their acknowledgement reached the client in the end.
    EXPECT_EQ(server.history("/db").size(), 2u);
    EXPECT_EQ(a.held.upload_client_version, 2u);
}

// PING is answered with PONG: the client measures round trips.
TEST(SyncTestServerConcurrent, PingAnsweredWithPong)
{
    TestServer server(server_config());
    ClientImplBase::Config config = Clients::quick_config();
    config.ping_keepalive_period = 50;
    int round_trips = 0;
    // The handler has to be in the settings before Clients can be built from them, so it reaches
    // the object through this pointer, which is set before the loop runs.
    Clients* running = nullptr;
    config.roundtrip_time_handler = [&](int64_t) {
        if (++round_trips == 2)
            running->stop();
    };
    Clients clients(config);
    running = &clients;
    clients.add_session(clients.connect(server.port(), "/db")).send_bind("/db");
    ASSERT_TRUE(clients.run());
    EXPECT_EQ(round_trips, 2);
    // The two round trips were made on one connection, without a reconnect in between.
    EXPECT_EQ(server.num_connections(), 1u);
}

// What the server refuses in a session ends that session with a session-level
// ERROR, not the connection.
TEST(SyncTestServerConcurrent, SessionRefusals)
{
    struct Case {
        const char* what;
        // Called before the loop runs. It queues the first messages and may set on_event for the
        // later ones.
        std::function<void(ProbeSession&)> script;
        ProtocolError error;
        size_t max_download_message_size = TestServerSettings().max_download_message_size;
    };
    // Uploads once identified.
    const auto uploading = [](std::function<void(ProbeSession&)> upload) {
        // upload is captured by value here and again in on_event, because the parameter is gone by
        // the time the loop runs the script. The session is captured by reference, as its
        // connection owns it and keeps it alive.
        return [upload](ProbeSession& s) {
            s.send_bind("/db");
            s.on_event = [&s, upload](const std::string& e) {
                if (e == "ident") {
                    s.send_ident();
                    upload(s);
                }
            };
        };
    };
    const Case cases[] = {
        {"BIND with a token not listed", [](ProbeSession& s) { s.send_bind("/db", "stolen"); },
         ProtocolError::bad_authentication},
        {"REFRESH with a token not listed",
         [](ProbeSession& s) {
             s.send_bind("/db");
             s.send_refresh("stolen");
         },
         ProtocolError::bad_authentication},
        {"a relative path", [](ProbeSession& s) { s.send_bind("db"); }, ProtocolError::illegal_ombix_path},
        {"ALLOC", [](ProbeSession& s) {
             s.send_bind("/db");
             s.send_alloc();
         },
         ProtocolError::unsupported_session_feature},
        {"IDENT of a file the server never identified",
         [](ProbeSession& s) {
             // Set before send_bind, so that BIND does not ask for an identity and IDENT claims
             // file 99, which this fresh server has not given out.
             s.identity = {99, 5};
             s.send_bind("/db");
             s.send_ident();
         },
         ProtocolError::bad_client_file_ident},
        {"UPLOAD of a changeset claiming server versions the server lacks",
         [](ProbeSession& s) {
             s.send_bind("/db");
             s.on_event = [&s](const std::string& e) {
                 if (e == "ident") {
                     s.send_ident();
                     s.send([&s](ProtocolCodec& codec, Connection::OutputBuffer& out) {
                         auto builder = codec.make_upload_message_builder();
                         // Built by hand because send_upload names the server version actually
                         // held. This one says it was made after server version 7 while the
                         // history is still empty.
                         builder.add_changeset(1, 7, 0, 0, "abc", 3);
                         builder.make_upload_message(out, s.session_ident());
                     });
                 }
             };
         },
         ProtocolError::bad_server_version},
        {"UPLOAD of bytes that are no changeset",
         uploading([](ProbeSession& s) { s.send_upload_of({test::filler_changeset(20), "no changeset"}); }),
         ProtocolError::bad_changeset},
        // Its DOWNLOAD would need 4096 bytes and one more.
        {"UPLOAD of a changeset that no DOWNLOAD could carry",
         uploading([](ProbeSession& s) { s.send_upload({4096 - ServerHistory::max_download_overhead + 1}); }),
         ProtocolError::bad_changeset, 4096},
    };
    for (const Case& c : cases) {
        TestServerSettings settings;
        settings.max_download_message_size = c.max_download_message_size;
        TestServer server(server_config(settings));
        Clients clients;
        ProbeConnection& connection = clients.connect(server.port(), "/db");
        connection.on_disconnected = [&](std::error_code, bool) { clients.stop(); };
        ProbeSession& session = clients.add_session(connection);
        c.script(session);
        // Keeps the script's own handler, which the next statement replaces with one that calls it
        // first and then stops at the ERROR. Scripts that queue everything at once leave it empty,
        // hence the check before the call.
        std::function<void(const std::string&)> next = session.on_event;
        session.on_event = [&](const std::string& e) {
            if (next)
                next(e);
            if (e.rfind("error ", 0) == 0)
                clients.stop();
        };
        ASSERT_TRUE(clients.run()) << c.what;
        // The ERROR has to be the last event. Had the connection ended instead, the last one would
        // be a disconnect.
        EXPECT_EQ(clients.events.back(), "session 1: error " + std::to_string(int(c.error)) + " fatal") << c.what;
        // Nothing may be kept from a refused UPLOAD. In the case of a valid changeset followed by
        // bytes that are none, this means the valid one is not stored either.
        EXPECT_EQ(server.history("/db").size(), 0u) << c.what;
    }
}

namespace {

// Large and many changesets: outputs far above what a socket takes at once
// (a DOWNLOAD of several MiB that deflate cannot shrink, and hundreds of
// small ones in batches) reach the other file whole and in order.
void relay_in_bulk(Protocol protocol)
{
    // Filled for TLS alone, but declared here so that the certificate files and the trust setting
    // last until the function returns.
    std::optional<test::TestCa> ca;
    std::optional<test::TrustStoreOverride> trust;
    TestServer::Config config = server_config();
    if (protocol == Protocol::tls) {
        ca.emplace();
        config.certificate_file = ca->path("server.pem");
        config.private_key_file = ca->path("server.key");
        trust.emplace(ca->path("ca.pem"));
    }
    // Limits how much goes into one DOWNLOAD. The 600 small changesets have 96900 bytes together,
    // more than these 65536, so they need several. The large one exceeds the limit by itself and
    // still has to arrive whole.
    config.settings.max_download_body_size = 64 * 1024;
    TestServer server(config);

    std::vector<std::string> sent;
    uint64_t x = 88172645463325252u;
    std::string noise(6 * 1024 * 1024, '\0');
    for (char& c : noise) {
        // A xorshift generator with a fixed start value: the bytes are the same on each run, yet
        // irregular enough that deflate gains nothing. The start value must not be 0, from which
        // it would yield zeros forever.
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = char(x);
    }
    sent.push_back(test::filler_changeset(noise.size(), noise));
    // The sizes run from 12 to 311 bytes, twice over.
    for (int i = 0; i < 600; ++i)
        sent.push_back(test::filler_changeset(12 + size_t(i % 300), "changeset " + std::to_string(i)));

    Clients clients;
    ProbeConnection& first = clients.connect(server.port(), "/bulk", protocol);
    ProbeConnection& second = clients.connect(server.port(), "/bulk", protocol);
    first.on_disconnected = second.on_disconnected = [&](std::error_code, bool) { clients.stop(); };
    ProbeSession& a = clients.add_session(first);
    ProbeSession* b = nullptr;
    a.send_bind("/bulk");
    a.on_event = [&](const std::string& e) {
        if (e == "ident") {
            a.send_ident();
            a.send_upload_of({sent[0]});
            // Entry 0 went out alone above. The rest go in six UPLOADs of 100, starting at 1, 101
            // and so on up to 501, whose end is exactly sent.size(), 601. The number of small
            // changesets has to stay a multiple of 100, or the last range would run past the end.
            for (size_t i = 1; i < sent.size(); i += 100)
                a.send_upload_of(std::vector<std::string>(sent.begin() + long(i), sent.begin() + long(i + 100)));
        }
        else if (e == "download " + std::to_string(sent.size()) + " up " + std::to_string(sent.size()) && !b) {
            // b joins once the server has acknowledged all 601 changesets, so it receives them
            // from the stored history and not as they come in.
            b = &clients.add_session(second);
            b->send_bind("/bulk");
            b->on_event = [&](const std::string& e) {
                // b stops the run when its progress reaches version 601, however many DOWNLOADs
                // that took.
                if (e == "ident")
                    b->send_ident();
                else if (e.rfind("download " + std::to_string(sent.size()) + " ", 0) == 0)
                    clients.stop();
            };
        }
    };
    // Three times the usual limit, for the amount of data.
    ASSERT_TRUE(clients.run(60));
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->changesets.size(), sent.size());
    const std::string origin = std::to_string(a.identity.ident) + ":";
    // Compares with == inside ASSERT_TRUE, so a mismatch reports the index and does not print
    // megabytes of bytes. The position in the list checks the order as well.
    for (size_t i = 0; i < sent.size(); ++i)
        ASSERT_TRUE(b->changesets[i] == origin + sent[i]) << "changeset " << i;
    // The small changesets came in several DOWNLOADs.
    EXPECT_GT(count_of(clients.events, "session 2: download "), 3u);
}

} // namespace

TEST(SyncTestServerConcurrent, BulkRelayOverPlainTcp)
{
    relay_in_bulk(Protocol::plain);
}

TEST(SyncTestServerConcurrent, BulkRelayOverTls)
{
    relay_in_bulk(Protocol::tls);
}
