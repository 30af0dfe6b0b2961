#ifndef OMBIX_OBJECT_STORE_SYNC_REACHABILITY_MONITOR_HPP
#define OMBIX_OBJECT_STORE_SYNC_REACHABILITY_MONITOR_HPP

// Watches whether the device has a network path and reports each change of
// that status on a thread of its own. Where the status comes from is a
// `ReachabilitySource`: the kernel's routing table (a default route means
// reachable) unless a test gives another.

#include "object-store/src/util/serial_queue.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace ombix {
namespace _impl {

enum class NetworkReachabilityStatus : int32_t {
    Unreachable = 0,
    /// Reachable without the cellular network.
    WifiOrWired = 1,
    /// Reachable over the cellular network.
    Cellular = 2,
};

/// Where the status comes from.
class ReachabilitySource {
public:
    virtual ~ReachabilitySource() = default;
    /// The status now; Unreachable when it cannot be read.
    virtual NetworkReachabilityStatus status() = 0;
    /// Starts calling `maybe_changed`, from any thread, whenever the status
    /// may have changed; false when watching cannot be set up.
    virtual bool start(std::function<void()> maybe_changed) = 0;
    /// No call of `maybe_changed` starts after it returns; one may still be
    /// running on another thread. Harmless when not started.
    virtual void stop() noexcept = 0;
};

/// The routing table over rtnetlink: reachable while a default route (IPv4 or
/// IPv6) exists. It cannot tell a cellular path from another.
std::unique_ptr<ReachabilitySource> make_route_reachability_source();

class ReachabilityMonitor {
public:
    using ChangeHandler = std::function<void(NetworkReachabilityStatus)>;

    /// Not observing yet. A null `source` means the routing table.
    explicit ReachabilityMonitor(ChangeHandler handler, std::unique_ptr<ReachabilitySource> source = nullptr);
    /// Stops observing first.
    ~ReachabilityMonitor();
    ReachabilityMonitor(const ReachabilityMonitor&) = delete;
    ReachabilityMonitor& operator=(const ReachabilityMonitor&) = delete;

    /// Records the current status and starts observing: from then on the
    /// handler is called on the monitor's own thread with each status that
    /// differs from the one before (never with the initial one). False when
    /// the source cannot be watched.
    bool start();
    /// Stops observing; a handler call already running has finished when it
    /// returns. Not to be called from the handler.
    void stop() noexcept;
    NetworkReachabilityStatus status();

private:
    std::unique_ptr<ReachabilitySource> m_source;
    // Touched by start() before the source runs, then only on the queue.
    NetworkReachabilityStatus m_previous_status = NetworkReachabilityStatus::Unreachable;
    ChangeHandler m_handler;
    // Declared last: it goes first, so no job outlives what it uses.
    util::SerialQueue m_change_queue;

    void on_maybe_changed();
};

} // namespace _impl
} // namespace ombix

#endif
