#ifndef OMBIX_OBJECT_STORE_UTIL_BACKGROUND_JOB_QUEUE_HPP
#define OMBIX_OBJECT_STORE_UTIL_BACKGROUND_JOB_QUEUE_HPP

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Runs jobs one after another, in push order, on one worker thread that exists
// only while there is work: the first push starts it, and it ends by itself
// after 500 ms without work. `push` may be called from any thread, and from a
// job (the new job runs in the next batch).

namespace ombix {

class BackgroundJobQueue {
public:
    BackgroundJobQueue() = default;
    BackgroundJobQueue(const BackgroundJobQueue&) = delete;
    BackgroundJobQueue& operator=(const BackgroundJobQueue&) = delete;
    /// Runs every job still pending, then joins the worker; on the worker (a
    /// job let go of the queue's owner) the worker runs them and ends alone.
    /// Must not race with `push`.
    ~BackgroundJobQueue();

    /// Queues `job` and makes sure a worker runs. Throws `std::system_error`
    /// "thread constructor failed" when no worker can be started; the job then
    /// stays queued for the next push (or the destructor). An exception leaving
    /// a job is reported on standard error; the worker goes on.
    void push(std::function<void()> job);

private:
    // Shared with the worker, which may outlive the queue: a job that drops
    // the last reference to the queue's owner destroys the queue on the
    // worker, which then cannot join itself and finishes on its own.
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::function<void()>> jobs;
        bool stopping = false;
        bool worker_ended = true;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
    std::thread m_thread;

    static void worker(const std::shared_ptr<State>& state);
    static void run(std::vector<std::function<void()>>& jobs) noexcept;
};

} // namespace ombix

#endif
