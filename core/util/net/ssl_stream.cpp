/*
 * Runs OpenSSL's TLS engine over a non-blocking socket. The engine reaches the network through
 * TransportBio, which calls the socket's read_some() and write_some(). Each handshake, shutdown,
 * read or write step clears the error queue and m_transport_error, calls the engine once, and
 * hands a failure to map_result(), which chooses between waiting for a direction and a final
 * error. A Stream makes its engine from a Context, which holds the trust settings. Host name,
 * verify mode and callback have to be set before the handshake they are meant to govern.
 */
#include "core/util/net/ssl_stream.hpp"

#include "core/util/net/ssl_transport_method.hpp"

#include "core/util/error_category.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <exception>
#include <mutex>

namespace ombix {
namespace util {
namespace network {
namespace ssl {
namespace {

// The status that the rest of the network layer knows as a rejected
// certificate (equivalent to ssl::Error::certificate_rejected).
constexpr int status_cert_chain_invalid = -9807;

class OpensslErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override
    {
        return "openssl";
    }
    std::string message(int value) const override
    {
        char text[256];
        // The detour through unsigned int stops sign extension where long has 64 bits: a packed
        // code 0x80000002 is held as a negative int, and a direct cast would turn it into
        // 0xFFFFFFFF80000002.
        ERR_error_string_n(static_cast<unsigned long>(static_cast<unsigned int>(value)), text, sizeof text);
        return text;
    }
};

// Error categories compare by address, so codes made here must all refer to this one object.
const OpensslErrorCategory g_openssl_category;

// The engine's last error, or `fallback` when its queue is empty.
std::error_code last_openssl_error(unsigned long fallback = ERR_R_INTERNAL_ERROR) noexcept
{
    // Peeking leaves the entry queued, so map_result() can examine it first and still report it.
    // Callers clear the queue before the engine call, or an older failure would be returned. The
    // fallback is nonzero because a code of 0 would read as success.
    unsigned long e = ERR_peek_last_error();
    if (e == 0)
        e = fallback;
    return std::error_code(int(static_cast<unsigned int>(e)), g_openssl_category);
}

bool is_ip_address(const std::string& host) noexcept
{
    unsigned char addr[16];
    return ::inet_pton(AF_INET, host.c_str(), addr) == 1 || ::inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

} // namespace

const std::error_category& openssl_error_category() noexcept
{
    return g_openssl_category;
}

// The engine's transport: the socket's non-blocking primitives.
struct TransportBio {
    static Stream& stream(BIO* bio) noexcept
    {
        return *static_cast<Stream*>(BIO_get_data(bio));
    }
    // Translates a socket result into the engine's convention: a positive count, 0 for end of
    // input, or -1, where a retry flag tells "try later" from failure. The engine learns no more
    // than that, so the real error is left in m_transport_error for map_result().
    static int finish(BIO* bio, size_t n, const std::error_code& ec, bool read) noexcept
    {
        Stream& s = stream(bio);
        // A retry flag left from an earlier call would make a hard failure look like a wait.
        BIO_clear_retry_flags(bio);
        if (n > 0)
            return int(n);
        if (would_block(ec)) {
            if (read)
                BIO_set_retry_read(bio);
            else
                BIO_set_retry_write(bio);
            return -1;
        }
        // m_transport_error stays empty here, which lets map_result() report an end without a
        // close notification as premature_end_of_input.
        if (read && ec == error::end_of_input)
            return 0;
        s.m_transport_error = ec;
        return -1;
    }
    static int read(BIO* bio, char* out, int size) noexcept
    {
        std::error_code ec;
        const size_t n = stream(bio).m_socket.read_some(out, size_t(size), ec);
        return finish(bio, n, ec, true);
    }
    static int write(BIO* bio, const char* data, int size) noexcept
    {
        std::error_code ec;
        const size_t n = stream(bio).m_socket.write_some(data, size_t(size), ec);
        return finish(bio, n, ec, false);
    }
    static BIO_METHOD* method() noexcept
    {
        static BIO_METHOD* const method = make_transport_method("ombix socket", &read, &write);
        return method;
    }
};

Context::Context()
{
    ERR_clear_error();
    m_ctx = SSL_CTX_new(TLS_client_method());
    if (!m_ctx)
        throw std::system_error(last_openssl_error(), "SSL_CTX_new() failed");
    // Below TLS 1.2 no protocol version is safe to offer.
    if (SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION) != 1) {
        // The error is read before the cleanup, which could disturb the queue. The context is
        // freed by hand because a constructor that throws gets no destructor call.
        const std::error_code ec = last_openssl_error();
        SSL_CTX_free(m_ctx);
        throw std::system_error(ec, "SSL_CTX_set_min_proto_version() failed");
    }
    // With partial writes SSL_write() may return after one record, so of 40000 bytes the first
    // call may take just 16384. The second mode lets a retry pass the same bytes from a different
    // address, which the engine otherwise refuses.
    SSL_CTX_set_mode(m_ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // One system call per arrival instead of two per record (header, then
    // body). Whatever the engine holds is still found: every read tries the
    // engine first and goes on until it asks for the socket.
    SSL_CTX_set_read_ahead(m_ctx, 1);
}

Context::~Context() noexcept
{
    SSL_CTX_free(m_ctx);
}

void Context::use_default_verify(std::error_code& ec)
{
    ERR_clear_error();
    if (SSL_CTX_set_default_verify_paths(m_ctx) != 1) {
        ec = last_openssl_error();
        return;
    }
    ec = std::error_code();
}

void Context::use_verify_file(const std::string& path, std::error_code& ec)
{
    ERR_clear_error();
    if (SSL_CTX_load_verify_locations(m_ctx, path.c_str(), nullptr) != 1) {
        ec = last_openssl_error();
        return;
    }
    ec = std::error_code();
}

Stream::Stream(Socket& socket, Context& context, HandshakeType type)
    : m_socket(socket)
{
    ERR_clear_error();
    BIO_METHOD* method = TransportBio::method();
    if (!method)
        throw std::system_error(last_openssl_error(), "BIO_meth_new() failed");
    m_ssl = SSL_new(context.native());
    if (!m_ssl)
        throw std::system_error(last_openssl_error(), "SSL_new() failed");
    BIO* bio = BIO_new(method);
    if (!bio) {
        const std::error_code ec = last_openssl_error();
        SSL_free(m_ssl);
        throw std::system_error(ec, "BIO_new() failed");
    }
    // The engine's transport keeps this raw pointer, so the Stream must stay at one address for
    // life.
    BIO_set_data(bio, this);
    // Given the same BIO for both directions, SSL_set_bio() takes over a single reference, so
    // SSL_free() releases it and nothing else may.
    SSL_set_bio(m_ssl, bio, bio); // owned by the engine from here
    if (type == HandshakeType::client)
        SSL_set_connect_state(m_ssl);
    else
        SSL_set_accept_state(m_ssl);
    SSL_set_app_data(m_ssl, this);
    apply_verify_mode();
}

Stream::~Stream() noexcept
{
    // Pending operations refer to this stream and its engine, so they are canceled before the
    // engine is freed. The socket itself stays open.
    m_socket.cancel();
    SSL_free(m_ssl);
}

// Derives the engine's setting from both the mode and the callback, so the two setters may be
// called in either order. Without a callback the engine's own verdict stands.
void Stream::apply_verify_mode() noexcept
{
    const bool verify = m_verify_mode == VerifyMode::peer;
    SSL_set_verify(m_ssl, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE,
                   verify && m_verify_callback ? &Stream::verify_certificate : nullptr);
}

void Stream::set_verify_mode(VerifyMode mode, std::error_code& ec) noexcept
{
    m_verify_mode = mode;
    apply_verify_mode();
    ec = std::error_code();
}

void Stream::set_verify_callback(VerifyCallback callback, std::error_code& ec)
{
    m_verify_callback = std::move(callback);
    apply_verify_mode();
    ec = std::error_code();
}

int Stream::verify_certificate(int preverify_ok, X509_STORE_CTX* store) noexcept
{
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    Stream& stream = *static_cast<Stream*>(SSL_get_app_data(ssl));
    const int depth = X509_STORE_CTX_get_error_depth(store);
    // Refusal is the starting point: a failed allocation, a failed PEM encoding or an exception
    // leaves it unchanged.
    bool accept = false;
    BIO* pem = BIO_new(BIO_s_mem());
    if (pem && PEM_write_bio_X509(pem, X509_STORE_CTX_get_current_cert(store)) == 1) {
        char* data = nullptr;
        // The text belongs to the BIO and has no terminating null, so the callback must go by the
        // size and copy what it wants to keep.
        const long size = BIO_get_mem_data(pem, &data);
        try {
            accept = stream.m_verify_callback(stream.m_host_name, stream.m_server_port, data, size_t(size),
                                              preverify_ok, depth);
        }
        catch (const std::exception& e) {
            // It runs inside the engine, which cannot carry an exception.
            if (stream.m_logger)
                stream.m_logger->error("TLS: certificate verification callback failed: %1", e.what());
        }
        catch (...) {
            if (stream.m_logger)
                stream.m_logger->error("TLS: certificate verification callback failed");
        }
    }
    BIO_free(pem);
    // When only the callback refuses, the store still holds X509_V_OK. Without an error set here,
    // map_result() would not recognise a rejected certificate. If the engine had already refused,
    // its more exact reason is kept.
    if (!accept && preverify_ok)
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return accept ? 1 : 0;
}

// Call it before the handshake, whose first message carries the server name. The name is also kept
// for the verify callback, even when the engine refuses it and ec is set.
void Stream::set_host_name(const std::string& host, std::error_code& ec)
{
    ERR_clear_error();
    m_host_name = host;
    if (is_ip_address(host)) {
        // A server name is never an address; the certificate's IP entries are checked instead.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), host.c_str()) != 1) {
            ec = last_openssl_error();
            return;
        }
    }
    else if (SSL_set_tlsext_host_name(m_ssl, host.c_str()) != 1 || SSL_set1_host(m_ssl, host.c_str()) != 1) {
        ec = last_openssl_error();
        return;
    }
    ec = std::error_code();
}

// SSL_get_error() looks at the error queue and the BIO's retry flags as well as ret, so this must
// directly follow the failed call, with no other engine call between.
WaitFor Stream::map_result(int ret, std::error_code& ec, bool handshake) noexcept
{
    switch (SSL_get_error(m_ssl, ret)) {
        case SSL_ERROR_WANT_READ:
            ec = system_error_code(EAGAIN);
            // The direction need not match the operation: a write may have to wait for input. It
            // is stored because read_some() and write_some() return no WaitFor; blocked_wait_for()
            // supplies it afterwards.
            return m_wait_for = WaitFor::readable;
        case SSL_ERROR_WANT_WRITE:
            ec = system_error_code(EAGAIN);
            return m_wait_for = WaitFor::writable;
        case SSL_ERROR_ZERO_RETURN:
            ec = error::end_of_input;
            return WaitFor::nothing;
        case SSL_ERROR_SYSCALL:
            ec = m_transport_error ? m_transport_error : make_error_code(error::premature_end_of_input);
            return WaitFor::nothing;
        case SSL_ERROR_SSL:
            break;
        default:
            ec = last_openssl_error();
            return WaitFor::nothing;
    }
    // The socket's own error comes first, as it is more exact than what the engine queued because
    // of it.
    if (m_transport_error) {
        ec = m_transport_error;
    }
    else if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ec = error::premature_end_of_input;
    }
    else if (handshake && m_verify_mode == VerifyMode::peer && SSL_get_verify_result(m_ssl) != X509_V_OK) {
        // A host name mismatch arrives here too, since the engine records it as a verify result.
        if (m_logger) {
            m_logger->error("TLS: server certificate rejected: %1",
                            X509_verify_cert_error_string(SSL_get_verify_result(m_ssl)));
        }
        ec = make_secure_transport_error_code(status_cert_chain_invalid);
    }
    else {
        ec = last_openssl_error();
    }
    return WaitFor::nothing;
}

WaitFor Stream::handshake_step(std::error_code& ec) noexcept
{
    ERR_clear_error();
    m_transport_error = std::error_code();
    const int ret = SSL_do_handshake(m_ssl);
    if (ret == 1) {
        ec = std::error_code();
        return WaitFor::nothing;
    }
    const WaitFor wait_for = map_result(ret, ec, true);
    // The return value already says to wait, so the EAGAIN from map_result() must not remain as
    // the operation's error.
    if (wait_for != WaitFor::nothing)
        ec = std::error_code();
    return wait_for;
}

WaitFor Stream::shutdown_step(std::error_code& ec) noexcept
{
    ERR_clear_error();
    m_transport_error = std::error_code();
    // 0: our notification is out; the peer's is not awaited.
    const int ret = SSL_shutdown(m_ssl);
    if (ret >= 0) {
        ec = std::error_code();
        return WaitFor::nothing;
    }
    const WaitFor wait_for = map_result(ret, ec, false);
    if (wait_for != WaitFor::nothing)
        ec = std::error_code();
    return wait_for;
}

size_t Stream::read_some(char* buffer, size_t size, std::error_code& ec) noexcept
{
    ERR_clear_error();
    m_transport_error = std::error_code();
    // SSL_read() takes an int. A size of 3221225472 would turn negative, so it is cut to
    // 2147483647 and the caller sees a short read.
    const int ret = SSL_read(m_ssl, buffer, int(std::min(size, size_t(INT_MAX))));
    if (ret > 0) {
        ec = std::error_code();
        return size_t(ret);
    }
    map_result(ret, ec, false);
    return 0;
}

size_t Stream::write_some(const char* data, size_t size, std::error_code& ec) noexcept
{
    ERR_clear_error();
    m_transport_error = std::error_code();
    // After EAGAIN the next call must offer the same bytes again, and no fewer, because the engine
    // may already have encrypted them into a record that is still partly unsent.
    const int ret = SSL_write(m_ssl, data, int(std::min(size, size_t(INT_MAX))));
    if (ret > 0) {
        ec = std::error_code();
        return size_t(ret);
    }
    map_result(ret, ec, false);
    // Writing after the peer closed is a broken pipe, whichever way it closed.
    if (ec == error::end_of_input || ec == error::premature_end_of_input)
        ec = system_error_code(EPIPE);
    return 0;
}

} // namespace ssl
} // namespace network
} // namespace util
} // namespace ombix
