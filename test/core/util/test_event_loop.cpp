#include "core/util/event_loop.hpp"
#include "test/support/fork_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

using namespace ombix;
using namespace std::chrono_literals;
using util::EventLoop;

namespace {

// Both ends of a pipe, closed at the end of the test.
struct Pipe {
    int read_end = -1, write_end = -1;
    Pipe()
    {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe()
    {
        close_read();
        close_write();
    }
    void put()
    {
        EXPECT_EQ(::write(write_end, "x", 1), 1);
    }
    void close_read()
    {
        if (read_end != -1)
            ::close(read_end);
        read_end = -1;
    }
    void close_write()
    {
        if (write_end != -1)
            ::close(write_end);
        write_end = -1;
    }
};

TEST(EventLoop, LevelRepeatsWhileReadyEdgeOnlyOnNewData)
{
    struct Case {
        EventLoop::Trigger trigger;
        int calls_without_new_data;
    };
    for (Case c : {Case{EventLoop::Trigger::level, 3}, Case{EventLoop::Trigger::edge, 1}}) {
        SCOPED_TRACE(c.trigger == EventLoop::Trigger::level ? "level" : "edge");
        EventLoop loop;
        Pipe pipe;
        int calls = 0;
        loop.add_fd(pipe.read_end, EventLoop::readable, c.trigger, [&](unsigned ready) {
            EXPECT_EQ(ready, EventLoop::readable);
            ++calls;
        });
        EXPECT_EQ(loop.run_once(0ms), 0u);
        // Nobody reads the pipe, as the commit listener never does.
        pipe.put();
        pipe.put();
        for (int pass = 0; pass < 3; ++pass)
            loop.run_once(0ms);
        EXPECT_EQ(calls, c.calls_without_new_data);
        pipe.put();
        loop.run_once(0ms);
        EXPECT_EQ(calls, c.calls_without_new_data + 1);
    }
}

TEST(EventLoop, ReadinessReportsWhatIsWatched)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    EventLoop loop;
    std::vector<unsigned> seen;
    loop.add_fd(fds[0], EventLoop::readable | EventLoop::writable, EventLoop::Trigger::level,
                [&](unsigned ready) { seen.push_back(ready); });
    loop.run_once(0ms);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    loop.run_once(0ms);
    // A closed peer counts as readable, so a reader finds the end of the stream.
    ::close(fds[1]);
    char c;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    loop.run_once(0ms);
    ::close(fds[0]);
    const unsigned both = EventLoop::readable | EventLoop::writable;
    EXPECT_EQ(seen, (std::vector<unsigned>{EventLoop::writable, both, both}));
    EXPECT_THROW(loop.add_fd(0, 0, EventLoop::Trigger::level, [](unsigned) {}), std::invalid_argument);
    EXPECT_THROW(loop.add_fd(-1, EventLoop::readable, EventLoop::Trigger::level, [](unsigned) {}), std::system_error);
}

// Both descriptors are ready in the same pass; whichever runs first removes
// both. The other's readiness, already taken from the kernel, must not run
// its callback, nor that of a descriptor that took over its number.
TEST(EventLoop, CallbackRemovesItselfAndAnotherReadyDescriptor)
{
    EventLoop loop;
    Pipe a, b;
    a.put();
    b.put();
    auto owned = std::make_shared<int>(0);
    std::weak_ptr<int> watch = owned;
    EventLoop::FdId id_a = 0, id_b = 0;
    int first_calls = 0, reused_calls = 0;
    std::unique_ptr<Pipe> reused;
    auto first = [&, owned = std::move(owned)](unsigned) {
        ++first_calls;
        loop.remove_fd(id_a);
        loop.remove_fd(id_b);
        // Still alive while it runs.
        EXPECT_FALSE(watch.expired());
        a.close_read();
        b.close_read();
        reused = std::make_unique<Pipe>();
        reused->put();
        loop.add_fd(reused->read_end, EventLoop::readable, EventLoop::Trigger::level,
                    [&](unsigned) { ++reused_calls; });
    };
    id_a = loop.add_fd(a.read_end, EventLoop::readable, EventLoop::Trigger::level, first);
    id_b = loop.add_fd(b.read_end, EventLoop::readable, EventLoop::Trigger::level, std::move(first));
    EXPECT_EQ(loop.run_once(0ms), 1u);
    EXPECT_EQ(first_calls, 1);
    EXPECT_EQ(reused_calls, 0);
    EXPECT_TRUE(watch.expired());
    // The new descriptor is watched from the next pass.
    EXPECT_EQ(loop.run_once(0ms), 1u);
    EXPECT_EQ(reused_calls, 1);
    EXPECT_EQ(first_calls, 1);
}

TEST(EventLoop, StopInsideACallbackIsFinal)
{
    EventLoop loop;
    Pipe a, b;
    int calls = 0, tasks = 0;
    for (Pipe* p : {&a, &b})
        loop.add_fd(p->read_end, EventLoop::readable, EventLoop::Trigger::level, [&](unsigned) {
            ++calls;
            loop.stop();
        });
    loop.post([&] { ++tasks; });
    a.put();
    b.put();
    loop.run();
    // Nothing starts after stop: not the other ready descriptor, not the task.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(tasks, 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(loop.run_once(10s), 0u);
    loop.run();
    EXPECT_FALSE(loop.run_until([] { return false; }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(calls, 1);
}

TEST(EventLoop, TaskLeftByAThrowingTaskRunsWithoutANewWakeUp)
{
    EventLoop loop;
    std::vector<int> ran;
    loop.post([&] {
        ran.push_back(1);
        throw std::runtime_error("task failed");
    });
    loop.post([&] { ran.push_back(2); });
    EXPECT_THROW(loop.run_once(0ms), std::runtime_error);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(loop.run_once(10s), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

// A thread of a forked child that asks for its loop gets one of its own, not
// the copy of its parent's: that copy waits on the parent's epoll instance, so
// it would run the parent's callbacks and tasks in the child (on handles the
// child may not use) and take readiness the parent was to get.
TEST(EventLoop, AForkedChildsThreadHasALoopOfItsOwn)
{
    std::shared_ptr<EventLoop> loop = EventLoop::current();
    Pipe pipe;
    pipe.put();
    int runs = 0;
    const EventLoop::FdId id = loop->add_fd(pipe.read_end, EventLoop::readable, EventLoop::Trigger::level,
                                            [&](unsigned) {
                                                char byte;
                                                EXPECT_EQ(::read(pipe.read_end, &byte, 1), 1);
                                                ++runs;
                                            });
    loop->post([&] { ++runs; });
    const pid_t child = test::fork_child([&] {
        std::shared_ptr<EventLoop> own = EventLoop::current();
        own->run_once(50ms);
        // And it stays the thread's loop.
        return runs == 0 && own == EventLoop::current() ? 0 : 3;
    });
    EXPECT_EQ(test::wait_child_for(child, 10000), 0);
    // The parent's readiness and task wait for the parent.
    loop->run_once(1s);
    EXPECT_EQ(runs, 2);
    loop->remove_fd(id);
}

TEST(EventLoopConcurrent, WakeUpAndPostsFromOtherThreadsReachAWaitingLoop)
{
    EventLoop loop;
    // A wait without new readiness ends at a wake-up from another thread.
    std::thread waker([&] {
        std::this_thread::sleep_for(20ms);
        loop.wake_up();
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(loop.run_once(60s), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    waker.join();

    // Posts from several threads run on the loop's thread, each poster's in
    // its order; stop from another thread ends run().
    constexpr int posters = 4, per_poster = 500;
    const std::thread::id loop_thread = std::this_thread::get_id();
    std::vector<int> next(posters, 0);
    int out_of_order = 0, off_thread = 0;
    std::atomic<int> total{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < per_poster; ++i)
                loop.post([&, p, i] {
                    out_of_order += next[p]++ != i;
                    off_thread += std::this_thread::get_id() != loop_thread;
                    ++total;
                });
        });
    threads.emplace_back([&] {
        while (total < posters * per_poster)
            std::this_thread::sleep_for(1ms);
        loop.stop();
    });
    loop.run();
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(total, posters * per_poster);
    EXPECT_EQ(out_of_order, 0);
    EXPECT_EQ(off_thread, 0);
}

TEST(EventLoopConcurrent, RemoveFromAnotherThreadWaitsForTheRunningCallback)
{
    EventLoop loop;
    Pipe pipe;
    pipe.put();
    std::atomic<bool> in_callback{false}, removed{false}, ran_after_remove{false};
    const EventLoop::FdId id =
        loop.add_fd(pipe.read_end, EventLoop::readable, EventLoop::Trigger::level, [&](unsigned) {
            in_callback = true;
            std::this_thread::sleep_for(50ms);
            ran_after_remove = ran_after_remove || removed;
        });
    std::thread remover([&] {
        while (!in_callback)
            std::this_thread::yield();
        loop.remove_fd(id);
        removed = true;
    });
    while (!removed)
        loop.run_once(1ms);
    remover.join();
    EXPECT_FALSE(ran_after_remove);
    EXPECT_EQ(loop.run_once(0ms), 0u);
}

} // namespace
