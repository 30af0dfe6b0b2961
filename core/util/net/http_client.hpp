#ifndef OMBIX_UTIL_NET_HTTP_CLIENT_HPP
#define OMBIX_UTIL_NET_HTTP_CLIENT_HPP

// A minimal HTTP/1.1 client: writes one request, reads the status line, the
// header lines and a body of announced length, and hands the response to a
// handler. Generic over its transport, which offers
//   async_write(const char*, size_t, handler(std::error_code, size_t)),
//   async_read(char*, size_t, handler(std::error_code, size_t)) (exactly size bytes),
//   async_read_until(char*, size_t, char delim, handler(std::error_code, size_t)),
// each completing later on the loop's thread; ECANCELED means canceled. One
// thread: the transport's loop.

#include "core/util/error_category.hpp"
#include "core/util/net/http.hpp"

#include <cerrno>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

namespace ombix {
namespace util {

class HTTPParserBase {
public:
    /// Lines and bodies longer than this are refused.
    static constexpr size_t read_buffer_size = 8192;
    /// The status line and the header lines together, line ends included:
    /// beyond it the exchange ends with HTTPParserError::headers_too_long, so
    /// that a peer cannot make the client keep header lines without end.
    static constexpr size_t max_header_block_size = 32 * 1024;

    explicit HTTPParserBase(Logger& logger)
        : m_logger(logger)
        , m_read_buffer(new char[read_buffer_size]())
    {
    }
    virtual ~HTTPParserBase() = default;

protected:
    Logger& m_logger;
    std::string m_write_buffer;
    const std::unique_ptr<char[]> m_read_buffer;
    Optional<uint64_t> m_found_content_length;
    size_t m_header_block_size = 0;

    virtual std::error_code on_first_line(const char* data, size_t size) = 0;
    virtual void on_header(std::string name, std::string value) = 0;
    virtual void on_body(const char* data, size_t size) = 0;
    virtual void on_complete(std::error_code) = 0;

    static bool is_canceled(const std::error_code& ec) noexcept
    {
        return ec == system_error_code(ECANCELED);
    }

    /// A bad header line is logged and dropped; the exchange goes on.
    void parse_header(const char* line, size_t size)
    {
        std::string name, value;
        if (!parse_header_line(line, size, m_logger, name, value))
            return;
        if (equals_content_length(name)) {
            if (Optional<uint64_t> length = parse_content_length(value))
                m_found_content_length = *length;
        }
        on_header(std::move(name), std::move(value));
    }

private:
    static bool equals_content_length(const std::string& name) noexcept
    {
        return !CaseInsensitiveCompare()(name, "Content-Length") && !CaseInsensitiveCompare()("Content-Length", name);
    }
};

template <class Socket>
class HTTPParser : public HTTPParserBase {
public:
    HTTPParser(Socket& socket, Logger& logger)
        : HTTPParserBase(logger)
        , m_socket(socket)
    {
    }

protected:
    Socket& m_socket;

    void read_first_line()
    {
        m_found_content_length = none;
        m_socket.async_read_until(m_read_buffer.get(), read_buffer_size, '\n',
                                  [this](std::error_code ec, size_t n) {
                                      if (is_canceled(ec))
                                        return;
                                      if (ec)
                                        return on_complete(ec);
                                      m_header_block_size = n;
                                      if (std::error_code parse_ec = on_first_line(m_read_buffer.get(), n))
                                        return on_complete(parse_ec);
                                      read_headers();
                                  });
    }

    void read_headers()
    {
        m_socket.async_read_until(m_read_buffer.get(), read_buffer_size, '\n',
                                  [this](std::error_code ec, size_t n) {
                                      if (is_canceled(ec))
                                        return;
                                      if (ec)
                                        return on_complete(ec);
                                      m_header_block_size += n;
                                      if (m_header_block_size > max_header_block_size) {
                                        m_logger.error("HTTP response headers longer than %1 bytes",
                                                       max_header_block_size);
                                        return on_complete(HTTPParserError::headers_too_long);
                                      }
                                      // "\r\n", or a lone line feed with or without one byte before it
                                      if (n <= 2)
                                        return read_body();
                                      parse_header(m_read_buffer.get(), n);
                                      read_headers();
                                  });
    }

    void read_body()
    {
        if (!m_found_content_length)
            return on_complete(std::error_code());
        if (*m_found_content_length > read_buffer_size)
            return on_complete(HTTPParserError::content_too_long);
        m_socket.async_read(m_read_buffer.get(), size_t(*m_found_content_length),
                            [this](std::error_code ec, size_t n) {
                                if (is_canceled(ec))
                                    return;
                                if (!ec)
                                    on_body(m_read_buffer.get(), n);
                                on_complete(ec);
                            });
    }
};

template <class Socket>
class HTTPClient : public HTTPParser<Socket> {
public:
    using Handler = std::function<void(HTTPResponse, std::error_code)>;

    HTTPClient(Socket& socket, Logger& logger)
        : HTTPParser<Socket>(socket, logger)
    {
    }

    /// Starts one exchange; `handler` runs once on the loop's thread, unless
    /// the exchange is canceled. Throws std::runtime_error "Request already
    /// in progress." while one runs, and the writer's error when the body
    /// and Content-Length disagree; nothing is written then.
    void async_request(const HTTPRequest& request, Handler handler)
    {
        if (m_handler)
            throw std::runtime_error("Request already in progress.");
        std::string wire;
        write_request(wire, request);
        this->m_write_buffer = std::move(wire);
        m_handler = std::move(handler);
        m_response = HTTPResponse();
        this->m_socket.async_write(this->m_write_buffer.data(), this->m_write_buffer.size(),
                                   [this](std::error_code ec, size_t) {
                                       if (this->is_canceled(ec))
                                           return;
                                       if (ec)
                                           return on_complete(ec);
                                       this->read_first_line();
                                   });
    }

private:
    Handler m_handler;
    HTTPResponse m_response;

    std::error_code on_first_line(const char* data, size_t size) override
    {
        std::string reason;
        if (!parse_status_line(data, size, this->m_logger, m_response.status, reason))
            return HTTPParserError::malformed_response;
        return {};
    }
    void on_header(std::string name, std::string value) override
    {
        auto it = m_response.headers.find(name);
        if (it == m_response.headers.end())
            m_response.headers.emplace(std::move(name), std::move(value));
        else
            it->second = std::move(value);
    }
    void on_body(const char* data, size_t size) override
    {
        m_response.body = std::string(data, size);
    }
    void on_complete(std::error_code ec) override
    {
        // Taken out first: the handler may start the next request.
        Handler handler = std::move(m_handler);
        m_handler = nullptr;
        HTTPResponse response = std::move(m_response);
        m_response = HTTPResponse();
        handler(std::move(response), ec);
    }
};

} // namespace util
} // namespace ombix

#endif
