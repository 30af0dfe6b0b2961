#ifndef OMBIX_UTIL_NET_SSL_STREAM_HPP
#define OMBIX_UTIL_NET_SSL_STREAM_HPP

// TLS (OpenSSL's libssl) over a connected, non-blocking Socket: a client
// handshake that checks the server's certificate and host name against the
// trust store, the socket's buffered read and complete write, and a close
// notification. The engine never blocks: its transport reads and writes use
// the socket's non-blocking primitives, and an operation waits only in the
// direction the engine asks for. Loop thread only.

#include "core/util/logger.hpp"
#include "core/util/net/socket.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace ombix {
namespace util {
namespace network {
namespace ssl {

/// Category "openssl": an engine failure other than a rejected certificate,
/// by its packed error code.
const std::error_category& openssl_error_category() noexcept;

/// The trust settings shared by the streams of one connection. TLS 1.2 is the
/// least protocol version it accepts.
class Context {
public:
    /// Throws std::system_error in the "openssl" category when the engine
    /// cannot be set up.
    Context();
    ~Context() noexcept;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    /// The system's trust store (SSL_CERT_FILE and SSL_CERT_DIR name others).
    void use_default_verify(std::error_code&);
    /// The certificates of a PEM file as the trust anchors; an error in the
    /// "openssl" category when it cannot be read or holds none.
    void use_verify_file(const std::string& path, std::error_code&);

    SSL_CTX* native() const noexcept
    {
        return m_ctx;
    }

private:
    SSL_CTX* m_ctx;
};

enum class HandshakeType { client = 0, server = 1 };
enum class VerifyMode { none = 0, peer = 1 };

/// Asked for each certificate of the server's chain, from the root down, with
/// the host name and port the stream was given, the certificate in PEM, the
/// engine's own verdict (1 accepted, 0 refused) and the certificate's depth
/// (0 for the server's own). Its answer replaces the verdict. Loop thread.
using VerifyCallback =
    std::function<bool(const std::string& host, uint16_t port, const char* pem, size_t pem_size, int preverify_ok,
                       int depth)>;

class Stream {
public:
    /// Throws std::system_error in the "openssl" category when the engine
    /// cannot be set up. The socket is connected and outlives the stream; the
    /// engine keeps what it needs of the context. The peer is verified until
    /// set_verify_mode says otherwise.
    Stream(Socket&, Context&, HandshakeType);
    /// Cancels what is pending on the socket; sends nothing.
    ~Stream() noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    void set_logger(Logger* logger) noexcept
    {
        m_logger = logger;
    }
    /// Passed to the verify callback; the engine needs only the host name.
    void set_server_port(uint16_t port) noexcept
    {
        m_server_port = port;
    }
    uint16_t server_port() const noexcept
    {
        return m_server_port;
    }
    /// With VerifyMode::none any certificate is accepted.
    void set_verify_mode(VerifyMode, std::error_code&) noexcept;
    /// Sent as the server name and, when verifying, checked against the
    /// certificate (an IP address against its IP entries).
    void set_host_name(const std::string&, std::error_code&);
    /// Used when verifying. A callback that throws refuses the certificate.
    void set_verify_callback(VerifyCallback, std::error_code&);

    /// `handler(std::error_code)`. A certificate the trust store or the host
    /// name check refuses ends it with an error equal to
    /// ssl::Error::certificate_rejected.
    template <class H>
    void async_handshake(H handler)
    {
        start_engine_oper(m_socket.read_slot(), &Stream::handshake_step, std::move(handler));
    }
    /// Sends the close notification (without waiting for the peer's);
    /// `handler(std::error_code)`.
    template <class H>
    void async_shutdown(H handler)
    {
        start_engine_oper(m_socket.write_slot(), &Stream::shutdown_step, std::move(handler));
    }

    /// As for a socket. A clean close by the peer gives error::end_of_input,
    /// a connection dropped without one error::premature_end_of_input.
    template <class H>
    void async_read(char* buffer, size_t size, ReadAheadBuffer& rab, H handler)
    {
        BasicStreamOps<Stream>::async_read(*this, buffer, size, -1, rab, std::move(handler));
    }
    template <class H>
    void async_read_until(char* buffer, size_t size, char delim, ReadAheadBuffer& rab, H handler)
    {
        BasicStreamOps<Stream>::async_read(*this, buffer, size, int(static_cast<unsigned char>(delim)), rab,
                                           std::move(handler));
    }
    template <class H>
    void async_write(const char* data, size_t size, H handler)
    {
        BasicStreamOps<Stream>::async_write(*this, data, size, std::move(handler));
    }

    // The stream primitives (BasicStreamOps).
    static constexpr bool proceeds_at_once = true;
    Descriptor& descriptor() noexcept
    {
        return m_socket.descriptor();
    }
    OperSlot& read_slot() noexcept
    {
        return m_socket.read_slot();
    }
    OperSlot& write_slot() noexcept
    {
        return m_socket.write_slot();
    }
    void ensure_nonblocking()
    {
        m_socket.ensure_nonblocking();
    }
    WaitFor blocked_wait_for(WaitFor) const noexcept
    {
        return m_wait_for;
    }
    size_t read_some(char* buffer, size_t size, std::error_code& ec) noexcept;
    size_t write_some(const char* data, size_t size, std::error_code& ec) noexcept;

private:
    using Step = WaitFor (Stream::*)(std::error_code&);

    class EngineOperBase : public IoOper {
    public:
        EngineOperBase(size_t size, Stream& stream, Step step) noexcept
            : IoOper(size, true)
            , m_stream(stream)
            , m_step(step)
        {
        }
        Descriptor& descriptor() noexcept override
        {
            return m_stream.descriptor();
        }
        WaitFor proceed() noexcept override
        {
            const WaitFor wait_for = (m_stream.*m_step)(m_error);
            if (wait_for == WaitFor::nothing)
                set_complete();
            return wait_for;
        }

    protected:
        Stream& m_stream;
        const Step m_step;
        std::error_code m_error;
    };

    template <class H>
    class EngineOper final : public EngineOperBase {
    public:
        EngineOper(size_t size, Stream& stream, Step step, H&& handler)
            : EngineOperBase(size, stream, step)
            , m_handler(std::move(handler))
        {
        }
        void execute() override
        {
            const std::error_code ec = is_canceled() ? operation_aborted() : m_error;
            H handler = std::move(m_handler);
            recycle(this);
            handler(ec);
        }

    private:
        H m_handler;
    };

    template <class H>
    void start_engine_oper(OperSlot& slot, Step step, H handler)
    {
        auto& op = slot.template start<EngineOper<H>>(*this, step, std::move(handler));
        try {
            m_socket.ensure_nonblocking();
        }
        catch (...) {
            op.discard();
            throw;
        }
        add_or_discard(m_socket.service(), m_socket.descriptor(), op, op.proceed());
    }

    Socket& m_socket;
    Logger* m_logger = nullptr;
    uint16_t m_server_port = 0;
    std::string m_host_name;
    VerifyMode m_verify_mode = VerifyMode::peer;
    VerifyCallback m_verify_callback;
    SSL* m_ssl = nullptr;
    // What the engine asked for when it last reported that it would block.
    WaitFor m_wait_for = WaitFor::readable;
    // What the socket reported to the engine, which sees a plain failure.
    std::error_code m_transport_error;

    WaitFor handshake_step(std::error_code&) noexcept;
    WaitFor shutdown_step(std::error_code&) noexcept;
    /// Maps the engine's result of a call (`ret`, at most 0) to an error or
    /// to the readiness to wait for (`ec` EAGAIN then).
    WaitFor map_result(int ret, std::error_code& ec, bool handshake) noexcept;

    void apply_verify_mode() noexcept;
    static int verify_certificate(int preverify_ok, X509_STORE_CTX*) noexcept;

    friend struct TransportBio;
};

} // namespace ssl
} // namespace network
} // namespace util
} // namespace ombix

#endif
