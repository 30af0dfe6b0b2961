/*
 * The test and the source share one Control through a shared_ptr, so the test can go on steering
 * the source after giving it away. start() stores the callback there, set() changes the status and
 * calls whatever callback is stored, and stop() clears it.
 */
#ifndef OMBIX_TEST_SUPPORT_FAKE_REACHABILITY_SOURCE_HPP
#define OMBIX_TEST_SUPPORT_FAKE_REACHABILITY_SOURCE_HPP

// A reachability source whose status the test sets; each set reports a
// possible change from the test's thread, as a real source would from its own.

#include "object-store/src/sync/reachability_monitor.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace ombix::test {

class FakeReachabilitySource : public _impl::ReachabilitySource {
public:
    struct Control {
        std::mutex mutex;
        _impl::NetworkReachabilityStatus status = _impl::NetworkReachabilityStatus::WifiOrWired;
        std::function<void()> maybe_changed;
        bool can_start = true;

        // Reports even when the status stays the same, so the callback's receiver has to compare.
        void set(_impl::NetworkReachabilityStatus new_status)
        {
            std::function<void()> report;
            {
                std::lock_guard<std::mutex> lock(mutex);
                status = new_status;
                // Copied under the lock but called after its release: a callback that asks for
                // status() locks this same non-recursive mutex and would deadlock otherwise.
                report = maybe_changed;
            }
            if (report)
                report();
        }
    };

    explicit FakeReachabilitySource(std::shared_ptr<Control> control)
        : m_control(std::move(control))
    {
    }

    _impl::NetworkReachabilityStatus status() override
    {
        std::lock_guard<std::mutex> lock(m_control->mutex);
        return m_control->status;
    }
    bool start(std::function<void()> maybe_changed) override
    {
        std::lock_guard<std::mutex> lock(m_control->mutex);
        // A refused start stores no callback, so later sets change the status silently.
        if (!m_control->can_start)
            return false;
        m_control->maybe_changed = std::move(maybe_changed);
        return true;
    }
    void stop() noexcept override
    {
        std::lock_guard<std::mutex> lock(m_control->mutex);
        m_control->maybe_changed = nullptr;
    }

private:
    std::shared_ptr<Control> m_control;
};

} // namespace ombix::test

#endif
