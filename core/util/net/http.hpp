#ifndef OMBIX_UTIL_NET_HTTP_HPP
#define OMBIX_UTIL_NET_HTTP_HPP

// The records of a minimal HTTP/1.1 exchange, their wire form, and the
// parsing of a response's status and header lines. The client that runs an
// exchange over a transport is in http_client.hpp.

#include "core/util/logger.hpp"
#include "core/util/optional.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

namespace ombix {
namespace util {

/// Orders header names by their ASCII lower-case form (other bytes compare
/// unchanged, as signed chars); a prefix sorts first.
struct CaseInsensitiveCompare {
    bool operator()(const std::string& a, const std::string& b) const noexcept;
};

/// Names equal ignoring case are one key; the first spelling is kept. The
/// map order is the order headers are written in.
using HTTPHeaders = std::map<std::string, std::string, CaseInsensitiveCompare>;

enum class HTTPMethod { Options, Get, Head, Post, Put, Delete, Trace, Connect };

struct HTTPRequest {
    HTTPMethod method = HTTPMethod::Get;
    HTTPHeaders headers;
    std::string path;
    Optional<std::string> body;
};

struct HTTPResponse {
    int status = 0;
    HTTPHeaders headers;
    Optional<std::string> body;
};

/// Category "HTTP Parser Error". The client produces content_too_long,
/// malformed_response and headers_too_long.
enum class HTTPParserError {
    none = 0,
    content_too_long,
    header_line_too_long,
    malformed_response,
    malformed_request,
    headers_too_long,
};

const std::error_category& http_parser_error_category() noexcept;
std::error_code make_error_code(HTTPParserError) noexcept;

/// The reason phrase of a status, empty for a status without one.
const char* http_status_reason(int status) noexcept;

/// Whether `text` holds a carriage return, a line feed or a NUL, any of which
/// would end a line of a request early.
bool has_line_break_or_nul(const std::string& text) noexcept;

/// Throws std::invalid_argument, naming the header, when a header name or
/// value holds a carriage return, a line feed or a NUL: written out, it would
/// end the header line early and start another.
void check_header_field(const std::string& name, const std::string& value);

/// The wire form of a request: the request line ("/" for an empty path),
/// the headers in map order with their values trimmed, a blank line, the
/// body. Throws std::runtime_error "Body provided but no Content-Length (or
/// vice versa)." when a Content-Length header is present without a body or
/// the reverse, and std::invalid_argument for a header check_header_field
/// refuses or a path holding CR, LF or NUL; nothing is appended then.
void write_request(std::string& out, const HTTPRequest&);

/// write_request with the value of an Authorization header replaced by
/// "<redacted>", for logs: credentials never reach them.
void write_request_redacted(std::string& out, const HTTPRequest&);

/// The wire form of a response, with the same Content-Length rule.
void write_response(std::string& out, const HTTPResponse&);

/// Log printing in wire form. A request is printed redacted. A response that
/// breaks the Content-Length rule is printed without its body, so that
/// logging never throws.
std::ostream& operator<<(std::ostream&, const HTTPRequest&);
std::ostream& operator<<(std::ostream&, const HTTPResponse&);

/// Parses a response's status line; false, with the cause logged at error
/// level, when it is not "HTTP/1.1", one space and a status the client
/// knows, optionally followed by a space and a reason.
bool parse_status_line(const char* line, size_t size, Logger&, int& status, std::string& reason);

/// Splits a header line ("Name: value", line feed included) into its trimmed
/// name and value; false, logged, when it has no colon or an empty name.
bool parse_header_line(const char* line, size_t size, Logger&, std::string& name, std::string& value);

/// The value of a Content-Length header as a decimal number after optional
/// white space, stopping at the first non-digit; none when there is no
/// number.
Optional<uint64_t> parse_content_length(const std::string& value);

} // namespace util
} // namespace ombix

namespace std {
template <>
struct is_error_code_enum<ombix::util::HTTPParserError> : true_type {};
} // namespace std

#endif
