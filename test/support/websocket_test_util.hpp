#ifndef OMBIX_TEST_SUPPORT_WEBSOCKET_TEST_UTIL_HPP
#define OMBIX_TEST_SUPPORT_WEBSOCKET_TEST_UTIL_HPP

// Frames as a server sends them, the accept value a server computes, and a
// WebSocket owner that records every event as a line of text.

#include "core/util/base64.hpp"
#include "core/util/net/websocket.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ombix {
namespace test {

/// One frame: FIN and opcode in the first byte (plus `rsv` bits), the
/// shortest length code unless `length_code` forces 126 or 127, and a mask
/// when `mask` is given.
inline std::string ws_frame(bool fin, int opcode, const std::string& payload, const char* mask = nullptr,
                            int length_code = -1, int rsv = 0)
{
    std::string out;
    out += char((fin ? 0x80 : 0) | rsv | opcode);
    const size_t n = payload.size();
    if (length_code < 0)
        length_code = n <= 125 ? int(n) : n <= 65535 ? 126 : 127;
    out += char((mask ? 0x80 : 0) | length_code);
    if (length_code == 126) {
        out += char(n >> 8);
        out += char(n);
    }
    else if (length_code == 127) {
        for (int i = 0; i < 8; ++i)
            out += char(uint64_t(n) >> (56 - 8 * i));
    }
    if (mask) {
        out.append(mask, 4);
        for (size_t i = 0; i < n; ++i)
            out += char(payload[i] ^ mask[i % 4]);
    }
    else {
        out += payload;
    }
    return out;
}

inline std::string ws_accept(const std::string& key)
{
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
    char out[64];
    return std::string(out, util::base64_encode(reinterpret_cast<const char*>(digest), size, out, sizeof out));
}

/// The value of a header in the text of a request, or "" when it is absent.
inline std::string header_value(const std::string& request, const std::string& name)
{
    const std::string key = "\r\n" + name + ": ";
    const size_t at = request.find(key);
    if (at == std::string::npos)
        return "";
    const size_t begin = at + key.size();
    return request.substr(begin, request.find("\r\n", begin) - begin);
}

/// Records the events of a WebSocket: "handshake", "binary:<bytes>",
/// "text:", "close:", "ping:", "pong:", "read_error:<message>",
/// "write_error:", "handshake_error:<value>", "protocol_error:<value>".
class RecordingWebSocketOwner : public util::websocket::Config {
public:
    std::vector<std::string> events;
    util::HTTPHeaders handshake_headers;
    /// Returned by the message operations.
    bool go_on = true;
    /// Called after each event is recorded, e.g. to write the next frame.
    std::function<void(const std::string& event)> on_event;

    void on_handshake_completed(const util::HTTPHeaders& headers) override
    {
        handshake_headers = headers;
        push("handshake");
    }
    void on_read_error(std::error_code ec) override
    {
        push("read_error:" + ec.message());
    }
    void on_write_error(std::error_code ec) override
    {
        push("write_error:" + ec.message());
    }
    void on_handshake_error(std::error_code ec, const util::HTTPHeaders& headers) override
    {
        handshake_headers = headers;
        push("handshake_error:" + std::to_string(ec.value()));
    }
    void on_protocol_error(std::error_code ec) override
    {
        push("protocol_error:" + std::to_string(ec.value()));
    }
    bool on_text_message(const char* data, size_t size) override
    {
        return record("text:", data, size);
    }
    bool on_binary_message(const char* data, size_t size) override
    {
        return record("binary:", data, size);
    }
    bool on_close_frame(const char* data, size_t size) override
    {
        return record("close:", data, size);
    }
    bool on_ping(const char* data, size_t size) override
    {
        return record("ping:", data, size);
    }
    bool on_pong(const char* data, size_t size) override
    {
        return record("pong:", data, size);
    }

protected:
    ~RecordingWebSocketOwner() = default;

    bool record(const char* kind, const char* data, size_t size)
    {
        push(kind + std::string(data, size));
        return go_on;
    }
    void push(std::string event)
    {
        events.push_back(std::move(event));
        if (on_event)
            on_event(events.back());
    }
};

} // namespace test
} // namespace ombix

#endif
