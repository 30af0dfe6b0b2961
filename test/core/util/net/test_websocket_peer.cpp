// The WebSocket client against an independent server: Python's websockets
// package (Debian's python3-websockets), started on loopback by each test and
// killed by it.

#include "core/util/net/websocket.hpp"
#include "test/support/child_process.hpp"
#include "test/support/test_ca.hpp"
#include "test/support/websocket_over_socket.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace test_websocket_peer {

using namespace ombix::util;
using namespace ombix::test;

namespace {

// Echoes every message, over TLS when given a certificate and its key. Paths /status/N answer N, /badaccept answers 101 with
// a wrong accept value. The messages "fragments", "close" and "masked" make
// it send a fragmented message with a ping between its fragments, a close
// frame, or a frame it masks (which a server must not).
const char* const server_script = R"PY(
import asyncio, http, ssl, sys, websockets

async def process_request(path, headers):
    if path.startswith("/status/"):
        return http.HTTPStatus(int(path[8:])), [], b"refused\n"
    if path == "/badaccept":
        return http.HTTPStatus.SWITCHING_PROTOCOLS, [("Sec-WebSocket-Accept", "bad")], b""
    return None

async def fragments(ws):
    yield b"ab"
    await ws.ping(b"between")
    yield b"cd"
    yield b"ef"

async def handler(ws, path):
    async for message in ws:
        if message == b"fragments":
            await ws.send(fragments(ws))
        elif message == b"close":
            await ws.close(code=1000, reason="bye")
        elif message == b"masked":
            ws.transport.write(b"\x82\x81\x01\x02\x03\x04" + bytes([ord("x") ^ 1]))
        else:
            await ws.send(message)

async def main():
    tls = None
    if len(sys.argv) == 3:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(sys.argv[1], sys.argv[2])
    async with websockets.serve(handler, "127.0.0.1", 0, subprotocols=["ombix-test"], ssl=tls,
                                process_request=process_request, max_size=None,
                                close_timeout=1) as server:
        print("PORT", server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()

asyncio.run(main())
)PY";

// Runs the same interpreter that SetUp starts, so a zero exit status holds for the server process
// too.
bool have_server()
{
    return run_shell("/usr/bin/python3 -c 'import websockets' 2>/dev/null") == 0;
}

// Each test gets its own server on a port the system picks (the script binds port 0). The members
// are public because echo_messages, a free function, calls start.
class WebSocketPeer : public ::testing::Test {
public:
    void SetUp() override
    {
        if (!have_server())
            GTEST_SKIP() << "python3-websockets is not installed (scripts/setup.sh installs it)";
        // Python sets sys.argv[0] to "-c", so the two paths added below make three entries, the
        // count at which the script serves TLS.
        std::vector<std::string> argv{"/usr/bin/python3", "-c", server_script};
        if (tls()) {
            m_ca = std::make_unique<TestCa>();
            argv.push_back(m_ca->path("server.pem"));
            argv.push_back(m_ca->path("server.key"));
        }
        m_server = std::make_unique<ChildProcess>(argv);
        // The script prints its port only once it is listening, so this line also tells that a
        // connection can be made.
        const std::string out = m_server->read_until("\n");
        const size_t at = out.find("PORT ");
        // Without this check npos + 5 would wrap round to 4. For "PORT 40123\n" at is 0, the rest
        // is "40123\n", and stoi stops at the newline.
        ASSERT_NE(at, std::string::npos) << out;
        m_port = (unsigned short)std::stoi(out.substr(at + 5));
    }

    virtual bool tls() const
    {
        return false;
    }

    // Connects `owner` (with TLS for localhost) and starts the handshake for `path`.
    void start(SocketWebSocketOwner& owner, const std::string& path)
    {
        owner.connect(m_port);
        if (tls()) {
            // Must be in place when use_default_verify runs, so that the context trusts the test
            // CA; it ends with this block.
            TrustStoreOverride trust(m_ca->path("ca.pem"));
            // Kept in the fixture because the connection goes on in run_for after start has
            // returned.
            m_context = std::make_unique<network::ssl::Context>();
            std::error_code ec;
            m_context->use_default_verify(ec);
            ASSERT_FALSE(owner.handshake_tls(*m_context, "localhost"));
        }
        owner.ws.initiate_client_handshake(path, "127.0.0.1:" + std::to_string(m_port), "ombix-test", {});
    }

    std::unique_ptr<TestCa> m_ca;
    std::unique_ptr<network::ssl::Context> m_context;
    std::unique_ptr<ChildProcess> m_server;
    unsigned short m_port = 0;
};

class WebSocketTlsPeer : public WebSocketPeer {
    bool tls() const override
    {
        return true;
    }
};

using Events = std::vector<std::string>;

} // namespace

namespace {

// Messages of sizes across the 7-bit, 16-bit and 64-bit length codes, echoed.
void echo_messages(WebSocketPeer& test, SocketWebSocketOwner& owner)
{
    std::vector<std::string> messages;
    // 125 is the last size of the 7-bit code, 126 and 65535 bound the 16-bit one, and 65536 is the
    // first to need 64 bits. The 3 MiB message exceeds the package's default limit of 1 MiB, hence
    // max_size=None in the script.
    for (size_t size : {size_t(0), size_t(125), size_t(126), size_t(65535), size_t(65536), size_t(3 << 20)}) {
        std::string m(size, '\0');
        for (size_t i = 0; i < size; ++i)
            m[i] = char(i * 31 + size);
        messages.push_back(std::move(m));
    }
    size_t next = 0;
    auto send_next = [&] {
        // The write gets a pointer into messages, which is complete before the first send and
        // unchanged afterwards, so the bytes stay in place while it is pending.
        owner.ws.async_write_binary(messages[next].data(), messages[next].size(), [] {});
    };
    // One message is under way at a time: each echo advances next and sends the following one.
    // After the sixth echo next is 6, equal to messages.size(), so control falls through and stops
    // the run. An unexpected event stops it early, and the event count below then fails.
    owner.on_event = [&](const std::string& event) {
        if (event == "handshake")
            return send_next();
        if (event.rfind("binary:", 0) == 0 && ++next < messages.size())
            return send_next();
        owner.go_on = false;
    };
    test.start(owner, "/echo");
    ASSERT_TRUE(owner.run_for(30));
    ASSERT_EQ(owner.events.size(), messages.size() + 1);
    EXPECT_EQ(owner.events[0], "handshake");
    // Compared inside EXPECT_TRUE so that a mismatch prints the index and not megabytes of binary
    // data.
    for (size_t i = 0; i < messages.size(); ++i)
        EXPECT_TRUE(owner.events[i + 1] == "binary:" + messages[i]) << "message " << i;
    EXPECT_EQ(owner.handshake_headers["Sec-WebSocket-Protocol"], "ombix-test");
}

} // namespace

TEST_F(WebSocketPeer, HandshakeSubprotocolAndBinaryEcho)
{
    SocketWebSocketOwner owner;
    echo_messages(*this, owner);
}

TEST_F(WebSocketTlsPeer, HandshakeSubprotocolAndBinaryEcho)
{
    SocketWebSocketOwner owner;
    echo_messages(*this, owner);
}

// The script sends ab, a ping, then cd and ef. The ping is reported at once but the message only
// when its last fragment is in, so the ping comes first although ab was sent before it.
TEST_F(WebSocketTlsPeer, FragmentedMessageWithAPingBetween)
{
    SocketWebSocketOwner owner;
    owner.on_event = [&](const std::string& event) {
        if (event == "handshake")
            owner.ws.async_write_binary("fragments", 9, [] {});
        if (event.rfind("binary:", 0) == 0)
            owner.go_on = false;
    };
    start(owner, "/");
    ASSERT_TRUE(owner.run_for(10));
    EXPECT_EQ(owner.events, (Events{"handshake", "ping:between", "binary:abcdef"}));
}

TEST_F(WebSocketPeer, FragmentedMessageWithAPingBetween)
{
    SocketWebSocketOwner owner;
    owner.on_event = [&](const std::string& event) {
        if (event == "handshake")
            owner.ws.async_write_binary("fragments", 9, [] {});
        if (event.rfind("binary:", 0) == 0)
            owner.go_on = false;
    };
    start(owner, "/");
    ASSERT_TRUE(owner.run_for(10));
    EXPECT_EQ(owner.events, (Events{"handshake", "ping:between", "binary:abcdef"}));
}

// Nothing here clears go_on: the run ends with the read error once the server's close_timeout of 1
// second has passed. The expected literal is split before bye because b is a hex digit and would
// be taken into the \xe8 escape.
TEST_F(WebSocketPeer, CloseFrameThenTheServerCloses)
{
    SocketWebSocketOwner owner;
    owner.on_event = [&](const std::string& event) {
        if (event == "handshake")
            owner.ws.async_write_binary("close", 5, [] {});
    };
    start(owner, "/");
    ASSERT_TRUE(owner.run_for(10));
    // 1000 big-endian and the reason; the server gives up waiting for our
    // close frame and ends the connection.
    EXPECT_EQ(owner.events, (Events{"handshake", std::string("close:\x03\xe8" "bye"), "read_error:End of input"}));
}

// In the frame the script writes, 0x82 means a final binary frame and 0x81 the mask bit with
// length 1. Its payload would unmask to x, so the missing "binary:x" event shows that it was not
// delivered.
TEST_F(WebSocketPeer, MaskedServerFrameIsRefused)
{
    SocketWebSocketOwner owner;
    owner.on_event = [&](const std::string& event) {
        if (event == "handshake")
            owner.ws.async_write_binary("masked", 6, [] {});
        // The prefix match lets a wrong error number end the run too and show up in the
        // comparison.
        if (event.rfind("protocol_error", 0) == 0)
            owner.socket.cancel();
    };
    start(owner, "/");
    ASSERT_TRUE(owner.run_for(10));
    EXPECT_EQ(owner.events, (Events{"handshake", "protocol_error:21"}));
}

TEST_F(WebSocketPeer, RefusedHandshakes)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/badaccept", "handshake_error:20"}, {"/status/400", "handshake_error:10"},
        {"/status/401", "handshake_error:11"}, {"/status/403", "handshake_error:12"},
        {"/status/404", "handshake_error:13"}, {"/status/500", "handshake_error:15"},
        {"/status/503", "handshake_error:17"}, {"/status/200", "handshake_error:7"},
    };
    for (auto [path, event] : cases) {
        SocketWebSocketOwner owner;
        start(owner, path);
        ASSERT_TRUE(owner.run_for(10)) << path;
        // Exactly one event is expected: no "handshake" before the refusal and no read error after
        // it.
        EXPECT_EQ(owner.events, (Events{event})) << path;
    }
}

} // namespace test_websocket_peer
