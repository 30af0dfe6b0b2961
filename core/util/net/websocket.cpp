/*
 * Opens a WebSocket as a client, then reads and writes frames, with frame I/O and results going
 * through the Config object. The handshake sends an HTTP upgrade request, and its checked response
 * starts a loop that alternates reads with steps of the state machine in m_reader, delivering each
 * whole message or control frame. Writes build one frame at a time in a buffer of their own.
 * Errors and stop() set m_stopped, which ends the loop; a new handshake clears it.
 */
#include "core/util/net/websocket.hpp"

#include "core/util/base64.hpp"
#include "core/util/error_category.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ombix {
namespace util {
namespace websocket {
namespace {

constexpr size_t message_buffer_size = 2048;
constexpr size_t write_buffer_size = 2048;

// An error's value is its index in the table, so the messages must stay in the order of the Error
// enumerators' values. Values outside 0 to 21 give "Unknown error".
class ErrorCategory : public std::error_category {
public:
    const char* name() const noexcept override
    {
        return "ombix::util::websocket::Error";
    }
    std::string message(int value) const override
    {
        static const char* const messages[] = {
            "Bad WebSocket request malformed HTTP",
            "Bad WebSocket request header: Upgrade",
            "Bad WebSocket request header: Connection",
            "Bad WebSocket request header: Sec-Websocket-Version",
            "Bad WebSocket request header: Sec-Websocket-Key",
            "Bad WebSocket response invalid HTTP",
            "Bad WebSocket response 2xx successful",
            "Bad WebSocket response 200 ok",
            "Bad WebSocket response 3xx redirection",
            "Bad WebSocket response 301 moved permanently",
            "Bad WebSocket response 4xx client errors",
            "Bad WebSocket response 401 unauthorized",
            "Bad WebSocket response 403 forbidden",
            "Bad WebSocket response 404 not found",
            "Bad WebSocket response 5xx server error",
            "Bad WebSocket response 500 internal server error",
            "Bad WebSocket response 502 bad gateway",
            "Bad WebSocket response 503 service unavailable",
            "Bad WebSocket response 504 gateway timeout",
            "Bad Websocket response unexpected status code",
            "Bad WebSocket response header protocol violation",
            "Ill-formed WebSocket message",
        };
        if (value < 0 || size_t(value) >= sizeof messages / sizeof messages[0])
            return "Unknown error";
        return messages[value];
    }
};

const ErrorCategory g_category;

bool is_canceled(const std::error_code& ec) noexcept
{
    return ec == system_error_code(ECANCELED);
}

// XOR with the key byte (offset + i) mod 4, eight bytes at a time.
void apply_mask(char* dest, const char* src, size_t size, const unsigned char key[4]) noexcept
{
    uint64_t word_key;
    unsigned char pattern[8];
    for (int i = 0; i < 8; ++i)
        pattern[i] = key[i % 4];
    // The key is repeated in memory order and copied as it lies, so the word XOR gives the same
    // bytes on either endianness.
    std::memcpy(&word_key, pattern, 8);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, src + i, 8);
        word ^= word_key;
        std::memcpy(dest + i, &word, 8);
    }
    // i is a multiple of 8 here, so i % 4 still lines up with the key: of 13 bytes, the last five
    // use key bytes 0, 1, 2, 3, 0.
    for (; i < size; ++i)
        dest[i] = char(src[i] ^ key[i % 4]);
}

// The accept value is the base64 form of the SHA-1 digest of key and GUID. The key goes in as its
// base64 text, not as the 16 bytes it encodes.
std::string expected_accept(const std::string& key)
{
    static const char guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    const std::string text = key + guid;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &digest_size, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("SHA-1 digest failed");
    char out[base64_encoded_size(20)];
    const size_t n = base64_encode(reinterpret_cast<const char*>(digest), digest_size, out, sizeof out);
    return std::string(out, n);
}

} // namespace

const std::error_category& error_category() noexcept
{
    return g_category;
}

std::error_code make_error_code(Error e) noexcept
{
    return std::error_code(int(e), g_category);
}

// Codes with an error of their own are tested before the range that contains them, which would
// otherwise hide them: 301 has its own error, 302 gets the 3xx one.
Error error_for_status(int status) noexcept
{
    if (status == 200)
        return Error::bad_response_200_ok;
    if (status >= 201 && status <= 299)
        return Error::bad_response_2xx_successful;
    if (status == 301)
        return Error::bad_response_301_moved_permanently;
    if (status >= 300 && status <= 399)
        return Error::bad_response_3xx_redirection;
    if (status == 401)
        return Error::bad_response_401_unauthorized;
    if (status == 404)
        return Error::bad_response_404_not_found;
    if (status == 403)
        return Error::bad_response_403_forbidden;
    if (status >= 400 && status <= 499)
        return Error::bad_response_4xx_client_errors;
    if (status == 500)
        return Error::bad_response_500_internal_server_error;
    if (status == 502)
        return Error::bad_response_502_bad_gateway;
    if (status == 503)
        return Error::bad_response_503_service_unavailable;
    if (status == 504)
        return Error::bad_response_504_gateway_timeout;
    if (status >= 500 && status <= 599)
        return Error::bad_response_5xx_server_error;
    return Error::bad_response_unexpected_status_code;
}

WebSocket::WebSocket(Config& config)
    : m_config(config)
    , m_logger(config.get_logger())
{
    m_logger.debug("WebSocket::Websocket()");
}

WebSocket::~WebSocket() = default;

// Hands out bytes from a pool, so that not every 4-byte frame key costs a RAND_bytes call. When
// fewer than size bytes are left, the whole pool is refilled. size must not exceed the pool.
// Throws when the generator fails.
void WebSocket::random_bytes(unsigned char* out, size_t size)
{
    if (m_random_pos + size > sizeof m_random) {
        if (RAND_bytes(m_random, int(sizeof m_random)) != 1)
            throw std::runtime_error("No random bytes for the WebSocket");
        m_random_pos = 0;
    }
    std::memcpy(out, m_random + m_random_pos, size);
    // Used bytes are wiped, so that no key is ever handed out twice.
    std::memset(m_random + m_random_pos, 0, size);
    m_random_pos += size;
}

void WebSocket::initiate_client_handshake(const std::string& request_uri, const std::string& host,
                                          const std::string& sec_websocket_protocol, HTTPHeaders headers)
{
    m_logger.debug("WebSocket::initiate_client_handshake()");
    m_stopped = false;
    m_client = true;

    unsigned char nonce[16];
    random_bytes(nonce, sizeof nonce);
    char key[base64_encoded_size(16)];
    m_key.assign(key, base64_encode(reinterpret_cast<const char*>(nonce), sizeof nonce, key, sizeof key));

    m_http_client = std::make_unique<HTTPClient<Config>>(m_config, m_logger);
    reset_reader();

    HTTPRequest request;
    request.method = HTTPMethod::Get;
    request.path = request_uri;
    request.headers = std::move(headers);
    // Set after the caller's headers are moved in, so these values replace any the caller gave
    // under the same names.
    request.headers["Host"] = host;
    request.headers["Upgrade"] = "websocket";
    request.headers["Connection"] = "Upgrade";
    request.headers["Sec-WebSocket-Key"] = m_key;
    request.headers["Sec-WebSocket-Version"] = "13";
    request.headers["Sec-WebSocket-Protocol"] = sec_websocket_protocol;
    m_logger.trace("HTTP request =\n%1", request);

    m_http_client->async_request(request, [this](HTTPResponse response, std::error_code ec) {
        handle_http_response(std::move(response), ec);
    });
}

// Each failure sets m_stopped before it reports to m_config, and returns right after the callback.
// A cancelled request returns before any member is touched.
void WebSocket::handle_http_response(HTTPResponse response, std::error_code ec)
{
    if (is_canceled(ec))
        return;
    if (ec == HTTPParserError::malformed_response) {
        m_stopped = true;
        m_logger.error("WebSocket: Received malformed HTTP response");
        m_config.on_handshake_error(Error::bad_response_invalid_http, HTTPHeaders());
        return;
    }
    if (ec) {
        m_stopped = true;
        reset_reader();
        m_config.on_write_error(ec);
        return;
    }
    if (m_stopped)
        return;
    m_logger.debug("WebSocket::handle_http_response_received()");
    m_logger.trace("HTTP response = %1", response);

    if (response.status != 101) {
        m_stopped = true;
        m_logger.error("Websocket: Expected HTTP response 101 Switching Protocols, but received:\n%1", response);
        m_config.on_handshake_error(error_for_status(response.status), response.headers);
        return;
    }
    auto accept = response.headers.find("Sec-WebSocket-Accept");
    if (accept == response.headers.end() || accept->second != expected_accept(m_key)) {
        m_stopped = true;
        m_logger.error("Websocket: HTTP response has invalid websocket headers.HTTP response = \n%1", response);
        m_config.on_handshake_error(Error::bad_response_header_protocol_violation, response.headers);
        return;
    }
    m_accept = accept->second;
    m_config.on_handshake_completed(response.headers);
    // The callback may have called stop(), and then no read must start.
    if (!m_stopped) {
        reset_reader();
        frame_reader_loop();
    }
}

// A read that completes later finds m_stopped set and does not continue the loop. A write that
// completes later still runs its handler.
void WebSocket::stop() noexcept
{
    m_stopped = true;
    reset_reader();
}

// The buffer and the handler are members in use until the write completes, so the next call must
// wait for handler, which must not be empty. data is copied before this returns and need not
// outlive the call. After a cancelled or failed write the handler is not called.
void WebSocket::async_write_frame(bool fin, int opcode, const char* data, size_t size, std::function<void()> handler)
{
    unsigned char key[4];
    // Drawn first because it can throw, while the buffer and the handler are still as they were.
    if (m_client)
        random_bytes(key, sizeof key);
    // 14 is the longest header: 2 bytes, 8 of extended length and 4 of key.
    if (m_write_buffer_size < size + 14) {
        m_write_buffer.reset(new char[size + 14]);
        m_write_buffer_size = size + 14;
    }
    m_write_handler = std::move(handler);

    char* out = m_write_buffer.get();
    out[0] = char(opcode | (fin ? 0x80 : 0));
    const char mask_bit = char(m_client ? 0x80 : 0);
    size_t header = 2;
    // The shortest of three length forms is used, the longer ones in network byte order: 125 fits
    // the second byte, 300 gives 126, 1, 44, and 70000 gives 127 and eight bytes ending in 1, 17,
    // 112.
    if (size <= 125) {
        out[1] = char(mask_bit | char(size));
    }
    else if (size <= 65535) {
        out[1] = char(mask_bit | 126);
        out[2] = char(size >> 8);
        out[3] = char(size);
        header = 4;
    }
    else {
        out[1] = char(mask_bit | 127);
        for (int i = 0; i < 8; ++i)
            out[2 + i] = char(uint64_t(size) >> (56 - 8 * i));
        header = 10;
    }
    if (m_client) {
        std::memcpy(out + header, key, 4);
        header += 4;
        apply_mask(out + header, data, size, key);
    }
    else if (size) {
        std::memcpy(out + header, data, size);
    }

    m_config.async_write(out, header + size, [this](std::error_code ec, size_t) {
        if (is_canceled(ec))
            return;
        if (ec) {
            m_stopped = true;
            reset_reader();
            m_config.on_write_error(ec);
            return;
        }
        // Gives back the memory of a large frame. This has to come before done(), which may start
        // the next frame in this buffer.
        if (m_write_buffer_size > write_buffer_size) {
            m_write_buffer.reset(new char[write_buffer_size]);
            m_write_buffer_size = write_buffer_size;
        }
        // Moved out before the call, since done may call async_write_frame() and so set
        // m_write_handler anew.
        std::function<void()> done = std::move(m_write_handler);
        m_write_handler = nullptr;
        done();
    });
}

// A step returns true when it needs next_size bytes at next_dest, and false on an error or a
// delivery. The read's completion calls this again, and m_reader holds the state to resume from.
void WebSocket::frame_reader_loop()
{
    for (;;) {
        if (frame_reader_step()) {
            if (m_reader.next_size == 0)
                continue; // an empty payload needs no read
            m_config.async_read(m_reader.next_dest, m_reader.next_size, [this](std::error_code ec, size_t) {
                if (is_canceled(ec))
                    return;
                if (ec) {
                    m_stopped = true;
                    reset_reader();
                    m_config.on_read_error(ec);
                    return;
                }
                if (!m_stopped)
                    frame_reader_loop();
            });
            return;
        }
        if (m_reader.protocol_error) {
            m_stopped = true;
            m_config.on_protocol_error(Error::bad_message);
            return;
        }
        // A callback ends the loop by returning false, after which no member is read, or by
        // calling stop() and returning true.
        if (!deliver() || m_stopped)
            return;
    }
}

// The state tells what has just finished: 0 nothing yet, 1 the two header bytes, 2 the extended
// length and key, 3 the payload, 4 a delivery. Call it only when the bytes last asked for have
// arrived.
bool WebSocket::frame_reader_step()
{
    FrameReader& r = m_reader;
    switch (r.state) {
        case 0:
            r.delivery_pending = false;
            r.protocol_error = false;
            r.state = 1;
            r.message.resize(message_buffer_size);
            r.message_opcode = 0;
            r.assembled = 0;
            expect(r.header, 2);
            return true;
        case 1:
            return header_step();
        case 2:
            return extension_step();
        case 3:
            return payload_step();
        default:
            // 4: after a delivery. A control frame leaves the data message in
            // progress, so control frames may come between its fragments.
            r.state = 1;
            r.delivery_pending = false;
            if (r.opcode <= 2) {
                r.message.resize(message_buffer_size);
                r.message_opcode = 0;
                r.assembled = 0;
            }
            expect(r.header, 2);
            return true;
    }
}

bool WebSocket::protocol_error(const char* why)
{
    m_logger.error("WebSocket: %1", why);
    m_reader.protocol_error = true;
    return false;
}

// Decodes the first two bytes and checks them against the message in progress. For a client, 0x81
// 0x05 is a final, unmasked text frame of 5 bytes, so the payload is read next without an
// extension.
bool WebSocket::header_step()
{
    FrameReader& r = m_reader;
    const unsigned char b0 = static_cast<unsigned char>(r.header[0]);
    const unsigned char b1 = static_cast<unsigned char>(r.header[1]);
    r.fin = (b0 & 0x80) != 0;
    r.opcode = b0 & 0x0f;
    r.masked = (b1 & 0x80) != 0;
    r.length_code = b1 & 0x7f;
    if (b0 & 0x70)
        return protocol_error("reserved bit set");
    const int op = r.opcode;
    if (op != 0 && op != 1 && op != 2 && op != 8 && op != 9 && op != 10)
        return protocol_error("unknown opcode");
    // Only a client masks its frames.
    if (r.masked == m_client)
        return protocol_error(m_client ? "masked frame from the server" : "unmasked frame from the client");
    if (op >= 8) {
        if (!r.fin || r.length_code > 125)
            return protocol_error("fragmented or long control frame");
    }
    else if (op == 0) {
        if (r.message_opcode == 0)
            return protocol_error("continuation without a message");
    }
    else {
        if (r.message_opcode != 0)
            return protocol_error("new message inside a fragmented one");
        // Stays set until the message is delivered, and so also tells whether a fragmented message
        // is open.
        r.message_opcode = op;
    }
    // One more read takes the rest of the header: 2 or 8 bytes of length, plus 4 of key when
    // masked, hence 6 and 12.
    if (r.length_code == 126) {
        r.state = 2;
        expect(r.ext, r.masked ? 6 : 2);
    }
    else if (r.length_code == 127) {
        r.state = 2;
        expect(r.ext, r.masked ? 12 : 8);
    }
    else if (r.masked) {
        r.payload_length = uint64_t(r.length_code);
        r.state = 2;
        expect(r.ext, 4);
    }
    else {
        r.payload_length = uint64_t(r.length_code);
        expect_payload();
        return !r.protocol_error;
    }
    return true;
}

bool WebSocket::extension_step()
{
    FrameReader& r = m_reader;
    const unsigned char* e = reinterpret_cast<const unsigned char*>(r.ext);
    if (r.length_code == 126) {
        // Network byte order: bytes 1 and 44 make 300.
        r.payload_length = uint64_t(e[0]) << 8 | e[1];
        r.key_pos = 2;
    }
    else if (r.length_code == 127) {
        if (e[0] | e[1] | e[2] | e[3])
            return protocol_error("frame length of 2^32 bytes or more");
        r.payload_length = uint64_t(e[4]) << 24 | uint64_t(e[5]) << 16 | uint64_t(e[6]) << 8 | e[7];
        r.key_pos = 8;
    }
    else {
        r.key_pos = 0;
    }
    expect_payload();
    return !r.protocol_error;
}

// Chooses where the payload goes. Control frames have a buffer of their own, which keeps a
// half-assembled message intact, and header_step() has held them to 125 bytes. The limit covers
// the whole message: at 1000 with 800 assembled, a fragment of 200 passes and one of 201 fails.
void WebSocket::expect_payload()
{
    FrameReader& r = m_reader;
    r.state = 3;
    if (r.opcode >= 8) {
        expect(r.control, size_t(r.payload_length));
        return;
    }
    // Checked before the buffer grows: a peer cannot make it take more.
    if (r.payload_length > m_max_message_size - r.assembled) {
        m_logger.error("WebSocket: message larger than the limit of %1 bytes", m_max_message_size);
        r.protocol_error = true;
        return;
    }
    const size_t needed = r.assembled + size_t(r.payload_length);
    if (r.message.size() < needed)
        r.message.resize(needed);
    // The address is taken after the resize, which may move the buffer; the fragment lands right
    // behind the earlier ones.
    expect(r.message.data() + r.assembled, size_t(r.payload_length));
}

bool WebSocket::payload_step()
{
    FrameReader& r = m_reader;
    if (r.masked) {
        unsigned char key[4];
        std::memcpy(key, r.ext + r.key_pos, 4);
        // next_dest and next_size still describe the payload just read. Unmasking in place works
        // because apply_mask() loads each word before storing it, and the key starts afresh with
        // every frame.
        apply_mask(r.next_dest, r.next_dest, r.next_size, key);
    }
    if (r.opcode >= 8) {
        r.state = 4;
        r.delivery_opcode = r.opcode;
        r.delivery_data = r.control;
        r.delivery_size = size_t(r.payload_length);
        r.delivery_pending = true;
        return false;
    }
    r.assembled += size_t(r.payload_length);
    if (r.fin) {
        r.state = 4;
        r.delivery_opcode = r.message_opcode;
        r.delivery_data = r.message.data();
        r.delivery_size = r.assembled;
        r.delivery_pending = true;
        return false;
    }
    // More fragments follow: assembled and message_opcode are kept, and only the next header is
    // asked for.
    r.state = 1;
    expect(r.header, 2);
    return true;
}

// A fragmented message arrives under the opcode of its first frame, and header_step() lets no
// others through, so the default case is 10, a pong. The data lies in the reader's buffers, which
// later frames overwrite, so a callback must copy what it wants to keep.
bool WebSocket::deliver()
{
    const FrameReader& r = m_reader;
    switch (r.delivery_opcode) {
        case 1:
            return m_config.on_text_message(r.delivery_data, r.delivery_size);
        case 2:
            return m_config.on_binary_message(r.delivery_data, r.delivery_size);
        case 8:
            return m_config.on_close_frame(r.delivery_data, r.delivery_size);
        case 9:
            return m_config.on_ping(r.delivery_data, r.delivery_size);
        default:
            return m_config.on_pong(r.delivery_data, r.delivery_size);
    }
}

} // namespace websocket
} // namespace util
} // namespace ombix
