#ifndef OMBIX_SYNC_CLIENT_CLIENT_IMPL_BASE_HPP
#define OMBIX_SYNC_CLIENT_CLIENT_IMPL_BASE_HPP

// The core of one sync client: what its connections and sessions share. The
// configuration the protocol engine consults, the event loop on whose thread
// all of the engine runs, the seeded random engine, the protocol codec, the
// logger and the counter of session identifiers. Constructed on any thread,
// then used on the event loop's thread only.

#include "core/util/logger.hpp"
#include "core/util/net/service.hpp"
#include "sync/client/client_error.hpp"
#include "sync/client/protocol_codec.hpp"
#include "sync/client/reconnect_delay.hpp"
#include "sync/client/server_url.hpp"

#include <cstdint>
#include <functional>
#include <random>
#include <string>

namespace ombix {
namespace sync {

class ClientImplBase {
public:
    class Connection;
    class Session;
    using ReconnectInfo = sync::ReconnectInfo;

    struct Config {
        /// Null: the process-wide standard-error logger.
        util::Logger* logger = nullptr;
        Client::ReconnectMode reconnect_mode = Client::ReconnectMode::normal;
        int64_t connect_timeout = 30000;         // ms, from the start of an attempt to the WebSocket handshake
        int64_t tls_handshake_timeout = 10000;   // ms, of the TLS handshake, within the connect timeout
        int64_t connection_linger_time = 30000;  // ms, after the last active session has left
        /// A connection serves only the session it was made for: once that
        /// session has left it, nothing can use it again and it closes at once.
        bool one_connection_per_session = false;
        int64_t ping_keepalive_period = 600000;  // ms between PINGs
        int64_t pong_keepalive_timeout = 600000; // ms to wait for a PONG
        /// Nothing is read from or written to the client history.
        bool dry_run = false;
        bool tcp_no_delay = false;
        /// Default ports 80 and 443 instead of 7800 and 7801.
        bool standard_ports = true;
        bool disable_upload_compaction = false;
        /// As Client::Config::max_message_size.
        uint64_t max_message_size = Client::default_max_message_size;
        /// Called with every measured round-trip time, in milliseconds.
        std::function<void(int64_t)> roundtrip_time_handler;
        /// The monotonic clock in milliseconds; tests give one they move.
        std::function<int64_t()> clock;
    };

    /// Throws std::system_error when the random device cannot be read or the
    /// event loop cannot be made, std::invalid_argument for a
    /// max_message_size of 0.
    explicit ClientImplBase(Config);
    ~ClientImplBase();
    ClientImplBase(const ClientImplBase&) = delete;
    ClientImplBase& operator=(const ClientImplBase&) = delete;

    util::Logger& logger() noexcept
    {
        return m_logger;
    }
    util::network::Service& service() noexcept
    {
        return m_service;
    }
    std::mt19937_64& random() noexcept
    {
        return m_random;
    }
    ProtocolCodec& codec() noexcept
    {
        return m_codec;
    }

    Client::ReconnectMode reconnect_mode() const noexcept
    {
        return m_reconnect_mode;
    }
    int64_t connect_timeout() const noexcept
    {
        return m_connect_timeout;
    }
    int64_t tls_handshake_timeout() const noexcept
    {
        return m_tls_handshake_timeout;
    }
    int64_t connection_linger_time() const noexcept
    {
        return m_connection_linger_time;
    }
    bool one_connection_per_session() const noexcept
    {
        return m_one_connection_per_session;
    }
    int64_t ping_keepalive_period() const noexcept
    {
        return m_ping_keepalive_period;
    }
    int64_t pong_keepalive_timeout() const noexcept
    {
        return m_pong_keepalive_timeout;
    }
    bool dry_run() const noexcept
    {
        return m_dry_run;
    }
    bool tcp_no_delay() const noexcept
    {
        return m_tcp_no_delay;
    }
    bool standard_ports() const noexcept
    {
        return m_standard_ports;
    }
    bool disable_upload_compaction() const noexcept
    {
        return m_disable_upload_compaction;
    }
    uint64_t max_message_size() const noexcept
    {
        return m_codec.max_message_size();
    }
    const std::function<void(int64_t)>& roundtrip_time_handler() const noexcept
    {
        return m_roundtrip_time_handler;
    }

    /// Milliseconds of the monotonic clock (or of the configured one).
    int64_t now() const
    {
        return m_clock ? m_clock() : steady_now();
    }
    static int64_t steady_now() noexcept;

    /// 1 for the first session of the client, then one more each time.
    uint64_t make_session_ident() noexcept
    {
        return ++m_num_sessions_made;
    }

    bool parse_server_url(const std::string& url, ServerUrl& result) const
    {
        return sync::parse_server_url(url, m_standard_ports, result);
    }

private:
    util::Logger& m_logger;
    const Client::ReconnectMode m_reconnect_mode;
    const int64_t m_connect_timeout;
    const int64_t m_tls_handshake_timeout;
    const int64_t m_connection_linger_time;
    const bool m_one_connection_per_session;
    const int64_t m_ping_keepalive_period;
    const int64_t m_pong_keepalive_timeout;
    const bool m_dry_run;
    const bool m_tcp_no_delay;
    const bool m_standard_ports;
    const bool m_disable_upload_compaction;
    const std::function<void(int64_t)> m_roundtrip_time_handler;
    const std::function<int64_t()> m_clock;
    util::network::Service m_service;
    std::mt19937_64 m_random;
    ProtocolCodec m_codec;
    uint64_t m_num_sessions_made = 0;
};

} // namespace sync
} // namespace ombix

#endif
