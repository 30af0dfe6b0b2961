/*
 * Checks how a server URL is split into protocol, address, port and path, and what a client does
 * with its configuration when it is built. The first test drives the free parser through a table
 * of accepted and refused URLs. The second builds three clients from one configuration object that
 * it changes step by step, so each client sees the settings made before it, and the first two
 * report to the same recording logger.
 */
#include "sync/client/client_impl_base.hpp"

#include "test/support/scripted_transport.hpp"

#include <gtest/gtest.h>

using namespace ombix;
using namespace ombix::sync;

TEST(ServerUrl, Table)
{
    struct Case {
        const char* url;
        bool standard_ports;
        bool ok;
        Protocol protocol;
        const char* address;
        uint16_t port;
        const char* path;
    };
    // With a missing or empty port the default depends on the protocol and on standard_ports:
    // ombix gets 80 or 7800, ombixs 443 or 7801. Rows with ok false carry fillers after that
    // column, since the loop checks just the return value for them.
    const Case cases[] = {
        {"ombix://example.net/a/b", true, true, Protocol::plain, "example.net", 80, "/a/b"},
        {"ombix://example.net/a/b", false, true, Protocol::plain, "example.net", 7800, "/a/b"},
        {"ombixs://example.net", true, true, Protocol::tls, "example.net", 443, "/"},
        {"ombixs://example.net", false, true, Protocol::tls, "example.net", 7801, "/"},
        {"ombixs://example.net:/x", true, true, Protocol::tls, "example.net", 443, "/x"},
        {"ombix://127.0.0.1:9080/~u/f", true, true, Protocol::plain, "127.0.0.1", 9080, "/~u/f"},
        {"ombix://h:65535", true, true, Protocol::plain, "h", 65535, "/"},
        {"ombix://h:0/x", true, false, Protocol::plain, "", 0, ""},
        {"ombix://h:65536/x", true, false, Protocol::plain, "", 0, ""},
        {"ombix://h:80a/x", true, false, Protocol::plain, "", 0, ""},
        {"ombix://h:+80/x", true, false, Protocol::plain, "", 0, ""},
        {"ombix://h: 80/x", true, false, Protocol::plain, "", 0, ""},
        {"ombix://user@h/x", true, false, Protocol::plain, "", 0, ""},
        {"ombix://h/x?q=1", true, false, Protocol::plain, "", 0, ""},
        {"ombix://h/x#f", true, false, Protocol::plain, "", 0, ""},
        {"ombix:///x", true, false, Protocol::plain, "", 0, ""},
        {"ombix:/x", true, false, Protocol::plain, "", 0, ""},
        {"http://h/x", true, false, Protocol::plain, "", 0, ""},
        {"OMBIX://h/x", true, false, Protocol::plain, "", 0, ""},
        {"", true, false, Protocol::plain, "", 0, ""},
    };
    for (const Case& c : cases) {
        ServerUrl url;
        ASSERT_EQ(parse_server_url(c.url, c.standard_ports, url), c.ok) << c.url;
        if (!c.ok)
            continue;
        EXPECT_EQ(url.protocol, c.protocol) << c.url;
        EXPECT_EQ(url.address, c.address) << c.url;
        EXPECT_EQ(url.port, c.port) << c.url;
        EXPECT_EQ(url.path, c.path) << c.url;
    }
}

TEST(ClientImplBase, SessionIdentsWarningsAndSeeding)
{
    test::RecordingLogger logger;
    ClientImplBase::Config config;
    config.logger = &logger;
    config.standard_ports = false;
    ClientImplBase quiet(config);
    EXPECT_TRUE(logger.lines.empty());
    // Session identifiers count up from 1 separately in each client, which is why the second
    // client below starts at 1 again.
    EXPECT_EQ(quiet.make_session_ident(), 1u);
    EXPECT_EQ(quiet.make_session_ident(), 2u);
    ServerUrl url;
    ASSERT_TRUE(quiet.parse_server_url("ombix://h", url));
    EXPECT_EQ(url.port, 7800);

    config.reconnect_mode = Client::ReconnectMode::testing;
    config.dry_run = true;
    ClientImplBase testing(config);
    EXPECT_TRUE(logger.contains("Testing feature 'nonnormal reconnect mode' enabled. Never do this in production."));
    EXPECT_TRUE(logger.contains("Testing feature 'dry run' enabled. Never do this in production."));
    EXPECT_EQ(testing.make_session_ident(), 1u);

    // Two clients made at once draw different numbers.
    EXPECT_NE(quiet.random()(), testing.random()());

    int64_t fake = 42;
    // The lambda holds a reference to fake, so fake has to outlive the client. The client built
    // without a clock reports a positive time of its own.
    config.clock = [&] { return fake; };
    ClientImplBase clocked(config);
    EXPECT_EQ(clocked.now(), 42);
    EXPECT_GT(quiet.now(), 0);
}
