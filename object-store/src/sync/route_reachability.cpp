// The routing-table source of reachability: a NETLINK_ROUTE socket subscribed
// to route and link changes wakes a watcher thread, and the status is read by
// dumping the routes and looking for a default one.

#include "object-store/src/sync/reachability_monitor.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace ombix {
namespace _impl {
namespace {

// Owns one descriptor and closes it on destruction; a negative value means none. Copying is
// deleted because two owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd = -1) noexcept : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept
    {
        return m_fd;
    }

private:
    int m_fd;
};

void report_unavailable()
{
    static std::once_flag once;
    std::call_once(once, [] { ::syslog(LOG_WARNING, "network reachability is not available"); });
}

// Asks the kernel for a dump of its routes on a fresh socket and reads the replies to the end
// marker. Failing to open or send counts as no route; a failed receive returns what was found so
// far.
bool has_default_route()
{
    Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (sock.get() < 0)
        return false;
    struct {
        nlmsghdr header;
        rtmsg message;
    } request{};
    // Header plus payload, 16 + 12 = 28 bytes, which is also the length sent.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    // No particular family, so one dump covers both IPv4 and IPv6 routes.
    request.message.rtm_family = AF_UNSPEC;
    if (::send(sock.get(), &request, request.header.nlmsg_len, 0) < 0)
        return false;

    alignas(nlmsghdr) char buffer[16384];
    bool found = false;
    // A dump may span several receives; only the end marker, an error or a failed receive ends it.
    for (;;) {
        const ssize_t n = ::recv(sock.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return found;
        // The walk of NLMSG_OK/NLMSG_NEXT, without their mixed-sign compares.
        const size_t end = size_t(n);
        for (size_t at = 0; end - at >= sizeof(nlmsghdr);) {
            const auto* h = reinterpret_cast<const nlmsghdr*>(buffer + at);
            // A length below the header's could stop the walk from advancing, and one past the end
            // would read beyond the received bytes.
            if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > end - at)
                break;
            // Messages start on 4-byte boundaries: a length of 45 advances 48. The cap at end
            // keeps the unsigned end - at from wrapping when the last message lacks its padding.
            at = std::min(end, at + NLMSG_ALIGN(h->nlmsg_len));
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR)
                return found;
            if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
                continue;
            const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(h));
            // A default route of the main table that delivers somewhere.
            if (route->rtm_dst_len == 0 && route->rtm_table == RT_TABLE_MAIN && route->rtm_type == RTN_UNICAST)
                found = true;
        }
    }
}

class RouteReachabilitySource final : public ReachabilitySource {
public:
    ~RouteReachabilitySource() override
    {
        stop();
    }

    NetworkReachabilityStatus status() override
    {
        return has_default_route() ? NetworkReachabilityStatus::WifiOrWired : NetworkReachabilityStatus::Unreachable;
    }

    bool start(std::function<void()> maybe_changed) override
    {
        // An earlier watcher must be joined first: assigning to a std::thread that is still
        // joinable terminates the process.
        stop();
        // Non-blocking, because the watcher reads until nothing is left; a blocking read there
        // would keep it from seeing the wake descriptor.
        auto sock = std::make_unique<Fd>(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
        if (sock->get() < 0) {
            report_unavailable();
            return false;
        }
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        if (::bind(sock->get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
            report_unavailable();
            return false;
        }
        auto wake = std::make_unique<Fd>(::eventfd(0, EFD_CLOEXEC));
        if (wake->get() < 0)
            return false;
        // Both descriptors are in place before the thread starts, as watch() reads them at once.
        m_socket = std::move(sock);
        m_wake = std::move(wake);
        m_thread = std::thread([this, fn = std::move(maybe_changed)] { watch(fn); });
        return true;
    }

    void stop() noexcept override
    {
        // Never started or already stopped, so repeated calls do nothing. Must not run on the
        // watcher thread, which would join itself.
        if (!m_thread.joinable())
            return;
        const uint64_t one = 1;
        while (::write(m_wake->get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
        // The watcher polls both descriptors until it returns, so they are closed only after the
        // join.
        m_thread.join();
        m_socket.reset();
        m_wake.reset();
    }

private:
    std::unique_ptr<Fd> m_socket;
    std::unique_ptr<Fd> m_wake;
    std::thread m_thread;

    void watch(const std::function<void()>& maybe_changed)
    {
        pollfd fds[2] = {{m_socket->get(), POLLIN, 0}, {m_wake->get(), POLLIN, 0}};
        char buffer[8192];
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            // Checked before the socket, so a stop wins over route messages that are still
            // waiting.
            if (fds[1].revents)
                return;
            // Several messages usually come together: one check covers them all.
            bool any = false;
            ssize_t n;
            // The contents are ignored: the messages only hint at a change, and status() takes a
            // new dump.
            while ((n = ::recv(m_socket->get(), buffer, sizeof buffer, 0)) > 0)
                any = true;
            // ENOBUFS: messages were lost, so something changed.
            const bool lost = n < 0 && errno == ENOBUFS;
            if (any || lost)
                maybe_changed();
            // EAGAIN is the normal end of the drain, and after lost messages the socket still
            // works, so both go back to polling.
            if (n == 0 || (n < 0 && !lost && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return; // the socket is broken: no more reports

        }
    }
};

} // namespace

std::unique_ptr<ReachabilitySource> make_route_reachability_source()
{
    return std::make_unique<RouteReachabilitySource>();
}

} // namespace _impl
} // namespace ombix
