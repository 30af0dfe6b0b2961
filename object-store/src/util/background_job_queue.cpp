#include "object-store/src/util/background_job_queue.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <system_error>

namespace ombix {

namespace {
constexpr std::chrono::milliseconds idle_time(500);
}

BackgroundJobQueue::~BackgroundJobQueue()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_cv.notify_one();
    if (m_thread.joinable())
        m_thread.join();
    // Jobs are left only when no worker could be started; they run here, and so
    // do the jobs they push.
    for (;;) {
        std::vector<std::function<void()>> batch;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            batch.swap(m_jobs);
        }
        if (batch.empty())
            break;
        run(batch);
    }
}

void BackgroundJobQueue::push(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(job));
        if (m_worker_ended && !m_stopping) {
            // The ended worker set the flag under this mutex as its last act, so
            // it is leaving and the join cannot wait on us.
            if (m_thread.joinable())
                m_thread.join();
            try {
                m_thread = std::thread([this] { worker(); });
            }
            catch (const std::system_error& e) {
                throw std::system_error(e.code(), "thread constructor failed");
            }
            m_worker_ended = false;
        }
    }
    m_cv.notify_one();
}

void BackgroundJobQueue::worker()
{
    std::vector<std::function<void()>> batch;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        const auto deadline = std::chrono::steady_clock::now() + idle_time;
        while (m_jobs.empty() && !m_stopping) {
            if (m_cv.wait_until(lock, deadline) == std::cv_status::timeout && m_jobs.empty() && !m_stopping) {
                m_worker_ended = true;
                return;
            }
        }
        // When stopping, the jobs still pending run before the worker ends.
        if (m_jobs.empty()) {
            m_worker_ended = true;
            return;
        }
        batch.swap(m_jobs);
        lock.unlock();
        run(batch);
        lock.lock();
    }
}

void BackgroundJobQueue::run(std::vector<std::function<void()>>& jobs) noexcept
{
    for (auto& job : jobs) {
        try {
            job();
        }
        catch (const std::exception& e) {
            std::fprintf(stderr, "BackgroundJobQueue: uncaught exception in job: %s\n", e.what());
        }
        catch (...) {
            std::fprintf(stderr, "BackgroundJobQueue: uncaught exception in job\n");
        }
    }
    // Destroyed last first: the captures of later jobs go before earlier ones.
    while (!jobs.empty())
        jobs.pop_back();
}

} // namespace ombix
