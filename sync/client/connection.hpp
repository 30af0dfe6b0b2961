#ifndef OMBIX_SYNC_CLIENT_CONNECTION_HPP
#define OMBIX_SYNC_CLIENT_CONNECTION_HPP

// One connection of the sync client to one server endpoint: name resolution,
// TCP connect endpoint by endpoint, TLS, the WebSocket handshake, PING/PONG
// keep-alive, one write in flight with the sessions served round-robin, the
// routing of received messages to sessions, and the back-off before the next
// attempt. WebSocket pings from the server are answered with pongs, apart
// from the PING/PONG of the sync protocol. Abstract: the concrete connection
// gives the handshake's path and headers and passes state changes on.
// Event-loop thread only; it never blocks.

#include "core/util/logger.hpp"
#include "core/util/net/deadline_timer.hpp"
#include "core/util/net/resolver.hpp"
#include "core/util/net/socket.hpp"
#include "core/util/net/ssl_stream.hpp"
#include "core/util/net/trigger.hpp"
#include "core/util/net/websocket.hpp"
#include "sync/client/client_impl_base.hpp"
#include "sync/client/session_base.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace ombix {
namespace sync {

class ClientImplBase::Connection : public util::websocket::Config, private ProtocolInputHandler {
public:
    enum class State { disconnected = 0, connecting = 1, connected = 2 };
    using OutputBuffer = ProtocolCodec::OutputBuffer;
    /// (server address, server port, PEM data, PEM size, pre-verification
    /// result, certificate depth) → accept: asked for each certificate of the
    /// server's chain when verifying without a trust file (see ssl::VerifyCallback).
    using VerifyCallback = util::network::ssl::VerifyCallback;

    Connection(ClientImplBase&, std::string logger_prefix, Protocol, std::string address, uint16_t port,
               bool verify_server_certificate, std::optional<std::string> trust_certificate_path,
               VerifyCallback, ReconnectInfo);
    virtual ~Connection();

    /// Begins the first wait for an attempt (0 unless the back-off says otherwise).
    void start();
    /// Takes the session, activates it and, when connected, queues it to send.
    void attach_session(std::unique_ptr<Session>);
    /// Asks the session to deactivate; it is destroyed once it is inactive.
    void detach_session(Session&);
    /// Allows an immediate attempt when waiting; tests a live connection with
    /// an immediate PING.
    void cancel_reconnect_delay();
    void queue_for_sending(Session&);
    /// Sends the buffer as one binary message for `session`; one write at a time.
    void initiate_write_message(const OutputBuffer&, Session&);
    void end_connection(std::error_code, bool is_fatal, std::optional<std::string> message = {});

    /// Session bookkeeping: active, not deactivating, not suspended.
    void one_more_active_unsuspended_session();
    void one_less_active_unsuspended_session();

    State state() const noexcept
    {
        return m_state;
    }
    const ReconnectInfo& reconnect_info() const noexcept
    {
        return m_reconnect_info;
    }
    ClientImplBase& client() noexcept
    {
        return m_client;
    }
    util::Logger& logger() noexcept
    {
        return m_logger;
    }
    /// The buffer every outgoing message is formatted into.
    OutputBuffer& output_buffer() noexcept
    {
        return m_output_buffer;
    }

protected:
    virtual void report_connecting() {}
    virtual void report_connected() {}
    virtual void report_disconnected(std::error_code, bool /*is_fatal*/, const std::optional<std::string>&) {}
    /// Disconnected with no sessions: the owner may destroy the connection.
    virtual void report_idle() {}
    /// The HTTP request path of the WebSocket handshake.
    virtual std::string request_path() = 0;
    virtual void request_headers(util::HTTPHeaders&) {}
    /// The sessions in the order of their identifiers; `f` must not add or
    /// remove sessions.
    template <class F>
    void for_each_session(F f)
    {
        for (auto& entry : m_sessions)
            f(*entry.second);
    }

private:
    // A timer whose canceled wait is still queued cannot wait again; it is
    // replaced then (the old wait completes as canceled and does nothing).
    struct Timer {
        std::optional<util::network::DeadlineTimer> timer;
        bool busy = false;
    };

    util::PrefixLogger m_logger;
    ClientImplBase& m_client;
    std::optional<util::network::Resolver> m_resolver;
    util::network::Endpoint::List m_endpoints;
    std::optional<util::network::Socket> m_socket;
    std::unique_ptr<util::network::ssl::Context> m_ssl_context;
    std::unique_ptr<util::network::ssl::Stream> m_ssl_stream;
    util::network::ReadAheadBuffer m_read_ahead_buffer;
    util::websocket::WebSocket m_websocket;
    const Protocol m_protocol;
    const std::string m_address;
    const uint16_t m_port;
    const bool m_verify_server_certificate;
    const std::optional<std::string> m_trust_certificate_path;
    const VerifyCallback m_verify_callback;
    ReconnectInfo m_reconnect_info;
    State m_state = State::disconnected;
    size_t m_num_active_unsuspended_sessions = 0;
    size_t m_num_active_sessions = 0; // attached, not yet detached
    util::network::Trigger m_idle_trigger;

    bool m_started = false;
    bool m_reconnect_delay_in_progress = false;
    bool m_nonzero_reconnect_delay = false;
    bool m_disconnect_delay_in_progress = false;
    bool m_write_in_flight = false;
    bool m_ping_delay_in_progress = false;
    bool m_waiting_for_pong = false;
    bool m_send_ping = false;
    // A WebSocket ping from the server awaits its pong.
    bool m_send_pong = false;
    bool m_minimize_next_ping_delay = false;
    bool m_ping_after_scheduled_reset_of_reconnect_info = false;
    bool m_ping_sent = false;
    bool m_cleartext_token_warned = false;

    Timer m_reconnect_disconnect_timer;
    Timer m_connect_timer;
    Timer m_heartbeat_timer;

    int64_t m_connect_started_at = 0;
    int64_t m_pong_wait_started_at = 0;
    int64_t m_last_ping_sent_at = 0;
    int64_t m_round_trip_time = 0;
    std::string m_pong_payload;

    std::map<uint64_t, std::unique_ptr<Session>> m_sessions;
    std::deque<Session*> m_sessions_enlisted_to_send;
    Session* m_sending_session = nullptr;
    OutputBuffer m_output_buffer;

    template <class H>
    void arm(Timer&, int64_t delay_ms, H handler);
    static void cancel(Timer&) noexcept;

    void start_connecting();
    void initiate_connect_wait();
    /// Within the connect wait: a shorter one for the TLS handshake.
    void initiate_tls_handshake_wait();
    void initiate_resolve();
    void handle_resolve(std::error_code, util::network::Endpoint::List);
    void initiate_tcp_connect(size_t index);
    void handle_tcp_connect(std::error_code, size_t index);
    void initiate_ssl_handshake();
    void handle_ssl_handshake(std::error_code);
    void initiate_websocket_handshake();
    void initiate_reconnect_wait();
    void handle_reconnect_wait();
    void initiate_disconnect_wait();
    void handle_disconnect_wait();
    void initiate_ping_delay(int64_t now);
    void handle_ping_delay();
    void initiate_pong_timeout();
    void handle_pong_timeout();
    void send_ping();
    /// Completes a PING or a pong frame write.
    void handle_write_ping();
    void send_pong();
    void write_next();
    void handle_write_message();
    void enlist_to_send(Session&);
    /// Removes an inactive session from the map and the send queue and destroys it.
    void destroy_session(Session&) noexcept;
    void close_due_to_protocol_error(std::error_code, std::optional<std::string> message = {});
    void close_due_to_transport_error(std::error_code, const char* what);
    void close_due_to_tls_setup_error(std::error_code);
    void involuntary_disconnect(std::error_code, bool is_fatal, std::optional<std::string> message = {});
    Session* find_session(uint64_t session_ident, const char* message_name);

    // util::websocket::Config
    util::Logger& get_logger() override
    {
        return m_logger;
    }
    void async_write(const char* data, size_t size, Handler) override;
    void async_read(char* buffer, size_t size, Handler) override;
    void async_read_until(char* buffer, size_t size, char delim, Handler) override;
    void on_handshake_completed(const util::HTTPHeaders&) override;
    void on_read_error(std::error_code) override;
    void on_write_error(std::error_code) override;
    void on_handshake_error(std::error_code, const util::HTTPHeaders&) override;
    void on_protocol_error(std::error_code) override;
    bool on_close_frame(const char*, size_t) override
    {
        return true;
    }
    bool on_binary_message(const char* data, size_t size) override;
    /// Answered with a pong of the same payload, before any message waiting.
    bool on_ping(const char* data, size_t size) override;
    bool on_pong(const char* data, size_t size) override;

    // ProtocolInputHandler
    void receive_download(uint64_t session_ident, const ProgressRecord&,
                          const std::vector<DownloadedChangeset>&) override;
    void receive_unbound(uint64_t session_ident) override;
    void receive_error(int error_code, const char* message, size_t message_size, bool try_again,
                       uint64_t session_ident) override;
    void receive_mark(uint64_t session_ident, uint64_t request_ident) override;
    void receive_alloc(uint64_t session_ident, uint64_t file_ident) override;
    void receive_ident(uint64_t session_ident, uint64_t client_file_ident, int64_t salt) override;
    void receive_pong(int64_t timestamp) override;
    void handle_protocol_error(Client::Error) override;
};

} // namespace sync
} // namespace ombix

#endif
