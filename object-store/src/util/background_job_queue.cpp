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
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->stopping = true;
    }
    m_state->cv.notify_one();
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id()) {
            // Pending jobs run on this worker once the current one returns.
            m_thread.detach();
            return;
        }
        m_thread.join();
    }
    // Jobs are left only when no worker could be started; they run here, and so
    // do the jobs they push.
    for (;;) {
        std::vector<std::function<void()>> batch;
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            batch.swap(m_state->jobs);
        }
        if (batch.empty())
            break;
        run(batch);
    }
}

void BackgroundJobQueue::push(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->jobs.push_back(std::move(job));
        if (m_state->worker_ended && !m_state->stopping) {
            // The ended worker set the flag under this mutex as its last act, so
            // it is leaving and the join cannot wait on us.
            if (m_thread.joinable())
                m_thread.join();
            try {
                m_thread = std::thread([state = m_state] { worker(state); });
            }
            catch (const std::system_error& e) {
                throw std::system_error(e.code(), "thread constructor failed");
            }
            m_state->worker_ended = false;
        }
    }
    m_state->cv.notify_one();
}

void BackgroundJobQueue::worker(const std::shared_ptr<State>& state)
{
    std::vector<std::function<void()>> batch;
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        const auto deadline = std::chrono::steady_clock::now() + idle_time;
        while (state->jobs.empty() && !state->stopping) {
            if (state->cv.wait_until(lock, deadline) == std::cv_status::timeout && state->jobs.empty() &&
                !state->stopping) {
                state->worker_ended = true;
                return;
            }
        }
        // When stopping, the jobs still pending run before the worker ends.
        if (state->jobs.empty()) {
            state->worker_ended = true;
            return;
        }
        batch.swap(state->jobs);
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
