#ifndef OMBIX_OBJECT_STORE_UTIL_SERIAL_QUEUE_HPP
#define OMBIX_OBJECT_STORE_UTIL_SERIAL_QUEUE_HPP

// One thread that runs the jobs given to it one at a time, in the order they
// were given. Any thread may post; the thread lives as long as the queue.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace ombix {
namespace util {

class SerialQueue {
public:
    /// Starts the thread; `std::system_error` when it cannot be started.
    SerialQueue();
    /// Runs what is still queued, then joins the thread. Must not be called
    /// from a job.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    /// Queues `job`. An exception leaving a job is dropped; the queue goes on.
    void post(std::function<void()> job);
    /// Returns once every job posted before the call has run. Must not be
    /// called from a job (it would wait for itself).
    void drain();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    // Jobs taken from the queue; drain() waits for this to reach its target.
    unsigned long long m_done = 0;
    unsigned long long m_posted = 0;
    std::condition_variable m_done_cv;
    std::thread m_thread;

    void run();
};

} // namespace util
} // namespace ombix

#endif
