#ifndef OMBIX_SYNC_TEST_SERVER_SERVER_TRANSPORT_HPP
#define OMBIX_SYNC_TEST_SERVER_SERVER_TRANSPORT_HPP

// One accepted connection of the test server as a byte stream, plain or TLS,
// over a non-blocking socket: read what has arrived, write what the socket
// takes. The server's poll loop calls it when the socket is ready.

#include <cstddef>
#include <memory>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace ombix {
namespace sync {

/// The server's certificate chain and private key, read from PEM files.
class ServerTlsContext {
public:
    /// Throws std::runtime_error naming the file that cannot be used.
    ServerTlsContext(const std::string& certificate_chain_file, const std::string& private_key_file);
    ~ServerTlsContext();
    ServerTlsContext(const ServerTlsContext&) = delete;
    ServerTlsContext& operator=(const ServerTlsContext&) = delete;

    SSL_CTX* native() const noexcept
    {
        return m_ctx;
    }

private:
    SSL_CTX* m_ctx;
};

class ServerTransport {
public:
    /// Takes the connected socket; TLS when `tls` is given (the handshake
    /// runs as part of the first reads and writes). Throws std::runtime_error
    /// when the TLS engine cannot be set up.
    ServerTransport(int fd, ServerTlsContext* tls);
    /// Closes the socket without a close notification.
    ~ServerTransport();
    ServerTransport(const ServerTransport&) = delete;
    ServerTransport& operator=(const ServerTransport&) = delete;

    int fd() const noexcept
    {
        return m_fd;
    }
    /// Appends what can be read now to `in`; false when the peer closed the
    /// stream or it failed.
    bool read_available(std::string& in);
    /// Writes from `data` what the socket takes now and adds the count to
    /// `written`; false when the stream failed.
    bool write_available(const char* data, size_t size, size_t& written);
    /// The TLS engine waits for the socket to take bytes, also to read: the
    /// next read_available goes on once it is writable.
    bool wants_write() const noexcept
    {
        return m_wants_write;
    }

private:
    int m_fd;
    SSL* m_ssl = nullptr;
    bool m_wants_write = false;

    /// For a TLS result `ret` of at most 0: true when the engine only has to wait.
    bool tls_would_block(int ret) noexcept;
};

} // namespace sync
} // namespace ombix

#endif
