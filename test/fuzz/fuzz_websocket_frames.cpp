// The WebSocket's frame reader over arbitrary bytes from the server, after a
// valid handshake: no crash, and no buffer beyond the message size limit.

#include "core/util/net/websocket.hpp"
#include "test/support/scripted_transport.hpp"
#include "test/support/websocket_test_util.hpp"

#include <cstddef>
#include <cstdint>

using namespace ombix;

namespace {

class Owner final : public test::RecordingWebSocketOwner {
public:
    util::network::Service service;
    test::ScriptedTransport transport{service};
    test::RecordingLogger logger{util::Logger::Level::off};
    std::string frames;
    bool first_write = true;

    util::Logger& get_logger() override
    {
        return logger;
    }
    void async_write(const char* data, size_t size, Handler handler) override
    {
        if (first_write) {
            const std::string key = test::header_value(std::string(data, size), "Sec-WebSocket-Key");
            transport.input = "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + test::ws_accept(key) +
                              "\r\n\r\n" + frames;
            first_write = false;
        }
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
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Owner owner;
    owner.frames.assign(reinterpret_cast<const char*>(data), size);
    // The events are not kept: a run of many small frames stays small.
    owner.on_event = [&](const std::string&) {
        owner.events.clear();
    };
    util::websocket::WebSocket ws(owner);
    ws.initiate_client_handshake("/", "h", "", {});
    owner.service.run();
    return 0;
}
