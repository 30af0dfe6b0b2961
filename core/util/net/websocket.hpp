#ifndef OMBIX_UTIL_NET_WEBSOCKET_HPP
#define OMBIX_UTIL_NET_WEBSOCKET_HPP

// The client end of the WebSocket protocol (RFC 6455): the opening handshake
// as one HTTP/1.1 exchange, masked frame writing, and a frame reader that
// reassembles messages. It owns no transport: its owner implements Config.
// Loop thread only.

#include "core/util/logger.hpp"
#include "core/util/net/http.hpp"
#include "core/util/net/http_client.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace ombix {
namespace util {
namespace websocket {

/// Category "ombix::util::websocket::Error". Codes 0 to 4 describe a bad
/// handshake request and are never produced by this client.
enum class Error {
    bad_request_malformed_http = 0,
    bad_request_header_upgrade,
    bad_request_header_connection,
    bad_request_header_websocket_version,
    bad_request_header_websocket_key,
    bad_response_invalid_http,
    bad_response_2xx_successful,
    bad_response_200_ok,
    bad_response_3xx_redirection,
    bad_response_301_moved_permanently,
    bad_response_4xx_client_errors,
    bad_response_401_unauthorized,
    bad_response_403_forbidden,
    bad_response_404_not_found,
    bad_response_5xx_server_error,
    bad_response_500_internal_server_error,
    bad_response_502_bad_gateway,
    bad_response_503_service_unavailable,
    bad_response_504_gateway_timeout,
    bad_response_unexpected_status_code,
    bad_response_header_protocol_violation,
    bad_message,
};

const std::error_category& error_category() noexcept;
std::error_code make_error_code(Error) noexcept;

/// The handshake error for a response status other than 101.
Error error_for_status(int status) noexcept;

/// What a WebSocket needs from its owner. Each transport operation calls its
/// handler exactly once, later, on the loop's thread; ECANCELED means the
/// owner canceled it, and the WebSocket then does nothing at all. The
/// message operations get data that is valid during the call only; true
/// goes on reading, false stops reading (the owner stops or destroys the
/// WebSocket).
class Config {
public:
    using Handler = std::function<void(std::error_code, size_t)>;

    virtual Logger& get_logger() = 0;
    /// Writes all `size` bytes.
    virtual void async_write(const char* data, size_t size, Handler) = 0;
    /// Reads exactly `size` bytes.
    virtual void async_read(char* buffer, size_t size, Handler) = 0;
    /// Reads up to and including `delim`; a line that does not fit is an error.
    virtual void async_read_until(char* buffer, size_t size, char delim, Handler) = 0;

    /// The server answered 101 with the right accept value; reading starts
    /// right after, unless the owner stops the WebSocket in the call.
    virtual void on_handshake_completed(const HTTPHeaders&) = 0;
    virtual void on_read_error(std::error_code) = 0;
    /// A frame write failed, or the handshake's exchange did (other than by a
    /// malformed response).
    virtual void on_write_error(std::error_code) = 0;
    /// The answer was refused; the headers are empty when it was malformed.
    virtual void on_handshake_error(std::error_code, const HTTPHeaders&) = 0;
    /// An ill-formed frame, or a message above the size limit: bad_message.
    virtual void on_protocol_error(std::error_code) = 0;

    virtual bool on_text_message(const char*, size_t)
    {
        return true;
    }
    virtual bool on_binary_message(const char* data, size_t size) = 0;
    virtual bool on_close_frame(const char*, size_t)
    {
        return true;
    }
    virtual bool on_ping(const char*, size_t)
    {
        return true;
    }
    virtual bool on_pong(const char* data, size_t size) = 0;

protected:
    ~Config() = default;
};

class WebSocket {
public:
    /// For owners that set no limit of their own.
    static constexpr uint64_t default_max_message_size = 16 * 1024 * 1024;

    explicit WebSocket(Config&);
    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    /// A received message (all of its fragments) or frame longer than this
    /// ends reading with a protocol error instead of growing the buffer.
    void set_max_message_size(uint64_t size) noexcept
    {
        m_max_message_size = size;
    }

    /// Starts the opening handshake over the connected transport; it ends in
    /// on_handshake_completed, on_handshake_error or on_write_error. The given
    /// headers are sent with Host, Upgrade, Connection and the Sec-WebSocket
    /// headers set over any of the same name. Throws what the HTTP client
    /// throws when the request cannot be written, and std::runtime_error when
    /// no random key can be had.
    void initiate_client_handshake(const std::string& request_uri, const std::string& host,
                                   const std::string& sec_websocket_protocol, HTTPHeaders headers);

    /// Writes one frame (masked by the client); `handler` runs once it is
    /// written, even when the WebSocket was stopped meanwhile. One frame
    /// write at a time. Throws std::runtime_error when no random masking key
    /// can be had.
    void async_write_frame(bool fin, int opcode, const char* data, size_t size, std::function<void()> handler);
    void async_write_binary(const char* data, size_t size, std::function<void()> handler)
    {
        async_write_frame(true, 2, data, size, std::move(handler));
    }
    void async_write_ping(const char* data, size_t size, std::function<void()> handler)
    {
        async_write_frame(true, 9, data, size, std::move(handler));
    }
    /// The answer to a ping, with its payload; the owner sends it.
    void async_write_pong(const char* data, size_t size, std::function<void()> handler)
    {
        async_write_frame(true, 10, data, size, std::move(handler));
    }

    /// No further read is started and a pending handshake answer is ignored;
    /// the owner cancels its transport operations.
    void stop() noexcept;

private:
    struct FrameReader {
        int state = 0;
        char header[2];
        char ext[12];
        bool fin = false;
        int opcode = 0;
        bool masked = false;
        int length_code = 0;
        size_t key_pos = 0;
        uint64_t payload_length = 0;
        char control[125];
        std::vector<char> message;
        int message_opcode = 0;
        size_t assembled = 0;
        char* next_dest = nullptr;
        size_t next_size = 0;
        int delivery_opcode = 0;
        const char* delivery_data = nullptr;
        size_t delivery_size = 0;
        bool delivery_pending = false;
        bool protocol_error = false;
    };

    Config& m_config;
    Logger& m_logger;
    bool m_stopped = false;
    bool m_client = false;
    std::unique_ptr<HTTPClient<Config>> m_http_client;
    std::string m_key;
    std::string m_accept;
    // Grown for a large frame and cut back after it; never zero-filled, since
    // every byte written is set first.
    std::unique_ptr<char[]> m_write_buffer;
    size_t m_write_buffer_size = 0;
    std::function<void()> m_write_handler;
    FrameReader m_reader;
    uint64_t m_max_message_size = default_max_message_size;
    // Masking keys are drawn from the system's cryptographic generator, a
    // block at a time.
    unsigned char m_random[256];
    size_t m_random_pos = sizeof m_random;

    void random_bytes(unsigned char* out, size_t size);
    void handle_http_response(HTTPResponse, std::error_code);
    void reset_reader() noexcept
    {
        m_reader.state = 0;
    }
    void frame_reader_loop();
    /// Runs the step of the current state; false when a delivery or a
    /// protocol error is pending instead of a read.
    bool frame_reader_step();
    bool header_step();
    bool extension_step();
    bool payload_step();
    bool protocol_error(const char* why);
    bool deliver();
    void expect(char* dest, size_t size) noexcept
    {
        m_reader.next_dest = dest;
        m_reader.next_size = size;
    }
    void expect_payload();
};

} // namespace websocket
} // namespace util
} // namespace ombix

namespace std {
template <>
struct is_error_code_enum<ombix::util::websocket::Error> : true_type {};
} // namespace std

#endif
