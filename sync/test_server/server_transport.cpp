/*
 * Moves bytes between a non-blocking socket and the caller's buffers, either directly or through
 * OpenSSL. Reading and writing loop until the socket has no more to give or take; having to wait
 * then counts as success, and other failures end the stream. With TLS the engine reaches the
 * socket through SocketBio, which turns a would-block errno into retry flags, and tls_would_block
 * later learns from the engine what to wait for. A ServerTransport owns its descriptor from the
 * moment its constructor runs, even when that constructor throws.
 */
#include "sync/test_server/server_transport.hpp"

#include "core/util/net/ssl_transport_method.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include <sys/socket.h>
#include <unistd.h>

namespace ombix {
namespace sync {
namespace {

// The engine's transport: send() with MSG_NOSIGNAL, so that a write to a peer
// that has gone fails the stream instead of raising SIGPIPE, which would end
// whatever process runs the server (the test binaries run it in-process).
struct SocketBio {
    static int fd(BIO* bio) noexcept
    {
        // The descriptor itself is stored in the BIO's data pointer, so there is no allocation to
        // free with the BIO.
        return int(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    }
    static int finish(BIO* bio, ssize_t n, bool read) noexcept
    {
        // Flags left from an earlier call would make OpenSSL take a real failure for a wait.
        BIO_clear_retry_flags(bio);
        if (n >= 0)
            return int(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            if (read)
                BIO_set_retry_read(bio);
            else
                BIO_set_retry_write(bio);
        }
        return -1;
    }
    static int read(BIO* bio, char* out, int size) noexcept
    {
        return finish(bio, ::recv(fd(bio), out, size_t(size), 0), true);
    }
    static int write(BIO* bio, const char* data, int size) noexcept
    {
        return finish(bio, ::send(fd(bio), data, size_t(size), MSG_NOSIGNAL), false);
    }
    static BIO_METHOD* method() noexcept
    {
        // Made once, on first use, and shared by the BIOs of all connections.
        static BIO_METHOD* const method =
            util::network::ssl::make_transport_method("ombix server socket", &read, &write);
        return method;
    }
};

} // namespace

ServerTlsContext::ServerTlsContext(const std::string& certificate_chain_file, const std::string& private_key_file)
    : m_ctx(SSL_CTX_new(TLS_server_method()))
{
    if (!m_ctx)
        throw std::runtime_error("Cannot set up the TLS engine");
    SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
    // Partial writes let SSL_write return after part of the data. The moving buffer lets a retry
    // come from another address, as the caller's output string can grow and be reallocated in
    // between.
    SSL_CTX_set_mode(m_ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    const char* failed = nullptr;
    // The key check comes last because it compares the key with the certificate already loaded.
    if (SSL_CTX_use_certificate_chain_file(m_ctx, certificate_chain_file.c_str()) != 1)
        failed = certificate_chain_file.c_str();
    else if (SSL_CTX_use_PrivateKey_file(m_ctx, private_key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
             SSL_CTX_check_private_key(m_ctx) != 1)
        failed = private_key_file.c_str();
    if (failed) {
        ERR_clear_error();
        // The destructor does not run for a constructor that throws, so the context is freed here.
        SSL_CTX_free(m_ctx);
        throw std::runtime_error(std::string("Cannot use the TLS file '") + failed + "'");
    }
}

ServerTlsContext::~ServerTlsContext()
{
    SSL_CTX_free(m_ctx);
}

ServerTransport::ServerTransport(int fd, ServerTlsContext* tls)
    : m_fd(fd)
{
    // m_ssl stays null for a plain connection, which is what the read and write loops test.
    if (!tls)
        return;
    m_ssl = SSL_new(tls->native());
    BIO* bio = m_ssl && SocketBio::method() ? BIO_new(SocketBio::method()) : nullptr;
    if (!bio) {
        // SSL_free accepts null. The socket is closed here because the caller has already given it
        // up.
        SSL_free(m_ssl);
        ::close(fd);
        ERR_clear_error();
        throw std::runtime_error("Cannot set up a TLS stream");
    }
    BIO_set_data(bio, reinterpret_cast<void*>(intptr_t(fd)));
    // One BIO serves both directions, and the SSL object owns it from here on.
    SSL_set_bio(m_ssl, bio, bio);
    SSL_set_accept_state(m_ssl);
}

ServerTransport::~ServerTransport()
{
    // Frees the engine, and the BIO with it, while the descriptor is still open.
    SSL_free(m_ssl);
    ::close(m_fd);
}

bool ServerTransport::tls_would_block(int ret) noexcept
{
    const int error = SSL_get_error(m_ssl, ret);
    // SSL_get_error consults the thread's error queue, so the queue is emptied after it and not
    // before. A leftover entry could be blamed on the next connection handled.
    ERR_clear_error();
    m_wants_write = error == SSL_ERROR_WANT_WRITE;
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

bool ServerTransport::read_available(std::string& in)
{
    char buffer[16384];
    // TLS needs the loop: decrypted bytes can wait inside the engine, where poll() does not see
    // them.
    for (;;) {
        if (m_ssl) {
            const int n = SSL_read(m_ssl, buffer, int(sizeof buffer));
            if (n <= 0)
                return tls_would_block(n);
            m_wants_write = false;
            in.append(buffer, size_t(n));
            continue;
        }
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            in.append(buffer, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 is the peer's end of stream and gives false; bytes appended before it stay
        // in `in`.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

bool ServerTransport::write_available(const char* data, size_t size, size_t& written)
{
    for (;;) {
        // Tested before each write, so SSL_write gets at least one byte.
        if (written == size)
            return true;
        if (m_ssl) {
            // A piece is capped at 1 MiB, which also keeps its size within int.
            const int n = SSL_write(m_ssl, data + written, int(std::min<size_t>(size - written, 1 << 20)));
            if (n <= 0)
                return tls_would_block(n);
            m_wants_write = false;
            written += size_t(n);
            continue;
        }
        const ssize_t n = ::send(m_fd, data + written, size - written, MSG_NOSIGNAL);
        if (n > 0) {
            written += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

} // namespace sync
} // namespace ombix
