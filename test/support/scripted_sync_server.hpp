#ifndef OMBIX_TEST_SUPPORT_SCRIPTED_SYNC_SERVER_HPP
#define OMBIX_TEST_SUPPORT_SCRIPTED_SYNC_SERVER_HPP

// A sync server played by a test: a listening socket on a loopback address
// with a port of the kernel's choice, and a thread that accepts connections
// one after another and runs the test's script on each. The script reads the
// WebSocket handshake, answers it, and exchanges frames; every read gives up
// after a few seconds, so that a client that stalls fails the test instead of
// hanging it.

#include "test/support/websocket_test_util.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ombix {
namespace test {

class SyncPeer {
public:
    explicit SyncPeer(int fd) noexcept
        : m_fd(fd)
    {
    }

    /// The request's text up to its blank line; "" when the client closed or stalled.
    std::string read_request()
    {
        std::string text;
        while (text.find("\r\n\r\n") == std::string::npos) {
            char c;
            if (!read_exact(&c, 1))
                return "";
            text += c;
        }
        return text;
    }
    /// Answers 101 with the accept value and the requested subprotocol.
    void accept(const std::string& request)
    {
        send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: " +
             ws_accept(header_value(request, "Sec-WebSocket-Key")) +
             "\r\nSec-WebSocket-Protocol: " + header_value(request, "Sec-WebSocket-Protocol") + "\r\n\r\n");
    }
    /// One frame from the client, unmasked; false when it closed or stalled.
    bool read_frame(int& opcode, std::string& payload, int timeout_ms = 5000)
    {
        unsigned char head[2];
        if (!read_exact(reinterpret_cast<char*>(head), 2, timeout_ms))
            return false;
        opcode = head[0] & 0x0F;
        uint64_t size = head[1] & 0x7F;
        if (size >= 126) {
            unsigned char ext[8];
            const int n = size == 126 ? 2 : 8;
            if (!read_exact(reinterpret_cast<char*>(ext), size_t(n)))
                return false;
            size = 0;
            for (int i = 0; i < n; ++i)
                size = size << 8 | ext[i];
        }
        char mask[4] = {};
        if ((head[1] & 0x80) && !read_exact(mask, 4))
            return false;
        payload.assign(size_t(size), '\0');
        if (size && !read_exact(&payload[0], size_t(size)))
            return false;
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] ^= mask[i % 4];
        return true;
    }
    /// The next frame of the given opcode, skipping others; "" and false on failure.
    bool read_frame_of(int wanted, std::string& payload)
    {
        int opcode;
        while (read_frame(opcode, payload)) {
            if (opcode == wanted)
                return true;
        }
        return false;
    }
    void send_binary(const std::string& message)
    {
        send(ws_frame(true, 2, message));
    }
    void send_pong(const std::string& payload)
    {
        send(ws_frame(true, 10, payload));
    }
    void send(const std::string& bytes)
    {
        const char* data = bytes.data();
        size_t size = bytes.size();
        while (size > 0) {
            const ssize_t n = ::send(m_fd, data, size, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            data += n;
            size -= size_t(n);
        }
    }
    /// True when the client closed the connection within the time.
    bool wait_for_close(int timeout_ms = 5000)
    {
        char c;
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0)
                return false;
            const ssize_t n = ::recv(m_fd, &c, 1, 0);
            if (n <= 0)
                return true;
        }
    }

private:
    int m_fd;

    bool read_exact(char* buffer, size_t size, int timeout_ms = 5000)
    {
        while (size > 0) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0)
                return false;
            const ssize_t n = ::recv(m_fd, buffer, size, 0);
            if (n <= 0)
                return false;
            buffer += n;
            size -= size_t(n);
        }
        return true;
    }
};

class ScriptedSyncServer {
public:
    explicit ScriptedSyncServer(const sockaddr* address, socklen_t size)
    {
        m_fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        if (m_fd == -1 || ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            ::bind(m_fd, address, size) != 0 || ::listen(m_fd, 4) != 0)
            throw std::runtime_error("cannot listen on the loopback interface");
        sockaddr_storage bound{};
        socklen_t bound_size = sizeof bound;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&bound), &bound_size);
        m_port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                                  : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
    }
    /// On 127.0.0.1.
    ScriptedSyncServer()
        : ScriptedSyncServer(reinterpret_cast<const sockaddr*>(&loopback()), sizeof(sockaddr_in))
    {
    }
    ~ScriptedSyncServer()
    {
        join();
        ::close(m_fd);
    }
    /// Waits for the scripts to finish.
    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    unsigned short port() const noexcept
    {
        return m_port;
    }

    /// Accepts connections on a thread of its own and runs each script on the
    /// next one; a connection that does not come within the time ends the run.
    void serve(std::vector<std::function<void(SyncPeer&)>> scripts)
    {
        m_thread = std::thread([this, scripts = std::move(scripts)] {
            for (const auto& script : scripts) {
                pollfd p{m_fd, POLLIN, 0};
                if (::poll(&p, 1, 10000) <= 0)
                    return;
                const int fd = ::accept(m_fd, nullptr, nullptr);
                if (fd == -1)
                    return;
                SyncPeer peer(fd);
                script(peer);
                ::close(fd);
            }
        });
    }

private:
    int m_fd = -1;
    unsigned short m_port = 0;
    std::thread m_thread;

    static const sockaddr_in& loopback()
    {
        static sockaddr_in addr = [] {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            return a;
        }();
        return addr;
    }
};

} // namespace test
} // namespace ombix

#endif
