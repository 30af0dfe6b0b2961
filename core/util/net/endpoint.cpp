/*
 * Stores an IPv4 or IPv6 socket address in a union and reads its text and port back, with the
 * stored family choosing the union member each time.
 */
#include "core/util/net/endpoint.hpp"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>

namespace ombix {
namespace util {
namespace network {

Endpoint::Endpoint() noexcept
{
    std::memset(&m_sockaddr, 0, sizeof m_sockaddr);
    m_sockaddr.ip_v4.sin_family = AF_INET;
}

Endpoint::Endpoint(const StreamProtocol& protocol, const sockaddr* addr, socklen_t size) noexcept
    : m_protocol(protocol)
{
    std::memset(&m_sockaddr, 0, sizeof m_sockaddr);
    m_protocol.family = addr->sa_family;
    // The family set above decides size(), so it must come first: IPv4 input copies at most
    // sizeof(sockaddr_in) bytes, and a shorter input leaves the rest zero.
    std::memcpy(&m_sockaddr, addr, std::min<size_t>(size, this->size()));
}

std::string Endpoint::address() const
{
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = m_protocol.is_ip_v4() ? static_cast<const void*>(&m_sockaddr.ip_v4.sin_addr)
                                             : static_cast<const void*>(&m_sockaddr.ip_v6.sin6_addr);
    if (!::inet_ntop(m_protocol.family, addr, text, sizeof text))
        return {};
    return text;
}

uint16_t Endpoint::port() const noexcept
{
    return ntohs(m_protocol.is_ip_v4() ? m_sockaddr.ip_v4.sin_port : m_sockaddr.ip_v6.sin6_port);
}

} // namespace network
} // namespace util
} // namespace ombix
