/*
 * Turns client messages into calls on a ServerInputHandler and server replies into message text.
 * parse_message splits off the keyword, reads the numeric head with a FieldReader, checks that the
 * announced body length equals the bytes left and then makes one handler call; an UPLOAD body goes
 * on to parse_upload, which inflates it if needed and cuts it into changesets. The make_ writers
 * go the other way and overwrite a string of the caller. The members of ServerProtocol are scratch
 * buffers reused from message to message, which is why parsing and make_download need an object
 * while the other writers do not.
 */
#include "sync/test_server/server_protocol.hpp"

#include <cstring>
#include <type_traits>

namespace ombix {
namespace sync {

namespace {

// Reads decimal fields as a client writes them: no sign but the minus of a
// negative signed value, no leading zero, exactly one separator after each.
class FieldReader {
public:
    FieldReader(const char* data, size_t size, size_t pos) noexcept
        : m_data(data)
        , m_size(size)
        , m_pos(pos)
    {
    }
    size_t pos() const noexcept
    {
        return m_pos;
    }
    // Reads one field and its separator and moves past both. On failure the position stays
    // wherever reading stopped and `value` may hold a partial number, so callers give up on the
    // whole message.
    bool u64(uint64_t& value, char separator) noexcept
    {
        const size_t begin = m_pos;
        value = 0;
        while (m_pos < m_size && m_data[m_pos] >= '0' && m_data[m_pos] <= '9') {
            const uint64_t digit = uint64_t(m_data[m_pos] - '0');
            // Tests for overflow before multiplying, since unsigned arithmetic would wrap
            // unnoticed. With value 1844674407370955161 a digit 5 passes and gives UINT64_MAX,
            // while a digit 6 lowers the limit to 1844674407370955160 and is refused.
            if (value > (UINT64_MAX - digit) / 10)
                return false;
            value = value * 10 + digit;
            ++m_pos;
        }
        // An empty field or one such as "007" fails, but a lone "0" passes.
        if (m_pos == begin || (m_data[begin] == '0' && m_pos - begin > 1))
            return false;
        return separator_at(separator);
    }
    bool s64(int64_t& value, char separator) noexcept
    {
        const bool negative = m_pos < m_size && m_data[m_pos] == '-';
        if (negative)
            ++m_pos;
        uint64_t magnitude;
        if (!u64(magnitude, separator))
            return false;
        // "-0" is refused, so zero has one spelling. The negative range reaches one further than
        // the positive: 9223372036854775808 is accepted after a minus and refused without one.
        if (negative ? (magnitude == 0 || magnitude > uint64_t(INT64_MAX) + 1) : magnitude > uint64_t(INT64_MAX))
            return false;
        // Negating in unsigned arithmetic lets INT64_MIN through, whose magnitude has no positive
        // int64_t.
        value = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
        return true;
    }
    bool flag(bool& value, char separator) noexcept
    {
        uint64_t v;
        // u64 already rejects "01", so exactly "0" and "1" get through.
        if (!u64(v, separator) || v > 1)
            return false;
        value = v == 1;
        return true;
    }

private:
    const char* m_data;
    size_t m_size;
    size_t m_pos;

    bool separator_at(char separator) noexcept
    {
        // The bounds test comes first, so a head that ends without its separator fails and nothing
        // past the end is read.
        if (m_pos >= m_size || m_data[m_pos] != separator)
            return false;
        ++m_pos;
        return true;
    }
};

void append_u64(std::string& out, uint64_t value)
{
    // UINT64_MAX has 20 digits. They come out lowest first and are then copied backwards; the do
    // loop makes zero give one digit.
    char digits[20];
    size_t n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value);
    while (n)
        out += digits[--n];
}

void append_s64(std::string& out, int64_t value)
{
    if (value < 0) {
        out += '-';
        // Subtracting from zero after the cast avoids the signed overflow of negating INT64_MIN.
        append_u64(out, 0 - uint64_t(value));
    }
    else {
        append_u64(out, uint64_t(value));
    }
}

template <class Field>
void append_field(std::string& out, Field value)
{
    out += ' ';
    // Both branches are compiled for each field type, hence the casts.
    if (std::is_signed<Field>::value)
        append_s64(out, int64_t(value));
    else
        append_u64(out, uint64_t(value));
}

/// Each field after a space, then the line feed.
template <class... Fields>
void append_fields(std::string& out, Fields... fields)
{
    (append_field(out, fields), ...);
    out += '\n';
}

} // namespace

void ServerProtocol::parse_message(ServerInputHandler& handler, const char* data, size_t size)
{
    const char* space = static_cast<const char*>(std::memchr(data, ' ', size));
    const std::string keyword(data, space ? size_t(space - data) : size);
    // The reader starts after the space that ends the keyword. Without a space it would start past
    // the end, but that case returns below before anything is read.
    FieldReader r(data, size, keyword.size() + 1);
    const auto bad = [&] {
        handler.receive_bad_message(ProtocolError::bad_syntax, "Bad syntax in input message '" + keyword + "'");
    };
    // The position after the head plus the body size must be the message size.
    const auto body_fits = [&](uint64_t body_size) { return body_size == size - r.pos(); };
    uint64_t session;
    if (!space) {
        handler.receive_bad_message(ProtocolError::unknown_message, "Unknown input message type '" + keyword + "'");
        return;
    }
    if (keyword == "bind") {
        uint64_t path_size, token_size;
        bool need_ident;
        // The fields are read in wire order and reading stops at the first bad one. Both sizes are
        // compared with the message size before they are added, because two huge values could wrap
        // to a sum that happens to fit.
        if (!r.u64(session, ' ') || !r.u64(path_size, ' ') || !r.u64(token_size, ' ') ||
            !r.flag(need_ident, '\n') || path_size > size || token_size > size ||
            !body_fits(path_size + token_size))
            return bad();
        // The path and the token lie back to back: with sizes 3 and 5 the path is bytes 0 to 2 of
        // the body and the token bytes 3 to 7.
        const char* body = data + r.pos();
        handler.receive_bind(session, std::string(body, path_size), std::string(body + path_size, token_size),
                             need_ident);
    }
    else if (keyword == "refresh") {
        uint64_t token_size;
        if (!r.u64(session, ' ') || !r.u64(token_size, '\n') || !body_fits(token_size))
            return bad();
        handler.receive_refresh(session, std::string(data + r.pos(), token_size));
    }
    else if (keyword == "ident") {
        ClientFileIdentity identity;
        uint64_t scan_server, scan_client, latest;
        int64_t latest_salt;
        // An IDENT consists of its head alone, so a single byte after the line feed makes it
        // malformed.
        if (!r.u64(session, ' ') || !r.u64(identity.ident, ' ') || !r.s64(identity.salt, ' ') ||
            !r.u64(scan_server, ' ') || !r.u64(scan_client, ' ') || !r.u64(latest, ' ') ||
            !r.s64(latest_salt, '\n') || !body_fits(0))
            return bad();
        handler.receive_ident(session, identity, scan_server, scan_client, latest, latest_salt);
    }
    else if (keyword == "upload") {
        bool compressed;
        uint64_t uncompressed_size, compressed_size;
        // The head carries both sizes whether or not the body is compressed; the flag picks the
        // one that has to match the bytes that follow.
        if (!r.u64(session, ' ') || !r.flag(compressed, ' ') || !r.u64(uncompressed_size, ' ') ||
            !r.u64(compressed_size, '\n') || !body_fits(compressed ? compressed_size : uncompressed_size))
            return bad();
        parse_upload(handler, session, compressed, uncompressed_size, data + r.pos(), size - r.pos());
    }
    else if (keyword == "mark") {
        uint64_t request;
        if (!r.u64(session, ' ') || !r.u64(request, '\n') || !body_fits(0))
            return bad();
        handler.receive_mark(session, request);
    }
    else if (keyword == "alloc" || keyword == "unbind") {
        if (!r.u64(session, '\n') || !body_fits(0))
            return bad();
        if (keyword == "alloc")
            handler.receive_alloc(session);
        else
            handler.receive_unbind(session);
    }
    else {
        handler.receive_bad_message(ProtocolError::unknown_message, "Unknown input message type '" + keyword + "'");
    }
}

// Hands the whole list over at once: if one changeset header is bad, the handler gets the error
// and none of the changesets before it. An empty body gives an empty list.
void ServerProtocol::parse_upload(ServerInputHandler& handler, uint64_t session, bool compressed,
                                  uint64_t uncompressed_size, const char* body, size_t body_size)
{
    if (compressed) {
        // The claimed size is checked before the buffer is resized to it, so the claim alone
        // cannot cause a larger allocation.
        if (uncompressed_size > max_uncompressed_body_size) {
            handler.receive_bad_message(ProtocolError::limits_exceeded, "Inflated UPLOAD body too large");
            return;
        }
        m_inflated.resize(size_t(uncompressed_size));
        if (std::error_code ec =
                util::compression::decompress(body, body_size, m_inflated.data(), m_inflated.size())) {
            handler.receive_bad_message(ProtocolError::bad_decompression, "compression::inflate: " + ec.message());
            return;
        }
        // From here on both kinds of body are read alike; the views below then point into
        // m_inflated instead of the message.
        body = m_inflated.data();
        body_size = m_inflated.size();
    }
    m_uploaded.clear();
    FieldReader r(body, body_size, 0);
    while (r.pos() < body_size) {
        UploadedChangeset c;
        uint64_t changeset_size;
        if (!r.u64(c.client_version, ' ') || !r.u64(c.last_integrated_server_version, ' ') ||
            !r.u64(c.origin_timestamp, ' ') || !r.u64(c.origin_file_ident, ' ') || !r.u64(changeset_size, ' ')) {
            handler.receive_bad_message(ProtocolError::bad_changeset_header_syntax, "Bad changeset header syntax");
            return;
        }
        // Compared with the bytes left rather than added to the position, which could wrap. With
        // 10 bytes left, 10 is accepted and 11 is not.
        if (changeset_size > body_size - r.pos()) {
            handler.receive_bad_message(ProtocolError::bad_changeset_size, "Bad changeset size");
            return;
        }
        c.data = body + r.pos();
        c.size = size_t(changeset_size);
        m_uploaded.push_back(c);
        // The changeset is raw bytes, so a new reader starts behind it. For the body "3 2 100 0 4
        // abcd" the header takes 12 bytes, the data is "abcd" and the next reader starts at 16,
        // the end of the body.
        r = FieldReader(body, body_size, r.pos() + c.size);
    }
    handler.receive_upload(session, m_uploaded);
}

bool ServerProtocol::parse_ping(const char* data, size_t size, int64_t& timestamp, int64_t& rtt) noexcept
{
    FieldReader r(data, size, 0);
    // The last test refuses bytes after the line feed.
    return r.s64(timestamp, ' ') && r.s64(rtt, '\n') && r.pos() == size;
}

void ServerProtocol::make_download(std::string& out, uint64_t session_ident, const DownloadBatch& batch)
{
    // The body is built before the head, because the head announces its plain and its compressed
    // size.
    m_body.clear();
    for (const DownloadBatch::Entry& e : batch.entries) {
        const ServerChangeset& c = *e.changeset;
        // Each field of an entry is followed by a space, the last one too.
        for (uint64_t field : {c.server_version, e.last_integrated_client_version, c.origin_timestamp,
                               c.origin_file_ident, c.original_size, uint64_t(c.changeset.size())}) {
            append_u64(m_body, field);
            m_body += ' ';
        }
        m_body += c.changeset;
    }
    size_t compressed_size = 0;
    if (m_body.size() > compression_threshold) {
        compressed_size = util::compression::allocate_and_compress(m_arena, m_body.data(), m_body.size(),
                                                                   m_compressed);
        // A result that is no smaller is dropped. The zero then stands for an uncompressed body:
        // the flag and the compressed size in the head both come from it.
        if (compressed_size >= m_body.size())
            compressed_size = 0;
    }
    const ProgressRecord& p = batch.progress;
    out = "download";
    append_fields(out, session_ident, p.download_server_version, p.download_client_version,
                  p.latest_server_version, p.latest_server_version_salt, p.upload_client_version,
                  p.upload_server_version, p.downloadable_bytes, int(compressed_size != 0), uint64_t(m_body.size()),
                  uint64_t(compressed_size));
    if (compressed_size)
        out.append(m_compressed.data(), compressed_size);
    else
        out += m_body;
}

void ServerProtocol::make_ident(std::string& out, uint64_t session_ident, const ClientFileIdentity& identity)
{
    out = "ident";
    append_fields(out, session_ident, identity.ident, identity.salt);
}

void ServerProtocol::make_mark(std::string& out, uint64_t session_ident, uint64_t request_ident)
{
    out = "mark";
    append_fields(out, session_ident, request_ident);
}

void ServerProtocol::make_unbound(std::string& out, uint64_t session_ident)
{
    out = "unbound";
    append_fields(out, session_ident);
}

void ServerProtocol::make_error(std::string& out, int error_code, const std::string& message, bool try_again,
                                uint64_t session_ident)
{
    out = "error";
    // The length of the text stands in the head and the text follows the line feed. Code 5, text
    // "abc", no retry and session 7 give "error 5 3 0 7", a line feed and "abc".
    append_fields(out, error_code, uint64_t(message.size()), int(try_again), session_ident);
    out += message;
}

void ServerProtocol::make_pong(std::string& out, int64_t timestamp)
{
    // Unlike the other writers this one puts no keyword in front; the WebSocket opcode tells a
    // pong apart.
    out.clear();
    append_s64(out, timestamp);
    out += '\n';
}

} // namespace sync
} // namespace ombix
