/*
 * Checks how raises of an EventLoopSignal become callbacks on the loop of the thread that made it:
 * notify only marks the signal, and the callback runs when that thread next runs its loop. The
 * first tests stay on one thread and use the count from run_once to tell coalesced, dropped and
 * separate raises apart. The concurrent ones raise from other threads, or destroy the signal from
 * one, while the loop is running.
 */
#include "object-store/src/util/event_loop_signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace ombix;
using namespace std::chrono_literals;

namespace {

TEST(EventLoopSignal, RaisesBeforeTheLoopRunsCoalesce)
{
    auto loop = util::EventLoop::current();
    int calls = 0;
    util::EventLoopSignal a([&] { ++calls; });
    util::EventLoopSignal b([&] { calls += 100; });
    EXPECT_EQ(loop->run_once(0ms), 0u);
    a.notify();
    a.notify();
    a.notify();
    EXPECT_EQ(loop->run_once(0ms), 1u);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(loop->run_once(0ms), 0u);
    b.notify();
    a.notify();
    EXPECT_EQ(loop->run_once(0ms), 2u);
    // The single call from the three raises gave 1; b adds 100 and a adds 1, which makes 102.
    // Raises merge per signal, not across signals.
    EXPECT_EQ(calls, 102);
}

TEST(EventLoopSignal, PendingSignalOfADestroyedSignalCallsNothing)
{
    auto loop = util::EventLoop::current();
    int calls = 0;
    auto signal = std::make_unique<util::EventLoopSignal>([&] { ++calls; });
    signal->notify();
    signal.reset();
    // A new signal may get the same descriptor number; the old raise is gone.
    util::EventLoopSignal other([&] { calls += 10; });
    EXPECT_EQ(loop->run_once(0ms), 0u);
    EXPECT_EQ(calls, 0);
}

TEST(EventLoopSignal, CallbackMayDestroyItsOwnSignal)
{
    auto loop = util::EventLoop::current();
    std::unique_ptr<util::EventLoopSignal> signal;
    int calls = 0;
    signal = std::make_unique<util::EventLoopSignal>([&] {
        ++calls;
        // Destroys the signal while its own callback is still on the stack, so nothing may use the
        // signal once the callback returns.
        signal.reset();
    });
    signal->notify();
    EXPECT_EQ(loop->run_once(0ms), 1u);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(signal);
}

TEST(EventLoopSignalConcurrent, RaisesFromManyThreadsAllReachTheLoop)
{
    auto loop = util::EventLoop::current();
    std::atomic<int> raised{0};
    int seen_at_call = 0;
    // A plain int is enough, since the callback and the run_until condition both run on this
    // thread.
    util::EventLoopSignal signal([&] { seen_at_call = raised.load(); });
    constexpr int threads = 4, per_thread = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < per_thread; ++i) {
                // Counted before the raise, so the callback that answers a raise sees at least
                // that raise's count. The other way round, the last callback could read less than
                // 8000 and the wait would time out.
                raised.fetch_add(1);
                signal.notify();
            }
        });
    // Every raise happens before some later call: the last call sees them all.
    EXPECT_TRUE(loop->run_until([&] { return seen_at_call == threads * per_thread; }, 20s));
    for (auto& w : workers)
        w.join();
}

TEST(EventLoopSignalConcurrent, NoCallbackRunsAfterDestructionOnAnotherThread)
{
    std::atomic<bool> destroyed{false};
    std::atomic<bool> late_call{false};
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::unique_ptr<util::EventLoopSignal> signal;
    std::atomic<bool> ready{false};
    std::thread loop_thread([&] {
        auto loop = util::EventLoop::current();
        signal = std::make_unique<util::EventLoopSignal>([&] {
            if (destroyed.load())
                late_call = true;
            // Stretches each callback so that the destruction below is likely to meet one in
            // progress.
            std::this_thread::sleep_for(50us);
            calls.fetch_add(1);
        });
        ready = true;
        while (!stop.load())
            loop->run_once(1ms);
    });
    while (!ready.load())
        std::this_thread::yield();
    while (calls.load() < 50)
        signal->notify();
    signal.reset();
    // Set only after the reset has returned, so a callback that finds it true must have started
    // after the destruction.
    destroyed = true;
    // Leaves the loop, which waits at most 1 ms per turn, time to run a leftover callback before
    // it is stopped.
    std::this_thread::sleep_for(5ms);
    stop = true;
    loop_thread.join();
    EXPECT_FALSE(late_call.load());
}

} // namespace
