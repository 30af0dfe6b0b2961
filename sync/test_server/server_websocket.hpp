#ifndef OMBIX_SYNC_TEST_SERVER_SERVER_WEBSOCKET_HPP
#define OMBIX_SYNC_TEST_SERVER_SERVER_WEBSOCKET_HPP

// The server end of the WebSocket protocol as the test server needs it: the
// upgrade request read from its text, the answers to it, unmasked frames out
// and masked frames in (the client never fragments its messages).

#include "core/util/net/http.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace ombix {
namespace sync {

struct UpgradeRequest {
    std::string method;
    std::string path;
    util::HTTPHeaders headers;
};

/// Parses a request head up to and including its blank line; false when it
/// is not an HTTP/1.1 request line followed by header lines.
bool parse_upgrade_request(const std::string& head, UpgradeRequest&);

/// Decodes %XX escapes; false for a malformed escape.
bool percent_decode(const std::string& in, std::string& out);

/// Appends the 101 answer to an upgrade request with the given key and subprotocol.
void append_upgrade_accepted(std::string& out, const std::string& websocket_key, const std::string& subprotocol);
/// Appends an answer with `status` and no body, after which the server closes.
void append_upgrade_refused(std::string& out, int status);

/// Appends one final, unmasked frame.
void append_frame(std::string& out, int opcode, const char* data, size_t size);

enum class FrameResult { incomplete, frame, bad, too_large };

/// Takes the first frame from `in` at `pos`: its opcode and unmasked payload,
/// and `pos` moved past it. bad for an unmasked or fragmented frame, reserved
/// bits or a long control frame; too_large for a payload above `max_size`.
FrameResult read_frame(const std::string& in, size_t& pos, uint64_t max_size, int& opcode, std::string& payload);

} // namespace sync
} // namespace ombix

#endif
