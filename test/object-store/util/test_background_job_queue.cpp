#include "object-store/src/util/background_job_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace ombix;
using namespace std::chrono_literals;

namespace test_background_job_queue {

namespace {

// A number per thread that is never reused, unlike thread ids.
int worker_token()
{
    static std::atomic<int> next{0};
    thread_local int token = ++next;
    return token;
}

// Records jobs in the order they run, with the worker each ran on.
struct Log {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<int, int>> runs; // (job, worker token)

    std::function<void()> job(int id)
    {
        return [this, id] {
            std::lock_guard<std::mutex> lock(mutex);
            runs.emplace_back(id, worker_token());
            cv.notify_all();
        };
    }
    void wait_for(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return runs.size() >= count; }));
    }
};

TEST(BackgroundJobQueue, BackToBackJobsShareAWorkerAndIdleWorkersAreReplaced)
{
    Log log;
    BackgroundJobQueue queue;
    queue.push(log.job(1));
    queue.push(log.job(2));
    log.wait_for(2);
    std::this_thread::sleep_for(600ms); // the worker ends after 500 ms without work
    queue.push(log.job(3));
    log.wait_for(3);

    ASSERT_EQ(log.runs.size(), 3u);
    EXPECT_EQ(log.runs[0].first, 1);
    EXPECT_EQ(log.runs[1].first, 2);
    EXPECT_EQ(log.runs[0].second, log.runs[1].second);
    EXPECT_NE(log.runs[2].second, log.runs[1].second);
    EXPECT_NE(log.runs[0].second, worker_token());
}

TEST(BackgroundJobQueue, JobsPushedByAJobRunInTheNextBatch)
{
    Log log;
    BackgroundJobQueue queue;
    queue.push([&] {
        queue.push(log.job(2));
        log.job(1)();
    });
    log.wait_for(2);
    EXPECT_EQ(log.runs[0].first, 1);
    EXPECT_EQ(log.runs[1].first, 2);
    EXPECT_EQ(log.runs[0].second, log.runs[1].second);
}

TEST(BackgroundJobQueue, AThrowingJobIsReportedAndTheWorkerGoesOn)
{
    Log log;
    testing::internal::CaptureStderr();
    {
        BackgroundJobQueue queue;
        queue.push(log.job(1));
        queue.push([] { throw std::runtime_error("job failed"); });
        queue.push([] { throw 42; });
        queue.push(log.job(2));
        log.wait_for(2);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("BackgroundJobQueue: uncaught exception in job: job failed\n"), std::string::npos) << err;
    EXPECT_NE(err.find("BackgroundJobQueue: uncaught exception in job\n"), std::string::npos) << err;
    EXPECT_EQ(log.runs[0].second, log.runs[1].second);
}

TEST(BackgroundJobQueue, DestructionWaitsForTheRunningJobAndRunsPendingOnes)
{
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<int> finished{0};
    auto queue = std::make_unique<BackgroundJobQueue>();
    queue->push([&] {
        started = true;
        while (!release)
            std::this_thread::yield();
        ++finished;
    });
    while (!started)
        std::this_thread::yield();
    for (int i = 0; i < 10; ++i)
        queue->push([&] { ++finished; });
    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        release = true;
    });
    queue.reset();
    EXPECT_EQ(finished, 11);
    releaser.join();

    // A queue that never received a job destroys without waiting.
    const auto before = std::chrono::steady_clock::now();
    { BackgroundJobQueue unused; }
    EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms);
}

TEST(BackgroundJobQueue, AJobMayDestroyItsQueueAndPendingJobsStillRun)
{
    // The owner of the queue (a coordinator, say) goes with the last
    // reference, which a job lets go of.
    std::atomic<int> finished{0};
    std::promise<void> owner_released;
    std::promise<void> all_done;
    auto owner = std::make_shared<BackgroundJobQueue>();
    std::shared_ptr<BackgroundJobQueue> held = owner;
    owner->push([&, released = owner_released.get_future().share()] {
        std::shared_ptr<BackgroundJobQueue> last = std::move(held);
        released.wait();
        ++finished;
        last.reset();
    });
    owner->push([&] {
        ++finished;
        all_done.set_value();
    });
    owner.reset();
    owner_released.set_value();
    ASSERT_EQ(all_done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(finished, 2);
}

// Run under ThreadSanitizer by scripts/test-tsan.sh. Pushers from several
// threads, with pauses well past the idle time (500 ms), so that workers end
// and are replaced while others push.
TEST(BackgroundJobQueueConcurrent, PushesFromManyThreadsAcrossIdleRestarts)
{
    constexpr int pushers = 6;
    constexpr int per_phase = 200;
    constexpr int phases = 3;
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> ran{0};
    std::mutex mutex;
    std::vector<std::vector<int>> order(pushers);
    std::vector<int> workers_seen;
    {
        BackgroundJobQueue queue;
        std::vector<std::thread> threads;
        for (int p = 0; p < pushers; ++p) {
            threads.emplace_back([&, p] {
                for (int phase = 0; phase < phases; ++phase) {
                    for (int i = 0; i < per_phase; ++i) {
                        const int id = phase * per_phase + i;
                        queue.push([&, p, id] {
                            if (++running != 1)
                                ++overlaps;
                            {
                                std::lock_guard<std::mutex> lock(mutex);
                                order[p].push_back(id);
                                if (workers_seen.empty() || workers_seen.back() != worker_token())
                                    workers_seen.push_back(worker_token());
                            }
                            --running;
                            ++ran;
                        });
                        if (i % 50 == 0)
                            std::this_thread::yield();
                    }
                    // The pause starts once every pusher's jobs of this phase have run, so that
                    // the worker sits idle for all of it, however slowly the jobs ran.
                    while (ran < (phase + 1) * pushers * per_phase)
                        std::this_thread::sleep_for(1ms);
                    std::this_thread::sleep_for(1200ms);
                }
            });
        }
        for (auto& t : threads)
            t.join();
    }
    EXPECT_EQ(overlaps, 0);
    for (int p = 0; p < pushers; ++p) {
        ASSERT_EQ(order[p].size(), size_t(per_phase * phases));
        for (int i = 0; i < per_phase * phases; ++i)
            ASSERT_EQ(order[p][i], i) << "pusher " << p;
    }
    // The pauses outlast the idle time, so workers ended and were replaced.
    EXPECT_GE(workers_seen.size(), 2u);
}

} // namespace

} // namespace test_background_job_queue
