// The TLS stream against OpenSSL's s_server, started on loopback by each test
// with certificates of a test CA made in a temporary directory.

#include "core/util/error_category.hpp"
#include "core/util/net/ssl_stream.hpp"
#include "test/support/child_process.hpp"
#include "test/support/test_ca.hpp"
#include "test/support/websocket_over_socket.hpp"

#include <gtest/gtest.h>

namespace test_ssl_stream {

using namespace ombix::util;
using namespace ombix::util::network;
using namespace ombix::test;

namespace {

// Fixture for tests against a child s_server. A test calls start_server() first, since handshake()
// connects to the m_port it sets. The client is a local of the test body, so it is destroyed
// before the fixture's m_context and m_server.
class TlsPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Static because the test framework calls this before it makes a fixture object; the CA's
        // files are then shared by the suite's tests instead of being made anew for each.
        s_ca = new TestCa();
    }
    static void TearDownTestSuite()
    {
        delete s_ca;
        s_ca = nullptr;
    }

    // s_server with `cert` on a port of the kernel's choice, for one connection.
    void start_server(const char* cert, const char* key, std::vector<std::string> extra = {})
    {
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1",
                                         "-cert", s_ca->path(cert), "-key", s_ca->path(key)};
        // Options of the test come last, after the address, certificate and key.
        argv.insert(argv.end(), extra.begin(), extra.end());
        m_server = std::make_unique<ChildProcess>(argv);
        // s_server prints this line once it is listening, so waiting for it also keeps the client
        // from connecting too early.
        const std::string out = m_server->read_until("ACCEPT 127.0.0.1:");
        const size_t at = out.find("ACCEPT 127.0.0.1:");
        ASSERT_NE(at, std::string::npos) << out;
        m_server->read_until("\n");
        m_port = (unsigned short)std::stoi(out.substr(at + 17));
    }

    // A handshake with a context that trusts the test CA alone.
    std::error_code handshake(SocketOwnerBase& client, const std::string& host, bool verify = true)
    {
        // The override lives until handshake() returns, so it covers both use_default_verify() and
        // the handshake itself.
        TrustStoreOverride trust(s_ca->path("ca.pem"));
        m_context = std::make_unique<ssl::Context>();
        std::error_code ec;
        m_context->use_default_verify(ec);
        EXPECT_FALSE(ec) << ec.message();
        client.connect(m_port);
        if (!verify) {
            // Built by hand instead of through handshake_tls(), because the verify mode has to be
            // set between making the stream and starting the handshake. `host` plays no part on
            // this path.
            client.tls = std::make_unique<ssl::Stream>(client.socket, *m_context, ssl::HandshakeType::client);
            client.tls->set_verify_mode(ssl::VerifyMode::none, ec);
            // Starts as an error, so a handshake whose handler has not run within run_for() is
            // returned as a failure and not as success.
            std::error_code result = make_error_code(error::no_data);
            client.tls->async_handshake([&](std::error_code e) { result = e; });
            client.run_for(10);
            return result;
        }
        return client.handshake_tls(*m_context, host);
    }

    // Reads until the stream ends; returns the error it ended with.
    std::error_code read_to_end(SocketOwnerBase& client, std::string& text)
    {
        std::error_code result;
        char buffer[4096];
        // The handler starts the next read through this object and both refer to the locals here,
        // so they have to stay alive while the loop runs. That is why run_for() is called before
        // returning.
        std::function<void()> next = [&] {
            client.tls->async_read(buffer, sizeof buffer, client.rab, [&](std::error_code ec, size_t n) {
                // Appended before the error is looked at, since a read that ends with an error can
                // still have delivered bytes.
                text.append(buffer, n);
                if (ec)
                    result = ec;
                else
                    next();
            });
        };
        next();
        EXPECT_TRUE(client.run_for(10));
        return result;
    }

    static TestCa* s_ca;
    std::unique_ptr<ChildProcess> m_server;
    unsigned short m_port = 0;
    std::unique_ptr<ssl::Context> m_context;
};

TestCa* TlsPeer::s_ca = nullptr;

} // namespace

TEST_F(TlsPeer, CertificateOfTheTrustedCaAndACleanClose)
{
    // -www answers one request and ends the connection with a close notification.
    start_server("server.pem", "server.key", {"-www"});
    SocketOwnerBase client;
    ASSERT_FALSE(handshake(client, "localhost"));
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    // Set to an error beforehand, so the assertion after the loop also fails if the handler was
    // not called.
    std::error_code write_ec = make_error_code(error::no_data);
    client.tls->async_write(request.data(), request.size(), [&](std::error_code ec, size_t n) {
        write_ec = ec;
        EXPECT_EQ(n, request.size());
    });
    client.run_for(10);
    ASSERT_FALSE(write_ec) << write_ec.message();
    std::string text;
    // The server's close notification is what makes this end_of_input; a connection dropped
    // without one gives premature_end_of_input, as the next test shows.
    EXPECT_EQ(read_to_end(client, text), error::end_of_input);
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test.
    EXPECT_EQ(text.rfind("HTTP/1.0 200 ok", 0), 0u) << text.substr(0, 100);
    EXPECT_NE(text.find("</HTML>"), std::string::npos);
}

TEST_F(TlsPeer, LinesAndADroppedConnection)
{
    start_server("server.pem", "server.key");
    SocketOwnerBase client;
    ASSERT_FALSE(handshake(client, "127.0.0.1")); // checked against the IP entry
    // s_server passes its standard input on to the client. Both lines go out in one write, so part
    // of the second may already sit in client.rab when the first is returned; the reads have to
    // share that buffer.
    m_server->write_stdin("first line\nsecond\n");
    std::vector<std::string> lines;
    char buffer[64];
    std::function<void()> next = [&] {
        client.tls->async_read_until(buffer, sizeof buffer, '\n', client.rab, [&](std::error_code ec, size_t n) {
            ASSERT_FALSE(ec) << ec.message();
            lines.emplace_back(buffer, n);
            if (lines.size() < 2)
                next();
        });
    };
    next();
    ASSERT_TRUE(client.run_for(10));
    EXPECT_EQ(lines, (std::vector<std::string>{"first line\n", "second\n"}));

    // Killed, the server's kernel ends the TCP connection without TLS's close.
    m_server->kill(SIGKILL);
    // Once the process has been waited for, its sockets are closed, so the read below meets the
    // end of the connection.
    m_server->wait();
    std::string text;
    EXPECT_EQ(read_to_end(client, text), error::premature_end_of_input);
    // And a write to the dropped connection fails too (at once, or once the
    // peer's reset arrives).
    std::error_code write_ec;
    // The buffer is declared outside the lambda because the asynchronous writes take a pointer to
    // it.
    std::string data(1 << 20, 'x');
    std::function<void()> write_more = [&] {
        client.tls->async_write(data.data(), data.size(), [&](std::error_code ec, size_t) {
            if (ec)
                write_ec = ec;
            else
                write_more();
        });
    };
    write_more();
    ASSERT_TRUE(client.run_for(10));
    EXPECT_TRUE(write_ec == system_error_code(EPIPE) || write_ec == system_error_code(ECONNRESET))
        << write_ec.message();
}

TEST_F(TlsPeer, UntrustedCertificatesAreRejected)
{
    struct Case {
        const char* what;
        const char* cert;
        const char* key;
        const char* host;
    };
    const Case cases[] = {
        {"self-signed", "self.pem", "self.key", "localhost"},
        {"host name mismatch", "server.pem", "server.key", "other.example"},
        {"address mismatch", "server.pem", "server.key", "127.0.0.2"},
    };
    for (const Case& c : cases) {
        // The previous server took a single connection, so a new one replaces it for the next
        // case.
        start_server(c.cert, c.key);
        SocketOwnerBase client;
        const std::error_code ec = handshake(client, c.host);
        EXPECT_TRUE(ec == ssl::Error::certificate_rejected) << c.what << ": " << ec.message();
        // The same error has to compare equal to ssl::Error::certificate_rejected and to this
        // numeric code; changing the mapping of either breaks callers that test for it.
        EXPECT_EQ(ec, make_secure_transport_error_code(-9807)) << c.what;
    }
}

// Uses the certificate that the test above sees rejected, so success here can come from the verify
// mode alone.
TEST_F(TlsPeer, VerifyModeNoneAcceptsAnyCertificate)
{
    start_server("self.pem", "self.key");
    SocketOwnerBase client;
    EXPECT_FALSE(handshake(client, "", false));
}

TEST_F(TlsPeer, ProtocolsBelowTls12AreRefused)
{
    // A server that offers TLS 1.1 alone (allowed by its security level 0).
    start_server("server.pem", "server.key", {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"});
    SocketOwnerBase client;
    const std::error_code ec = handshake(client, "localhost");
    EXPECT_TRUE(ec);
    // The certificate is one that would pass, so the failure must come from the protocol version
    // and must not be reported as a certificate problem.
    EXPECT_FALSE(ec == ssl::Error::certificate_rejected);
}

TEST_F(TlsPeer, TrustFileIsTheOnlyAnchor)
{
    // The system's store trusts nothing of the test's; the file trusts the CA.
    TrustStoreOverride no_trust(s_ca->path("self.pem"));
    // "server" is signed by the CA in the file and must pass, although the overridden store lacks
    // that CA. "self" is in the overridden store and must still fail, which shows that
    // use_verify_file() does not add to the default anchors.
    for (const char* cert : {"server", "self"}) {
        start_server((std::string(cert) + ".pem").c_str(), (std::string(cert) + ".key").c_str());
        // Declared before the client, so it is destroyed after the client's stream.
        ssl::Context context;
        std::error_code ec;
        context.use_verify_file(s_ca->path("ca.pem"), ec);
        ASSERT_FALSE(ec) << ec.message();
        SocketOwnerBase client;
        client.connect(m_port);
        const std::error_code result = client.handshake_tls(context, "localhost");
        if (std::string(cert) == "server")
            EXPECT_FALSE(result) << result.message();
        else
            EXPECT_TRUE(result == ssl::Error::certificate_rejected) << result.message();
    }
}

// Two ways to fail: the first path cannot be opened, while /dev/null opens but holds no
// certificate. An empty file must not pass for a valid, empty set of anchors.
TEST(TlsContext, TrustFileThatCannotBeRead)
{
    for (const char* path : {"/nonexistent/ca.pem", "/dev/null"}) {
        ssl::Context context;
        std::error_code ec;
        context.use_verify_file(path, ec);
        EXPECT_EQ(ec.category(), ssl::openssl_error_category()) << path;
        EXPECT_FALSE(ec.message().empty()) << path;
    }
}

TEST_F(TlsPeer, ShutdownSendsTheCloseNotification)
{
    start_server("server.pem", "server.key");
    SocketOwnerBase client;
    ASSERT_FALSE(handshake(client, "localhost"));
    std::error_code result = make_error_code(error::no_data);
    client.tls->async_shutdown([&](std::error_code ec) { result = ec; });
    // The loop has to finish before `result` is read, as the handler sets it from there.
    ASSERT_TRUE(client.run_for(10));
    EXPECT_FALSE(result) << result.message();
    // s_server reports the close notification it read as the end of the session.
    EXPECT_NE(m_server->read_until("DONE").find("DONE"), std::string::npos);
}

} // namespace test_ssl_stream
