#include "object-store/src/util/serial_queue.hpp"

namespace ombix {
namespace util {

SerialQueue::SerialQueue()
    : m_thread([this] { run(); })
{
}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_cv.notify_one();
    m_thread.join();
}

void SerialQueue::post(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(job));
        ++m_posted;
    }
    m_cv.notify_one();
}

void SerialQueue::drain()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const unsigned long long target = m_posted;
    m_done_cv.wait(lock, [&] { return m_done >= target; });
}

void SerialQueue::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_cv.wait(lock, [&] { return m_stopping || !m_jobs.empty(); });
        if (m_jobs.empty())
            return; // stopping, and everything posted has run
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        try {
            job();
        }
        catch (...) {
            // A job's failure is its own business; the jobs after it still run.
        }
        job = nullptr; // what the job held goes before drain() returns
        lock.lock();
        ++m_done;
        m_done_cv.notify_all();
    }
}

} // namespace util
} // namespace ombix
