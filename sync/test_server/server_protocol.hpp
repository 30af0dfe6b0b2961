#ifndef OMBIX_SYNC_TEST_SERVER_SERVER_PROTOCOL_HPP
#define OMBIX_SYNC_TEST_SERVER_SERVER_PROTOCOL_HPP

// The server's side of the sync wire protocol (version 24): a strict parser
// of the messages a client sends (heads as the client writes them: decimal
// fields each after one space, one line feed, a body of the announced size)
// and writers of the messages a server sends. One per server thread.

#include "core/util/net/compression.hpp"
#include "sync/client/protocol_error.hpp"
#include "sync/test_server/server_history.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ombix {
namespace sync {

/// What the parser calls: exactly one operation per message. Views into the
/// message are valid only during the call.
class ServerInputHandler {
public:
    virtual void receive_bind(uint64_t session_ident, std::string path, std::string signed_user_token,
                              bool need_client_file_ident) = 0;
    virtual void receive_refresh(uint64_t session_ident, std::string signed_user_token) = 0;
    virtual void receive_ident(uint64_t session_ident, const ClientFileIdentity&, uint64_t scan_server_version,
                               uint64_t scan_client_version, uint64_t latest_server_version,
                               int64_t latest_server_version_salt) = 0;
    virtual void receive_upload(uint64_t session_ident, const std::vector<UploadedChangeset>&) = 0;
    virtual void receive_mark(uint64_t session_ident, uint64_t request_ident) = 0;
    virtual void receive_alloc(uint64_t session_ident) = 0;
    virtual void receive_unbind(uint64_t session_ident) = 0;
    /// The message was malformed; the connection-level error says how.
    virtual void receive_bad_message(ProtocolError, const std::string& why) = 0;

protected:
    ~ServerInputHandler() = default;
};

class ServerProtocol {
public:
    /// Bodies of DOWNLOAD messages above this size are offered to deflate.
    static constexpr size_t compression_threshold = 1024;
    /// An UPLOAD that claims a larger inflated body is refused unread.
    static constexpr uint64_t max_uncompressed_body_size = 16 * 1024 * 1024;

    void parse_message(ServerInputHandler&, const char* data, size_t size);
    /// The payload of a ping frame: two s64 fields and a line feed.
    static bool parse_ping(const char* data, size_t size, int64_t& timestamp, int64_t& rtt) noexcept;

    // Each writer replaces `out` by one complete message.
    void make_download(std::string& out, uint64_t session_ident, const DownloadBatch&);
    static void make_ident(std::string& out, uint64_t session_ident, const ClientFileIdentity&);
    static void make_mark(std::string& out, uint64_t session_ident, uint64_t request_ident);
    static void make_unbound(std::string& out, uint64_t session_ident);
    static void make_error(std::string& out, int error_code, const std::string& message, bool try_again,
                           uint64_t session_ident);
    /// The payload of a pong frame.
    static void make_pong(std::string& out, int64_t timestamp);

private:
    std::string m_body;
    std::vector<char> m_compressed;
    util::compression::CompressMemoryArena m_arena;
    std::vector<char> m_inflated;
    std::vector<UploadedChangeset> m_uploaded;

    void parse_upload(ServerInputHandler&, uint64_t session_ident, bool compressed, uint64_t uncompressed_size,
                      const char* body, size_t body_size);
};

} // namespace sync
} // namespace ombix

#endif
