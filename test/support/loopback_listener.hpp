#ifndef OMBIX_TEST_SUPPORT_LOOPBACK_LISTENER_HPP
#define OMBIX_TEST_SUPPORT_LOOPBACK_LISTENER_HPP

// A listening TCP socket on 127.0.0.1 with a port of the kernel's choice, and a
// thread that accepts one connection and hands its blocking descriptor to a
// test's peer function. The peer's descriptor is closed when the function
// returns; the destructor joins the thread.

#include <functional>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ombix {
namespace test {

class LoopbackListener {
public:
    LoopbackListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        if (m_fd == -1 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(m_fd, 4) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
            throw std::runtime_error("cannot listen on the loopback interface");
        m_port = ntohs(addr.sin_port);
    }
    ~LoopbackListener()
    {
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_fd);
    }

    unsigned short port() const noexcept
    {
        return m_port;
    }

    /// Accepts one connection on a thread of its own and runs `peer` on it.
    void serve(std::function<void(int fd)> peer)
    {
        m_thread = std::thread([this, peer = std::move(peer)] {
            const int fd = ::accept(m_fd, nullptr, nullptr);
            if (fd == -1)
                return;
            peer(fd);
            ::close(fd);
        });
    }

    /// Sends all of [data, data + size) on a blocking descriptor.
    static void send_all(int fd, const char* data, size_t size)
    {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            data += n;
            size -= size_t(n);
        }
    }

private:
    int m_fd = -1;
    unsigned short m_port = 0;
    std::thread m_thread;
};

} // namespace test
} // namespace ombix

#endif
