/*
 * Reads and writes the text of the WebSocket handshake and the binary frames that follow it,
 * working on strings without touching a socket. The caller collects input, passes the finished
 * head to parse_upgrade_request, answers through one of the append_upgrade_ functions and from
 * then on calls read_frame until it reports incomplete. The append_ functions add to the end of
 * the output, so several answers can queue up in one string.
 */
#include "sync/test_server/server_websocket.hpp"

#include "core/util/base64.hpp"

#include <openssl/evp.h>

namespace ombix {
namespace sync {

namespace {

int hex_value(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string trimmed(const std::string& s)
{
    const size_t begin = s.find_first_not_of(" \t");
    // A blank value has no first character to keep, and substr would throw for the position npos.
    if (begin == std::string::npos)
        return "";
    return s.substr(begin, s.find_last_not_of(" \t") - begin + 1);
}

} // namespace

bool parse_upgrade_request(const std::string& head, UpgradeRequest& request)
{
    size_t end = head.find("\r\n");
    if (end == std::string::npos)
        return false;
    const std::string line = head.substr(0, end);
    const size_t first = line.find(' ');
    const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    // Comparing the whole rest of the line also refuses a path that contains a space: "GET /a b
    // HTTP/1.1" leaves "b HTTP/1.1".
    if (second == std::string::npos || line.compare(second + 1, std::string::npos, "HTTP/1.1") != 0)
        return false;
    request.method = line.substr(0, first);
    request.path = line.substr(first + 1, second - first - 1);
    request.headers.clear();
    for (size_t pos = end + 2; pos < head.size();) {
        end = head.find("\r\n", pos);
        if (end == std::string::npos)
            return false;
        // An empty line ends the head. Running out of text before one is a failure, so the head
        // has to be passed with its final blank line.
        if (end == pos)
            return true;
        const size_t colon = head.find(':', pos);
        // The search for the colon can run on into later lines, so its position is checked against
        // the end of this one. A line that starts with a colon has no name.
        if (colon == std::string::npos || colon >= end || colon == pos)
            return false;
        request.headers.emplace(head.substr(pos, colon - pos), trimmed(head.substr(colon + 1, end - colon - 1)));
        pos = end + 2;
    }
    return false;
}

bool percent_decode(const std::string& in, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // The bounds test covers both digits, and the second is read only when the first was
        // valid. "%41" gives 4 and 1, so 4 << 4 | 1 = 65, the letter A; "%4" at the end is
        // refused.
        const int high = i + 2 < in.size() ? hex_value(in[i + 1]) : -1;
        const int low = high < 0 ? -1 : hex_value(in[i + 2]);
        if (low < 0)
            return false;
        out += char(high << 4 | low);
        i += 2;
    }
    return true;
}

void append_upgrade_accepted(std::string& out, const std::string& websocket_key, const std::string& subprotocol)
{
    // The WebSocket standard defines the answer as the base64 form of the SHA-1 digest of the key
    // followed by this fixed GUID. The 20 digest bytes become 28 characters, which fit the buffer.
    const std::string text = websocket_key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
    char accept[64];
    const size_t n = util::base64_encode(reinterpret_cast<const char*>(digest), size, accept, sizeof accept);
    out += "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
    out.append(accept, n);
    out += "\r\nSec-WebSocket-Protocol: " + subprotocol + "\r\nUpgrade: websocket\r\n\r\n";
}

void append_upgrade_refused(std::string& out, int status)
{
    util::HTTPResponse response;
    response.status = status;
    response.headers["Connection"] = "close";
    // The explicit length of 0 tells the client that no body follows.
    response.headers["Content-Length"] = "0";
    response.body = std::string();
    util::write_response(out, response);
}

void append_frame(std::string& out, int opcode, const char* data, size_t size)
{
    // The top bit marks the frame as final. The length byte after it keeps its own top bit clear,
    // which means unmasked.
    out += char(0x80 | opcode);
    if (size <= 125) {
        out += char(size);
    }
    else if (size <= 65535) {
        // Up to 125 the length is its own byte; 126 and 127 announce 2 or 8 length bytes, highest
        // first. A size of 300 is written as 126, 1, 44.
        out += char(126);
        out += char(size >> 8);
        out += char(size);
    }
    else {
        out += char(127);
        for (int i = 0; i < 8; ++i)
            out += char(uint64_t(size) >> (56 - 8 * i));
    }
    out.append(data, size);
}

// `pos` moves only when a whole frame was taken, so after incomplete the caller can append more
// bytes and try again from the same place.
FrameResult read_frame(const std::string& in, size_t& pos, uint64_t max_size, int& opcode, std::string& payload)
{
    const size_t available = in.size() - pos;
    if (available < 2)
        return FrameResult::incomplete;
    const unsigned char b0 = static_cast<unsigned char>(in[pos]);
    const unsigned char b1 = static_cast<unsigned char>(in[pos + 1]);
    // Every frame of a client is masked, final and without extensions.
    if ((b0 & 0xF0) != 0x80 || !(b1 & 0x80))
        return FrameResult::bad;
    opcode = b0 & 0x0F;
    // Grows to 4 or 10 with an extended length, and the 4 mask bytes come on top. The bytes 0x82
    // 0x85 start a frame of opcode 2 with 5 payload bytes, 11 bytes in all.
    size_t header = 2;
    uint64_t size = b1 & 0x7F;
    if (size >= 126) {
        const size_t n = size == 126 ? 2 : 8;
        if (available < header + n)
            return FrameResult::incomplete;
        size = 0;
        for (size_t i = 0; i < n; ++i)
            size = size << 8 | static_cast<unsigned char>(in[pos + header + i]);
        header += n;
    }
    if (opcode >= 8 && size > 125)
        return FrameResult::bad;
    // Judged from the header alone, before the payload has arrived. It also bounds `size` for the
    // sum below.
    if (size > max_size)
        return FrameResult::too_large;
    if (available < header + 4 + size)
        return FrameResult::incomplete;
    const char* mask = in.data() + pos + header;
    const char* data = mask + 4;
    payload.resize(size_t(size));
    // The four mask bytes repeat over the payload: byte 5 is combined with mask byte 1.
    for (size_t i = 0; i < size; ++i)
        payload[i] = char(data[i] ^ mask[i % 4]);
    pos += header + 4 + size_t(size);
    return FrameResult::frame;
}

} // namespace sync
} // namespace ombix
