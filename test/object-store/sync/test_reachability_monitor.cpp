/*
 * Drives a ReachabilityMonitor from a fake source whose status the test sets through a shared
 * Control, and checks which statuses reach the handler, on which thread, and what start() and
 * stop() promise. Control is written on the test's thread while the handler runs on another, so
 * results pass through the mutex in Heard or through promises and an atomic counter. One test uses
 * the monitor's default source instead and accepts whatever network state the machine has.
 */
#include "object-store/src/sync/reachability_monitor.hpp"
#include "test/support/fake_reachability_source.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>
#include <vector>

using namespace ombix;
using namespace ombix::_impl;
using Status = NetworkReachabilityStatus;

namespace test_reachability_monitor {
namespace {

// The statuses the handler was called with, and on which threads.
struct Heard {
    // Guards statuses and threads: the handler appends on the monitor's thread while the test
    // waits or reads.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Status> statuses;
    std::vector<std::thread::id> threads;

    // The returned function keeps a pointer to this object, so a Heard has to outlive the monitor
    // it is given to. The test declares it before the monitor for that reason.
    ReachabilityMonitor::ChangeHandler handler()
    {
        return [this](Status status) {
            std::lock_guard<std::mutex> lock(mutex);
            statuses.push_back(status);
            threads.push_back(std::this_thread::get_id());
            cv.notify_all();
        };
    }
    // The handler's calls are awaited one by one: a report only makes the
    // monitor read the status again, so a second change made before the first
    // was read would be read as one.
    void wait_for(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // A timeout is not reported here; a missing call shows up later, when the statuses are
        // compared. A count of zero returns at once.
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return statuses.size() >= count; });
    }
};

TEST(ReachabilityMonitorConcurrent, HandlerHearsOnlyChangesOfTheStatusOnItsOwnThread)
{
    struct Case {
        const char* name;
        Status initial;
        std::vector<Status> sets;
        std::vector<Status> heard;
    };
    const Case cases[] = {
        {"the same status again", Status::WifiOrWired, {Status::WifiOrWired, Status::WifiOrWired}, {}},
        {"lost and back", Status::WifiOrWired, {Status::Unreachable, Status::WifiOrWired},
         {Status::Unreachable, Status::WifiOrWired}},
        {"wired to cellular and back", Status::WifiOrWired, {Status::Cellular, Status::Cellular, Status::WifiOrWired},
         {Status::Cellular, Status::WifiOrWired}},
        {"offline at start", Status::Unreachable, {Status::Unreachable, Status::Cellular}, {Status::Cellular}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto control = std::make_shared<test::FakeReachabilitySource::Control>();
        // Set before the monitor is built, so that this status is its starting point and is not
        // expected among the statuses heard.
        control->status = c.initial;
        Heard heard;
        ReachabilityMonitor monitor(heard.handler(), std::make_unique<test::FakeReachabilitySource>(control));
        EXPECT_EQ(monitor.status(), c.initial);
        ASSERT_TRUE(monitor.start());
        Status last = c.initial;
        size_t changes = 0;
        for (Status status : c.sets) {
            control->set(status);
            // Counts the handler calls due so far. Starting from WifiOrWired, the sets Cellular,
            // Cellular, WifiOrWired give 1, 1, 2, so the repeated status adds nothing to wait for.
            changes += status != last;
            last = status;
            heard.wait_for(changes);
        }
        monitor.stop(); // every report made before has been handled
        std::lock_guard<std::mutex> lock(heard.mutex);
        EXPECT_EQ(heard.statuses, c.heard);
        for (std::thread::id id : heard.threads)
            EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST(ReachabilityMonitorConcurrent, StopWaitsForARunningHandlerAndEndsReports)
{
    auto control = std::make_shared<test::FakeReachabilitySource::Control>();
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    ReachabilityMonitor monitor(
        [&](Status) {
            // Only the first call blocks. A second call must not reach set_value(), which throws
            // when the promise already holds a value.
            if (calls++ == 0) {
                entered.set_value();
                released.wait();
            }
        },
        std::make_unique<test::FakeReachabilitySource>(control));
    ASSERT_TRUE(monitor.start());
    control->set(Status::Unreachable);
    // The handler is now known to be running, so the stop() below meets it in the middle of a
    // call.
    entered.get_future().wait();

    auto stopped = std::async(std::launch::async, [&] { monitor.stop(); });
    // Still waiting after 100 ms shows that stop() is held up by the handler; it may return only
    // once release is set.
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    stopped.get();

    control->set(Status::WifiOrWired); // after stop: not reported
    monitor.stop();
    EXPECT_EQ(calls.load(), 1);
}

TEST(ReachabilityMonitor, StartFailsWhenTheSourceCannotBeWatched)
{
    auto control = std::make_shared<test::FakeReachabilitySource::Control>();
    // Makes start() return false. The status change that follows must then not reach the handler,
    // which would fail the test.
    control->can_start = false;
    ReachabilityMonitor monitor([](Status) { FAIL() << "no report expected"; },
                                std::make_unique<test::FakeReachabilitySource>(control));
    EXPECT_FALSE(monitor.start());
    control->set(Status::Unreachable);
}

// The routing table of this machine, whatever it holds: watching starts and
// stops promptly, and reading the status does not fail.
TEST(ReachabilityMonitorConcurrent, RoutingTableSourceStartsAndStops)
{
    ReachabilityMonitor monitor([](Status) {});
    const Status status = monitor.status();
    EXPECT_TRUE(status == Status::Unreachable || status == Status::WifiOrWired);
    EXPECT_TRUE(monitor.start());
    monitor.stop();
    // A second stop() on a monitor that is already stopped must simply return.
    monitor.stop();
}

} // namespace
} // namespace test_reachability_monitor
