/*
 * Checks how HTTP messages are written, parsed and exchanged, mostly by comparing exact bytes.
 * Client tests need no real socket: a ScriptedTransport serves the peer's bytes from `input` and
 * collects what is sent in `output`, while a RecordingLogger keeps log text for searching. The
 * client is built on the transport and the transport on the service, so they are declared in the
 * opposite order. async_request only starts an exchange; its handler runs from service.run(), so
 * results are read after that call. Invalid requests instead throw straight from async_request.
 */
#include "core/util/net/http.hpp"
#include "core/util/net/http_client.hpp"
#include "test/support/scripted_transport.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace test_http {

using namespace ombix::util;
using ombix::test::RecordingLogger;
using ombix::test::ScriptedTransport;

namespace {

// What one request produced. `called` is needed because a default `ec` means success, so a handler
// that never ran would otherwise look like one that succeeded.
struct Exchange {
    bool called = false;
    HTTPResponse response;
    std::error_code ec;
    std::string written;
};

// Runs one request against a peer that answers `answer`.
Exchange run_exchange(const std::string& answer, RecordingLogger& logger,
                      const HTTPRequest& request = HTTPRequest())
{
    network::Service service;
    ScriptedTransport transport(service);
    transport.input = answer;
    HTTPClient<ScriptedTransport> client(transport, logger);
    Exchange result;
    // The handler fills `result` through a reference, so the loop has to finish before this
    // function returns. run() comes back once no work is left, which is after the handler.
    client.async_request(request, [&](HTTPResponse response, std::error_code ec) {
        // Catches a second completion of the same request, which would overwrite the first result.
        EXPECT_FALSE(result.called);
        result.called = true;
        result.response = std::move(response);
        result.ec = ec;
    });
    EXPECT_FALSE(result.called); // never inside the initiating call
    service.run();
    result.written = transport.output;
    return result;
}

std::string request_text(const HTTPRequest& request)
{
    std::string out;
    write_request(out, request);
    return out;
}

} // namespace

// Compares whole messages, so header order, separators and the blank line are all checked. A
// default request is a GET of "/" with no headers and no body.
TEST(HTTP, RequestWireForm)
{
    HTTPRequest request;
    EXPECT_EQ(request_text(request), "GET / HTTP/1.1\r\n\r\n");

    request.method = HTTPMethod::Post;
    request.path = "/sync?x=1";
    // Headers are added out of order on purpose. The output is sorted without regard to case, so
    // "Connection" precedes "content-length" ('n' before 't' at the fourth letter) and "Upgrade"
    // comes last.
    request.headers["Upgrade"] = "websocket";
    request.headers["host"] = " example.com \t";
    request.headers["Connection"] = "Upgrade";
    request.headers["HOST"] = "server"; // same key; first spelling kept
    // Has to match the three bytes of "abc" set below, because the writer adds no length of its
    // own; a body without this header is refused.
    request.headers["content-length"] = "3";
    request.body = std::string("abc");
    EXPECT_EQ(request_text(request), "POST /sync?x=1 HTTP/1.1\r\n"
                                     "Connection: Upgrade\r\n"
                                     "content-length: 3\r\n"
                                     "host: server\r\n"
                                     "Upgrade: websocket\r\n"
                                     "\r\n"
                                     "abc");

    const char* const methods[] = {"OPTIONS", "GET", "HEAD", "POST", "PUT", "DELETE", "TRACE", "CONNECT"};
    // The cast ties each enumerator's number to its place in `methods`, so reordering HTTPMethod
    // breaks this loop.
    for (int m = 0; m < 8; ++m) {
        HTTPRequest r;
        r.method = HTTPMethod(m);
        EXPECT_EQ(request_text(r), std::string(methods[m]) + " / HTTP/1.1\r\n\r\n");
    }
}

// Covers both halves of the rule: a body without Content-Length, and Content-Length without a
// body. Both are refused with the same message.
TEST(HTTP, BodyAndContentLengthMustAgree)
{
    HTTPRequest body_only;
    body_only.body = std::string("x");
    HTTPRequest length_only;
    length_only.headers["content-length"] = "1";
    for (const HTTPRequest* request : {&body_only, &length_only}) {
        // Preset text shows that the check comes before any output. A writer that failed halfway
        // would leave part of a request behind "kept".
        std::string out = "kept";
        try {
            write_request(out, *request);
            ADD_FAILURE();
        }
        catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Body provided but no Content-Length (or vice versa).");
        }
        EXPECT_EQ(out, "kept");

        // Nothing is written and no request is held after the refusal.
        RecordingLogger logger;
        network::Service service;
        ScriptedTransport transport(service);
        HTTPClient<ScriptedTransport> client(transport, logger);
        // The refusal is thrown by the initiating call itself and does not go through the handler.
        EXPECT_THROW(client.async_request(*request, [](HTTPResponse, std::error_code) {}), std::runtime_error);
        EXPECT_EQ(transport.output, "");
        // A client holds one request at a time. This one is accepted, which proves the refused
        // request left nothing pending; the next one throws because this one has not completed, as
        // the service is never run here.
        EXPECT_NO_THROW(client.async_request(HTTPRequest(), [](HTTPResponse, std::error_code) {}));
        EXPECT_THROW(client.async_request(HTTPRequest(), [](HTTPResponse, std::error_code) {}), std::runtime_error);
    }
}

// Covers reason phrases along with the wire form. A status with no known phrase still gets the
// space after its number, as in "HTTP/1.1 422 \r\n", while status 0 has a text of its own.
TEST(HTTP, ResponseWireFormAndReasons)
{
    HTTPResponse response;
    response.status = 418;
    std::string out;
    write_response(out, response);
    EXPECT_EQ(out, "HTTP/1.1 418 I'm A Teapot\r\n\r\n");
    response.status = 422;
    response.headers["Content-Length"] = "2";
    response.body = std::string("ok");
    out.clear();
    write_response(out, response);
    EXPECT_EQ(out, "HTTP/1.1 422 \r\nContent-Length: 2\r\n\r\nok");
    EXPECT_STREQ(http_status_reason(101), "Switching Protocols");
    EXPECT_STREQ(http_status_reason(0), "Unknown Status");
    EXPECT_STREQ(http_status_reason(507), "");

    // Logging never throws: a response breaking the rule prints without its body.
    response.headers.clear();
    std::ostringstream os;
    os << response;
    EXPECT_EQ(os.str(), "HTTP/1.1 422 \r\n\r\n");
}

// The redaction applies only to stream output and finds the header whatever its case: the
// lower-case key is masked, its spelling kept. The last check makes sure the token still goes out
// in the real request.
TEST(HTTP, AuthorizationIsRedactedInLogs)
{
    HTTPRequest request;
    request.headers["authorization"] = "Bearer secret-token";
    request.headers["Host"] = "h";
    std::ostringstream os;
    os << request;
    EXPECT_EQ(os.str(), "GET / HTTP/1.1\r\nauthorization: <redacted>\r\nHost: h\r\n\r\n");
    EXPECT_NE(request_text(request).find("Bearer secret-token"), std::string::npos);
}

// Pins the number of each enumerator to its message, 0 to 5, so a new error has to be added at the
// end or this table changes.
TEST(HTTP, ParserErrorCategory)
{
    EXPECT_STREQ(make_error_code(HTTPParserError::none).category().name(), "HTTP Parser Error");
    const char* const messages[] = {"None",       "Content too long",  "Header line too long", "Malformed response",
                                    "Malformed request", "Response headers too long"};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(make_error_code(HTTPParserError(i)).message(), messages[i]);
}

// Spaces around the line and a bare LF are accepted, and the reason may be absent. The version
// must be 1.1, exactly one space must precede the code, and the code must be a known one: 299 is
// refused although it has three digits.
TEST(HTTP, StatusLines)
{
    struct Case {
        const char* line;
        bool ok;
        int status;
        const char* log;
    };
    const Case cases[] = {
        {"HTTP/1.1 101 Switching Protocols\r\n", true, 101, nullptr},
        {"HTTP/1.1 200\r\n", true, 200, nullptr},
        {"  HTTP/1.1 404 Not Found  \r\n", true, 404, nullptr},
        {"HTTP/1.1 511 x y\n", true, 511, nullptr},
        {"HTTP/1.0 200 OK\r\n", false, 0, "Invalid version in HTTP response"},
        {"HTTP/1.1 299 Odd\r\n", false, 0, "Invalid status code in HTTP response"},
        {"HTTP/1.1  200 OK\r\n", false, 0, "Invalid status code in HTTP response"},
        {"HTTP/1.1 abc\r\n", false, 0, "Invalid status code in HTTP response"},
        {"HTTP/1.1 99\r\n", false, 0, "Invalid status code in HTTP response"},
        {"HTTP/1.1\r\n", false, 0, "Invalid HTTP response"},
        {"\r\n", false, 0, "Invalid HTTP response"},
    };
    for (const Case& c : cases) {
        RecordingLogger logger;
        int status = 0;
        std::string reason;
        // The length includes the line ending but not the terminating NUL. `status` is compared
        // only for accepted lines.
        EXPECT_EQ(parse_status_line(c.line, std::strlen(c.line), logger, status, reason), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(status, c.status) << c.line;
        }
        else {
            EXPECT_TRUE(logger.contains(c.log)) << c.line;
        }
    }
}

// Runs a full exchange for each answer. When reading fails partway, the handler still gets what
// was parsed before the failure, so the error cases expect a status and sometimes headers next to
// `ec`.
TEST(HTTP, ClientReadsHeadersAndBody)
{
    struct Case {
        const char* what;
        std::string answer;
        std::error_code ec;
        int status;
        HTTPHeaders headers;
        // A null pointer and "" differ: with Content-Length 0 the body is present but empty, and
        // with no usable length it is absent.
        const char* body; // null: no body
    };
    // 8192 bytes is the largest body accepted; one more gives content_too_long. The table keeps a
    // pointer into this string, so it must outlive `cases`.
    const std::string body8192(8192, 'b');
    // Some answers need care. "x\n" is a line of only two bytes and ends the headers like a blank
    // line, so "B: 2" is not taken as one. "A: 1" cut off before its line ending is dropped. A
    // length of "many" counts as no length, without an error.
    const std::vector<Case> cases = {
        {"headers only", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nX: 1\r\n\r\n", {}, 101,
         {{"Upgrade", "websocket"}, {"X", "1"}}, nullptr},
        {"body, any case, no space", "HTTP/1.1 200 OK\r\ncOnTeNt-LeNgTh:5\r\n\r\nhello", {}, 200,
         {{"cOnTeNt-LeNgTh", "5"}}, "hello"},
        {"empty body is present", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", {}, 200,
         {{"Content-Length", "0"}}, ""},
        {"largest body", "HTTP/1.1 200 OK\r\nContent-Length: 8192\r\n\r\n" + body8192, {}, 200,
         {{"Content-Length", "8192"}}, body8192.c_str()},
        {"body too long", "HTTP/1.1 200 OK\r\nContent-Length: 8193\r\n\r\n" + body8192 + "b",
         HTTPParserError::content_too_long, 200, {{"Content-Length", "8193"}}, nullptr},
        {"bad header lines skipped", "HTTP/1.1 200 OK\r\nno colon\r\n : empty name\r\nA: b\r\n\r\n", {}, 200,
         {{"A", "b"}}, nullptr},
        {"later header replaces", "HTTP/1.1 200 OK\r\nA: 1\r\na: 2\r\n\r\n", {}, 200, {{"A", "2"}}, nullptr},
        {"short line ends headers", "HTTP/1.1 200 OK\r\nA: 1\r\nx\nB: 2\r\n\r\n", {}, 200, {{"A", "1"}}, nullptr},
        {"unreadable length", "HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\n", {}, 200,
         {{"Content-Length", "many"}}, nullptr},
        {"malformed status", "HTTP/1.0 200 OK\r\n\r\n", HTTPParserError::malformed_response, 0, {}, nullptr},
        {"peer closes early", "HTTP/1.1 200 OK\r\nA: 1", network::error::end_of_input, 200, {}, nullptr},
        {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", network::error::end_of_input, 200,
         {{"Content-Length", "9"}}, nullptr},
        {"line too long", "HTTP/1.1 200 OK\r\nA: " + std::string(9000, 'a') + "\r\n\r\n",
         network::error::delimiter_not_found, 200, {}, nullptr},
    };
    for (const Case& c : cases) {
        RecordingLogger logger;
        HTTPRequest request;
        request.path = "/p";
        const Exchange ex = run_exchange(c.answer, logger, request);
        // Stops here if the handler never ran, since the fields below would only hold defaults.
        ASSERT_TRUE(ex.called) << c.what;
        EXPECT_EQ(ex.written, "GET /p HTTP/1.1\r\n\r\n") << c.what;
        EXPECT_EQ(ex.ec, c.ec) << c.what << ": " << ex.ec.message();
        EXPECT_EQ(ex.response.status, c.status) << c.what;
        EXPECT_EQ(ex.response.headers, c.headers) << c.what;
        EXPECT_EQ(bool(ex.response.body), c.body != nullptr) << c.what;
        // Guards the dereference; a missing body has already been reported by the check above.
        if (c.body && ex.response.body) {
            EXPECT_EQ(*ex.response.body, c.body) << c.what;
        }
    }
}

namespace {

// A status line, header lines of 64 bytes but the last, and the blank line:
// `total` bytes together.
std::string header_block(size_t total, size_t& num_headers)
{
    const std::string status = "HTTP/1.1 200 OK\r\n";
    size_t rest = total - status.size() - 2;
    std::string text = status;
    num_headers = 0;
    while (rest > 0) {
        // No line shorter than "H00000: a\r\n" is left for last.
        const size_t line = rest >= 64 + 11 || rest <= 64 ? std::min<size_t>(rest, 64) : rest - 11;
        char name[16];
        std::snprintf(name, sizeof name, "H%05zu: ", num_headers++);
        // The name part takes 8 bytes and the line ending 2, so `line - 10` letters fill it to
        // exactly `line` bytes. Numbered names keep the headers distinct; equal names would
        // replace each other.
        text += name + std::string(line - 10, 'a') + "\r\n";
        rest -= line;
    }
    return text + "\r\n";
}

} // namespace

// The bound covers the status line, the header lines and the blank line together: a block of
// exactly `max` bytes passes and one byte more fails.
TEST(HTTP, HeaderBlockIsBounded)
{
    const size_t max = HTTPParserBase::max_header_block_size;
    struct Case {
        size_t total;
        std::error_code ec;
    };
    const Case cases[] = {
        {max, {}},
        {max + 1, HTTPParserError::headers_too_long},
        // A peer sending header lines without end: refused once past the
        // bound, the rest never read.
        {64 * max, HTTPParserError::headers_too_long},
    };
    for (const Case& c : cases) {
        size_t num_headers = 0;
        const std::string block = header_block(c.total, num_headers);
        ASSERT_EQ(block.size(), c.total);
        network::Service service;
        ScriptedTransport transport(service);
        transport.input = block;
        RecordingLogger logger;
        HTTPClient<ScriptedTransport> client(transport, logger);
        Exchange ex;
        client.async_request(HTTPRequest(), [&](HTTPResponse response, std::error_code ec) {
            ex.called = true;
            ex.response = std::move(response);
            ex.ec = ec;
        });
        service.run();
        ASSERT_TRUE(ex.called) << c.total;
        EXPECT_EQ(ex.ec, c.ec) << c.total << ": " << ex.ec.message();
        if (!c.ec) {
            // Every name is different, so the count matches only if no line was lost.
            EXPECT_EQ(ex.response.headers.size(), num_headers);
            continue;
        }
        // Reading may pass the bound by no more than the line that crosses it, and lines are at
        // most 64 bytes. For the longest case this shows that the client stops early instead of
        // draining the input.
        EXPECT_LE(transport.read_pos, max + 64) << c.total;
        EXPECT_LE(ex.response.headers.size(), max / 64) << c.total;
        EXPECT_TRUE(logger.contains("HTTP response headers longer than " + std::to_string(max) + " bytes"));
    }
}

// Written unchecked, "token\r\nX-Injected: yes" would become two header lines. The writer throws
// for a line break or NUL in a name, a value or the path. The message names the header only when
// its name is clean.
TEST(HTTP, LineBreaksAndNulInTheRequestAreRefused)
{
    struct Case {
        const char* what;
        std::string name, value, path;
        const char* message;
    };
    // Built by count, because a NUL inside a plain literal would end the string when it is
    // converted.
    const std::string nul(1, '\0');
    const Case cases[] = {
        {"CR LF in a value", "Authorization", "token\r\nX-Injected: yes", "/",
         "HTTP header 'Authorization' holds a carriage return, line feed or NUL in its value"},
        {"lone LF in a value", "X", "a\nb", "/", "HTTP header 'X' holds a carriage return, line feed or NUL in its value"},
        {"lone CR in a value", "X", "a\rb", "/", "HTTP header 'X' holds a carriage return, line feed or NUL in its value"},
        {"NUL in a value", "X", "a" + nul + "b", "/",
         "HTTP header 'X' holds a carriage return, line feed or NUL in its value"},
        {"LF in a name", "X-A\nX-B", "v", "/", "HTTP header name holds a carriage return, line feed or NUL"},
        {"NUL in a name", "X" + nul, "v", "/", "HTTP header name holds a carriage return, line feed or NUL"},
        {"CR LF in the path", "X", "v", "/a\r\nX-Injected: yes",
         "HTTP request path holds a carriage return, line feed or NUL"},
    };
    for (const Case& c : cases) {
        HTTPRequest request;
        request.path = c.path;
        request.headers[c.name] = c.value;
        std::string out = "kept";
        try {
            write_request(out, request);
            ADD_FAILURE() << c.what;
        }
        catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message) << c.what;
        }
        EXPECT_EQ(out, "kept") << c.what;
        // Nothing goes out, and log printing does not throw.
        RecordingLogger logger;
        network::Service service;
        ScriptedTransport transport(service);
        HTTPClient<ScriptedTransport> client(transport, logger);
        EXPECT_THROW(client.async_request(request, [](HTTPResponse, std::error_code) {}), std::invalid_argument)
            << c.what;
        EXPECT_EQ(transport.output, "") << c.what;
        std::ostringstream os;
        EXPECT_NO_THROW(os << request) << c.what;
    }
    // Tabs and other bytes stay allowed in a value.
    HTTPRequest request;
    request.headers["X"] = "a\tb\x7f\xc3\xa9";
    EXPECT_EQ(request_text(request), "GET / HTTP/1.1\r\nX: a\tb\x7f\xc3\xa9\r\n\r\n");
}

TEST(HTTP, BadHeaderLineIsLogged)
{
    RecordingLogger logger;
    run_exchange("HTTP/1.1 200 OK\r\nno colon\r\n\r\n", logger);
    EXPECT_TRUE(logger.contains("Bad header line in HTTP message:\nno colon"));
}

// The client must drop the finished request before calling the handler, or the nested
// async_request would throw as a second pending one. Both answers are in the input from the start,
// so bytes after the first response must be left for the second.
TEST(HTTP, HandlerMayStartTheNextRequest)
{
    RecordingLogger logger;
    network::Service service;
    ScriptedTransport transport(service);
    transport.input = "HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n";
    HTTPClient<ScriptedTransport> client(transport, logger);
    std::vector<int> statuses;
    client.async_request(HTTPRequest(), [&](HTTPResponse first, std::error_code ec) {
        EXPECT_FALSE(ec);
        statuses.push_back(first.status);
        client.async_request(HTTPRequest(), [&](HTTPResponse second, std::error_code) {
            statuses.push_back(second.status);
        });
    });
    service.run();
    EXPECT_EQ(statuses, (std::vector<int>{200, 204}));
}

// The header map relies on this ordering: names that differ only in case are equivalent, so
// neither sorts before the other.
TEST(HTTP, CaseInsensitiveCompareOrders)
{
    CaseInsensitiveCompare less;
    EXPECT_TRUE(less("abc", "ABD"));
    EXPECT_FALSE(less("ABC", "abc"));
    EXPECT_TRUE(less("Host", "host-x")); // a prefix sorts first
    EXPECT_TRUE(less("\xC3", "a"));      // bytes above ASCII compare as signed
    EXPECT_TRUE(less("_", "Z"));         // compared as 'z', which is above '_' ('Z' is below it)
}

} // namespace test_http
