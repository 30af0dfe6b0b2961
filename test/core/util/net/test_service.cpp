#include "core/util/net/deadline_timer.hpp"
#include "core/util/net/service.hpp"
#include "core/util/net/trigger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_service {

using namespace ombix::util;
using namespace ombix::util::network;

TEST(Service, RunReturnsAtOnceWithNothingToDoOrWhenStopped)
{
    Service idle;
    idle.run();

    Service stopped;
    bool ran = false;
    stopped.post([&] { ran = true; });
    stopped.stop();
    stopped.run();
    EXPECT_FALSE(ran); // queued work of a stopped service never runs
    stopped.run();
}

TEST(Service, PostsRunInOrderAndNeverInsideTheCall)
{
    Service service;
    std::vector<int> order;
    for (int i = 0; i < 5; ++i)
        service.post([&order, i] { order.push_back(i); });
    EXPECT_TRUE(order.empty());
    // A post made by a handler runs after those already queued.
    service.post([&] { service.post([&] { order.push_back(9); }); });
    service.post([&] { order.push_back(5); });
    service.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 9}));
}

// Timers started in the listed order with the listed delays fire in the
// expected order: earlier deadlines first, equal ones in start order.
TEST(Service, TimerOrderings)
{
    struct Case {
        std::vector<int64_t> delays;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {{0, 0, 0}, {0, 1, 2}},
        {{30, 10, 20}, {1, 2, 0}},
        {{10, 0, 10, 0}, {1, 3, 0, 2}},
    };
    for (const Case& c : cases) {
        Service service;
        std::vector<std::unique_ptr<DeadlineTimer>> owned;
        std::vector<int> order;
        for (size_t i = 0; i < c.delays.size(); ++i) {
            owned.push_back(std::make_unique<DeadlineTimer>(service));
            owned.back()->async_wait_for(c.delays[i], [&order, i](std::error_code ec) {
                EXPECT_FALSE(ec);
                order.push_back(int(i));
            });
        }
        service.run();
        EXPECT_EQ(order, c.expected);
    }
}

TEST(Service, ZeroDelayTimerFiresAfterHandlersAlreadyComplete)
{
    Service service;
    DeadlineTimer timer(service);
    std::vector<std::string> order;
    service.post([&] {
        timer.async_wait_for(0, [&](std::error_code) { order.push_back("timer"); });
        service.post([&] { order.push_back("post from handler"); });
    });
    service.post([&] { order.push_back("post"); });
    service.run();
    EXPECT_EQ(order, (std::vector<std::string>{"post", "post from handler", "timer"}));
}

// Cancel against completion: where the wait is when cancel() comes decides
// the result, and the handler always runs exactly once, from the loop.
TEST(Service, TimerCancelVersusCompletion)
{
    enum class When { before_deadline, after_deadline_before_handler, after_handler };
    struct Case {
        When when;
        std::error_code expected;
    };
    const Case cases[] = {
        {When::before_deadline, operation_aborted()},
        {When::after_deadline_before_handler, operation_aborted()},
        {When::after_handler, std::error_code()},
    };
    for (const Case& c : cases) {
        Service service;
        DeadlineTimer timer(service);
        DeadlineTimer late(service);
        int calls = 0;
        std::error_code result;
        auto handler = [&](std::error_code ec) {
            ++calls;
            result = ec;
        };
        switch (c.when) {
            case When::before_deadline:
                timer.async_wait_for(60000, handler);
                service.post([&] { timer.cancel(); });
                break;
            case When::after_deadline_before_handler:
                // Both expire in one pass; the first handler cancels the second,
                // which is complete but not yet executed.
                late.async_wait_for(0, [&](std::error_code) { timer.cancel(); });
                timer.async_wait_for(0, handler);
                break;
            case When::after_handler:
                timer.async_wait_for(0, [&](std::error_code ec) {
                    handler(ec);
                    timer.cancel();
                });
                break;
        }
        service.run();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(result, c.expected);
    }
}

TEST(Service, CanceledTimerCompletesInALaterIterationAndTheSlotIsReused)
{
    Service service;
    DeadlineTimer timer(service);
    std::vector<std::error_code> results;
    timer.async_wait_for(60000, [&](std::error_code ec) { results.push_back(ec); });
    timer.cancel();
    EXPECT_TRUE(results.empty());
    // A second wait while the first is pending is refused without harm.
    EXPECT_THROW(timer.async_wait_for(0, [](std::error_code) {}), std::logic_error);
    service.run();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], operation_aborted());
    timer.async_wait_for(0, [&](std::error_code ec) { results.push_back(ec); });
    service.run();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(results[1]);
}

TEST(Service, ExpirationOverflowThrowsAndChangesNothing)
{
    Service service;
    DeadlineTimer timer(service);
    try {
        timer.async_wait_for(INT64_MAX / 1000, [](std::error_code) { ADD_FAILURE(); });
        FAIL();
    }
    catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Expiration time overflow");
    }
    bool fired = false;
    timer.async_wait_for(0, [&](std::error_code) { fired = true; });
    service.run();
    EXPECT_TRUE(fired);
}

TEST(Service, TimerDestroyedWhileWaitingReportsAborted)
{
    Service service;
    std::error_code result;
    {
        DeadlineTimer timer(service);
        timer.async_wait_for(60000, [&](std::error_code ec) { result = ec; });
    }
    service.run();
    EXPECT_EQ(result, operation_aborted());
}

TEST(Service, TriggersCoalesceUntilTheHandlerStarts)
{
    Service service;
    int calls = 0;
    Trigger* self = nullptr;
    Trigger trigger(service, [&] {
        if (++calls == 1)
            self->trigger(); // made inside the handler: schedules one more call
    });
    self = &trigger;
    trigger.trigger();
    trigger.trigger();
    trigger.trigger();
    EXPECT_EQ(calls, 0);
    service.run();
    EXPECT_EQ(calls, 2);
}

TEST(Service, TriggerDestroyedWhileQueuedRunsNothing)
{
    Service service;
    bool ran = false;
    {
        Trigger trigger(service, [&] { ran = true; });
        trigger.trigger();
    }
    service.run();
    EXPECT_FALSE(ran);
}

// A handler's exception leaves run(); whoever runs the loop catches it and the
// service goes on from where it stopped, with every kind of operation intact.
TEST(Service, StaysUsableAfterAHandlerThrew)
{
    Service service;
    DeadlineTimer timer(service);
    std::vector<std::string> order;
    int trigger_calls = 0;
    Trigger trigger(service, [&] {
        ++trigger_calls;
        throw std::runtime_error("from trigger");
    });
    service.post([&] { throw std::runtime_error("from post"); });
    service.post([&] { order.push_back("after post"); });
    timer.async_wait_for(0, [&](std::error_code) { throw std::runtime_error("from timer"); });

    EXPECT_THROW(service.run(), std::runtime_error);
    EXPECT_TRUE(order.empty());
    EXPECT_THROW(service.run(), std::runtime_error); // the timer's
    EXPECT_EQ(order, std::vector<std::string>{"after post"});

    trigger.trigger();
    EXPECT_THROW(service.run(), std::runtime_error);
    trigger.trigger(); // the trigger can be fired again after its handler threw
    EXPECT_THROW(service.run(), std::runtime_error);
    EXPECT_EQ(trigger_calls, 2);

    timer.async_wait_for(0, [&](std::error_code ec) { order.push_back(ec ? "aborted" : "timer"); });
    service.post([&] { order.push_back("post"); });
    service.run();
    EXPECT_EQ(order, (std::vector<std::string>{"after post", "post", "timer"}));
}

TEST(Service, PostsOfDifferentSizesReuseTheCachedBlock)
{
    // Handlers of growing size force a new block, which then replaces the
    // cached one; ASan reports a block freed twice or leaked.
    Service service;
    std::string out;
    struct Big {
        char pad[512];
        std::string* out;
        void operator()()
        {
            *out += pad[0];
        }
    };
    for (int round = 0; round < 3; ++round) {
        service.post([&] { out += 's'; });
        service.run();
        Big big{};
        big.pad[0] = 'b';
        big.out = &out;
        service.post(big);
        service.run();
    }
    EXPECT_EQ(out, "sbsbsb");
}

TEST(ServiceConcurrent, PostsTriggersAndStopFromOtherThreads)
{
    Service service;
    constexpr int threads = 4;
    constexpr int posts_per_thread = 2000;
    std::atomic<int> trigger_calls{0};
    int posts_run = 0; // loop thread only
    std::vector<int> last_of_thread(threads, -1);
    bool in_order = true;
    Trigger trigger(service, [&] { ++trigger_calls; });
    // Keeps run() from returning for lack of work until every post is in.
    DeadlineTimer keep_alive(service);
    keep_alive.async_wait_for(600000, [](std::error_code) {});

    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < posts_per_thread; ++i) {
                service.post([&, t, i] {
                    if (last_of_thread[t] + 1 != i)
                        in_order = false;
                    last_of_thread[t] = i;
                    if (++posts_run == threads * posts_per_thread)
                        service.stop();
                });
                if (i % 16 == 0)
                    trigger.trigger();
            }
        });
    }
    service.run();
    for (std::thread& t : posters)
        t.join();
    EXPECT_EQ(posts_run, threads * posts_per_thread);
    EXPECT_TRUE(in_order);
    EXPECT_GE(trigger_calls.load(), 1);
}

} // namespace test_service
