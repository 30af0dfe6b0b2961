#ifndef OMBIX_UTIL_NET_SOCKET_HPP
#define OMBIX_UTIL_NET_SOCKET_HPP

#include "core/util/net/endpoint.hpp"
#include "core/util/net/service.hpp"
#include "core/util/net/stream_ops.hpp"

#include <cstddef>
#include <system_error>
#include <utility>

namespace ombix {
namespace util {
namespace network {

/// A TCP socket on the loop, with at most one pending read (or handshake) and
/// one pending write (or connect). Every handler runs from the loop, never
/// inside the initiating call, with operation_aborted when canceled. Writes
/// to a peer that has gone fail with EPIPE rather than raising a signal. Loop
/// thread only.
class Socket {
public:
    enum class Option { reuse_address = 0, linger = 1, no_delay = 2 };

    explicit Socket(Service& service) noexcept
        : m_desc(service)
    {
    }
    /// Closes the socket; pending handlers still run, with operation_aborted.
    ~Socket()
    {
        close();
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool is_open() const noexcept
    {
        return m_desc.is_open();
    }
    /// Throws std::runtime_error "Socket is already open"; other failures
    /// go to `ec`.
    void open(const StreamProtocol&, std::error_code& ec);
    /// Cancels pending operations and closes the descriptor.
    void close() noexcept;
    /// Pending operations complete with operation_aborted.
    void cancel() noexcept;

    /// `value` is an int for reuse_address and no_delay, a struct linger for
    /// linger.
    void set_option(Option, const void* value, socklen_t value_size, std::error_code& ec) noexcept;
    /// Throws std::runtime_error "Unexpected local address length" when the
    /// address does not match the socket's family.
    Endpoint local_endpoint(std::error_code& ec) const;

    /// Opens the socket for the endpoint's protocol when it is closed, then
    /// connects. `handler(std::error_code)`.
    template <class H>
    void async_connect(const Endpoint& endpoint, H handler)
    {
        auto& op = m_write_slot.start<ConnectOper<H>>(*this, std::move(handler));
        WaitFor wait_for;
        try {
            wait_for = initiate_connect(op, endpoint);
        }
        catch (...) {
            op.discard();
            throw;
        }
        add_or_discard(service(), m_desc, op, wait_for);
    }

    /// Reads exactly `size` bytes; `handler(std::error_code, size_t)` gets
    /// the count read, also on error. A peer that closed gives
    /// error::end_of_input.
    template <class H>
    void async_read(char* buffer, size_t size, ReadAheadBuffer& rab, H handler)
    {
        BasicStreamOps<Socket>::async_read(*this, buffer, size, -1, rab, std::move(handler));
    }
    /// Reads up to and including the first `delim`; a line that does not fit
    /// in `size` bytes gives error::delimiter_not_found with `size` bytes read.
    template <class H>
    void async_read_until(char* buffer, size_t size, char delim, ReadAheadBuffer& rab, H handler)
    {
        BasicStreamOps<Socket>::async_read(*this, buffer, size, int(static_cast<unsigned char>(delim)), rab,
                                           std::move(handler));
    }
    /// Writes all `size` bytes, which must stay valid until the handler runs.
    template <class H>
    void async_write(const char* data, size_t size, H handler)
    {
        BasicStreamOps<Socket>::async_write(*this, data, size, std::move(handler));
    }

    // The stream primitives (BasicStreamOps).
    Service& service() const noexcept
    {
        return m_desc.service();
    }
    Descriptor& descriptor() noexcept
    {
        return m_desc;
    }
    OperSlot& read_slot() noexcept
    {
        return m_read_slot;
    }
    OperSlot& write_slot() noexcept
    {
        return m_write_slot;
    }
    /// Throws std::system_error when the mode cannot be changed.
    void ensure_nonblocking();
    /// A socket's readiness tells all: an operation waits only when it blocks.
    static constexpr bool proceeds_at_once = false;
    static WaitFor blocked_wait_for(WaitFor usual) noexcept
    {
        return usual;
    }
    size_t read_some(char* buffer, size_t size, std::error_code& ec) noexcept;
    size_t write_some(const char* data, size_t size, std::error_code& ec) noexcept;

private:
    class ConnectOperBase : public IoOper {
    public:
        ConnectOperBase(size_t size, Socket& socket) noexcept
            : IoOper(size, true)
            , m_socket(socket)
        {
        }
        Descriptor& descriptor() noexcept override
        {
            return m_socket.m_desc;
        }
        WaitFor proceed() noexcept override;

        Socket& m_socket;
        std::error_code m_error;
    };

    template <class H>
    class ConnectOper final : public ConnectOperBase {
    public:
        ConnectOper(size_t size, Socket& socket, H&& handler)
            : ConnectOperBase(size, socket)
            , m_handler(std::move(handler))
        {
        }
        void execute() override
        {
            const std::error_code ec = is_canceled() ? operation_aborted() : m_error;
            H handler = std::move(m_handler);
            recycle(this);
            handler(ec);
        }

    private:
        H m_handler;
    };

    Descriptor m_desc;
    StreamProtocol m_protocol;
    OperSlot m_read_slot;
    OperSlot m_write_slot;

    WaitFor initiate_connect(ConnectOperBase&, const Endpoint&);
};

} // namespace network
} // namespace util
} // namespace ombix

#endif
