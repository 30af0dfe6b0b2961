/*
 * Turns a source's hints that the network may have changed into handler calls for real changes.
 * Each hint posts a job to the serial queue, where the status is read afresh and compared with the
 * last one reported.
 */
#include "object-store/src/sync/reachability_monitor.hpp"

namespace ombix {
namespace _impl {

ReachabilityMonitor::ReachabilityMonitor(ChangeHandler handler, std::unique_ptr<ReachabilitySource> source)
    : m_source(source ? std::move(source) : make_route_reachability_source())
    , m_handler(std::move(handler))
{
}

ReachabilityMonitor::~ReachabilityMonitor()
{
    stop();
}

NetworkReachabilityStatus ReachabilityMonitor::status()
{
    return m_source->status();
}

bool ReachabilityMonitor::start()
{
    m_previous_status = status();
    return m_source->start([this] { m_change_queue.post([this] { on_maybe_changed(); }); });
}

void ReachabilityMonitor::stop() noexcept
{
    m_source->stop();
    // What the source posted before it stopped runs now, and nothing after.
    m_change_queue.drain();
}

void ReachabilityMonitor::on_maybe_changed()
{
    // A route lost and restored before this job runs reads as the same status, so the handler
    // stays silent.
    const NetworkReachabilityStatus now = status();
    if (now == m_previous_status)
        return;
    m_handler(now);
    m_previous_status = now;
}

} // namespace _impl
} // namespace ombix
