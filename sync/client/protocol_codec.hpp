#ifndef OMBIX_SYNC_CLIENT_PROTOCOL_CODEC_HPP
#define OMBIX_SYNC_CLIENT_PROTOCOL_CODEC_HPP

// The client's side of the sync wire protocol (version 24): writers of every
// message the client sends, and the strict parser of every message it
// receives. A message is an ASCII head line (keyword, fields each after one
// space, one line feed) and an optional raw body whose size the head gives.
// One codec per client, used on the client's event-loop thread only.

#include "core/util/logger.hpp"
#include "core/util/net/compression.hpp"
#include "core/util/net/resettable_output_stream.hpp"
#include "sync/changeset_limits.hpp"
#include "sync/client/client_error.hpp"
#include "sync/history_progress.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ombix {
namespace sync {

/// What the parser calls: exactly one operation per parsed message. The
/// changesets and the message text are valid only during the call.
class ProtocolInputHandler {
public:
    virtual void receive_download(uint64_t session_ident, const ProgressRecord&,
                                  const std::vector<DownloadedChangeset>&) = 0;
    virtual void receive_unbound(uint64_t session_ident) = 0;
    /// `error_code` is a known ProtocolError value.
    virtual void receive_error(int error_code, const char* message, size_t message_size, bool try_again,
                               uint64_t session_ident) = 0;
    virtual void receive_mark(uint64_t session_ident, uint64_t request_ident) = 0;
    virtual void receive_alloc(uint64_t session_ident, uint64_t file_ident) = 0;
    virtual void receive_ident(uint64_t session_ident, uint64_t client_file_ident, int64_t client_file_ident_salt) = 0;
    virtual void receive_pong(int64_t timestamp) = 0;
    /// The message was malformed; the parser has logged why.
    virtual void handle_protocol_error(Client::Error) = 0;

protected:
    ~ProtocolInputHandler() = default;
};

class ProtocolCodec {
public:
    using OutputBuffer = util::ResettableExpandableBufferOutputStream;

    static constexpr int protocol_version = 24;
    /// The WebSocket subprotocol that announces the version.
    static const char* websocket_subprotocol() noexcept
    {
        return "net.ombix.sync.24";
    }
    /// Bodies of UPLOAD messages above this size are offered to deflate.
    static constexpr size_t compression_threshold = 1024;
    /// A server takes an UPLOAD message of at most 16 MiB, counting its body
    /// inflated, and refuses a larger one, fatally for the connection.
    static constexpr size_t max_upload_message_size = max_sync_message_size;
    /// Room kept beside one changeset for an UPLOAD's head (five numbers)
    /// and the changeset's header (five more), which take less.
    static constexpr size_t max_upload_overhead = max_changeset_overhead;
    /// The largest changeset that an UPLOAD carries: the largest that a
    /// server takes and a file commits.
    static constexpr size_t max_upload_changeset_size = max_changeset_size;
    /// A DOWNLOAD that claims an inflated body above `max_message_size` (the
    /// limit of a received WebSocket message too) is refused with
    /// limits_exceeded before anything is allocated for it.
    explicit ProtocolCodec(util::Logger&, uint64_t max_message_size = Client::default_max_message_size);

    uint64_t max_message_size() const noexcept
    {
        return m_max_message_size;
    }

    /// The value of the authorization header of the WebSocket handshake.
    static std::string make_authorization_value(const std::string& signed_user_token);

    // Each writer appends one complete message to `out`, which the caller has reset.
    void make_bind_message(OutputBuffer& out, uint64_t session_ident, const std::string& server_path,
                           const std::string& signed_user_token, bool need_client_file_ident);
    void make_refresh_message(OutputBuffer& out, uint64_t session_ident, const std::string& signed_user_token);
    void make_ident_message(OutputBuffer& out, uint64_t session_ident, const ClientFileIdentity&,
                            const ProgressRecord&);
    void make_mark_message(OutputBuffer& out, uint64_t session_ident, uint64_t request_ident);
    void make_alloc_message(OutputBuffer& out, uint64_t session_ident);
    void make_unbind_message(OutputBuffer& out, uint64_t session_ident);
    /// The payload of a WebSocket ping frame.
    void make_ping(OutputBuffer& out, int64_t timestamp, int64_t rtt);

    /// Assembles the body of one UPLOAD in the codec's reused body buffer; one
    /// builder at a time, and a new one empties that buffer.
    class UploadMessageBuilder {
    public:
        void add_changeset(uint64_t client_version, uint64_t server_version, uint64_t origin_timestamp,
                           uint64_t origin_file_ident, const char* changeset, size_t changeset_size);
        size_t num_changesets() const noexcept
        {
            return m_num_changesets;
        }
        /// True when the message stays within max_upload_message_size with a
        /// changeset of `changeset_size` bytes added.
        bool has_room_for(size_t changeset_size) const noexcept;
        /// Deflates the body at level 1 when it is above the threshold and that
        /// makes it smaller. Throws std::system_error when compression fails.
        void make_upload_message(OutputBuffer& out, uint64_t session_ident);

    private:
        explicit UploadMessageBuilder(ProtocolCodec& codec) noexcept
            : m_codec(codec)
        {
        }
        ProtocolCodec& m_codec;
        size_t m_num_changesets = 0;
        friend class ProtocolCodec;
    };
    UploadMessageBuilder make_upload_message_builder();

    /// Parses one binary message and calls one operation of `handler`:
    /// a receive operation, or handle_protocol_error when the message is
    /// malformed, unknown or carries an unknown error code.
    void parse_message(ProtocolInputHandler& handler, const char* data, size_t size);
    /// Parses the payload of a pong frame: a timestamp and a line feed.
    void parse_pong(ProtocolInputHandler& handler, const char* data, size_t size);

private:
    class HeadReader;

    util::Logger& m_logger;
    const uint64_t m_max_message_size;
    OutputBuffer m_upload_body;
    std::vector<char> m_compressed;
    util::compression::CompressMemoryArena m_compress_arena;
    std::unique_ptr<char[]> m_inflated;
    size_t m_inflated_capacity = 0;
    std::vector<DownloadedChangeset> m_changesets;

    void parse_download(ProtocolInputHandler&, const char* data, size_t size, HeadReader&);
    void parse_error(ProtocolInputHandler&, const char* data, size_t size, HeadReader&);
    void bad_syntax(ProtocolInputHandler&, const char* data, size_t size);
};

} // namespace sync
} // namespace ombix

#endif
