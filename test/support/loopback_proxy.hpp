#ifndef OMBIX_TEST_SUPPORT_LOOPBACK_PROXY_HPP
#define OMBIX_TEST_SUPPORT_LOOPBACK_PROXY_HPP

// A TCP relay on 127.0.0.1 in front of a server on another loopback port, so
// that a test can take the server away from its clients and give it back
// with everything it holds: while the relay is down its port refuses
// connections and the connections it carried are closed. It can also go down
// by itself in the middle of a transfer, once a given number of bytes has
// passed through it, either way, since it came up.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ombix::test {

class LoopbackProxy {
public:
    explicit LoopbackProxy(uint16_t server_port)
        : m_server_port(server_port)
    {
        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_wake == -1)
            throw std::runtime_error("no eventfd");
        listen_on(0);
        m_thread = std::thread([this] { run(); });
    }
    ~LoopbackProxy()
    {
        m_stop = true;
        wake();
        m_thread.join();
        close_all();
        ::close(m_wake);
    }
    LoopbackProxy(const LoopbackProxy&) = delete;
    LoopbackProxy& operator=(const LoopbackProxy&) = delete;

    uint16_t port() const noexcept { return m_port; }

    /// Refuses connections and closes the ones carried.
    void down()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_want_up = false;
        wake();
    }
    /// Listens again on the same port; `cut_after` bytes later (0: never),
    /// counted both ways, it goes down by itself.
    void up(uint64_t cut_after = 0)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_want_up = true;
        m_cut_after = cut_after;
        m_carried_since_up = 0;
        wake();
    }
    /// False from `down()` or the cut on, until the next `up()`.
    bool is_up() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_want_up;
    }
    /// Bytes carried from the clients to the server since the relay started.
    uint64_t bytes_to_server() const noexcept { return m_total_sent; }
    /// Bytes carried either way since the relay started.
    uint64_t bytes_carried() const noexcept { return m_total_carried; }

private:
    struct Pair {
        int client;
        int server;
    };

    void wake()
    {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(m_wake, &one, sizeof one);
    }

    void listen_on(uint16_t port)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        socklen_t size = sizeof addr;
        if (m_listener == -1 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(m_listener, 64) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
            throw std::runtime_error("cannot listen on the loopback interface");
        m_port = ntohs(addr.sin_port);
        m_is_up = true;
    }

    void close_all()
    {
        for (const Pair& p : m_pairs) {
            ::close(p.client);
            ::close(p.server);
        }
        m_pairs.clear();
        if (m_listener != -1)
            ::close(m_listener);
        m_listener = -1;
    }

    void go_down()
    {
        close_all();
        m_is_up = false;
    }

    void accept_one()
    {
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client == -1)
            return;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(m_server_port);
        if (server == -1 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(client);
            if (server != -1)
                ::close(server);
            return;
        }
        m_pairs.push_back({client, server});
    }

    /// Moves what `from` has to `to`; false once either side has ended.
    bool carry(int from, int to, bool to_server)
    {
        char buffer[64 * 1024];
        const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::send(to, buffer + done, size_t(n - done), MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            done += w;
        }
        if (to_server)
            m_total_sent += uint64_t(n);
        m_carried_since_up += uint64_t(n);
        m_total_carried += uint64_t(n);
        return true;
    }

    void run()
    {
        while (!m_stop) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (!m_want_up && m_is_up)
                    go_down();
                else if (m_want_up && !m_is_up)
                    listen_on(m_port);
                else if (m_is_up && m_cut_after != 0 && m_carried_since_up >= m_cut_after) {
                    m_want_up = false;
                    go_down();
                }
            }
            std::vector<pollfd> fds{{m_wake, POLLIN, 0}};
            if (m_listener != -1)
                fds.push_back({m_listener, POLLIN, 0});
            for (const Pair& p : m_pairs) {
                fds.push_back({p.client, POLLIN, 0});
                fds.push_back({p.server, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 1000) <= 0)
                continue;
            if (fds[0].revents) {
                uint64_t count;
                [[maybe_unused]] ssize_t n = ::read(m_wake, &count, sizeof count);
            }
            size_t i = 1;
            if (m_listener != -1) {
                if (fds[i].revents)
                    accept_one();
                ++i;
            }
            std::vector<Pair> kept;
            for (size_t k = 0; k < (fds.size() - i) / 2; ++k) {
                const Pair p = m_pairs[k];
                const pollfd& c = fds[i + 2 * k];
                const pollfd& s = fds[i + 2 * k + 1];
                bool alive = true;
                if (c.revents)
                    alive = carry(p.client, p.server, true);
                if (alive && s.revents)
                    alive = carry(p.server, p.client, false);
                if (alive) {
                    kept.push_back(p);
                }
                else {
                    ::close(p.client);
                    ::close(p.server);
                }
            }
            // Connections accepted in this round follow the ones polled.
            kept.insert(kept.end(), m_pairs.begin() + long((fds.size() - i) / 2), m_pairs.end());
            m_pairs = std::move(kept);
        }
    }

    const uint16_t m_server_port;
    uint16_t m_port = 0;
    int m_wake = -1;
    int m_listener = -1;
    std::vector<Pair> m_pairs;
    mutable std::mutex m_mutex;
    bool m_want_up = true;
    bool m_is_up = false;
    uint64_t m_cut_after = 0;
    std::atomic<uint64_t> m_carried_since_up{0};
    std::atomic<uint64_t> m_total_sent{0};
    std::atomic<uint64_t> m_total_carried{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace ombix::test

#endif
