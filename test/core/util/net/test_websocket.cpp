/*
 * Drives the WebSocket client against a scripted peer, without a network. The socket writes its
 * request through ScriptedOwner, which takes the key from it and queues the peer's answer as
 * transport input; running the service then plays out the handshake and the frames behind it.
 * Callbacks are recorded as strings such as "binary:abc", and tests compare the whole list, so a
 * missing, extra or reordered callback fails. Unless something stops reading earlier, the script
 * runs dry and the list ends with an end-of-input error.
 */
#include "core/util/net/websocket.hpp"
#include "test/support/scripted_transport.hpp"
#include "test/support/websocket_test_util.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace test_websocket {

using namespace ombix::util;
using namespace ombix::util::websocket;
using namespace ombix::test;

namespace {

const std::string upgrade = "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: ";

// A WebSocket over a scripted peer: once the handshake request is written,
// the peer's bytes are `answer(key)`.
class ScriptedOwner final : public RecordingWebSocketOwner {
public:
    // May be left empty, in which case no answer is queued and the peer's input stays as it was.
    std::function<std::string(const std::string& key)> answer;
    network::Service service;
    // Declared after the service it is constructed with, since members are initialised in order of
    // declaration.
    ScriptedTransport transport{service};
    RecordingLogger logger{Logger::Level::all};
    // The first entry is the handshake request; frames written later follow it.
    std::vector<std::string> writes;
    bool stop_on_handshake = false;
    // Has to be set before the loop runs if stop_on_handshake is on, because the callback stops
    // the socket through it.
    WebSocket* socket = nullptr;

    Logger& get_logger() override
    {
        return logger;
    }
    void async_write(const char* data, size_t size, Handler handler) override
    {
        writes.emplace_back(data, size);
        // The accept value depends on the key in the request, so the answer can be made no earlier
        // than this. It is queued before the write is passed on and is therefore there when the
        // socket starts to read.
        if (writes.size() == 1 && answer)
            transport.input = answer(header_value(std::string(data, size), "Sec-WebSocket-Key"));
        transport.async_write(data, size, std::move(handler));
    }
    void async_read(char* buffer, size_t size, Handler handler) override
    {
        transport.async_read(buffer, size, std::move(handler));
    }
    void async_read_until(char* buffer, size_t size, char delim, Handler handler) override
    {
        transport.async_read_until(buffer, size, delim, std::move(handler));
    }
    void on_handshake_completed(const HTTPHeaders& headers) override
    {
        // Recorded before stopping, so the "handshake" event shows up even when the owner stops at
        // once.
        RecordingWebSocketOwner::on_handshake_completed(headers);
        if (stop_on_handshake)
            socket->stop();
    }
};

// The events of a handshake answered by `answer(key)`.
std::vector<std::string> run(ScriptedOwner& owner, HTTPHeaders headers = {})
{
    WebSocket ws(owner);
    owner.socket = &ws;
    ws.initiate_client_handshake("/service/path", "server:7801", "proto#1", std::move(headers));
    // Returns when no work is left, so the events are complete when they are copied out.
    owner.service.run();
    return owner.events;
}

// The events when, after a valid handshake, the server sends `frames`.
std::vector<std::string> read_frames(const std::string& frames, uint64_t limit = WebSocket::default_max_message_size)
{
    ScriptedOwner owner;
    // The frames follow the blank line directly, in the same input, so bytes read ahead during the
    // handshake must be kept for the frame reader.
    owner.answer = [&](const std::string& key) { return upgrade + ws_accept(key) + "\r\n\r\n" + frames; };
    WebSocket ws(owner);
    // Set before the handshake, so the limit already holds for the first frame.
    ws.set_max_message_size(limit);
    ws.initiate_client_handshake("/", "h", "", {});
    owner.service.run();
    return owner.events;
}

using Events = std::vector<std::string>;

} // namespace

// Pins the function that the scripted answers in the other tests rely on to a known value.
TEST(WebSocket, AcceptValueOfTheRfcExample)
{
    EXPECT_EQ(ws_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocket, HandshakeRequest)
{
    ScriptedOwner owner;
    owner.answer = [](const std::string& key) { return upgrade + ws_accept(key) + "\r\n\r\n"; };
    // The names are given in mixed case on purpose: "host" collides with the header the socket
    // sets itself. The request below has one such line, with the caller's spelling and the
    // socket's value.
    HTTPHeaders extra{{"Authorization", "Bearer secret"}, {"host", "ignored"}, {"X-Extra", "1"}};
    EXPECT_EQ(run(owner, extra), (Events{"handshake", "read_error:End of input"}));
    const std::string& request = owner.writes.at(0);
    const std::string key = header_value(request, "Sec-WebSocket-Key");
    // The key is 16 random bytes in base64, which makes 24 characters including the padding.
    EXPECT_EQ(key.size(), 24u);
    EXPECT_EQ(request, "GET /service/path HTTP/1.1\r\n"
                       "Authorization: Bearer secret\r\n"
                       "Connection: Upgrade\r\n"
                       "host: server:7801\r\n"
                       "Sec-WebSocket-Key: " + key + "\r\n"
                       "Sec-WebSocket-Protocol: proto#1\r\n"
                       "Sec-WebSocket-Version: 13\r\n"
                       "Upgrade: websocket\r\n"
                       "X-Extra: 1\r\n"
                       "\r\n");
    // The trace log shows the request, but never the credentials.
    EXPECT_TRUE(owner.logger.contains("Authorization: <redacted>"));
    // Searches the whole log for the token, so it may not leak through another message either.
    EXPECT_FALSE(owner.logger.contains("secret"));

    // Every handshake draws a fresh key.
    std::set<std::string> keys{key};
    for (int i = 0; i < 20; ++i) {
        // No answer is set: the request is written regardless, and nothing else is needed here.
        ScriptedOwner again;
        run(again);
        keys.insert(header_value(again.writes.at(0), "Sec-WebSocket-Key"));
    }
    // The first key and 20 more; a repeated one would make the set smaller.
    EXPECT_EQ(keys.size(), 21u);
}

TEST(WebSocket, HandshakeAnswers)
{
    struct Case {
        const char* what;
        std::function<std::string(const std::string&)> answer;
        Events events;
    };
    // Answers that arrive but are unacceptable give handshake_error with the error's number.
    // Failures of the exchange itself, such as the input ending inside the status line or a body
    // announced as too long, give write_error, although they show up while reading.
    const std::vector<Case> cases = {
        {"valid accept without Upgrade or Connection",
         [](const std::string& key) { return upgrade + ws_accept(key) + "\r\n\r\n"; },
         {"handshake", "read_error:End of input"}},
        {"accept off by one character",
         [](const std::string& key) {
             std::string accept = ws_accept(key);
             // Whatever the character was, it is replaced by a different one, so the value is
             // certain to be wrong while its length stays right.
             accept[3] = accept[3] == 'A' ? 'B' : 'A';
             return upgrade + accept + "\r\n\r\n";
         },
         {"handshake_error:20"}},
        {"no accept", [](const std::string&) { return std::string("HTTP/1.1 101 Switching Protocols\r\n\r\n"); },
         {"handshake_error:20"}},
        {"malformed status line", [](const std::string&) { return std::string("HTTP/1.0 101 x\r\n\r\n"); },
         {"handshake_error:5"}},
        {"status outside the known ones", [](const std::string&) { return std::string("HTTP/1.1 600 x\r\n\r\n"); },
         {"handshake_error:5"}},
        {"peer closes", [](const std::string&) { return std::string("HTTP/1.1 101"); },
         {"write_error:End of input"}},
        {"body too long",
         [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n"); },
         {"write_error:Content too long"}},
    };
    for (const Case& c : cases) {
        ScriptedOwner owner;
        owner.answer = c.answer;
        EXPECT_EQ(run(owner), c.events) << c.what;
    }
}

TEST(WebSocket, StatusCodesOfRefusedHandshakes)
{
    // Pairs of HTTP status and expected error number. Some statuses share a number: 418 has none
    // of its own and gets the 10 of 400, and 505 gets the 14 of 501.
    const std::pair<int, int> cases[] = {{200, 7},  {204, 6},  {301, 9},  {302, 8},  {400, 10}, {401, 11},
                                         {403, 12}, {404, 13}, {418, 10}, {500, 15}, {501, 14}, {502, 16},
                                         {503, 17}, {504, 18}, {505, 14}, {100, 19}};
    for (auto [status, code] : cases) {
        ScriptedOwner owner;
        // The init-capture is needed because C++17 does not let a lambda capture a structured
        // binding directly.
        owner.answer = [status = status](const std::string&) {
            return "HTTP/1.1 " + std::to_string(status) + " Whatever\r\nX: y\r\n\r\n";
        };
        EXPECT_EQ(run(owner), (Events{"handshake_error:" + std::to_string(code)})) << status;
        // The headers of a refused answer still reach the owner, which may need them to decide
        // what to do next.
        EXPECT_EQ(owner.handshake_headers, (HTTPHeaders{{"X", "y"}})) << status;
        EXPECT_TRUE(owner.logger.contains("Expected HTTP response 101 Switching Protocols")) << status;
    }
    EXPECT_EQ(error_for_status(600), Error::bad_response_unexpected_status_code);
    EXPECT_STREQ(error_category().name(), "ombix::util::websocket::Error");
    EXPECT_EQ(make_error_code(Error::bad_message).message(), "Ill-formed WebSocket message");
    EXPECT_EQ(make_error_code(Error::bad_response_unexpected_status_code).message(),
              "Bad Websocket response unexpected status code");
    // Numbers beyond either end of the known errors must still give a text.
    EXPECT_EQ(std::error_code(22, error_category()).message(), "Unknown error");
    EXPECT_EQ(std::error_code(-1, error_category()).message(), "Unknown error");
}

// The frame is already queued behind the answer, so neither a message nor a read error may follow
// once the owner has stopped the socket.
TEST(WebSocket, OwnerStoppingInTheHandshakeCallbackReadsNothing)
{
    ScriptedOwner owner;
    owner.stop_on_handshake = true;
    owner.answer = [](const std::string& key) {
        return upgrade + ws_accept(key) + "\r\n\r\n" + ws_frame(true, 2, "unread");
    };
    EXPECT_EQ(run(owner), (Events{"handshake"}));
}

TEST(WebSocket, FrameReader)
{
    // Frames from a server must not be masked; this key serves the case that breaks that rule.
    const char mask[] = {1, 2, 3, 4};
    struct Case {
        const char* what;
        std::string frames;
        Events events;
    };
    const std::string eof = "read_error:End of input";
    // The violations in the table share this one event, and reading ends with it: no end-of-input
    // error follows.
    const std::string bad = "protocol_error:21";
    const std::string big(70000, 'x');
    // A ping between fragments is delivered at once, ahead of the message it interrupts, and the
    // fragments "ab", "cd" and "ef" arrive as one message. Lengths written in a longer form than
    // needed are accepted. In the last case 5 of 8 bytes arrive, the header and "abc", and the
    // partial payload is not delivered.
    const std::vector<Case> cases = {
        {"binary and text", ws_frame(true, 2, "abc") + ws_frame(true, 1, "hi"),
         {"handshake", "binary:abc", "text:hi", eof}},
        {"empty binary", ws_frame(true, 2, ""), {"handshake", "binary:", eof}},
        {"fragments around a ping",
         ws_frame(false, 2, "ab") + ws_frame(true, 9, "p") + ws_frame(false, 0, "cd") + ws_frame(true, 0, "ef"),
         {"handshake", "ping:p", "binary:abcdef", eof}},
        {"control frames", ws_frame(true, 10, "pong") + ws_frame(true, 8, "\x03\xe8"),
         {"handshake", "pong:pong", "close:\x03\xe8", eof}},
        {"ping of 125 bytes", ws_frame(true, 9, std::string(125, 'p')),
         {"handshake", "ping:" + std::string(125, 'p'), eof}},
        {"2-byte length below 126", ws_frame(true, 2, "short", nullptr, 126), {"handshake", "binary:short", eof}},
        {"8-byte length", ws_frame(true, 2, "long", nullptr, 127), {"handshake", "binary:long", eof}},
        {"large message", ws_frame(true, 2, big), {"handshake", "binary:" + big, eof}},
        {"reserved bit", ws_frame(true, 2, "x", nullptr, -1, 0x40), {"handshake", bad}},
        {"opcode 3", ws_frame(true, 3, "x"), {"handshake", bad}},
        {"masked by the server", ws_frame(true, 2, "x", mask), {"handshake", bad}},
        {"ping of 126 bytes", ws_frame(true, 9, std::string(126, 'p')), {"handshake", bad}},
        {"ping without FIN", ws_frame(false, 9, "p"), {"handshake", bad}},
        {"continuation without a message", ws_frame(true, 0, "x"), {"handshake", bad}},
        {"text inside a binary message", ws_frame(false, 2, "a") + ws_frame(true, 1, "b"), {"handshake", bad}},
        {"length of 2^32", std::string("\x82\x7f\x00\x00\x00\x01\x00\x00\x00\x00", 10), {"handshake", bad}},
        {"frame cut short", ws_frame(true, 2, "abcdef").substr(0, 5), {"handshake", eof}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_frames(c.frames), c.events) << c.what;
}

TEST(WebSocket, MessageSizeLimit)
{
    // The same event as for an ill-formed frame, so the owner cannot tell the two apart by this
    // number.
    const std::string bad = "protocol_error:21";
    // At the limit it is delivered; one byte more, in one frame or across
    // fragments, and reading ends before the buffer grows.
    EXPECT_EQ(read_frames(ws_frame(true, 2, std::string(100, 'a')), 100),
              (Events{"handshake", "binary:" + std::string(100, 'a'), "read_error:End of input"}));
    EXPECT_EQ(read_frames(ws_frame(true, 2, std::string(101, 'a')), 100), (Events{"handshake", bad}));
    // The limit counts the message and not the frame: 60 and 41 bytes are each within 100, but
    // their sum of 101 is not.
    EXPECT_EQ(read_frames(ws_frame(false, 2, std::string(60, 'a')) + ws_frame(true, 0, std::string(41, 'b')), 100),
              (Events{"handshake", bad}));
    // A frame announcing 4 GiB - 1 is refused by the default limit, without reading it.
    EXPECT_EQ(read_frames(std::string("\x82\x7f\x00\x00\x00\x00\xff\xff\xff\xff", 10)), (Events{"handshake", bad}));
}

// The first message is still delivered, as its handler is what returns false. "two" is already in
// the input and must stay unread.
TEST(WebSocket, HandlerReturningFalseStopsReading)
{
    ScriptedOwner owner;
    owner.go_on = false;
    owner.answer = [](const std::string& key) {
        return upgrade + ws_accept(key) + "\r\n\r\n" + ws_frame(true, 2, "one") + ws_frame(true, 2, "two");
    };
    EXPECT_EQ(run(owner), (Events{"handshake", "binary:one"}));
}

TEST(WebSocket, FrameWriter)
{
    ScriptedOwner owner;
    owner.answer = [](const std::string& key) { return upgrade + ws_accept(key) + "\r\n\r\n"; };
    WebSocket ws(owner);
    ws.initiate_client_handshake("/", "h", "", {});
    // The peer sends no frames, so reading has met the end of input by the time this returns. The
    // writes below must work all the same.
    owner.service.run();

    struct Case {
        size_t size;
        size_t header; // masked
        int opcode;
    };
    // A header has 2 bytes plus 4 for the mask key, so 6 up to a payload of 125. From 126 a 2-byte
    // length is added, making 8, and from 65536 an 8-byte length, making 14. The sizes sit on both
    // sides of these steps.
    const Case cases[] = {{0, 6, 2}, {125, 6, 2}, {126, 8, 2}, {65535, 8, 9}, {65536, 14, 2}, {200000, 14, 2}};
    std::set<std::string> keys;
    for (const Case& c : cases) {
        std::string payload(c.size, '\0');
        // Neighbouring bytes differ, so a mask applied at the wrong offset changes the result.
        for (size_t i = 0; i < c.size; ++i)
            payload[i] = char(i * 7 + 1);
        bool done = false;
        ws.async_write_frame(true, c.opcode, payload.data(), payload.size(), [&] { done = true; });
        // The handler must not run inside the call, but from the loop.
        EXPECT_FALSE(done);
        owner.service.run();
        EXPECT_TRUE(done);
        const std::string& frame = owner.writes.back();
        ASSERT_EQ(frame.size(), c.header + c.size) << c.size;
        // The mask key is the last 4 bytes of the header, right before the payload.
        const std::string key = frame.substr(c.header - 4, 4);
        keys.insert(key);
        // The key is random, so the expected frame is built with the one just found; the
        // comparison then checks the flags, the length and the masking of the payload.
        EXPECT_EQ(frame, ws_frame(true, c.opcode, payload, key.data())) << c.size;
    }
    EXPECT_EQ(keys.size(), sizeof cases / sizeof cases[0]); // a fresh key per frame

    // The handler runs even when the WebSocket was stopped meanwhile.
    bool done = false;
    ws.async_write_binary("x", 1, [&] { done = true; });
    // Stopped after the write was started but before the loop could report it. A caller that frees
    // its buffer in the handler depends on the handler still being run.
    ws.stop();
    owner.service.run();
    EXPECT_TRUE(done);
}

} // namespace test_websocket
