/*
 * Turns the client's calls into wire messages and received bytes into calls on a
 * ProtocolInputHandler. Outgoing heads are written by put_head, with raw bytes appended after the
 * line feed; an upload body is first gathered in a buffer of the codec and given its head once its
 * size is known. Incoming messages are split by keyword in parse_message and read in place by a
 * HeadReader, which stops at the first byte that does not fit. The body, inflated and changeset
 * buffers belong to the codec and are reused, so pointers handed to the handler last only for the
 * call.
 */
#include "sync/client/protocol_codec.hpp"

#include "core/util/hex_text.hpp"
#include "sync/client/protocol_error.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>

namespace ombix {
namespace sync {

namespace {

using OutputBuffer = ProtocolCodec::OutputBuffer;

// Decimal text straight into the buffer, free of any stream locale.
template <class T>
void put_number(OutputBuffer& out, T value)
{
    // The longest values, such as the minimum int64_t, take 20 characters, so to_chars cannot run
    // out of room and its error code needs no check.
    char text[24];
    const std::to_chars_result result = std::to_chars(text, text + sizeof text, value);
    out.write(text, result.ptr - text);
}

// The fold over the comma operator writes the fields strictly left to right, so the order of
// arguments is the order on the wire: the keyword "mark" with 7 and 3 gives "mark 7 3" and a line
// feed.
template <class... Fields>
void put_head(OutputBuffer& out, const char* keyword, Fields... fields)
{
    out.write(keyword, std::strlen(keyword));
    ((out.put(' '), put_number(out, fields)), ...);
    out.put('\n');
}

// A fixed set instead of std::isspace, which depends on the C locale and is undefined for negative
// char values.
bool is_space(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

// Reads the fields of a head (or of a changeset header) without skipping
// anything: every byte must be where the format puts it.
class ProtocolCodec::HeadReader {
public:
    // Nothing is copied: the reader walks the caller's bytes, which must outlive it and every
    // pointer taken from pos().
    HeadReader(const char* begin, const char* end) noexcept
        : m_pos(begin)
        , m_end(end)
    {
    }
    const char* pos() const noexcept
    {
        return m_pos;
    }
    size_t rest() const noexcept
    {
        return size_t(m_end - m_pos);
    }
    /// At most rest() bytes.
    void skip(size_t size) noexcept
    {
        // Going past the end would make the distance in rest() negative, and its cast to size_t a
        // huge size.
        m_pos += size;
    }
    // Moves on only when the byte matches, so a failed call leaves the position as it was; this
    // lets signed_number use it to test for an optional minus sign.
    bool expect(char c) noexcept
    {
        if (m_pos == m_end || *m_pos != c)
            return false;
        ++m_pos;
        return true;
    }
    /// One space, then the field.
    template <class T>
    bool field(T& value) noexcept
    {
        return expect(' ') && number(value);
    }
    // Takes as many digits as follow and needs at least one. On failure `value` is untouched, but
    // the position may already have moved, so callers give up the whole message instead of trying
    // again.
    bool number(uint64_t& value) noexcept
    {
        if (m_pos == m_end || !is_digit(*m_pos))
            return false;
        uint64_t v = 0;
        while (m_pos != m_end && is_digit(*m_pos)) {
            const unsigned digit = unsigned(*m_pos - '0');
            // Tested before multiplying, because unsigned overflow would wrap silently. The
            // maximum is 18446744073709551615: with v at 1844674407370955161 a next digit 5 still
            // passes, while a 6 lowers the bound to 1844674407370955160 and is refused.
            if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10)
                return false;
            v = v * 10 + digit;
            ++m_pos;
        }
        value = v;
        return true;
    }
    bool number(int64_t& value) noexcept
    {
        return signed_number(value);
    }
    bool number(int& value) noexcept
    {
        return signed_number(value);
    }
    /// "0" or "1" only.
    bool number(bool& value) noexcept
    {
        // Only one character is looked at. For "12" this takes the 1, and the caller's next
        // expect() then fails on the 2.
        if (m_pos == m_end || (*m_pos != '0' && *m_pos != '1'))
            return false;
        value = *m_pos++ == '1';
        return true;
    }

private:
    const char* m_pos;
    const char* const m_end;

    static bool is_digit(char c) noexcept
    {
        return c >= '0' && c <= '9';
    }
    // Reads the magnitude as uint64_t and narrows it only after the range check, so a number too
    // large for T is refused and not truncated.
    template <class T>
    bool signed_number(T& value) noexcept
    {
        const bool negative = expect('-');
        uint64_t magnitude;
        if (!number(magnitude))
            return false;
        const uint64_t max = uint64_t(std::numeric_limits<T>::max());
        // A negative number may be one larger in magnitude than a positive one: for a 32-bit int,
        // 2147483648 passes only after a minus sign.
        if (magnitude > max + (negative ? 1 : 0))
            return false;
        // For -2147483648, magnitude - 1 is 2147483647, which fits T; negating it and subtracting
        // 1 gives the minimum. Zero is handled apart because magnitude - 1 would wrap, so "-0"
        // reads as 0.
        if (!negative)
            value = T(magnitude);
        else
            value = magnitude == 0 ? 0 : T(-T(magnitude - 1) - 1); // reaches the minimum without overflow
        return true;
    }
};

ProtocolCodec::ProtocolCodec(util::Logger& logger, uint64_t max_message_size)
    : m_logger(logger)
    , m_max_message_size(max_message_size)
{
}

std::string ProtocolCodec::make_authorization_value(const std::string& signed_user_token)
{
    std::string value = "Ombix-Access-Token version=1 token=\"";
    value += signed_user_token;
    value += '"';
    return value;
}

void ProtocolCodec::make_bind_message(OutputBuffer& out, uint64_t session_ident, const std::string& server_path,
                                      const std::string& signed_user_token, bool need_client_file_ident)
{
    // The path and the token follow each other with no separator; the two sizes in the head tell
    // where one ends. Session 1, path "/a" and token "xyz" with an ident needed give "bind 1 2 3
    // 1", a line feed, then "/axyz". The flag is cast to int because std::to_chars has no bool
    // overload.
    put_head(out, "bind", session_ident, uint64_t(server_path.size()), uint64_t(signed_user_token.size()),
             int(need_client_file_ident));
    out.write(server_path.data(), std::streamsize(server_path.size()));
    out.write(signed_user_token.data(), std::streamsize(signed_user_token.size()));
}

void ProtocolCodec::make_refresh_message(OutputBuffer& out, uint64_t session_ident,
                                         const std::string& signed_user_token)
{
    put_head(out, "refresh", session_ident, uint64_t(signed_user_token.size()));
    out.write(signed_user_token.data(), std::streamsize(signed_user_token.size()));
}

void ProtocolCodec::make_ident_message(OutputBuffer& out, uint64_t session_ident,
                                       const ClientFileIdentity& identity, const ProgressRecord& progress)
{
    // Only the download position and the latest server version with its salt are sent; the upload
    // fields of the record are left out.
    put_head(out, "ident", session_ident, identity.ident, identity.salt, progress.download_server_version,
             progress.download_client_version, progress.latest_server_version,
             progress.latest_server_version_salt);
}

void ProtocolCodec::make_mark_message(OutputBuffer& out, uint64_t session_ident, uint64_t request_ident)
{
    put_head(out, "mark", session_ident, request_ident);
}

void ProtocolCodec::make_alloc_message(OutputBuffer& out, uint64_t session_ident)
{
    put_head(out, "alloc", session_ident);
}

void ProtocolCodec::make_unbind_message(OutputBuffer& out, uint64_t session_ident)
{
    put_head(out, "unbind", session_ident);
}

// Has no keyword and no leading space, unlike the messages built with put_head. The pong read by
// parse_pong carries a single number.
void ProtocolCodec::make_ping(OutputBuffer& out, int64_t timestamp, int64_t rtt)
{
    put_number(out, timestamp);
    out.put(' ');
    put_number(out, rtt);
    out.put('\n');
}

ProtocolCodec::UploadMessageBuilder ProtocolCodec::make_upload_message_builder()
{
    // The new builder counts from zero, so the buffer has to be emptied here for the count and the
    // body to agree.
    m_upload_body.reset();
    return UploadMessageBuilder(*this);
}

void ProtocolCodec::UploadMessageBuilder::add_changeset(uint64_t client_version, uint64_t server_version,
                                                        uint64_t origin_timestamp, uint64_t origin_file_ident,
                                                        const char* changeset, size_t changeset_size)
{
    OutputBuffer& body = m_codec.m_upload_body;
    // Every number, the last included, is followed by one space, and the raw bytes start right
    // after it: versions 5 and 2, timestamp 100, file 0 and the changeset "abc" give "5 2 100 0 3
    // abc". Size limits are not checked here; has_room_for is the separate test.
    for (uint64_t number : {client_version, server_version, origin_timestamp, origin_file_ident,
                            uint64_t(changeset_size)}) {
        put_number(body, number);
        body.put(' ');
    }
    body.write(changeset, std::streamsize(changeset_size));
    ++m_num_changesets;
}

bool ProtocolCodec::UploadMessageBuilder::has_room_for(size_t changeset_size) const noexcept
{
    // Each header held so far is counted at its length, the one to come (and
    // the head) at their longest.
    const size_t used = m_codec.m_upload_body.size();
    // The first comparison guards the second: without it the unsigned subtraction could wrap for
    // an oversized changeset and let it through.
    return changeset_size <= max_upload_changeset_size && used <= max_upload_changeset_size - changeset_size;
}

void ProtocolCodec::UploadMessageBuilder::make_upload_message(OutputBuffer& out, uint64_t session_ident)
{
    const OutputBuffer& body = m_codec.m_upload_body;
    const size_t size = body.size();
    if (size > compression_threshold) {
        // Compression reads the body buffer and writes to another one, so the plain body is still
        // intact for the fallback below when deflating does not make it smaller.
        const size_t compressed_size = util::compression::allocate_and_compress(
            m_codec.m_compress_arena, body.data(), size, m_codec.m_compressed);
        if (compressed_size < size) {
            put_head(out, "upload", session_ident, 1, uint64_t(size), uint64_t(compressed_size));
            out.write(m_codec.m_compressed.data(), std::streamsize(compressed_size));
            return;
        }
    }
    // The flag 0 marks a plain body, and the compressed size is then given as 0.
    put_head(out, "upload", session_ident, 0, uint64_t(size), 0);
    out.write(body.data(), std::streamsize(size));
}

// Returns void so that the parsers can report and leave in one `return` statement.
void ProtocolCodec::bad_syntax(ProtocolInputHandler& handler, const char* data, size_t size)
{
    m_logger.error("Bad syntax in input message '%1'", std::string_view(data, size));
    handler.handle_protocol_error(Client::Error::bad_syntax);
}

void ProtocolCodec::parse_message(ProtocolInputHandler& handler, const char* data, size_t size)
{
    const char* const end = data + size;
    // The keyword ends at whitespace of either kind, but the fields accept only a plain space.
    // "mark" followed by a tab is therefore a known message with bad syntax, while an empty
    // message has an empty keyword and ends up as unknown.
    const char* keyword_end = data;
    while (keyword_end != end && !is_space(*keyword_end))
        ++keyword_end;
    const std::string_view keyword(data, size_t(keyword_end - data));
    HeadReader head(keyword_end, end);

    if (keyword == "download") {
        parse_download(handler, data, size, head);
        return;
    }
    if (keyword == "unbound") {
        uint64_t session_ident;
        // Requiring rest() to be 0 refuses bytes after the line feed, since this message has no
        // body.
        if (!(head.field(session_ident) && head.expect('\n') && head.rest() == 0))
            return bad_syntax(handler, data, size);
        handler.receive_unbound(session_ident);
        return;
    }
    if (keyword == "error") {
        parse_error(handler, data, size, head);
        return;
    }
    if (keyword == "mark") {
        uint64_t session_ident, request_ident;
        if (!(head.field(session_ident) && head.field(request_ident) && head.expect('\n') && head.rest() == 0))
            return bad_syntax(handler, data, size);
        handler.receive_mark(session_ident, request_ident);
        return;
    }
    if (keyword == "alloc") {
        uint64_t session_ident, file_ident;
        if (!(head.field(session_ident) && head.field(file_ident) && head.expect('\n') && head.rest() == 0))
            return bad_syntax(handler, data, size);
        handler.receive_alloc(session_ident, file_ident);
        return;
    }
    if (keyword == "ident") {
        uint64_t session_ident, client_file_ident;
        int64_t salt;
        if (!(head.field(session_ident) && head.field(client_file_ident) && head.field(salt) && head.expect('\n') &&
              head.rest() == 0))
            return bad_syntax(handler, data, size);
        handler.receive_ident(session_ident, client_file_ident, salt);
        return;
    }
    m_logger.error("Unknown input message type '%1'", std::string_view(data, size));
    handler.handle_protocol_error(Client::Error::unknown_message);
}

void ProtocolCodec::parse_error(ProtocolInputHandler& handler, const char* data, size_t size, HeadReader& head)
{
    int error_code;
    uint64_t message_size, session_ident;
    bool try_again;
    // The text must fill the rest of the message exactly: with a size of 5, both 4 and 6 bytes
    // after the line feed are bad syntax. The && chain reads the fields in wire order and stops at
    // the first bad one.
    if (!(head.field(error_code) && head.field(message_size) && head.field(try_again) && head.field(session_ident) &&
          head.expect('\n') && head.rest() == message_size))
        return bad_syntax(handler, data, size);
    // Checked only after the syntax, so a malformed message is reported as such whatever its code
    // is.
    if (!get_protocol_error_message(error_code)) {
        m_logger.error("Bad error code");
        handler.handle_protocol_error(Client::Error::bad_error_code);
        return;
    }
    // The text is passed as a pointer into the received data, with its size and no terminating
    // null.
    handler.receive_error(error_code, head.pos(), size_t(message_size), try_again, session_ident);
}

void ProtocolCodec::parse_download(ProtocolInputHandler& handler, const char* data, size_t size, HeadReader& head)
{
    uint64_t session_ident;
    ProgressRecord progress;
    int is_body_compressed;
    uint64_t uncompressed_body_size, compressed_body_size;
    // The flag decides which of the two sizes must match the bytes after the head; nonzero values
    // count as compressed. For a plain body this ties the announced size to bytes already
    // received, which is why the size limit below is applied to compressed bodies only.
    if (!(head.field(session_ident) && head.field(progress.download_server_version) &&
          head.field(progress.download_client_version) && head.field(progress.latest_server_version) &&
          head.field(progress.latest_server_version_salt) && head.field(progress.upload_client_version) &&
          head.field(progress.upload_server_version) && head.field(progress.downloadable_bytes) &&
          head.field(is_body_compressed) && head.field(uncompressed_body_size) &&
          head.field(compressed_body_size) && head.expect('\n') &&
          head.rest() == (is_body_compressed ? compressed_body_size : uncompressed_body_size)))
        return bad_syntax(handler, data, size);

    const char* body = head.pos();
    if (is_body_compressed) {
        // The size comes from the server: it must not decide alone how much
        // memory the client reserves.
        if (uncompressed_body_size > m_max_message_size) {
            m_logger.error("Uncompressed body of DOWNLOAD message too large: %1 bytes", uncompressed_body_size);
            handler.handle_protocol_error(Client::Error::limits_exceeded);
            return;
        }
        // The buffer only grows, so later messages of the same or a smaller size reuse it. The
        // null test and the minimum of one byte give even an empty body a real pointer on first
        // use. The capacity is updated after the allocation, so if that throws, the old buffer and
        // its capacity still agree.
        if (m_inflated_capacity < uncompressed_body_size || !m_inflated) {
            const size_t capacity = std::max<size_t>(size_t(uncompressed_body_size), 1);
            m_inflated.reset(new char[capacity]);
            m_inflated_capacity = capacity;
        }
        // Fails unless the stream fills exactly the announced size.
        const std::error_code ec = util::compression::decompress(body, size_t(compressed_body_size),
                                                                 m_inflated.get(), size_t(uncompressed_body_size));
        if (ec) {
            m_logger.error("compression::inflate: %1", ec.message());
            handler.handle_protocol_error(Client::Error::bad_compression);
            return;
        }
        body = m_inflated.get();
    }
    m_logger.debug("Download message compression: is_body_compressed = %1, compressed_body_size=%2, "
                   "uncompressed_body_size=%3",
                   is_body_compressed, compressed_body_size, uncompressed_body_size);

    // Cleared at the start and not after the call, so entries left by an earlier message, or by
    // one refused halfway, never reach the handler; the vector keeps its storage.
    m_changesets.clear();
    HeadReader entries(body, body + uncompressed_body_size);
    // An empty body skips the loop and still leads to receive_download, with no changesets but
    // with the progress. Otherwise the last changeset must end exactly at the end of the body,
    // because leftover bytes are read as another header.
    while (entries.rest() > 0) {
        DownloadedChangeset changeset;
        uint64_t changeset_size;
        // The first number has no space before it, so number() is used here and not field(). The
        // space after the last number belongs to the header: in "5 2 100 3 3 3 abc" the data
        // starts at the a.
        if (!(entries.number(changeset.server_version) && entries.expect(' ') &&
              entries.number(changeset.last_integrated_client_version) && entries.expect(' ') &&
              entries.number(changeset.origin_timestamp) && entries.expect(' ') &&
              entries.number(changeset.origin_file_ident) && entries.expect(' ') &&
              entries.number(changeset.original_changeset_size) && entries.expect(' ') &&
              entries.number(changeset_size) && entries.expect(' '))) {
            m_logger.error("Bad changeset header syntax");
            handler.handle_protocol_error(Client::Error::bad_changeset_header_syntax);
            return;
        }
        // Compared as uint64_t before the narrowing to size_t below, which then loses nothing, and
        // before skip(), whose precondition it ensures.
        if (changeset_size > entries.rest()) {
            m_logger.error("Bad changeset size");
            handler.handle_protocol_error(Client::Error::bad_changeset_size);
            return;
        }
        if (changeset.server_version == 0) {
            m_logger.error("Bad server version");
            handler.handle_protocol_error(Client::Error::bad_server_version);
            return;
        }
        // Points into the received message or into m_inflated, so the next message that is
        // inflated may overwrite it.
        changeset.data = entries.pos();
        changeset.size = size_t(changeset_size);
        // Building the hex text is costly, so it is done only when it will be logged, and for at
        // most the first 1024 bytes; "..." marks a cut.
        if (m_logger.would_log(util::Logger::Level::trace)) {
            m_logger.trace("Received: DOWNLOAD CHANGESET(server_version=%1, client_version=%2, "
                           "origin_timestamp=%3, origin_file_ident=%4, original_changeset_size=%5, "
                           "changeset_size=%6)",
                           changeset.server_version, changeset.last_integrated_client_version,
                           changeset.origin_timestamp, changeset.origin_file_ident,
                           changeset.original_changeset_size, changeset_size);
            const size_t shown = std::min<size_t>(changeset.size, 1024);
            std::string hex = util::hex_text(changeset.data, shown, " ", 2);
            if (shown < changeset.size)
                hex += "...";
            m_logger.trace("Changeset: %1", hex);
        }
        m_changesets.push_back(changeset);
        entries.skip(changeset.size);
    }
    // Reached only when the whole body has parsed: an error in a later changeset means that the
    // handler gets none of the earlier ones and no progress either.
    handler.receive_download(session_ident, progress, m_changesets);
}

void ProtocolCodec::parse_pong(ProtocolInputHandler& handler, const char* data, size_t size)
{
    HeadReader payload(data, data + size);
    int64_t timestamp;
    // The number is signed, so a leading minus is accepted, and nothing may follow the line feed.
    if (!(payload.number(timestamp) && payload.expect('\n') && payload.rest() == 0))
        return bad_syntax(handler, data, size);
    handler.receive_pong(timestamp);
}

} // namespace sync
} // namespace ombix
