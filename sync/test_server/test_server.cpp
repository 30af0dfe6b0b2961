/*
 * Runs an in-process sync server on one thread. Impl::run polls the sockets; arriving bytes pass
 * through process_input and, once the upgrade is done, as frames through handle_frame to
 * ServerProtocol, which calls back the receive_ methods. Those look up the session, let an
 * injected fault step in, work on the ServerHistory of the session's path and queue replies in the
 * output of the connections concerned, which flush writes at the end of the round. m_mutex is held
 * while a round is handled, so the accessors of TestServer, called from other threads, see the
 * state between rounds.
 */
#include "sync/test_server/test_server.hpp"

#include "sync/client/protocol_codec.hpp"
#include "sync/client/protocol_error.hpp"
#include "core/util/file.hpp"
#include "sync/test_server/server_copy.hpp"
#include "sync/test_server/server_partial_sync.hpp"
#include "sync/test_server/server_protocol.hpp"
#include "sync/test_server/server_transport.hpp"
#include "sync/test_server/server_websocket.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ombix {
namespace sync {

namespace {

constexpr size_t max_request_head_size = 16384;
// Limit for the payload of one frame, checked as soon as the frame's header is there.
constexpr uint64_t max_message_size = 16 * 1024 * 1024;
constexpr const char* path_prefix = "/ombix-sync/";
// Ends with the opening quote of the token; handle_upgrade checks the closing one.
constexpr const char* authorization_prefix = "Ombix-Access-Token version=1 token=\"";

std::system_error system_error(const char* what)
{
    return std::system_error(errno, std::generic_category(), what);
}

// Folds ASCII letters only, whatever the locale.
std::string lower(std::string s)
{
    for (char& c : s)
        c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

// Looks for an exact entry in a comma-separated header value. In "a, b" the first pass compares
// "a"; the second starts at 2, skips the space and compares "b".
bool lists_subprotocol(const std::string& value, const std::string& wanted)
{
    size_t pos = 0;
    while (pos <= value.size()) {
        size_t end = value.find(',', pos);
        if (end == std::string::npos)
            end = value.size();
        // For a blank entry the search runs on to the comma or beyond, so `begin` is not below
        // `end` and the entry is skipped.
        const size_t begin = value.find_first_not_of(' ', pos);
        size_t last = value.find_last_not_of(' ', end - 1);
        if (begin < end && last != std::string::npos && value.compare(begin, last - begin + 1, wanted) == 0)
            return true;
        pos = end + 1;
    }
    return false;
}

// For the server's copies when the server has no logger.
class SilentLogger : public util::RootLogger {
public:
    SilentLogger() noexcept
        : util::RootLogger(Level::off)
    {
    }

protected:
    void do_log(Level, const std::string&) override {}
};

} // namespace

class TestServer::Impl final : private ServerInputHandler {
public:
    Impl(Config config)
        : m_settings(std::move(config.settings))
        , m_logger(config.logger)
        , m_random(std::random_device()())
    {
        // The certificate is loaded before the socket is opened, so a bad file throws with no
        // descriptor to close. One file without the other leaves the server without TLS.
        if (config.certificate_file && config.private_key_file)
            m_tls = std::make_unique<ServerTlsContext>(*config.certificate_file, *config.private_key_file);
        listen(config.address, config.port);
        m_wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (m_wake_fd == -1) {
            ::close(m_listen_fd);
            throw system_error("eventfd");
        }
    }
    ~Impl()
    {
        // The copies go before the directory that holds their files.
        m_copies.clear();
        if (!m_copies_dir.empty())
            util::remove_dir_recursive(m_copies_dir);
        ::close(m_wake_fd);
        if (m_listen_fd != -1)
            ::close(m_listen_fd);
    }

    uint16_t port() const noexcept
    {
        return m_port;
    }
    void run() noexcept;
    // Called from other threads without the mutex. The flag is set before the write, so the loop
    // that wakes up finds it. The eventfd is never read back, so it stays readable and poll()
    // returns at once even if the loop was not waiting yet.
    void stop() noexcept
    {
        m_stop = true;
        const uint64_t one = 1;
        ssize_t ignored = ::write(m_wake_fd, &one, sizeof one);
        static_cast<void>(ignored);
    }

    // Guards what the server thread shares with callers: the settings, the histories and the list
    // of connections. run() does not hold it while it waits in poll().
    mutable std::mutex m_mutex;
    TestServerSettings m_settings;
    std::map<std::string, ServerHistory> m_histories;

    // The caller holds m_mutex.
    size_t num_connections() const noexcept
    {
        return m_connections.size();
    }

private:
    // One bound session of a connection. It is kept after an error, so that later messages of the
    // client for it are still recognised.
    struct Session {
        std::string path;
        ClientFileIdentity identity;
        // Set when an IDENT is accepted; before that `identity` is not filled in and no DOWNLOAD
        // is sent.
        bool identified = false;
        // Once set, REFRESH, IDENT, UPLOAD, MARK and ALLOC are ignored for the session and pump
        // sends it nothing.
        bool error_sent = false;
        DownloadCursor cursor;
        // The upload progress given in the session's last DOWNLOAD, which pump passes to
        // has_news_for.
        uint64_t reported_upload_client_version = 0;
    };
    struct Connection {
        std::unique_ptr<ServerTransport> transport;
        // Received bytes not yet taken as a request head or a frame.
        std::string in;
        std::string out;
        size_t out_pos = 0; // written so far
        bool upgraded = false;
        bool closing = false; // closed once its output is written
        // Set by an injected fault: the socket is neither read nor written any more, yet stays
        // open.
        bool stalled = false;
        // Removed at the end of the round; output still waiting is lost.
        bool dead = false;
        std::map<uint64_t, Session> sessions;
    };

    util::Logger* const m_logger;
    std::unique_ptr<ServerTlsContext> m_tls;
    int m_listen_fd = -1;
    int m_wake_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::vector<std::unique_ptr<Connection>> m_connections;
    ServerProtocol m_protocol;
    std::mt19937_64 m_random;
    // Shared by all paths and by the server's own copies, so an identifier is given out once per
    // server.
    uint64_t m_next_file_ident = 1;
    // The connection whose message is being parsed. The handler interface does not carry it, so
    // handle_frame sets it around parse_message; otherwise it is null.
    Connection* m_current = nullptr;
    // Scratch for the message being written. The next writer overwrites it, so it has to be framed
    // into an output before that.
    std::string m_message;
    std::string m_frame_payload;
    DownloadBatch m_batch;
    // The server's copies of paths, by path, in files of a directory of the
    // server's own; they belong to histories of m_histories.
    SilentLogger m_silent_logger;
    std::string m_copies_dir;
    std::map<std::string, std::unique_ptr<ServerCopy>> m_copies;

    // Does nothing when no logger is configured.
    template <class... Params>
    void log(const char* message, Params&&... params)
    {
        if (m_logger)
            m_logger->info(message, std::forward<Params>(params)...);
    }

    void listen(const std::string& address, uint16_t port);
    void accept_connections();
    void process_input(Connection&);
    void handle_upgrade(Connection&, const std::string& head);
    void refuse_upgrade(Connection&, int status);
    void handle_frame(Connection&, int opcode);
    void flush(Connection&);

    std::optional<TestServerFault> fire(TestServerFault::Trigger);
    /// True when the fault replaces the usual handling of the message.
    bool apply(Connection&, const TestServerFault&, uint64_t session_ident);
    bool listed(const std::string& token) const;
    int64_t make_salt();

    void send_message(Connection&);
    void send_connection_error(Connection&, ProtocolError, const std::string& message);
    /// `error_code` may be a value unknown to ProtocolError (an injected fault).
    void send_session_error(Connection&, uint64_t session_ident, int error_code, const std::string& message,
                            bool try_again = false);
    void send_session_error(Connection& c, uint64_t session_ident, ProtocolError error, const std::string& message)
    {
        send_session_error(c, session_ident, int(error), message);
    }
    void send_download(Connection&, uint64_t session_ident, Session&);
    void send_bad_progress(Connection&, uint64_t session_ident, const Session&);
    /// Sends the session every DOWNLOAD it has not had yet.
    void pump(Connection&, uint64_t session_ident, Session&);
    void pump_path(const std::string& path);
    ServerCopy& copy_of(const std::string& path);
    /// Answers the registrations of a partial path and sends what that wrote.
    void answer_partial(const std::string& partial_path) noexcept;
    /// After an upload to `path`: answers its registrations when it is a
    /// partial path, else those of every partial path it is the reference of.
    void follow_upload(const std::string& path) noexcept;
    /// The session a message names, or null after ending the connection.
    Session* find_session(Connection&, uint64_t session_ident);
    /// What the session's history keeps for its file's uploads goes.
    void end_session(const Session&);

    // ServerInputHandler
    void receive_bind(uint64_t session_ident, std::string path, std::string signed_user_token,
                      bool need_client_file_ident) override;
    void receive_refresh(uint64_t session_ident, std::string signed_user_token) override;
    void receive_ident(uint64_t session_ident, const ClientFileIdentity&, uint64_t scan_server_version,
                       uint64_t scan_client_version, uint64_t latest_server_version,
                       int64_t latest_server_version_salt) override;
    void receive_upload(uint64_t session_ident, const std::vector<UploadedChangeset>&) override;
    void receive_mark(uint64_t session_ident, uint64_t request_ident) override;
    void receive_alloc(uint64_t session_ident) override;
    void receive_unbind(uint64_t session_ident) override;
    void receive_bad_message(ProtocolError, const std::string& why) override;
};

void TestServer::Impl::listen(const std::string& address, uint16_t port)
{
    sockaddr_storage storage{};
    socklen_t size;
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    // The address is tried as IPv4, then as IPv6; host names are not resolved.
    if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        size = sizeof v4;
    }
    else if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        size = sizeof v6;
    }
    else {
        throw std::system_error(EINVAL, std::generic_category(), "Not an IP address: " + address);
    }
    m_listen_fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_listen_fd == -1)
        throw system_error("socket");
    // SO_REUSEADDR lets a new server take a port on which earlier connections still linger.
    const int on = 1;
    if (::setsockopt(m_listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 || ::listen(m_listen_fd, 64) != 0) {
        // Built before close(), which may overwrite errno. The socket is closed by hand because
        // the destructor of Impl does not run when its constructor throws.
        const std::system_error error = system_error("listen");
        ::close(m_listen_fd);
        throw error;
    }
    // With port 0 the system picks a free port, so the real one is read back from the socket.
    sockaddr_storage bound{};
    socklen_t bound_size = sizeof bound;
    ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&bound), &bound_size);
    m_port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                              : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
}

// The body of the server thread. Each round builds the poll list, waits, handles input under the
// lock, writes output and removes finished connections. Being noexcept, it ends the process if an
// exception gets this far.
void TestServer::Impl::run() noexcept
{
    std::vector<pollfd> fds;
    while (!m_stop) {
        fds.clear();
        // Entries 0 and 1 are fixed, so connection i is entry i + 2. Only this thread changes the
        // list of connections, so reading it here needs no lock.
        fds.push_back({m_wake_fd, POLLIN, 0});
        fds.push_back({m_listen_fd, POLLIN, 0});
        for (const auto& c : m_connections) {
            // With no events requested poll() still reports a hang-up or an error, and a stalled
            // connection needs no more than that.
            short events = 0;
            if (!c->stalled) {
                events = POLLIN;
                // POLLOUT is asked for only when something waits for it; an idle socket is usually
                // writable and would keep the loop spinning.
                if (c->out_pos < c->out.size() || c->transport->wants_write())
                    events |= POLLOUT;
            }
            fds.push_back({c->transport->fd(), events, 0});
        }
        // An interrupted wait goes on as a round without events, since each `revents` was set to
        // 0.
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            break;
        if (m_stop)
            break;

        std::lock_guard<std::mutex> lock(m_mutex);
        // Taken before new connections are accepted: those are appended behind the polled ones and
        // have no entry in `fds` yet.
        const size_t num_polled = fds.size() - 2;
        if (fds[1].revents & POLLIN)
            accept_connections();
        for (size_t i = 0; i < num_polled; ++i) {
            Connection& c = *m_connections[i];
            if (c.dead || !fds[i + 2].revents)
                continue;
            if (c.stalled) {
                // Nothing is read from a stalled connection, but its end is seen.
                c.dead = (fds[i + 2].revents & (POLLHUP | POLLERR)) != 0;
                continue;
            }
            // Any event leads to a read, also POLLOUT, because a TLS read may have been waiting
            // for the socket to become writable. With nothing to read the call just reports
            // success.
            if (!c.transport->read_available(c.in))
                c.dead = true;
            process_input(c);
        }
        // Connections without events are flushed too, as an upload on one can have queued
        // DOWNLOADs on others.
        for (auto& c : m_connections)
            flush(*c);
        // A closing connection stays until its last message, such as an ERROR, is written; a dead
        // one goes at once.
        const auto gone = [](const std::unique_ptr<Connection>& c) {
            return c->dead || (c->closing && c->out_pos == c->out.size());
        };
        // The histories are told before the erase below, which destroys the sessions.
        for (const auto& c : m_connections) {
            if (gone(c)) {
                for (const auto& [ident, session] : c->sessions)
                    end_session(session);
            }
        }
        m_connections.erase(std::remove_if(m_connections.begin(), m_connections.end(), gone), m_connections.end());
    }
    // Callers may still ask for the number of connections, so the list is emptied under the lock
    // too.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connections.clear();
}

void TestServer::Impl::accept_connections()
{
    // Takes all connections that are waiting. The listening socket does not block, so the call
    // fails when none is left, and a failure of another kind also ends the loop until the next
    // poll().
    for (;;) {
        const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd == -1)
            return;
        // Messages are small and latency is measured: no batching of writes.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto c = std::make_unique<Connection>();
        try {
            c->transport = std::make_unique<ServerTransport>(fd, m_tls.get());
        }
        catch (const std::exception& e) {
            // The ServerTransport constructor closed the socket before it threw, so dropping the
            // connection is enough.
            log("Test server: %1", e.what());
            continue;
        }
        m_connections.push_back(std::move(c));
    }
}

void TestServer::Impl::flush(Connection& c)
{
    if (c.dead || c.stalled || c.out_pos == c.out.size())
        return;
    if (!c.transport->write_available(c.out.data(), c.out.size(), c.out_pos))
        c.dead = true;
    // The output is cut back only when all of it is written. Until then out_pos marks the progress
    // and new messages go behind the old ones, so a TLS retry finds the same bytes.
    if (c.out_pos == c.out.size()) {
        c.out.clear();
        c.out_pos = 0;
    }
}

// Handles the complete units at the front of the input; an incomplete head or frame stays there
// for the next read.
void TestServer::Impl::process_input(Connection& c)
{
    if (c.closing)
        return;
    if (!c.upgraded) {
        const size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) {
            // A head announces no length, so its size is limited while the blank line is still
            // awaited.
            if (c.in.size() > max_request_head_size)
                refuse_upgrade(c, 400);
            return;
        }
        // The 4 bytes of the blank line go along, as parse_upgrade_request requires. What follows
        // them stays in the input and is read as frames right below.
        const std::string head = c.in.substr(0, end + 4);
        c.in.erase(0, end + 4);
        handle_upgrade(c, head);
    }
    size_t pos = 0;
    // Handling a frame can set the last three flags, and the frames behind it are then left alone.
    while (c.upgraded && !c.dead && !c.closing && !c.stalled) {
        int opcode = 0;
        const FrameResult result = read_frame(c.in, pos, max_message_size, opcode, m_frame_payload);
        if (result == FrameResult::incomplete)
            break;
        if (result == FrameResult::too_large) {
            send_connection_error(c, ProtocolError::limits_exceeded, "Message too large");
            break;
        }
        if (result == FrameResult::bad) {
            log("Test server: WebSocket protocol violation");
            c.dead = true;
            break;
        }
        handle_frame(c, opcode);
    }
    // One erase covers all frames taken, instead of moving the rest of the input after each.
    c.in.erase(0, pos);
}

// The status tells what was wrong: 400 for the request line or the WebSocket headers, 404 for the
// path, 401 for the token. An injected fault and then a configured status come before these tests.
// The upgrade counts as done as soon as the answer is queued, so frames sent right behind the head
// are read in the same round.
void TestServer::Impl::handle_upgrade(Connection& c, const std::string& head)
{
    if (auto fault = fire(TestServerFault::Trigger::handshake)) {
        if (apply(c, *fault, 0))
            return;
    }
    if (m_settings.handshake_status != 0)
        return refuse_upgrade(c, m_settings.handshake_status);
    UpgradeRequest request;
    std::string path;
    if (!parse_upgrade_request(head, request) || request.method != "GET")
        return refuse_upgrade(c, 400);
    const size_t prefix_size = std::strlen(path_prefix);
    // The decoded path just has to be there; the paths to sync are named later, one by each BIND.
    if (request.path.compare(0, prefix_size, path_prefix) != 0 ||
        !percent_decode(request.path.substr(prefix_size), path) || path.empty())
        return refuse_upgrade(c, 404);
    // A missing header reads as an empty value and so fails the test made on it.
    const auto header = [&](const char* name) {
        auto found = request.headers.find(name);
        return found == request.headers.end() ? std::string() : found->second;
    };
    const std::string key = header("Sec-WebSocket-Key");
    if (lower(header("Upgrade")) != "websocket" || key.empty() || header("Sec-WebSocket-Version") != "13" ||
        !lists_subprotocol(header("Sec-WebSocket-Protocol"), ProtocolCodec::websocket_subprotocol()))
        return refuse_upgrade(c, 400);
    const std::string authorization = header(m_settings.authorization_header_name.c_str());
    const size_t auth_prefix_size = std::strlen(authorization_prefix);
    // The length test comes first because the prefix itself ends in a quote: a header of just the
    // prefix would pass as closed and make the token length wrap. Behind the prefix, abc" gives
    // the token abc.
    if (authorization.size() <= auth_prefix_size ||
        authorization.compare(0, auth_prefix_size, authorization_prefix) != 0 || authorization.back() != '"' ||
        !listed(authorization.substr(auth_prefix_size, authorization.size() - auth_prefix_size - 1)))
        return refuse_upgrade(c, 401);
    append_upgrade_accepted(c.out, key, ProtocolCodec::websocket_subprotocol());
    c.upgraded = true;
}

void TestServer::Impl::refuse_upgrade(Connection& c, int status)
{
    log("Test server: upgrade refused with %1", status);
    append_upgrade_refused(c.out, status);
    c.closing = true;
}

// Opcode 2 carries a sync message, 8 is a close, 9 a ping and 10 a pong, which needs no answer.
// Others, such as text or continuation frames, end the connection without a message.
void TestServer::Impl::handle_frame(Connection& c, int opcode)
{
    switch (opcode) {
        case 2:
            m_current = &c;
            m_protocol.parse_message(*this, m_frame_payload.data(), m_frame_payload.size());
            m_current = nullptr;
            return;
        case 9: {
            if (auto fault = fire(TestServerFault::Trigger::ping)) {
                if (apply(c, *fault, 0))
                    return;
            }
            int64_t timestamp, rtt;
            if (!ServerProtocol::parse_ping(m_frame_payload.data(), m_frame_payload.size(), timestamp, rtt))
                return send_connection_error(c, ProtocolError::bad_syntax, "Bad syntax in PING");
            // The pong returns the client's timestamp unchanged.
            ServerProtocol::make_pong(m_message, timestamp);
            append_frame(c.out, 10, m_message.data(), m_message.size());
            return;
        }
        case 8:
            // The close payload is echoed, and the connection ends once the echo is written.
            append_frame(c.out, 8, m_frame_payload.data(), m_frame_payload.size());
            c.closing = true;
            return;
        case 10:
            return;
        default:
            log("Test server: unexpected WebSocket opcode %1", opcode);
            c.dead = true;
    }
}

// Picks the first fault in the list for this trigger that has uses left and counts one off. With
// `times` 2 it fires twice and is then passed over; a negative count does not run out.
std::optional<TestServerFault> TestServer::Impl::fire(TestServerFault::Trigger trigger)
{
    for (TestServerFault& fault : m_settings.faults) {
        if (fault.trigger != trigger || fault.times == 0)
            continue;
        if (fault.times > 0)
            --fault.times;
        return fault;
    }
    return std::nullopt;
}

bool TestServer::Impl::apply(Connection& c, const TestServerFault& fault, uint64_t session_ident)
{
    using Kind = TestServerFault::Kind;
    log("Test server: injecting fault %1", int(fault.kind));
    switch (fault.kind) {
        case Kind::connection_error:
            // Session 0 addresses the connection as a whole.
            ServerProtocol::make_error(m_message, fault.error_code, fault.message, fault.try_again, 0);
            send_message(c);
            c.closing = true;
            return true;
        case Kind::session_error:
            send_session_error(c, session_ident, fault.error_code, fault.message, fault.try_again);
            return true;
        case Kind::malformed_head:
            // A trailing space after the last field.
            m_message = "unbound " + std::to_string(session_ident) + " \n";
            send_message(c);
            return true;
        // The head agrees with the body: "1 0 0 9 5 5 " is 12 bytes and "ab" makes 14. The
        // mismatch shows only when the entry itself is read.
        case Kind::wrong_size:
            // The entry announces 5 changeset bytes, the body holds 2.
            m_message = "download " + std::to_string(session_ident) + " 0 0 0 0 0 0 0 0 14 0\n1 0 0 9 5 5 ab";
            send_message(c);
            return true;
        // Leaves the message to its usual handling; the IDENT, UPLOAD and MARK handlers then call
        // send_bad_progress themselves.
        case Kind::bad_progress:
            return false;
        case Kind::stall:
            c.stalled = true;
            return true;
        case Kind::drop:
            c.dead = true;
            return true;
    }
    return false;
}

bool TestServer::Impl::listed(const std::string& token) const
{
    return std::find(m_settings.tokens.begin(), m_settings.tokens.end(), token) != m_settings.tokens.end();
}

int64_t TestServer::Impl::make_salt()
{
    int64_t salt;
    // The shift leaves 63 bits, so the salt is not negative; zero is drawn again.
    do {
        salt = int64_t(m_random() >> 1);
    } while (salt == 0);
    return salt;
}

// Queues m_message as one binary frame; the socket is not written before flush.
void TestServer::Impl::send_message(Connection& c)
{
    append_frame(c.out, 2, m_message.data(), m_message.size());
}

void TestServer::Impl::send_connection_error(Connection& c, ProtocolError error, const std::string& message)
{
    log("Test server: connection error %1: %2", int(error), message);
    ServerProtocol::make_error(m_message, int(error), message, false, 0);
    send_message(c);
    // Frames still in the input are not looked at any more, while the ERROR is written before the
    // connection goes.
    c.closing = true;
}

void TestServer::Impl::send_session_error(Connection& c, uint64_t session_ident, int error_code,
                                          const std::string& message, bool try_again)
{
    log("Test server: session %1 error %2: %3", session_ident, error_code, message);
    ServerProtocol::make_error(m_message, error_code, message, try_again, session_ident);
    send_message(c);
    // The session may be missing, as for a fault that fires on a ping and passes the identifier 0.
    // The connection and its other sessions go on.
    auto found = c.sessions.find(session_ident);
    if (found != c.sessions.end())
        found->second.error_sent = true;
}

// Sends one DOWNLOAD from the session's cursor. The overhead is subtracted at most down to 0, so a
// message limit smaller than the overhead does not wrap into a huge body limit.
void TestServer::Impl::send_download(Connection& c, uint64_t session_ident, Session& s)
{
    const ServerHistory& history = m_histories[s.path];
    // Whatever the settings, a DOWNLOAD of several changesets stays within
    // what the client takes.
    const size_t max_body_size =
        std::min(m_settings.max_download_body_size,
                 m_settings.max_download_message_size -
                     std::min(m_settings.max_download_message_size, ServerHistory::max_download_overhead));
    history.make_download(s.identity.ident, s.cursor, max_body_size, m_batch);
    m_protocol.make_download(m_message, session_ident, m_batch);
    send_message(c);
    // The loop in pump hands this back to has_news_for, so it has to follow each DOWNLOAD.
    s.reported_upload_client_version = m_batch.progress.upload_client_version;
}

void TestServer::Impl::send_bad_progress(Connection& c, uint64_t session_ident, const Session& s)
{
    // The session's progress as it stands, but downloaded past the latest version.
    DownloadCursor cursor = s.cursor;
    // Works on the copied cursor, so the session's own position is left alone and later DOWNLOADs
    // go on from there.
    m_histories[s.path].make_download(s.identity.ident, cursor, 0, m_batch);
    m_batch.entries.clear();
    // With a latest version of 7 the message claims 8.
    m_batch.progress.download_server_version = m_batch.progress.latest_server_version + 1;
    m_protocol.make_download(m_message, session_ident, m_batch);
    send_message(c);
}

void TestServer::Impl::pump(Connection& c, uint64_t session_ident, Session& s)
{
    // A session that is in error or not yet identified gets nothing, and nothing more is queued on
    // a connection that is stalled or ending.
    if (!s.identified || s.error_sent || c.dead || c.closing || c.stalled)
        return;
    const ServerHistory& history = m_histories[s.path];
    while (history.has_news_for(s.identity.ident, s.cursor, s.reported_upload_client_version))
        send_download(c, session_ident, s);
}

// The uploading session is among those pumped, so its new upload progress can be reported as well.
void TestServer::Impl::pump_path(const std::string& path)
{
    for (auto& c : m_connections) {
        for (auto& [ident, s] : c->sessions) {
            if (s.path == path)
                pump(*c, ident, s);
        }
    }
}

ServerCopy& TestServer::Impl::copy_of(const std::string& path)
{
    // The copies are held by pointer, so a returned reference survives later additions;
    // answer_partial holds two at a time.
    std::unique_ptr<ServerCopy>& copy = m_copies[path];
    if (copy)
        return *copy;
    if (m_copies_dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        // mkdtemp replaces the six X in place. The directory is remembered only once it exists, so
        // the destructor does not try to remove one that was not created.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ombix_test_server_XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw system_error("mkdtemp");
        m_copies_dir = pattern;
    }
    // The new entry is already counted, so the first file is 1.ombix.
    const std::string file = m_copies_dir + "/" + std::to_string(m_copies.size()) + ".ombix";
    const ClientFileIdentity identity{m_next_file_ident++, make_salt()};
    util::Logger& logger = m_logger ? *m_logger : m_silent_logger;
    // The copy is tied to the entry in m_histories, which is not erased while the server lives.
    copy = std::make_unique<ServerCopy>(file, m_histories[path], identity, [this] { return make_salt(); }, logger);
    return *copy;
}

void TestServer::Impl::answer_partial(const std::string& partial_path) noexcept
{
    try {
        ServerCopy& reference = copy_of(std::string(reference_path_of(partial_path)));
        ServerCopy& partial = copy_of(partial_path);
        // Both copies are brought up to date first, so that the answers rest on what has been
        // uploaded so far.
        reference.catch_up();
        partial.catch_up();
        reference.read([&](Group& from) {
            partial.write([&](Group& into) { answer_registrations(into, from); },
                          m_settings.max_download_message_size);
        });
    }
    catch (const std::exception& e) {
        // The path goes on syncing; its registrations stay unanswered.
        log("Test server: partial sync of %1 failed: %2", partial_path, e.what());
    }
    // Runs after a failure too: the sessions of the path get whatever its history holds by now.
    pump_path(partial_path);
}

void TestServer::Impl::follow_upload(const std::string& path) noexcept
{
    if (!reference_path_of(path).is_null()) {
        answer_partial(path);
        return;
    }
    // Collected first, because answer_partial calls copy_of, which can add to m_copies. A partial
    // path enters m_copies with an upload to it, so one without uploads is not found here.
    std::vector<std::string> partial_paths;
    for (const auto& entry : m_copies) {
        if (reference_path_of(entry.first) == path)
            partial_paths.push_back(entry.first);
    }
    for (const std::string& partial_path : partial_paths)
        answer_partial(partial_path);
}

// The pointer stays valid until the session is erased, as map entries do not move when others are
// added.
TestServer::Impl::Session* TestServer::Impl::find_session(Connection& c, uint64_t session_ident)
{
    auto found = c.sessions.find(session_ident);
    if (found != c.sessions.end())
        return &found->second;
    send_connection_error(c, ProtocolError::bad_session_ident, "No session " + std::to_string(session_ident));
    return nullptr;
}

void TestServer::Impl::receive_bind(uint64_t session_ident, std::string path, std::string signed_user_token,
                                    bool need_client_file_ident)
{
    Connection& c = *m_current;
    // 0 stands for the whole connection in an ERROR, so a session may not use it.
    if (session_ident == 0 || c.sessions.count(session_ident))
        return send_connection_error(c, ProtocolError::reuse_of_session_ident, "Session identifier in use");
    // The session is entered before anything can refuse it: send_session_error then finds it to
    // mark, and a later UNBIND is understood.
    Session& s = c.sessions[session_ident];
    s.path = std::move(path);
    if (auto fault = fire(TestServerFault::Trigger::bind)) {
        if (apply(c, *fault, session_ident))
            return;
    }
    if (!listed(signed_user_token))
        return send_session_error(c, session_ident, ProtocolError::bad_authentication, "Token not accepted");
    if (s.path.empty() || s.path[0] != '/')
        return send_session_error(c, session_ident, ProtocolError::illegal_ombix_path, "Illegal path");
    // The first accepted BIND of a path creates its history.
    ServerHistory& history = m_histories[s.path];
    // A client without a file identity gets a new one, which is recorded in the history before it
    // is sent. Other clients name theirs in the IDENT.
    if (need_client_file_ident) {
        const ClientFileIdentity identity{m_next_file_ident++, make_salt()};
        history.add_file(identity.ident, identity.salt);
        ServerProtocol::make_ident(m_message, session_ident, identity);
        send_message(c);
    }
}

void TestServer::Impl::receive_refresh(uint64_t session_ident, std::string signed_user_token)
{
    Connection& c = *m_current;
    Session* s = find_session(c, session_ident);
    // Messages already on their way when the ERROR was sent are passed over in silence.
    if (!s || s->error_sent)
        return;
    // An accepted token gets no answer.
    if (!listed(signed_user_token))
        send_session_error(c, session_ident, ProtocolError::bad_authentication, "Token not accepted");
}

void TestServer::Impl::receive_ident(uint64_t session_ident, const ClientFileIdentity& identity,
                                     uint64_t scan_server_version, uint64_t scan_client_version,
                                     uint64_t latest_server_version, int64_t latest_server_version_salt)
{
    Connection& c = *m_current;
    Session* s = find_session(c, session_ident);
    if (!s || s->error_sent)
        return;
    if (s->identified)
        return send_connection_error(c, ProtocolError::bad_message_order, "IDENT repeated");
    // Fired once and kept: when apply returns false the usual handling goes on, and the fault is
    // acted on after it.
    const auto fault = fire(TestServerFault::Trigger::ident);
    if (fault && apply(c, *fault, session_ident))
        return;
    const ServerHistory& history = m_histories[s->path];
    // The session's cursor goes along with the check, and the DOWNLOADs below start from it.
    if (auto refusal = history.check_ident(identity.ident, identity.salt, scan_server_version, scan_client_version,
                                           latest_server_version, latest_server_version_salt, s->cursor))
        return send_session_error(c, session_ident, int(refusal), "IDENT refused");
    s->identity = identity;
    // Set before pump, which sends nothing to a session that is not identified.
    s->identified = true;
    // The first DOWNLOAD goes out even with nothing new: it gives the progress.
    send_download(c, session_ident, *s);
    pump(c, session_ident, *s);
    if (fault)
        send_bad_progress(c, session_ident, *s);
}

void TestServer::Impl::receive_upload(uint64_t session_ident, const std::vector<UploadedChangeset>& changesets)
{
    Connection& c = *m_current;
    Session* s = find_session(c, session_ident);
    if (!s || s->error_sent)
        return;
    if (!s->identified)
        return send_connection_error(c, ProtocolError::bad_message_order, "UPLOAD before IDENT");
    const auto fault = fire(TestServerFault::Trigger::upload);
    if (fault && apply(c, *fault, session_ident))
        return;
    ServerHistory& history = m_histories[s->path];
    // Set on each upload, because the settings may have been replaced since the last one.
    history.set_kept_bytes_limit(m_settings.kept_merge_bytes);
    std::string why;
    if (auto refusal = history.integrate_upload(s->identity.ident, changesets, m_settings.max_download_message_size,
                                                [this] { return make_salt(); }, why))
        return send_session_error(c, session_ident, int(refusal), why);
    // A refused upload has ended in a session error above, so the path is pumped only for an
    // accepted one.
    pump_path(s->path);
    if (fault)
        send_bad_progress(c, session_ident, *s);
    // Comes last, since answering registrations can write further changesets; the uploaded ones
    // are already queued by then.
    follow_upload(s->path);
}

void TestServer::Impl::receive_mark(uint64_t session_ident, uint64_t request_ident)
{
    Connection& c = *m_current;
    Session* s = find_session(c, session_ident);
    if (!s || s->error_sent)
        return;
    if (!s->identified)
        return send_connection_error(c, ProtocolError::bad_message_order, "MARK before IDENT");
    const auto fault = fire(TestServerFault::Trigger::mark);
    if (fault && apply(c, *fault, session_ident))
        return;
    // Everything the server had when the MARK came goes out before it.
    pump(c, session_ident, *s);
    if (fault)
        send_bad_progress(c, session_ident, *s);
    ServerProtocol::make_mark(m_message, session_ident, request_ident);
    send_message(c);
}

void TestServer::Impl::receive_alloc(uint64_t session_ident)
{
    Connection& c = *m_current;
    if (Session* s = find_session(c, session_ident); s && !s->error_sent)
        send_session_error(c, session_ident, ProtocolError::unsupported_session_feature, "ALLOC is not offered");
}

// Also accepted for a session in error or without an IDENT. Once the session is erased, its
// identifier is free for a new BIND on the connection.
void TestServer::Impl::receive_unbind(uint64_t session_ident)
{
    Connection& c = *m_current;
    Session* s = find_session(c, session_ident);
    if (!s)
        return;
    const auto fault = fire(TestServerFault::Trigger::unbind);
    if (fault && apply(c, *fault, session_ident))
        return;
    // After an ERROR the client expects nothing more for the session.
    if (!s->error_sent) {
        ServerProtocol::make_unbound(m_message, session_ident);
        send_message(c);
    }
    // Has to come before the erase, which destroys what `s` points to.
    end_session(*s);
    c.sessions.erase(session_ident);
}

void TestServer::Impl::end_session(const Session& s)
{
    if (!s.identified)
        return;
    // Looks the path up instead of using operator[], which would create a history.
    if (auto history = m_histories.find(s.path); history != m_histories.end())
        history->second.end_session(s.identity.ident);
}

// A malformed message ends the whole connection with all its sessions, as no session is passed
// along with the error.
void TestServer::Impl::receive_bad_message(ProtocolError error, const std::string& why)
{
    send_connection_error(*m_current, error, why);
}

TestServer::TestServer(Config config)
    : m_impl(std::make_unique<Impl>(std::move(config)))
    , m_port(m_impl->port())
{
    // Started last, when the server already listens: setup errors reach the caller as exceptions
    // with no thread to join, and clients can connect as soon as the constructor returns.
    m_thread = std::thread([this] { m_impl->run(); });
}

TestServer::~TestServer()
{
    stop();
}

// Joins the thread, so run() is over before m_impl can be destroyed. A second call finds nothing
// to join and returns.
void TestServer::stop() noexcept
{
    m_impl->stop();
    if (m_thread.joinable())
        m_thread.join();
}

// The copy shows the faults with the uses they have left, as fire counts down in these settings.
TestServerSettings TestServer::settings() const
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    return m_impl->m_settings;
}

// Waits for a round in progress and applies from the next one; fault counts start again from the
// given values.
void TestServer::set_settings(TestServerSettings settings)
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    m_impl->m_settings = std::move(settings);
}

// Returns a copy; an unknown path gives an empty list and creates no history.
std::vector<ServerChangeset> TestServer::history(const std::string& server_path) const
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    auto found = m_impl->m_histories.find(server_path);
    return found == m_impl->m_histories.end() ? std::vector<ServerChangeset>() : found->second.entries();
}

// Counts accepted connections from before their upgrade until the round that removes them, stalled
// ones included.
size_t TestServer::num_connections() const
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    return m_impl->num_connections();
}

// The sum over all paths, whereas the limit in the settings is handed to each history on its own.
size_t TestServer::kept_merge_bytes() const
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    size_t bytes = 0;
    for (const auto& [path, history] : m_impl->m_histories)
        bytes += history.kept_bytes();
    return bytes;
}

} // namespace sync
} // namespace ombix
