/*
 * Drives EventLoopDispatcher through real event loops: a dispatcher is made on the thread that
 * will own it, called from that thread or another, and the owner's run_once or run_until then
 * delivers what was queued. The value run_once returns counts deliveries rather than calls, so a
 * closing 0 shows that nothing is still queued. Where the calling thread is joined before the loop
 * runs, the recording vectors need no lock. The concurrent tests overlap the two threads on
 * purpose and order them with a mutex, a condition variable and a flag or counter.
 */
#include "object-store/src/util/event_loop_dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace ombix;
using namespace std::chrono_literals;

namespace {

using StringDispatcher = util::EventLoopDispatcher<void(const std::string&, int)>;

// Runs `fn` on a thread of its own and waits for it.
template <typename F>
void on_other_thread(F&& fn)
{
    // Joining here means that fn may capture the test's locals by reference, and that whatever it
    // queued is in place before the loop next runs.
    std::thread(std::forward<F>(fn)).join();
}

TEST(EventLoopDispatcher, OwnerThreadCallsRunAtOnceAndThrowToTheCaller)
{
    std::vector<std::string> seen;
    StringDispatcher dispatch([&](const std::string& s, int n) {
        if (n < 0)
            throw std::runtime_error("negative");
        seen.push_back(s + std::to_string(n));
    });
    dispatch("a", 1);
    EXPECT_EQ(seen, std::vector<std::string>{"a1"});
    // The exception passes through the dispatcher to its caller; the 0 from run_once below shows
    // that the failed call was not queued as well.
    EXPECT_THROW(dispatch("b", -1), std::runtime_error);
    EXPECT_EQ(util::EventLoop::current()->run_once(0ms), 0u);
}

// A posted call waits for the loop even on the owner thread: the function
// never runs inside its caller.
TEST(EventLoopDispatcher, APostedCallWaitsForTheLoopEvenOnTheOwnerThread)
{
    auto loop = util::EventLoop::current();
    std::vector<std::string> seen;
    StringDispatcher dispatch([&](const std::string& s, int n) { seen.push_back(s + std::to_string(n)); });
    dispatch.post("posted", 1);
    // Made after the post yet run before it: a direct call does not flush the queue first, so the
    // order is direct2, then posted1.
    dispatch("direct", 2);
    EXPECT_EQ(seen, std::vector<std::string>{"direct2"});
    EXPECT_EQ(loop->run_once(0ms), 1u);
    EXPECT_EQ(seen, (std::vector<std::string>{"direct2", "posted1"}));
    EXPECT_EQ(loop->run_once(0ms), 0u);
}

TEST(EventLoopDispatcher, CallsFromAnotherThreadArriveInOrderWithTheirOwnArguments)
{
    auto loop = util::EventLoop::current();
    std::vector<std::string> seen;
    StringDispatcher dispatch([&](const std::string& s, int n) {
        seen.push_back(s + std::to_string(n));
        // A call made on the owner thread from inside a delivery overtakes those still queued.
        if (n == 1)
            dispatch("nested", 0);
    });
    on_other_thread([&] {
        std::string text = "x";
        for (int i = 1; i <= 3; ++i) {
            // The parameter is a reference, and text changes right after the first call, long
            // before the loop runs. Seeing "x1" therefore proves that the queued call holds its
            // own copy of the string.
            dispatch(text, i);
            text = "changed";
        }
    });
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(loop->run_once(0ms), 1u); // one delivery empties the queue
    EXPECT_EQ(seen, (std::vector<std::string>{"x1", "nested0", "changed2", "changed3"}));
    EXPECT_EQ(loop->run_once(0ms), 0u);
}

TEST(EventLoopDispatcher, QueuedCallsOutliveEveryCopyThenReleaseTheFunction)
{
    auto loop = util::EventLoop::current();
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    auto argument = std::make_shared<int>(7);
    std::weak_ptr<int> argument_watch = argument;
    int delivered = 0;
    {
        util::EventLoopDispatcher<void(std::shared_ptr<int>)> dispatch(
            [held = std::move(held), &delivered](std::shared_ptr<int> value) { delivered += *value; });
        // The thread captures a copy of the dispatcher, so two copies exist, and both are gone
        // when the block ends. The argument is moved into the call, which leaves the queued call
        // as its only owner.
        on_other_thread([&, dispatch] { dispatch(std::move(argument)); });
    }
    EXPECT_FALSE(watch.expired()); // the queued call keeps the function
    EXPECT_EQ(loop->run_once(0ms), 1u);
    EXPECT_EQ(delivered, 7);
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(argument_watch.expired());

    // With nothing queued the last copy releases everything at once.
    auto again = std::make_shared<int>(0);
    watch = again;
    {
        util::EventLoopDispatcher<void()> idle([again = std::move(again)] {});
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(loop->run_once(0ms), 0u);
}

TEST(EventLoopDispatcher, AThrowingDeliveryIsDroppedAndTheRestStillArrive)
{
    auto loop = util::EventLoop::current();
    std::vector<int> seen;
    util::EventLoopDispatcher<void(int)> dispatch([&](int n) {
        seen.push_back(n);
        if (n % 2 == 0)
            throw std::runtime_error("even " + std::to_string(n));
    });
    on_other_thread([&] {
        for (int i = 1; i <= 5; ++i)
            dispatch(i);
    });
    try {
        // Of the calls 1 to 5, 2 and 4 throw. All five are delivered within this one run_once,
        // which then throws the error of 2; the error of 4 never surfaces.
        loop->run_once(0ms);
        ADD_FAILURE() << "the delivery's error was swallowed";
    }
    catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "even 2"); // the first one
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));
    // Nothing stayed queued: no second delivery, no second error.
    EXPECT_EQ(loop->run_once(0ms), 0u);
    // A delivery that ended in an exception must leave the dispatcher able to wake the loop again.
    on_other_thread([&] { dispatch(7); });
    EXPECT_EQ(loop->run_once(0ms), 1u);
    EXPECT_EQ(seen.back(), 7);
}

TEST(EventLoopDispatcherConcurrent, OutlivedByItsThreadDropsWhatItQueuedAndLaterCalls)
{
    auto function_held = std::make_shared<int>(0);
    std::weak_ptr<int> function_watch = function_held;
    auto argument = std::make_shared<int>(1);
    std::weak_ptr<int> argument_watch = argument;
    std::atomic<int> calls{0};
    std::unique_ptr<util::EventLoopDispatcher<void(std::shared_ptr<int>)>> dispatch;
    std::mutex mutex;
    std::condition_variable cv;
    bool queued = false;

    std::thread owner([&] {
        // Made inside the thread so that this thread, not the test's, is the owner. The function's
        // only strong reference moves in too, so function_watch tells when the function is
        // destroyed.
        auto made = std::make_unique<util::EventLoopDispatcher<void(std::shared_ptr<int>)>>(
            [held = std::move(function_held), &calls](std::shared_ptr<int>) { ++calls; });
        std::unique_lock<std::mutex> lock(mutex);
        dispatch = std::move(made);
        cv.notify_one();
        // Keeps the owner alive until a call is queued, so that the call is pending when the
        // thread ends. Waiting releases the mutex, which lets the other side see dispatch set and
        // go on.
        cv.wait(lock, [&] { return queued; });
        // Ends without running its loop.
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return dispatch != nullptr; });
    }
    (*dispatch)(std::move(argument));
    {
        std::lock_guard<std::mutex> lock(mutex);
        queued = true;
    }
    cv.notify_one();
    owner.join();
    EXPECT_TRUE(argument_watch.expired()); // dropped as the thread ended

    auto late = std::make_shared<int>(2);
    std::weak_ptr<int> late_watch = late;
    (*dispatch)(std::move(late));
    // With the owner gone no loop can deliver the call, so its argument has to be released before
    // the call returns instead of being kept in a queue.
    EXPECT_TRUE(late_watch.expired());
    // The function went with its thread, though a copy of the dispatcher lives on.
    EXPECT_TRUE(function_watch.expired());
    // Destroying the dispatcher after its owner thread has ended must work as well, and must not
    // run the function.
    dispatch.reset();
    EXPECT_EQ(calls, 0);
}

TEST(EventLoopDispatcherConcurrent, CallersNeverWaitForARunningDelivery)
{
    // The delivered function waits for calls that another thread makes while
    // it runs; had the delivery kept the queue locked, they would never come.
    auto loop = util::EventLoop::current();
    constexpr int later_calls = 50;
    std::mutex mutex;
    std::condition_variable cv;
    bool first_running = false;
    int made = 0;
    std::vector<int> seen;
    util::EventLoopDispatcher<void(int)> dispatch([&](int n) {
        // Only the thread running the loop touches seen, both here and in the run_until condition,
        // so it needs no lock.
        seen.push_back(n);
        if (n != 0)
            return;
        std::unique_lock<std::mutex> lock(mutex);
        first_running = true;
        cv.notify_all();
        // The wait lets go of the mutex, so the caller can count up made while this delivery is
        // still running. The time limit turns a blocked caller into a test failure instead of a
        // hang.
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return made == later_calls; }));
    });
    std::thread caller([&] {
        dispatch(0);
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Holds back the other 50 calls until the delivery of 0 is under way; made earlier,
            // they would prove nothing about a running delivery.
            cv.wait(lock, [&] { return first_running; });
        }
        for (int i = 1; i <= later_calls; ++i) {
            // Called without the mutex and counted afterwards, so made == 50 means that all 50
            // calls have returned, not merely begun.
            dispatch(i);
            std::lock_guard<std::mutex> lock(mutex);
            ++made;
            cv.notify_all();
        }
    });
    // Waits for 51 entries, 0 to 50, however many deliveries they are spread over.
    ASSERT_TRUE(loop->run_until([&] { return seen.size() == size_t(later_calls) + 1; }, 20s));
    caller.join();
    for (int i = 0; i <= later_calls; ++i)
        EXPECT_EQ(seen[size_t(i)], i);
}

} // namespace
