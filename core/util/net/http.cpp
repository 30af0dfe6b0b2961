/*
 * Builds the text of HTTP/1.1 requests and responses and parses the status and header lines of a
 * reply. Every path that prints a request goes through write_request_impl, which finishes its
 * checks before it appends, so a refused request leaves the output untouched. Its flags choose
 * whether the wire checks run and whether an Authorization value is masked. The two line parsers
 * set their reference parameters only on success and log the line they refuse.
 */
#include "core/util/net/http.hpp"

#include "core/util/terminate.hpp"

#include <cstring>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace ombix {
namespace util {
namespace {

class HTTPParserErrorCategory : public std::error_category {
public:
    const char* name() const noexcept override
    {
        return "HTTP Parser Error";
    }
    std::string message(int value) const override
    {
        switch (HTTPParserError(value)) {
            case HTTPParserError::none:
                return "None";
            case HTTPParserError::content_too_long:
                return "Content too long";
            case HTTPParserError::header_line_too_long:
                return "Header line too long";
            case HTTPParserError::malformed_response:
                return "Malformed response";
            case HTTPParserError::malformed_request:
                return "Malformed request";
            case HTTPParserError::headers_too_long:
                return "Response headers too long";
        }
        // Each enumerator returns above, so only a value outside the enum gets here.
        util::terminate("Invalid HTTP Parser Error", __FILE__, __LINE__);
    }
};

// std::error_code compares categories by address, so every code must refer to this one object.
const HTTPParserErrorCategory g_category;

char ascii_lower(char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool is_space(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Narrows the range in place. Text of nothing but white space ends with begin == end, and testing
// that first keeps end[-1] inside the range.
void trim(const char*& begin, const char*& end) noexcept
{
    while (begin != end && is_space(*begin))
        ++begin;
    while (end != begin && is_space(end[-1]))
        --end;
}

bool equals_ignoring_case(const std::string& a, const char* b) noexcept
{
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    }
    // Both strings must be used up: "Authorizations" matches all of "Authorization" in the loop
    // but still differs here.
    return i == a.size() && !b[i];
}

const char* method_name(HTTPMethod method)
{
    switch (method) {
        case HTTPMethod::Options:
            return "OPTIONS";
        case HTTPMethod::Get:
            return "GET";
        case HTTPMethod::Head:
            return "HEAD";
        case HTTPMethod::Post:
            return "POST";
        case HTTPMethod::Put:
            return "PUT";
        case HTTPMethod::Delete:
            return "DELETE";
        case HTTPMethod::Trace:
            return "TRACE";
        case HTTPMethod::Connect:
            return "CONNECT";
    }
    util::terminate("Invalid HTTPRequest object.", __FILE__, __LINE__);
}

// Compares presence only. An engaged but empty body counts as a body and needs the header too.
void check_body_rule(const HTTPHeaders& headers, const Optional<std::string>& body)
{
    if ((headers.find("Content-Length") != headers.end()) != bool(body))
        throw std::runtime_error("Body provided but no Content-Length (or vice versa).");
}

void write_headers_and_body(std::string& out, const HTTPHeaders& headers, const Optional<std::string>& body,
                            bool redact)
{
    for (const auto& header : headers) {
        out += header.first;
        out += ": ";
        // The map keeps whatever spelling came first, so "authorization" must match as well. The
        // whole value is replaced, scheme included.
        if (redact && equals_ignoring_case(header.first, "Authorization")) {
            out += "<redacted>";
        }
        else {
            const char* begin = header.second.data();
            const char* end = begin + header.second.size();
            trim(begin, end);
            out.append(begin, end);
        }
        out += "\r\n";
    }
    out += "\r\n";
    if (body)
        out += *body;
}

// Logs print what they are given: only the wire form is checked.
void write_request_impl(std::string& out, const HTTPRequest& request, bool redact, bool for_wire)
{
    // All checks run before the first append; a throw further down would leave half a request in
    // the caller's string.
    check_body_rule(request.headers, request.body);
    if (for_wire) {
        for (const auto& header : request.headers)
            check_header_field(header.first, header.second);
        if (has_line_break_or_nul(request.path))
            throw std::invalid_argument("HTTP request path holds a carriage return, line feed or NUL");
    }
    out += method_name(request.method);
    out += ' ';
    out += request.path.empty() ? "/" : request.path;
    out += " HTTP/1.1\r\n";
    write_headers_and_body(out, request.headers, request.body, redact);
}

// Makes no Content-Length check itself; callers either check first or pass with_body as false to
// drop the body.
void write_response_impl(std::string& out, const HTTPResponse& response, bool with_body)
{
    out += "HTTP/1.1 ";
    out += std::to_string(response.status);
    out += ' ';
    out += http_status_reason(response.status);
    out += "\r\n";
    write_headers_and_body(out, response.headers, with_body ? response.body : Optional<std::string>(), false);
}

// Accepts whole ranges, so a status may pass here and still have no reason phrase: 425 is known,
// yet http_status_reason gives "" for it.
bool is_known_status(int status) noexcept
{
    return status == 100 || status == 101 || (status >= 200 && status <= 206) || (status >= 300 && status <= 308) ||
           (status >= 400 && status <= 451) || (status >= 500 && status <= 511);
}

} // namespace

bool has_line_break_or_nul(const std::string& text) noexcept
{
    // The explicit length 3 keeps the NUL in the search set; without it the literal would end
    // after the line feed.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

// A strict weak ordering, as std::map needs. The signed char cast gives the same order where plain
// char is unsigned: byte 0xC3 becomes -61 and sorts before any letter. With equal prefixes the
// shorter name comes first, so "Content" precedes "Content-Length".
bool CaseInsensitiveCompare::operator()(const std::string& a, const std::string& b) const noexcept
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const signed char x = static_cast<signed char>(ascii_lower(a[i]));
        const signed char y = static_cast<signed char>(ascii_lower(b[i]));
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

const std::error_category& http_parser_error_category() noexcept
{
    return g_category;
}

std::error_code make_error_code(HTTPParserError e) noexcept
{
    // HTTPParserError::none maps to 0, which makes the code test false, as success does.
    return std::error_code(int(e), g_category);
}

const char* http_status_reason(int status) noexcept
{
    switch (status) {
        // 0 is the status of a default-constructed HTTPResponse.
        case 0: return "Unknown Status";
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 306: return "Switch Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm A Teapot";
        case 421: return "Misdirected Request";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version not supported";
        case 506: return "Variant Also Negotiates";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

void check_header_field(const std::string& name, const std::string& value)
{
    if (has_line_break_or_nul(name))
        throw std::invalid_argument("HTTP header name holds a carriage return, line feed or NUL");
    // The name has passed its own check by now, so it can be quoted in the message without
    // breaking the line.
    if (has_line_break_or_nul(value))
        throw std::invalid_argument("HTTP header '" + name + "' holds a carriage return, line feed or NUL in its value");
}

void write_request(std::string& out, const HTTPRequest& request)
{
    write_request_impl(out, request, false, true);
}

void write_request_redacted(std::string& out, const HTTPRequest& request)
{
    write_request_impl(out, request, true, true);
}

void write_response(std::string& out, const HTTPResponse& response)
{
    check_body_rule(response.headers, response.body);
    write_response_impl(out, response, true);
}

// The text is built in a string first, so a throw from the writer leaves nothing partial in the
// stream. When the body rule fails, a copy without body and Content-Length is printed instead;
// removing both satisfies the rule, so the second attempt cannot fail on it.
std::ostream& operator<<(std::ostream& os, const HTTPRequest& request)
{
    std::string text;
    try {
        write_request_impl(text, request, true, false);
    }
    catch (const std::runtime_error&) {
        text.clear();
        HTTPRequest without_body = request;
        without_body.body = none;
        without_body.headers.erase("Content-Length");
        write_request_impl(text, without_body, true, false);
    }
    return os << text;
}

std::ostream& operator<<(std::ostream& os, const HTTPResponse& response)
{
    std::string text;
    // The same test as check_body_rule, but a mismatch drops the body instead of throwing. The
    // headers are still printed in full, Content-Length included.
    const bool consistent = (response.headers.find("Content-Length") != response.headers.end()) == bool(response.body);
    write_response_impl(text, response, consistent);
    return os << text;
}

// Trimming removes the line end before the split. For "HTTP/1.1 404 Not Found\r\n" the first space
// is at 8 and the second at 12, so "404" is parsed as the number and "Not Found" becomes the
// reason. Without a second space the reason is empty.
bool parse_status_line(const char* line, size_t size, Logger& logger, int& status, std::string& reason)
{
    const char* begin = line;
    const char* end = line + size;
    trim(begin, end);
    const std::string text(begin, end);
    const size_t space = text.find(' ');
    if (space == std::string::npos) {
        logger.error("Invalid HTTP response:\n%1", text);
        return false;
    }
    if (text.compare(0, space, "HTTP/1.1") != 0) {
        logger.error("Invalid version in HTTP response:\n%1", text);
        return false;
    }
    const size_t second = text.find(' ', space + 1);
    // Takes the text between the two spaces. With two spaces after the version it is empty,
    // extraction fails and the line is refused. The classic locale keeps number parsing
    // independent of the global locale.
    std::istringstream in(text.substr(space + 1, second == std::string::npos ? std::string::npos : second - space - 1));
    in.imbue(std::locale::classic());
    int value = 0;
    if (!(in >> value) || !is_known_status(value)) {
        logger.error("Invalid status code in HTTP response:\n%1", text);
        return false;
    }
    status = value;
    reason = second == std::string::npos ? std::string() : text.substr(second + 1);
    return true;
}

// Splits at the first colon, so "Host: a:80" gives the value "a:80". The trim of the value also
// drops the line end, and an empty value is accepted.
bool parse_header_line(const char* line, size_t size, Logger& logger, std::string& name, std::string& value)
{
    const char* end = line + size;
    const char* colon = static_cast<const char*>(std::memchr(line, ':', size));
    const char* name_begin = line;
    const char* name_end = colon;
    // Without a colon name_end is null, and trim must not walk towards it.
    if (colon)
        trim(name_begin, name_end);
    if (!colon || name_begin == name_end) {
        logger.error("Bad header line in HTTP message:\n%1", std::string(line, size));
        return false;
    }
    const char* value_begin = colon + 1;
    trim(value_begin, end);
    name.assign(name_begin, name_end);
    value.assign(value_begin, end);
    return true;
}

// Extraction also fails when the number exceeds 64 bits, so 18446744073709551616 gives none. In
// the classic locale a comma is no digit separator: "1,000" gives 1.
Optional<uint64_t> parse_content_length(const std::string& value)
{
    std::istringstream in(value);
    in.imbue(std::locale::classic());
    uint64_t length = 0;
    if (!(in >> length))
        return none;
    return length;
}

} // namespace util
} // namespace ombix
