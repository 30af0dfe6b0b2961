/*
 * Puts a stream socket on an event loop and turns most failed system calls into error codes. The
 * descriptor starts out blocking with both readiness flags down; once ensure_nonblocking() has
 * run, read_some() and write_some() go to the kernel only while their flag is up, and lower it
 * when the kernel would block. A connect either ends inside initiate_connect() or is finished by
 * ConnectOperBase::proceed() when the socket turns writable.
 */
#include "core/util/net/socket.hpp"

#include "core/util/error_category.hpp"
#include "core/util/net/network_error.hpp"

#include <cerrno>
#include <stdexcept>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ombix {
namespace util {
namespace network {

void Socket::open(const StreamProtocol& protocol, std::error_code& ec)
{
    if (is_open())
        throw std::runtime_error("Socket is already open");
    const int fd = ::socket(protocol.family, protocol.socktype | SOCK_CLOEXEC, protocol.protocol);
    if (fd == -1) {
        ec = system_error_code(errno);
        return;
    }
    m_desc.m_fd = fd;
    // The same Descriptor may have served an earlier connection, and close() resets only m_fd, so
    // the rest of its state starts afresh here.
    m_desc.m_in_blocking_mode = true;
    m_desc.m_read_ready = false;
    m_desc.m_write_ready = false;
    m_desc.m_registered = false;
    m_protocol = protocol;
    ec = std::error_code();
}

void Socket::close() noexcept
{
    if (!is_open())
        return;
    // Canceling and deregistering come first, while the number is still ours; once ::close()
    // returns, the kernel may give it to another descriptor.
    cancel();
    if (m_desc.m_registered)
        service().deregister(m_desc);
    ::close(m_desc.m_fd);
    m_desc.m_fd = -1;
}

void Socket::cancel() noexcept
{
    bool canceled_pending = false;
    for (OperSlot* slot : {&m_read_slot, &m_write_slot}) {
        AsyncOper* op = slot->get();
        if (op && op->in_use() && !op->is_canceled()) {
            op->set_canceled();
            // A finished operation whose handler has not yet run is flagged too, so even a
            // successful connect then reports operation_aborted; only unfinished ones need the
            // service call.
            if (!op->is_complete())
                canceled_pending = true;
        }
    }
    // Operations on the loop's active queue see the flag on its next pass.
    if (canceled_pending)
        service().cancel_suspended(m_desc);
}

void Socket::set_option(Option option, const void* value, socklen_t value_size, std::error_code& ec) noexcept
{
    int level = 0;
    int name = 0;
    switch (option) {
        case Option::reuse_address:
            level = SOL_SOCKET;
            name = SO_REUSEADDR;
            break;
        case Option::linger:
            level = SOL_SOCKET;
            name = SO_LINGER;
            break;
        case Option::no_delay:
            level = IPPROTO_TCP;
            name = TCP_NODELAY;
            break;
    }
    if (::setsockopt(m_desc.m_fd, level, name, value, value_size) == -1)
        ec = system_error_code(errno);
    else
        ec = std::error_code();
}

Endpoint Socket::local_endpoint(std::error_code& ec) const
{
    sockaddr_storage addr{};
    socklen_t size = sizeof addr;
    if (::getsockname(m_desc.m_fd, reinterpret_cast<sockaddr*>(&addr), &size) == -1) {
        ec = system_error_code(errno);
        return Endpoint();
    }
    // On Linux this is 16 bytes for IPv4 and 28 for IPv6, so the length alone tells the two
    // families apart.
    const socklen_t expected = m_protocol.is_ip_v4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (size != expected)
        throw std::runtime_error("Unexpected local address length");
    ec = std::error_code();
    return Endpoint(m_protocol, reinterpret_cast<const sockaddr*>(&addr), size);
}

void Socket::ensure_nonblocking()
{
    if (!m_desc.m_in_blocking_mode)
        return;
    const int flags = ::fcntl(m_desc.m_fd, F_GETFL);
    // F_SETFL replaces the whole set of status flags, hence the read before it. On failure
    // m_in_blocking_mode stays true and the next call tries again.
    if (flags == -1 || ::fcntl(m_desc.m_fd, F_SETFL, flags | O_NONBLOCK) == -1)
        throw std::system_error(system_error_code(errno), "fcntl() failed");
    m_desc.m_in_blocking_mode = false;
}

size_t Socket::read_some(char* buffer, size_t size, std::error_code& ec) noexcept
{
    if (!m_desc.m_in_blocking_mode && !m_desc.m_read_ready) {
        ec = system_error_code(EAGAIN);
        return 0;
    }
    ssize_t n;
    do {
        n = ::recv(m_desc.m_fd, buffer, size, 0);
    } while (n == -1 && errno == EINTR);
    if (n == -1) {
        const int err = errno;
        // Only a would-block result lowers the flag. After a hard error it stays up, so the next
        // call asks the kernel again instead of reporting EAGAIN.
        m_desc.m_read_ready = err != EAGAIN && err != EWOULDBLOCK;
        ec = system_error_code(err);
        return 0;
    }
    m_desc.m_read_ready = true;
    // recv() also returns 0 for a zero-length buffer, so size must be positive or an open
    // connection is taken for ended.
    if (n == 0) {
        ec = error::end_of_input;
        return 0;
    }
    ec = std::error_code();
    return size_t(n);
}

size_t Socket::write_some(const char* data, size_t size, std::error_code& ec) noexcept
{
    if (!m_desc.m_in_blocking_mode && !m_desc.m_write_ready) {
        ec = system_error_code(EAGAIN);
        return 0;
    }
    ssize_t n;
    do {
        n = ::send(m_desc.m_fd, data, size, MSG_NOSIGNAL);
    } while (n == -1 && errno == EINTR);
    if (n == -1) {
        const int err = errno;
        m_desc.m_write_ready = err != EAGAIN && err != EWOULDBLOCK;
        ec = system_error_code(err == EPROTOTYPE ? EPIPE : err);
        return 0;
    }
    m_desc.m_write_ready = true;
    ec = std::error_code();
    return size_t(n);
}

WaitFor Socket::initiate_connect(ConnectOperBase& op, const Endpoint& endpoint)
{
    if (!is_open()) {
        open(endpoint.protocol(), op.m_error);
        if (op.m_error) {
            op.set_complete();
            return WaitFor::nothing;
        }
    }
    ensure_nonblocking();
    int result;
    do {
        result = ::connect(m_desc.m_fd, endpoint.data(), endpoint.size());
    } while (result == -1 && errno == EINTR);
    // EALREADY can follow a signal that interrupts connect(): the attempt goes on in the kernel,
    // and the repeated call finds it under way.
    if (result == -1 && (errno == EINPROGRESS || errno == EALREADY))
        return WaitFor::writable;
    op.m_error = result == -1 ? system_error_code(errno) : std::error_code();
    op.set_complete();
    return WaitFor::nothing;
}

// Writability says only that the attempt has ended. SO_ERROR says how: 0 for connected, otherwise
// a code such as ECONNREFUSED.
WaitFor Socket::ConnectOperBase::proceed() noexcept
{
    int err = 0;
    socklen_t size = sizeof err;
    if (::getsockopt(m_socket.m_desc.m_fd, SOL_SOCKET, SO_ERROR, &err, &size) == -1)
        err = errno;
    m_error = err ? system_error_code(err) : std::error_code();
    set_complete();
    return WaitFor::nothing;
}

} // namespace network
} // namespace util
} // namespace ombix
