#ifndef OMBIX_TEST_SUPPORT_SCRIPTED_TRANSPORT_HPP
#define OMBIX_TEST_SUPPORT_SCRIPTED_TRANSPORT_HPP

// A transport for the HTTP client and the WebSocket without a peer: reads are
// served from a script of incoming bytes, writes are recorded, and every
// handler runs later from the service's loop, as a real socket's would. Input
// that runs out ends a read with end_of_input; a line that does not fit ends
// a read until a delimiter with delimiter_not_found. And a logger that keeps
// what it is given.

#include "core/util/logger.hpp"
#include "core/util/net/network_error.hpp"
#include "core/util/net/service.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace ombix {
namespace test {

class RecordingLogger : public util::RootLogger {
public:
    explicit RecordingLogger(Level threshold = Level::all) noexcept
        : RootLogger(threshold)
    {
    }
    std::vector<std::pair<Level, std::string>> lines;

    bool contains(const std::string& text) const
    {
        return std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
            return line.second.find(text) != std::string::npos;
        });
    }

protected:
    void do_log(Level level, const std::string& message) override
    {
        lines.emplace_back(level, message);
    }
};

class ScriptedTransport {
public:
    using Handler = std::function<void(std::error_code, size_t)>;

    explicit ScriptedTransport(util::network::Service& service)
        : m_service(service)
    {
    }

    std::string input;  // what the peer sends
    std::string output; // what was written
    size_t read_pos = 0;
    size_t reads = 0;

    void async_write(const char* data, size_t size, Handler handler)
    {
        output.append(data, size);
        m_service.post([handler = std::move(handler), size] { handler(std::error_code(), size); });
    }
    void async_read(char* buffer, size_t size, Handler handler)
    {
        ++reads;
        const size_t n = std::min(size, input.size() - read_pos);
        std::memcpy(buffer, input.data() + read_pos, n);
        read_pos += n;
        const std::error_code ec = n == size ? std::error_code() : make_error_code(util::network::error::end_of_input);
        m_service.post([handler = std::move(handler), ec, n] { handler(ec, n); });
    }
    void async_read_until(char* buffer, size_t size, char delim, Handler handler)
    {
        ++reads;
        const size_t avail = input.size() - read_pos;
        const char* begin = input.data() + read_pos;
        const void* found = std::memchr(begin, delim, std::min(size, avail));
        size_t n;
        std::error_code ec;
        if (found) {
            n = size_t(static_cast<const char*>(found) - begin) + 1;
        }
        else {
            n = std::min(size, avail);
            ec = make_error_code(avail >= size ? util::network::error::delimiter_not_found
                                               : util::network::error::end_of_input);
        }
        std::memcpy(buffer, begin, n);
        read_pos += n;
        m_service.post([handler = std::move(handler), ec, n] { handler(ec, n); });
    }

private:
    util::network::Service& m_service;
};

} // namespace test
} // namespace ombix

#endif
