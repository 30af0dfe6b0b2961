#ifndef OMBIX_UTIL_NET_RESOLVER_HPP
#define OMBIX_UTIL_NET_RESOLVER_HPP

#include "core/util/net/endpoint.hpp"
#include "core/util/net/service.hpp"

#include <string>
#include <system_error>

#include <netdb.h>
#include <utility>

namespace ombix {
namespace util {
namespace network {

/// A name lookup waiting for, or done by, the service's lookup thread. That
/// thread touches it only under the service mutex, or while it owns it.
class ResolveOperBase : public AsyncOper {
public:
    struct Query {
        int flags = 0;
        int family = AF_UNSPEC;
        int socktype = SOCK_STREAM;
        int protocol = 0;
        std::string host;
        std::string service;
    };

    Query m_query;
    Endpoint::List m_endpoints;
    std::error_code m_error;

protected:
    ResolveOperBase(size_t size, Query query)
        : AsyncOper(size, true)
        , m_query(std::move(query))
    {
    }
};

/// Turns a host name and a port into endpoints. The lookup blocks, so
/// async_resolve() runs it on the service's lookup thread, started on first
/// use, one lookup at a time in request order. Loop thread only.
class Resolver {
public:
    using Query = ResolveOperBase::Query;

    explicit Resolver(Service& service) noexcept
        : m_service(service)
    {
    }
    /// Cancels a pending lookup (its handler still runs, with
    /// operation_aborted).
    ~Resolver()
    {
        cancel();
    }
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    /// The blocking lookup: IPv4 and IPv6 results in the platform's order.
    /// A failure is reported in `ec` in the network category, or the basic
    /// system category for EINVAL, EAFNOSUPPORT, ENOMEM and system errors.
    static Endpoint::List resolve(const Query&, std::error_code& ec);

    /// Calls `handler(std::error_code, Endpoint::List)` from the loop with the
    /// result, or with operation_aborted when canceled. Throws std::logic_error
    /// while a lookup of this resolver is pending, and std::system_error when
    /// the lookup thread cannot be started.
    template <class H>
    void async_resolve(Query query, H handler)
    {
        ResolveOper<H>& op = m_slot.start<ResolveOper<H>>(std::move(query), std::move(handler));
        try {
            m_service.add_resolve_oper(op);
        }
        catch (...) {
            op.discard();
            throw;
        }
    }

    void cancel() noexcept;

private:
    template <class H>
    class ResolveOper final : public ResolveOperBase {
    public:
        ResolveOper(size_t size, Query query, H&& handler)
            : ResolveOperBase(size, std::move(query))
            , m_handler(std::move(handler))
        {
        }
        void execute() override
        {
            const std::error_code ec = is_canceled() ? operation_aborted() : m_error;
            Endpoint::List endpoints = is_canceled() ? Endpoint::List() : std::move(m_endpoints);
            H handler = std::move(m_handler);
            recycle(this);
            handler(ec, std::move(endpoints));
        }

    private:
        H m_handler;
    };

    Service& m_service;
    OperSlot m_slot;
};

} // namespace network
} // namespace util
} // namespace ombix

#endif
