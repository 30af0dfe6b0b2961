/*
 * Turns host and service names into endpoints with blocking getaddrinfo calls, made on one
 * background thread for the asynchronous case. A request is queued under the service mutex, taken
 * by that thread, looked up with the mutex released, and then put on the handed-over queue, from
 * which the event loop runs its handler. Cancelling sets a flag and leaves the request where it
 * is, so a canceled lookup takes the same way back to the loop.
 */
#include "core/util/net/resolver.hpp"

#include "core/util/error_category.hpp"
#include "core/util/net/network_error.hpp"

#include <cerrno>
#include <new>

#include <netdb.h>

namespace ombix {
namespace util {
namespace network {

namespace {

// The saved errno counts for EAI_SYSTEM alone. If it is 0 there, the result is misc_unknown_error,
// because an error code with value 0 would read as success; codes not listed end the same way.
std::error_code lookup_error(int result, int saved_errno) noexcept
{
    // Matched by name: the numbers of these codes differ between platforms.
    switch (result) {
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
#endif
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
        case EAI_NONAME:
            return error::host_not_found;
        case EAI_AGAIN:
            return error::host_not_found_try_again;
        case EAI_BADFLAGS:
            return system_error_code(EINVAL);
        case EAI_FAIL:
            return error::no_recovery;
        case EAI_FAMILY:
            return system_error_code(EAFNOSUPPORT);
        case EAI_MEMORY:
            return system_error_code(ENOMEM);
        case EAI_SERVICE:
            return error::service_not_found;
        case EAI_SOCKTYPE:
            return error::socket_type_not_supported;
        case EAI_SYSTEM:
            if (saved_errno != 0)
                return system_error_code(saved_errno);
            break;
    }
    return misc_error_code(misc_unknown_error);
}

} // namespace

Endpoint::List Resolver::resolve(const Query& query, std::error_code& ec)
{
    // Zeroed because getaddrinfo requires the hint fields not set here to be zero or null.
    addrinfo hints{};
    hints.ai_flags = query.flags;
    hints.ai_family = query.family;
    hints.ai_socktype = query.socktype;
    hints.ai_protocol = query.protocol;
    // An empty name is passed as null, meaning "not given". With both null getaddrinfo fails with
    // EAI_NONAME, so the caller sees host_not_found.
    const char* host = query.host.empty() ? nullptr : query.host.c_str();
    const char* service = query.service.empty() ? nullptr : query.service.c_str();
    addrinfo* first = nullptr;
    // Cleared so that a value left by an earlier call is not taken for this lookup's error.
    errno = 0;
    const int result = ::getaddrinfo(host, service, &hints, &first);
    if (result != 0) {
        ec = lookup_error(result, errno);
        return {};
    }
    // Frees the list on each way out from here, including an exception while the endpoints are
    // being added.
    struct Free {
        addrinfo* list;
        ~Free()
        {
            ::freeaddrinfo(list);
        }
    } free_list{first};
    Endpoint::List endpoints;
    for (const addrinfo* a = first; a; a = a->ai_next) {
        if (a->ai_family == AF_INET || a->ai_family == AF_INET6) {
            endpoints.emplace_back(StreamProtocol{a->ai_family, a->ai_socktype, a->ai_protocol}, a->ai_addr,
                                   a->ai_addrlen);
        }
    }
    ec = std::error_code();
    return endpoints;
}

void Resolver::cancel() noexcept
{
    AsyncOper* op = m_slot.get();
    // A lookup already running is not interrupted. The flag is tested again when the handler is
    // due, so a result that arrived in the meantime is dropped.
    if (op && op->in_use())
        m_service.cancel_resolve_oper(static_cast<ResolveOperBase&>(*op));
}

void Service::cancel_resolve_oper(ResolveOperBase& op) noexcept
{
    // The lookup thread reads the flag under the mutex.
    std::lock_guard<std::mutex> lock(m_mutex);
    op.set_canceled();
}

void Service::add_resolve_oper(ResolveOperBase& op)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Started before the request is queued: a thread that cannot be
        // started must not leave a request that keeps run() waiting for ever.
        if (!m_resolver_thread.joinable())
            m_resolver_thread = std::thread([this] { resolver_thread(); });
        m_resolve_requests.push_back(&op);
    }
    m_resolver_cond.notify_all();
}

void Service::resolver_thread() noexcept
{
    ResolveOperBase* done = nullptr;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // Handing over the last result and clearing the in-progress flag happen under one hold of
        // the mutex. Otherwise run() could find neither a lookup nor a completion and return too
        // early.
        if (done) {
            done->set_complete();
            m_handed_over.push_back(done);
            // Under the mutex: run() checks "resolve in progress" under it.
            wake_up();
            done = nullptr;
        }
        m_resolve_in_progress = false;
        m_resolver_cond.wait(lock, [this] { return m_stop_resolver || !m_resolve_requests.empty(); });
        if (m_stop_resolver)
            return;
        ResolveOperBase& op = static_cast<ResolveOperBase&>(*m_resolve_requests.pop_front());
        m_resolve_in_progress = true;
        const bool canceled = op.is_canceled();
        // Released so that a slow lookup does not block post() or run().
        lock.unlock();
        if (!canceled) {
            std::error_code ec;
            try {
                op.m_endpoints = Resolver::resolve(op.m_query, ec);
            }
            catch (const std::bad_alloc&) {
                ec = system_error_code(ENOMEM);
            }
            op.m_error = ec;
        }
        done = &op;
        lock.lock();
    }
}

} // namespace network
} // namespace util
} // namespace ombix
