// The HTTP client's response parser over arbitrary bytes from the peer: the
// status line, header lines and a body of announced length.

#include "core/util/net/http_client.hpp"
#include "test/support/scripted_transport.hpp"

#include <cstddef>
#include <cstdint>
#include <sstream>

using namespace ombix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    test::RecordingLogger logger(util::Logger::Level::off);
    util::network::Service service;
    test::ScriptedTransport transport(service);
    transport.input.assign(reinterpret_cast<const char*>(data), size);
    util::HTTPClient<test::ScriptedTransport> client(transport, logger);
    int calls = 0;
    client.async_request(util::HTTPRequest(), [&](util::HTTPResponse response, std::error_code ec) {
        ++calls;
        // What the WebSocket does with an answer: print it for the log.
        if (!ec || ec == util::HTTPParserError::content_too_long) {
            std::ostringstream os;
            os << response;
        }
    });
    service.run();
    if (calls != 1)
        __builtin_trap(); // every exchange ends in exactly one call
    return 0;
}
