/*
 * Runs one connection to a server as a chain of event-loop callbacks: wait out the reconnect
 * delay, resolve, connect over TCP, shake hands over TLS if asked and over WebSocket, then
 * exchange messages. Errors, timeouts and an expired linger time meet in end_connection(), which
 * resets sessions and transport and begins the next reconnect wait. The steps record a reason in
 * m_reconnect_info beforehand, because that wait is computed from it. Outgoing frames pass one at
 * a time through write_next(); incoming messages reach the receive methods through the codec.
 * m_sessions owns the sessions, while the send queue and m_sending_session only point to them.
 */
#include "sync/client/connection.hpp"

#include "core/util/net/network_error.hpp"
#include "sync/client/protocol_error.hpp"

#include <netdb.h>

#include <algorithm>
#include <vector>

namespace ombix {
namespace sync {

using util::network::operation_aborted;
using R = ConnectionEndReason;

// Nothing connects and no timer runs before start(). The resolver, socket and TLS stream are made
// during each attempt, the TLS context on first use.
ClientImplBase::Connection::Connection(ClientImplBase& client, std::string logger_prefix, Protocol protocol,
                                       std::string address, uint16_t port, bool verify_server_certificate,
                                       std::optional<std::string> trust_certificate_path,
                                       VerifyCallback verify_callback, ReconnectInfo reconnect_info)
    : m_logger(std::move(logger_prefix), client.logger())
    , m_client(client)
    , m_websocket(*this)
    , m_protocol(protocol)
    , m_address(std::move(address))
    , m_port(port)
    , m_verify_server_certificate(verify_server_certificate)
    , m_trust_certificate_path(std::move(trust_certificate_path))
    , m_verify_callback(std::move(verify_callback))
    , m_reconnect_info(reconnect_info)
    , m_idle_trigger(client.service(), [this] {
        // Checked again when the trigger's handler runs, since a session may have been attached
        // after the trigger was fired.
        if (m_state == State::disconnected && m_num_active_sessions == 0)
            report_idle();
    })
{
    m_websocket.set_max_message_size(client.max_message_size());
}

ClientImplBase::Connection::~Connection() = default;

// Starts a wait on the timer, replacing one that is still pending. A timer whose wait has run out
// is reused. cancel() leaves busy set, so arming after a cancel makes a new timer too, and the
// canceled wait has no part in the new one. The Timer is captured by reference and must live as
// long as the wait can still fire.
template <class H>
void ClientImplBase::Connection::arm(Timer& t, int64_t delay_ms, H handler)
{
    if (!t.timer || t.busy)
        t.timer.emplace(m_client.service());
    t.timer->async_wait_for(delay_ms, [&t, handler = std::move(handler)](std::error_code ec) {
        // A canceled wait may outlive the connection: touch nothing.
        if (ec == operation_aborted())
            return;
        // Cleared before the handler runs, because the handler may arm the same timer:
        // handle_ping_delay() starts the PONG timeout on the timer that has just fired. Cleared
        // afterwards, the flag would deny that new wait.
        t.busy = false;
        handler();
    });
    t.busy = true;
}

void ClientImplBase::Connection::cancel(Timer& t) noexcept
{
    if (t.timer)
        t.timer->cancel();
}

// Until m_started is set, sessions can be attached but do not cause an attempt to connect. Even
// the first attempt comes out of a reconnect wait, computed from the ReconnectInfo given to the
// constructor.
void ClientImplBase::Connection::start()
{
    m_started = true;
    if (m_num_active_sessions == 0)
        m_idle_trigger.trigger();
    initiate_reconnect_wait();
}

// Takes ownership and files the session under its identifier before starting it, so that it can
// already be looked up. Only a live connection enlists it here; otherwise on_handshake_completed()
// does so later. queue_for_sending() may write and even destroy the session, so nothing may touch
// it after that call.
void ClientImplBase::Connection::attach_session(std::unique_ptr<Session> owned)
{
    Session& session = *owned;
    m_sessions[session.session_ident()] = std::move(owned);
    ++m_num_active_sessions;
    session.start_session();
    if (m_state == State::connected && !session.is_suspended())
        queue_for_sending(session);
}

void ClientImplBase::Connection::detach_session(Session& session)
{
    // Copied now, because the deactivation may destroy the session; after it, only a lookup by
    // identifier tells whether the session still exists.
    const uint64_t ident = session.session_ident();
    // The count drops before the deactivation, so that a disconnect wait begun during it sees
    // whether another session can still use the connection. If the connection is not disconnected
    // yet, end_connection() fires the trigger later.
    if (--m_num_active_sessions == 0 && m_started && m_state == State::disconnected)
        m_idle_trigger.trigger();
    session.begin_deactivation();
    // Deactivation may have sent what the session had left and destroyed it.
    auto i = m_sessions.find(ident);
    if (i != m_sessions.end() && !i->second->is_active())
        destroy_session(*i->second);
}

// Only the step from 0 to 1 can start an attempt. During a reconnect delay that is left to
// handle_reconnect_wait(). A disconnect wait already running is not canceled: it finds the count
// above 0 when it ends and does nothing.
void ClientImplBase::Connection::one_more_active_unsuspended_session()
{
    if (m_num_active_unsuspended_sessions++ == 0 && m_state == State::disconnected && m_started &&
        !m_reconnect_delay_in_progress)
        start_connecting();
}

// The step from 1 to 0 starts the disconnect wait, also in the middle of an attempt to connect.
void ClientImplBase::Connection::one_less_active_unsuspended_session()
{
    if (--m_num_active_unsuspended_sessions == 0 && m_state != State::disconnected)
        initiate_disconnect_wait();
}

// Takes the session out of the send queue and m_sending_session first, so that no later write
// callback follows a dangling pointer. Erasing it from m_sessions comes last, since that destroys
// it; the caller's reference is dead on return.
void ClientImplBase::Connection::destroy_session(Session& session) noexcept
{
    for (auto i = m_sessions_enlisted_to_send.begin(); i != m_sessions_enlisted_to_send.end();) {
        if (*i == &session)
            i = m_sessions_enlisted_to_send.erase(i);
        else
            ++i;
    }
    if (m_sending_session == &session)
        m_sending_session = nullptr;
    m_sessions.erase(session.session_ident());
}

void ClientImplBase::Connection::start_connecting()
{
    report_connecting();
    m_state = State::connecting;
    // Bytes read ahead belong to the previous connection and would be taken for the start of the
    // new server's answer.
    m_read_ahead_buffer.clear();
    // The TLS stream is built on the socket, so it has to go before it.
    m_ssl_stream.reset();
    m_socket.reset();
    m_resolver.reset();
    m_reconnect_info.reconnect_time = m_client.now();
    m_connect_started_at = m_reconnect_info.reconnect_time;
    initiate_connect_wait();
    initiate_resolve();
}

// Arms the timer with what is left of the connect timeout, counted from the start of the attempt
// and not from this call. With a timeout of 30000 ms and 12000 ms already spent, 18000 ms remain;
// an overrun becomes 0 and fires at once.
void ClientImplBase::Connection::initiate_connect_wait()
{
    const int64_t left = m_client.connect_timeout() - (m_client.now() - m_connect_started_at);
    arm(m_connect_timer, std::max<int64_t>(left, 0), [this] {
        m_reconnect_info.reason = R::connect_timeout;
        m_logger.info("Connect timeout");
        involuntary_disconnect(Client::Error::connect_timeout, false);
    });
}

// Shares m_connect_timer with the connect timeout, so arming it here replaces that wait. With the
// defaults of 30000 and 10000 ms, a TCP connection made after 5000 ms leaves 25000 ms, and the TLS
// wait fires 15000 ms into the attempt. Made after 20000 ms, it leaves just 10000 ms and the
// connect timeout stays armed.
void ClientImplBase::Connection::initiate_tls_handshake_wait()
{
    const int64_t left = m_client.connect_timeout() - (m_client.now() - m_connect_started_at);
    if (m_client.tls_handshake_timeout() >= left)
        return; // the connect timeout comes first
    arm(m_connect_timer, m_client.tls_handshake_timeout(), [this] {
        m_reconnect_info.reason = R::connect_timeout;
        const std::string message = "The server at " + m_address + ":" + std::to_string(m_port) +
                                    " did not answer the TLS handshake within " +
                                    std::to_string(m_client.tls_handshake_timeout()) +
                                    " ms: an 'ombixs:' URL needs a server that speaks TLS "
                                    "(a server without TLS takes an 'ombix:' URL)";
        m_logger.error("%1", message);
        involuntary_disconnect(Client::Error::connect_timeout, false, message);
    });
}

void ClientImplBase::Connection::initiate_resolve()
{
    // Set ahead of the step: handle_disconnect_wait() can end the attempt without giving a reason
    // of its own, and the next reconnect wait is then computed from this one.
    m_reconnect_info.reason = R::closed_during_resolve;
    m_logger.detail("Resolving '%1:%2'", m_address, m_port);
    util::network::Resolver::Query query;
    // Asks only for addresses of families that are configured on this host.
    query.flags = AI_ADDRCONFIG;
    query.host = m_address;
    query.service = std::to_string(m_port);
    m_resolver.emplace(m_client.service());
    m_resolver->async_resolve(std::move(query), [this](std::error_code ec, util::network::Endpoint::List endpoints) {
        if (ec == operation_aborted())
            return;
        handle_resolve(ec, std::move(endpoints));
    });
}

void ClientImplBase::Connection::handle_resolve(std::error_code ec, util::network::Endpoint::List endpoints)
{
    if (ec) {
        m_reconnect_info.reason = R::resolve_failed;
        m_logger.error("Failed to resolve '%1:%2': %3", m_address, m_port, ec.message());
        involuntary_disconnect(ec, false);
        return;
    }
    // Kept in a member because later callbacks go through the endpoints in turn. The first is
    // taken without a look at the size, so a resolve without error must yield at least one.
    m_endpoints = std::move(endpoints);
    initiate_tcp_connect(0);
}

// Tries one endpoint on a new socket; when it fails, handle_tcp_connect() goes on to the next
// index. The connect timer is not restarted between endpoints, so they all share one timeout. The
// log counts from 1: index 0 of three endpoints shows as 1/3.
void ClientImplBase::Connection::initiate_tcp_connect(size_t index)
{
    m_reconnect_info.reason = R::closed_during_connect;
    const util::network::Endpoint& endpoint = m_endpoints[index];
    m_socket.emplace(m_client.service());
    m_socket->async_connect(endpoint, [this, index](std::error_code ec) {
        if (ec == operation_aborted())
            return;
        handle_tcp_connect(ec, index);
    });
    m_logger.detail("Connecting to endpoint '%1:%2' (%3/%4)", endpoint.address(), endpoint.port(), index + 1,
                    m_endpoints.size());
}

void ClientImplBase::Connection::handle_tcp_connect(std::error_code ec, size_t index)
{
    const util::network::Endpoint& endpoint = m_endpoints[index];
    if (ec) {
        m_logger.error("Failed to connect to endpoint '%1:%2': %3", endpoint.address(), endpoint.port(), ec.message());
        if (index + 1 < m_endpoints.size()) {
            initiate_tcp_connect(index + 1);
            return;
        }
        // Reached only when the last endpoint has failed, and that endpoint's error is the one
        // reported. With three endpoints, index 2 gives 3 < 3, which is false.
        m_reconnect_info.reason = R::connect_failed;
        m_logger.error("Failed to connect to '%1:%2': All endpoints failed", m_address, m_port);
        involuntary_disconnect(ec, false);
        return;
    }
    if (m_client.tcp_no_delay()) {
        const int on = 1;
        std::error_code option_ec;
        m_socket->set_option(util::network::Socket::Option::no_delay, &on, sizeof on, option_ec);
        // Thrown, it would leave the event loop and end the client's thread.
        if (option_ec) {
            close_due_to_transport_error(option_ec, "Failed to set TCP_NODELAY: %1");
            return;
        }
    }
    // The local address is wanted for the log line alone, so a failure to read it does not end the
    // connection.
    std::error_code local_ec;
    const util::network::Endpoint local = m_socket->local_endpoint(local_ec);
    m_logger.info("Connected to endpoint '%1:%2' (from '%3:%4')", endpoint.address(), endpoint.port(),
                  local.address(), local.port());
    // Stands through both handshakes and the connected phase, until an error sets a more specific
    // reason.
    m_reconnect_info.reason = R::closed_after_connect;
    if (m_protocol == Protocol::tls)
        initiate_ssl_handshake();
    else
        initiate_websocket_handshake();
}

void ClientImplBase::Connection::close_due_to_tls_setup_error(std::error_code ec)
{
    // Only the configuration can cause it (a trust file that cannot be
    // read): retrying would not help.
    m_logger.error("Failed to set up TLS: %1", ec.message());
    m_reconnect_info.reason = R::read_or_write_error;
    involuntary_disconnect(ec, true);
}

// The context is made once and kept for later attempts, while the stream is made anew for each
// socket. Failures come either through ec or as an exception; both end up in ec, so that a failed
// setup closes this connection and does not throw into the event loop.
void ClientImplBase::Connection::initiate_ssl_handshake()
{
    using namespace util::network::ssl;
    std::error_code ec;
    try {
        if (!m_ssl_context) {
            m_ssl_context = std::make_unique<Context>();
            if (m_verify_server_certificate) {
                // A trust file replaces the system's trust store. A callback
                // does not: it sees the store's verdict for each certificate.
                if (m_trust_certificate_path)
                    m_ssl_context->use_verify_file(*m_trust_certificate_path, ec);
                else
                    m_ssl_context->use_default_verify(ec);
            }
        }
        if (!ec) {
            m_ssl_stream = std::make_unique<Stream>(*m_socket, *m_ssl_context, HandshakeType::client);
            m_ssl_stream->set_logger(&m_logger);
            m_ssl_stream->set_server_port(m_port);
            m_ssl_stream->set_verify_mode(m_verify_server_certificate ? VerifyMode::peer : VerifyMode::none, ec);
            // Sent as the server name in either mode, so that a server that
            // picks its certificate by name picks the right one.
            if (!ec)
                m_ssl_stream->set_host_name(m_address, ec);
            // The callback is installed only when certificates are verified and no trust file is
            // configured; in the other cases it is not called.
            if (!ec && m_verify_server_certificate && !m_trust_certificate_path && m_verify_callback)
                m_ssl_stream->set_verify_callback(m_verify_callback, ec);
        }
    }
    catch (const std::system_error& e) {
        ec = e.code();
    }
    if (ec) {
        m_ssl_context.reset(); // made again, with its trust settings, by the next attempt
        close_due_to_tls_setup_error(ec);
        return;
    }
    initiate_tls_handshake_wait();
    m_ssl_stream->async_handshake([this](std::error_code ec) {
        if (ec == operation_aborted())
            return;
        handle_ssl_handshake(ec);
    });
}

void ClientImplBase::Connection::handle_ssl_handshake(std::error_code ec)
{
    if (!ec) {
        // Replaces the TLS wait, which may still be running on the same timer.
        initiate_connect_wait(); // the rest of the connect timeout
        initiate_websocket_handshake();
        return;
    }
    m_logger.error("SSL handshake failed: %1", ec.message());
    // A rejected certificate is the one handshake failure reported as fatal; the others are
    // reported as passing errors.
    if (ec == util::network::ssl::Error::certificate_rejected) {
        m_reconnect_info.reason = R::certificate_rejected;
        involuntary_disconnect(Client::Error::ssl_server_cert_rejected, true);
        return;
    }
    m_reconnect_info.reason =
        ec == util::network::error::premature_end_of_input ? R::premature_end_of_input : R::read_or_write_error;
    involuntary_disconnect(ec, false);
}

// The path and headers come from the derived class and are asked for again on each attempt. The
// warning about cleartext is given once in the life of the object, not once per attempt.
void ClientImplBase::Connection::initiate_websocket_handshake()
{
    util::HTTPHeaders headers;
    request_headers(headers);
    // The handshake carries the user's token: over plain TCP anyone on the
    // path can read it. Allowed for local servers and tests, but not silently.
    if (m_protocol == Protocol::plain && !headers.empty() && !m_cleartext_token_warned) {
        m_cleartext_token_warned = true;
        m_logger.warn("Sending the access token unencrypted to '%1:%2'; use an 'ombixs:' URL to protect it",
                      m_address, m_port);
    }
    try {
        m_websocket.initiate_client_handshake(request_path(), m_address, ProtocolCodec::websocket_subprotocol(),
                                              std::move(headers));
    }
    catch (const std::exception& e) {
        // A request that cannot be written (the sessions' configuration is
        // checked before it gets here): thrown on, it would end the event
        // loop and every session of the client with it.
        m_logger.error("Cannot write the WebSocket handshake request: %1", e.what());
        m_reconnect_info.reason = R::read_or_write_error;
        involuntary_disconnect(make_error_code(std::errc::invalid_argument), true, std::string(e.what()));
    }
}

void ClientImplBase::Connection::on_handshake_completed(const util::HTTPHeaders&)
{
    cancel(m_connect_timer);
    m_state = State::connected;
    const int64_t now = m_client.now();
    // Stands in for the time of a previous PING, so that the first ping delay is measured from
    // now.
    m_pong_wait_started_at = now;
    initiate_ping_delay(now);
    // All are enlisted before the first is served, since serving one may
    // destroy it.
    for (auto& entry : m_sessions) {
        Session& session = *entry.second;
        if (!session.is_suspended()) {
            session.set_enlisted(true);
            m_sessions_enlisted_to_send.push_back(&session);
        }
    }
    if (!m_write_in_flight)
        write_next();
    report_connected();
}

// Decides whether a later attempt may fare better. Redirections and the listed 5xx answers are
// transient: a 503 is reported as not fatal, with handshake_refused_transient. Any other answer,
// like an error of another category, is fatal.
void ClientImplBase::Connection::on_handshake_error(std::error_code ec, const util::HTTPHeaders&)
{
    using E = util::websocket::Error;
    bool transient = false;
    if (ec.category() == util::websocket::error_category()) {
        switch (E(ec.value())) {
            case E::bad_response_3xx_redirection:
            case E::bad_response_301_moved_permanently:
            case E::bad_response_5xx_server_error:
            case E::bad_response_500_internal_server_error:
            case E::bad_response_502_bad_gateway:
            case E::bad_response_503_service_unavailable:
            case E::bad_response_504_gateway_timeout:
                transient = true;
                break;
            default:
                break;
        }
    }
    m_reconnect_info.reason = transient ? R::handshake_refused_transient : R::handshake_refused;
    involuntary_disconnect(ec, !transient);
}

// The parameter what is a log format whose %1 takes the text of the error. An input that ended
// early gets a reason of its own, other errors share one, and neither is reported as fatal.
void ClientImplBase::Connection::close_due_to_transport_error(std::error_code ec, const char* what)
{
    m_reconnect_info.reason =
        ec == util::network::error::premature_end_of_input ? R::premature_end_of_input : R::read_or_write_error;
    m_logger.error(what, ec.message());
    involuntary_disconnect(ec, false);
}

void ClientImplBase::Connection::on_read_error(std::error_code ec)
{
    close_due_to_transport_error(ec, "Reading failed: %1");
}

void ClientImplBase::Connection::on_write_error(std::error_code ec)
{
    close_due_to_transport_error(ec, "Writing failed: %1");
}

// Fatal, unlike a failed read or write: the peer did not keep to the WebSocket protocol.
void ClientImplBase::Connection::on_protocol_error(std::error_code ec)
{
    m_reconnect_info.reason = R::websocket_protocol_violation;
    involuntary_disconnect(ec, true);
}

// The presence of a TLS stream, not m_protocol, chooses the path here and in the two read methods.
void ClientImplBase::Connection::async_write(const char* data, size_t size, Handler handler)
{
    if (m_ssl_stream)
        m_ssl_stream->async_write(data, size, std::move(handler));
    else
        m_socket->async_write(data, size, std::move(handler));
}

// Bytes that arrive beyond the request wait in m_read_ahead_buffer for the next read.
// async_read_until() has to use the same buffer, or bytes left over by one method would be lost to
// the other.
void ClientImplBase::Connection::async_read(char* buffer, size_t size, Handler handler)
{
    if (m_ssl_stream)
        m_ssl_stream->async_read(buffer, size, m_read_ahead_buffer, std::move(handler));
    else
        m_socket->async_read(buffer, size, m_read_ahead_buffer, std::move(handler));
}

void ClientImplBase::Connection::async_read_until(char* buffer, size_t size, char delim, Handler handler)
{
    if (m_ssl_stream)
        m_ssl_stream->async_read_until(buffer, size, delim, m_read_ahead_buffer, std::move(handler));
    else
        m_socket->async_read_until(buffer, size, delim, m_read_ahead_buffer, std::move(handler));
}

bool ClientImplBase::Connection::on_binary_message(const char* data, size_t size)
{
    // Calls back into the receive methods below, any of which may end the connection before this
    // returns.
    m_client.codec().parse_message(*this, data, size);
    // Reading goes on unless the message ended the connection.
    return m_state == State::connected;
}

bool ClientImplBase::Connection::on_pong(const char* data, size_t size)
{
    m_client.codec().parse_pong(*this, data, size);
    return m_state == State::connected;
}

// Writes at once when the connection is up and no write is in flight; otherwise the session waits
// its turn in the queue. Since a write may finish the session off, the caller must not use it
// afterwards.
void ClientImplBase::Connection::queue_for_sending(Session& session)
{
    session.set_enlisted(true);
    m_sessions_enlisted_to_send.push_back(&session);
    if (!m_write_in_flight && m_state == State::connected)
        write_next();
}

// Starts at most one write; callers make sure that none is in flight. A pong goes first, then a
// PING, then the sessions in the order they were enlisted, so that a long queue cannot hold up the
// heartbeat. A session leaves the queue before it is served and must be enlisted again to send
// more. If it wrote nothing, the loop passes to the next.
void ClientImplBase::Connection::write_next()
{
    if (m_send_pong) {
        send_pong();
        return;
    }
    if (m_send_ping) {
        send_ping();
        return;
    }
    while (!m_sessions_enlisted_to_send.empty()) {
        Session& session = *m_sessions_enlisted_to_send.front();
        m_sessions_enlisted_to_send.pop_front();
        session.set_enlisted(false);
        session.send_next();
        if (!session.is_active())
            destroy_session(session);
        if (m_write_in_flight)
            return;
    }
}

void ClientImplBase::Connection::initiate_write_message(const OutputBuffer& out, Session& session)
{
    // The frame is copied out of the buffer before this returns.
    m_websocket.async_write_binary(out.data(), out.size(), [this] {
        handle_write_message();
    });
    // Remembered so that handle_write_message() can follow up on the session whose message has
    // gone out.
    m_sending_session = &session;
    m_write_in_flight = true;
}

void ClientImplBase::Connection::handle_write_message()
{
    // Null when the session was destroyed while its message was being written; then only the queue
    // moves on.
    if (Session* session = m_sending_session) {
        // Once its UNBIND is out, a session that got ERROR or UNBOUND either
        // finishes deactivating or starts over with a new BIND.
        if (session->unbind_sent()) {
            session->mark_unbind_written();
            if (session->error_or_unbound_received()) {
                if (session->deactivation_initiated()) {
                    session->complete_deactivation();
                }
                else if (!session->is_suspended()) {
                    session->reset_for_new_connection();
                    session->set_enlisted(true);
                    m_sessions_enlisted_to_send.push_back(session);
                }
            }
        }
        if (!session->is_active())
            destroy_session(*session);
    }
    m_sending_session = nullptr;
    // Left set, the flag would make write_next() stop after the first session even if that one
    // wrote nothing, and the queue would stall.
    m_write_in_flight = false;
    write_next();
}

// The delay counts from when the last PING fell due, not from its PONG. With a period of 600000
// ms, a jitter of 30000 and a PONG after 200 ms, it is 600000 - 30000 - 200 = 569800 ms. Before
// the first PING the jitter spans the whole period, which spreads out clients that connected
// together; later it is at most a tenth, here 60000 ms. A result below 0 becomes 0.
void ClientImplBase::Connection::initiate_ping_delay(int64_t now)
{
    int64_t delay = 0;
    if (m_minimize_next_ping_delay) {
        // Once: a flag left set would make every later PING immediate.
        m_minimize_next_ping_delay = false;
    }
    else {
        const int64_t period = m_client.ping_keepalive_period();
        const int64_t jitter_max = m_ping_sent ? period / 10 : period;
        const int64_t jitter = std::uniform_int_distribution<int64_t>(0, jitter_max)(m_client.random());
        delay = period - jitter - (now - m_pong_wait_started_at);
        if (delay < 0)
            delay = 0;
    }
    m_ping_delay_in_progress = true;
    arm(m_heartbeat_timer, delay, [this] {
        handle_ping_delay();
    });
    m_logger.debug("Will emit a ping in %1 milliseconds", delay);
}

// The PONG timeout starts when the PING falls due, even if a write in flight still holds the PING
// back. A write that never finishes thus runs into the timeout too.
void ClientImplBase::Connection::handle_ping_delay()
{
    m_ping_delay_in_progress = false;
    m_send_ping = true;
    initiate_pong_timeout();
    if (m_state == State::connected && !m_write_in_flight)
        write_next();
}

void ClientImplBase::Connection::initiate_pong_timeout()
{
    m_waiting_for_pong = true;
    m_pong_wait_started_at = m_client.now();
    arm(m_heartbeat_timer, m_client.pong_keepalive_timeout(), [this] {
        handle_pong_timeout();
    });
}

void ClientImplBase::Connection::handle_pong_timeout()
{
    m_logger.debug("Timeout on reception of PONG message");
    m_reconnect_info.reason = R::pong_timeout;
    involuntary_disconnect(Client::Error::pong_timeout, false);
}

void ClientImplBase::Connection::send_ping()
{
    m_send_ping = false;
    // Marks this PING as sent after the reset was requested, so that its PONG, and not that of an
    // earlier PING, withdraws the request.
    if (m_reconnect_info.scheduled_reset)
        m_ping_after_scheduled_reset_of_reconnect_info = true;
    m_last_ping_sent_at = m_client.now();
    m_logger.debug("Sending: PING(timestamp=%1, rtt=%2)", m_last_ping_sent_at, m_round_trip_time);
    m_output_buffer.reset();
    m_client.codec().make_ping(m_output_buffer, m_last_ping_sent_at, m_round_trip_time);
    m_websocket.async_write_ping(m_output_buffer.data(), m_output_buffer.size(), [this] {
        handle_write_ping();
    });
    m_write_in_flight = true;
    // From here on initiate_ping_delay() uses the smaller jitter.
    m_ping_sent = true;
}

// Serves both pings and pongs: neither belongs to a session, so there is nothing to follow up
// before the next write.
void ClientImplBase::Connection::handle_write_ping()
{
    m_write_in_flight = false;
    write_next();
}

bool ClientImplBase::Connection::on_ping(const char* data, size_t size)
{
    // Only the latest ping needs its pong (RFC 6455, 5.5.3).
    m_pong_payload.assign(data, size);
    // A newer ping overwrites a payload not sent yet, so several pings arriving during one long
    // write get a single pong.
    m_send_pong = true;
    if (!m_write_in_flight)
        write_next();
    return m_state == State::connected;
}

void ClientImplBase::Connection::send_pong()
{
    m_send_pong = false;
    m_logger.debug("Sending: WebSocket pong (%1 bytes)", m_pong_payload.size());
    // The frame is copied out of the payload before this returns.
    m_websocket.async_write_pong(m_pong_payload.data(), m_pong_payload.size(), [this] {
        handle_write_ping();
    });
    m_write_in_flight = true;
}

void ClientImplBase::Connection::receive_pong(int64_t timestamp)
{
    m_logger.debug("Received: PONG(timestamp=%1)", timestamp);
    // With m_send_ping still set, the PING is due but has not been sent, so no PONG can be an
    // answer to it.
    if (!m_waiting_for_pong || m_send_ping) {
        m_logger.error("Illegal message at this time");
        close_due_to_protocol_error(Client::Error::bad_message_order);
        return;
    }
    if (timestamp != m_last_ping_sent_at) {
        m_logger.error("Bad timestamp in PONG message");
        close_due_to_protocol_error(Client::Error::bad_timestamp);
        return;
    }
    const int64_t now = m_client.now();
    // A PING stamped 5000 and answered at 5040 gives 40 ms, which the next PING carries to the
    // server.
    m_round_trip_time = now - timestamp;
    if (m_ping_after_scheduled_reset_of_reconnect_info) {
        m_ping_after_scheduled_reset_of_reconnect_info = false;
        m_reconnect_info.scheduled_reset = false;
    }
    // Ends the PONG timeout; the same timer then waits for the next PING.
    cancel(m_heartbeat_timer);
    m_waiting_for_pong = false;
    initiate_ping_delay(now);
    if (m_client.roundtrip_time_handler())
        m_client.roundtrip_time_handler()(m_round_trip_time);
}

void ClientImplBase::Connection::handle_protocol_error(Client::Error error)
{
    close_due_to_protocol_error(error);
}

void ClientImplBase::Connection::close_due_to_protocol_error(std::error_code ec, std::optional<std::string> message)
{
    // Has to be set before the connection is ended, since the next reconnect wait is computed from
    // it.
    m_reconnect_info.reason = R::sync_protocol_violation;
    involuntary_disconnect(ec, true, std::move(message));
}

void ClientImplBase::Connection::involuntary_disconnect(std::error_code ec, bool is_fatal,
                                                        std::optional<std::string> message)
{
    m_logger.info("Connection closed due to error");
    end_connection(ec, is_fatal, std::move(message));
}

// An unknown identifier ends the connection. After a null result the caller may only return, for
// the connection has already been torn down.
ClientImplBase::Session* ClientImplBase::Connection::find_session(uint64_t session_ident, const char* message_name)
{
    auto i = m_sessions.find(session_ident);
    if (i != m_sessions.end())
        return i->second.get();
    m_logger.error("Bad session identifier in %1 message, session_ident = %2", message_name, session_ident);
    close_due_to_protocol_error(Client::Error::bad_session_ident);
    return nullptr;
}

void ClientImplBase::Connection::receive_download(uint64_t session_ident, const ProgressRecord& progress,
                                                  const std::vector<DownloadedChangeset>& changesets)
{
    if (Session* session = find_session(session_ident, "DOWNLOAD")) {
        // The detail is fetched while the session still exists: arguments are evaluated before the
        // call, and ending the connection may destroy the session.
        if (std::error_code ec = session->handle_download(progress, changesets))
            close_due_to_protocol_error(ec, session->take_error_detail());
    }
}

void ClientImplBase::Connection::receive_unbound(uint64_t session_ident)
{
    if (Session* session = find_session(session_ident, "UNBOUND")) {
        // UNBOUND can leave the session inactive, and it is then destroyed here. After an error
        // the connection has been ended and the session may be gone, so it is not looked at again.
        if (std::error_code ec = session->handle_unbound())
            close_due_to_protocol_error(ec);
        else if (!session->is_active())
            destroy_session(*session);
    }
}

void ClientImplBase::Connection::receive_mark(uint64_t session_ident, uint64_t request_ident)
{
    if (Session* session = find_session(session_ident, "MARK")) {
        if (std::error_code ec = session->handle_mark(request_ident))
            close_due_to_protocol_error(ec);
    }
}

void ClientImplBase::Connection::receive_alloc(uint64_t session_ident, uint64_t file_ident)
{
    if (Session* session = find_session(session_ident, "ALLOC")) {
        if (std::error_code ec = session->handle_alloc(file_ident))
            close_due_to_protocol_error(ec);
    }
}

void ClientImplBase::Connection::receive_ident(uint64_t session_ident, uint64_t client_file_ident, int64_t salt)
{
    if (Session* session = find_session(session_ident, "IDENT")) {
        if (std::error_code ec = session->handle_ident(client_file_ident, salt))
            close_due_to_protocol_error(ec);
    }
}

// Identifier 0 addresses the connection itself, any other a session, which handles the error
// without ending the connection unless the message is out of place.
void ClientImplBase::Connection::receive_error(int error_code, const char* message, size_t message_size,
                                               bool try_again, uint64_t session_ident)
{
    if (session_ident != 0) {
        if (Session* session = find_session(session_ident, "ERROR")) {
            if (std::error_code ec = session->handle_error(error_code, message, message_size, try_again))
                close_due_to_protocol_error(ec);
        }
        return;
    }
    m_logger.info("Received: ERROR(error_code=%1, message_size=%2, try_again=%3, session_ident=%4)", error_code,
                  message_size, try_again, session_ident);
    // A code meant for sessions that arrives with identifier 0 is itself a breach of the protocol.
    if (is_session_level_error(error_code)) {
        m_logger.error("Not a connection-level error code");
        close_due_to_protocol_error(Client::Error::bad_error_code);
        return;
    }
    std::string text(message, message_size);
    // The server's try_again counts twice: it picks the reason, from which the wait is computed,
    // and it decides whether the error is reported as fatal.
    m_reconnect_info.reason = try_again ? R::server_error_transient : R::server_error_permanent;
    // The back-off counts from the server's word, not from the attempt's start.
    m_reconnect_info.reconnect_time = m_client.now();
    m_logger.info("Connection closed due to error reported by server: %1 (%2)", text, error_code);
    end_connection(std::error_code(error_code, protocol_error_category()), !try_again, std::move(text));
}

// Failed attempts and lost connections both end here, with the reason set beforehand. is_fatal
// only goes to report_disconnected(); the length of the wait comes from m_reconnect_info.
void ClientImplBase::Connection::end_connection(std::error_code ec, bool is_fatal, std::optional<std::string> message)
{
    cancel(m_connect_timer);
    // The send queue goes first: it must not point to sessions destroyed below.
    for (Session* session : m_sessions_enlisted_to_send)
        session->set_enlisted(false);
    m_sessions_enlisted_to_send.clear();
    m_sending_session = nullptr;
    // Sessions are served only once the handshake is complete, so a failed attempt leaves them as
    // they are.
    if (m_state == State::connected) {
        // Gathered first, because destroy_session() erases from m_sessions, which would invalidate
        // the iterator of the loop below.
        std::vector<Session*> inactive;
        for (auto& entry : m_sessions) {
            Session& session = *entry.second;
            if (session.deactivation_initiated())
                session.complete_deactivation();
            else
                session.reset_for_new_connection();
            if (!session.is_active())
                inactive.push_back(&session);
        }
        for (Session* session : inactive)
            destroy_session(*session);
    }
    // Changed only after the sessions are done: while the state is still connected, a session that
    // becomes unsuspended above cannot start an attempt in the middle of this teardown. A
    // disconnect wait begun up there is canceled below.
    m_state = State::disconnected;
    if (m_num_active_sessions == 0)
        m_idle_trigger.trigger();

    // The disconnect wait shares its timer with the reconnect wait that starts at the end of this
    // method.
    if (m_disconnect_delay_in_progress) {
        cancel(m_reconnect_disconnect_timer);
        m_disconnect_delay_in_progress = false;
    }
    // The heartbeat begins afresh with the next connection; with m_ping_sent cleared, its first
    // PING gets the full jitter again.
    m_ping_delay_in_progress = false;
    m_waiting_for_pong = false;
    m_send_ping = false;
    m_send_pong = false;
    m_minimize_next_ping_delay = false;
    m_ping_after_scheduled_reset_of_reconnect_info = false;
    m_ping_sent = false;
    cancel(m_heartbeat_timer);
    m_round_trip_time = 0;

    // Taken down from the top layer to the bottom one, the TLS stream before the socket it works
    // on.
    m_websocket.stop();
    m_ssl_stream.reset();
    m_socket.reset();
    m_resolver.reset();
    // The callback that would clear the flag is not waited for. Left set, it would keep the next
    // connection from starting to write.
    m_write_in_flight = false;

    report_disconnected(ec, is_fatal, message);
    initiate_reconnect_wait();
}

void ClientImplBase::Connection::initiate_reconnect_wait()
{
    const ReconnectWait wait = compute_reconnect_wait(m_reconnect_info, m_client.reconnect_mode(), m_client.now(),
                                                      m_client.random(), m_logger);
    // Set for an indefinite wait too, although no timer runs then; only cancel_reconnect_delay()
    // leads out of that one. A wait of 0 still goes through the timer, so an attempt does not
    // start inside end_connection().
    m_reconnect_delay_in_progress = true;
    if (wait.indefinitely) {
        m_nonzero_reconnect_delay = true;
        return;
    }
    arm(m_reconnect_disconnect_timer, wait.wait, [this] {
        handle_reconnect_wait();
    });
    m_nonzero_reconnect_delay = wait.wait > 0;
}

void ClientImplBase::Connection::handle_reconnect_wait()
{
    m_reconnect_delay_in_progress = false;
    // Without an unsuspended session the connection stays disconnected with no delay pending, and
    // the next such session connects at once.
    if (m_num_active_unsuspended_sessions > 0)
        start_connecting();
}

void ClientImplBase::Connection::initiate_disconnect_wait()
{
    m_disconnect_delay_in_progress = true;
    // Lingering keeps a connection for the next session of its server; one
    // made for a single session that has left has no next session.
    const bool reusable = m_num_active_sessions > 0 || !m_client.one_connection_per_session();
    // Even a wait of 0 goes through the timer, so that end_connection() does not destroy sessions
    // inside the call that brought the count to 0.
    arm(m_reconnect_disconnect_timer, reusable ? m_client.connection_linger_time() : 0, [this] {
        handle_disconnect_wait();
    });
}

void ClientImplBase::Connection::handle_disconnect_wait()
{
    m_disconnect_delay_in_progress = false;
    // A session that came during the wait did not cancel the timer, so the count decides here.
    if (m_num_active_unsuspended_sessions > 0)
        return;
    m_logger.info("Linger time expired");
    // The reason stays as the last step set it, for a live connection closed_after_connect.
    end_connection(Client::Error::connection_closed, false);
}

// A pending delay is replaced by a wait computed from a blank ReconnectInfo, which forgets earlier
// failures. A disconnected connection without a delay needs nothing, as the next unsuspended
// session connects at once. One that is connecting or connected gets an early PING.
void ClientImplBase::Connection::cancel_reconnect_delay()
{
    if (m_reconnect_delay_in_progress) {
        if (m_nonzero_reconnect_delay)
            m_logger.detail("Canceling reconnect delay");
        cancel(m_reconnect_disconnect_timer);
        m_reconnect_delay_in_progress = false;
        m_reconnect_info = ReconnectInfo();
        initiate_reconnect_wait();
        return;
    }
    if (m_state == State::disconnected)
        return;
    // A live connection is tested at once; if it fails before its PONG, the
    // reset lets the next attempt start without delay.
    m_reconnect_info.scheduled_reset = true;
    // The PONG of a PING sent before this call says nothing about the connection now, so it must
    // not withdraw the request; send_ping() sets the flag for the next one.
    m_ping_after_scheduled_reset_of_reconnect_info = false;
    if (m_ping_delay_in_progress) {
        cancel(m_heartbeat_timer);
        m_ping_delay_in_progress = false;
        m_minimize_next_ping_delay = true;
        initiate_ping_delay(m_client.now());
    }
    else if (!m_send_ping) {
        // Either a PING awaits its PONG or the handshake is not complete; the next ping delay will
        // then be 0. A PING that is due but unsent needs no such help, since it serves as the test
        // itself.
        m_minimize_next_ping_delay = true;
    }
}

} // namespace sync
} // namespace ombix
