// The test server's byte stream over a socket whose peer has gone: a write
// the peer can no longer take is a failed stream, never a signal that ends
// the process the server runs in (the test binaries run it in-process).

#include "sync/test_server/server_transport.hpp"

#include "test/support/test_ca.hpp"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using namespace ombix;
using namespace ombix::sync;

namespace {

/// SIGPIPE at its default (end the process) while it lives, whatever the
/// environment set.
class DefaultSigpipe {
public:
    DefaultSigpipe()
    {
        m_old = std::signal(SIGPIPE, SIG_DFL);
    }
    ~DefaultSigpipe()
    {
        std::signal(SIGPIPE, m_old);
    }

private:
    void (*m_old)(int);
};

struct SocketPair {
    int server = -1;
    int client = -1;
    SocketPair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            throw std::runtime_error("socketpair() failed");
        server = fds[0];
        client = fds[1];
        for (int fd : fds)
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    ~SocketPair()
    {
        if (client >= 0)
            ::close(client);
    }
};

} // namespace

TEST(ServerTransport, APeerThatLeftFailsTheStreamWithoutASignal)
{
    DefaultSigpipe sigpipe;

    {
        SocketPair pair;
        ServerTransport plain(pair.server, nullptr);
        ::close(pair.client);
        pair.client = -1;
        const std::string data(64, 'x');
        size_t written = 0;
        EXPECT_FALSE(plain.write_available(data.data(), data.size(), written));
    }

    // With TLS the first write is the engine's own answer to the client's
    // greeting, made while reading.
    test::TestCa ca;
    ServerTlsContext tls(ca.path("server.pem"), ca.path("server.key"));
    SocketPair pair;
    ServerTransport transport(pair.server, &tls);
    SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_TRUE(client_ctx);
    SSL* client = SSL_new(client_ctx);
    ASSERT_TRUE(client && SSL_set_fd(client, pair.client) == 1);
    EXPECT_EQ(SSL_get_error(client, SSL_connect(client)), SSL_ERROR_WANT_READ);
    ERR_clear_error();
    ::shutdown(pair.client, SHUT_RDWR);

    std::string in;
    EXPECT_FALSE(transport.read_available(in));
    const std::string data(64, 'x');
    size_t written = 0;
    EXPECT_FALSE(transport.write_available(data.data(), data.size(), written));
    SSL_free(client);
    SSL_CTX_free(client_ctx);
}
