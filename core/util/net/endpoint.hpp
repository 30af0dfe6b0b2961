#ifndef OMBIX_UTIL_NET_ENDPOINT_HPP
#define OMBIX_UTIL_NET_ENDPOINT_HPP

#include <cstdint>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace ombix {
namespace util {
namespace network {

/// Address family, socket type and protocol number of a socket.
struct StreamProtocol {
    int family = AF_INET;
    int socktype = SOCK_STREAM;
    int protocol = 0;

    bool is_ip_v4() const noexcept
    {
        return family == AF_INET;
    }
};

/// An IPv4 or IPv6 socket address and the protocol to reach it with. The
/// default is 0.0.0.0 port 0 over IPv4.
class Endpoint {
public:
    using List = std::vector<Endpoint>;

    Endpoint() noexcept;
    /// From a socket address of `size` bytes (IPv4 or IPv6, by its family).
    Endpoint(const StreamProtocol& protocol, const sockaddr* addr, socklen_t size) noexcept;

    const StreamProtocol& protocol() const noexcept
    {
        return m_protocol;
    }
    const sockaddr* data() const noexcept
    {
        return &m_sockaddr.base;
    }
    socklen_t size() const noexcept
    {
        return m_protocol.is_ip_v4() ? socklen_t(sizeof(sockaddr_in)) : socklen_t(sizeof(sockaddr_in6));
    }
    /// The address in text form ("127.0.0.1", "::1").
    std::string address() const;
    uint16_t port() const noexcept;

private:
    StreamProtocol m_protocol;
    union {
        sockaddr base;
        sockaddr_in ip_v4;
        sockaddr_in6 ip_v6;
    } m_sockaddr;
};

} // namespace network
} // namespace util
} // namespace ombix

#endif
