#ifndef OMBIX_OBJECT_STORE_UTIL_EVENT_LOOP_DISPATCHER_HPP
#define OMBIX_OBJECT_STORE_UTIL_EVENT_LOOP_DISPATCHER_HPP

// Hands calls of a function to the thread that made the dispatcher. A call on
// that thread runs the function at once; a call from any other thread copies
// its arguments into a queue and posts one delivery to the owner's event loop,
// which delivers the queued calls in the order they were made. A dispatcher
// holds no descriptor of its own: an application makes one for every handler
// of every file it opens, and keeps them as long as its collector likes.
//
// The queue is swapped out under the mutex and the calls run outside it, so a
// caller on another thread never waits behind the function. A delivered call
// that throws is dropped: the calls after it are still delivered, and the
// first exception then leaves the delivery for the loop's host to report.
//
// When the owner thread ends, what it left queued and the function itself are
// destroyed there, and later calls are dropped at once: nothing runs on
// another thread, and nothing is kept for a thread that will never deliver it.

#include "core/util/event_loop.hpp"

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace ombix {
namespace util {

namespace _impl {

// What a thread's end must reach of every dispatcher it made.
class DispatcherStateBase {
public:
    virtual ~DispatcherStateBase() = default;
    /// On the owner thread as it ends: drops every queued call and refuses later ones.
    virtual void owner_thread_ended() noexcept = 0;
};

/// Registers `state` with the calling thread, which is its owner.
void register_dispatcher_state(const std::shared_ptr<DispatcherStateBase>& state);

} // namespace _impl

template <typename Signature>
class EventLoopDispatcher;

template <typename... Args>
class EventLoopDispatcher<void(Args...)> {
public:
    using Function = std::function<void(Args...)>;

    /// Made on the thread that will run `function`; attaches to its event loop
    /// (EventLoop::current()). Throws std::system_error.
    explicit EventLoopDispatcher(Function function)
        : m_state(std::make_shared<State>(std::move(function)))
        , m_loop(EventLoop::current())
        , m_owner(std::this_thread::get_id())
    {
        _impl::register_dispatcher_state(m_state);
    }

    /// Any thread. On the owner thread the function runs before this returns
    /// and its exception leaves here; elsewhere the call is queued (a failure
    /// to copy the arguments leaves here with nothing queued).
    void operator()(Args... args) const
    {
        if (std::this_thread::get_id() == m_owner) {
            m_state->m_function(std::forward<Args>(args)...);
            return;
        }
        post(std::forward<Args>(args)...);
    }

    /// Any thread, the owner's included: queues the call for the owner's
    /// event loop, so that the function never runs inside its caller (a
    /// destructor, say, where its exception could not leave).
    void post(Args... args) const
    {
        {
            std::lock_guard<std::mutex> lock(m_state->m_mutex);
            if (m_state->m_owner_gone)
                return;
            m_state->m_pending.emplace_back(std::forward<Args>(args)...);
            // One delivery takes every call queued before it runs.
            if (m_state->m_delivery_posted)
                return;
            m_state->m_delivery_posted = true;
        }
        // The posted delivery holds the state until it has run, even when
        // every dispatcher copy goes first.
        m_loop->post([state = m_state] { state->deliver(); });
    }

    /// The wrapped function.
    const Function& function() const noexcept
    {
        return m_state->m_function;
    }

private:
    using Call = std::tuple<std::decay_t<Args>...>;

    struct State : _impl::DispatcherStateBase {
        explicit State(Function function)
            : m_function(std::move(function))
        {
        }

        // Called and released on the owner thread only.
        Function m_function;
        std::mutex m_mutex;
        std::deque<Call> m_pending;
        bool m_delivery_posted = false;
        bool m_owner_gone = false;

        // On the owner thread, from its event loop.
        void deliver()
        {
            std::deque<Call> calls;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                calls.swap(m_pending);
                m_delivery_posted = false;
            }
            std::exception_ptr first_error;
            for (Call& call : calls) {
                try {
                    std::apply(m_function, std::move(call));
                }
                catch (...) {
                    if (!first_error)
                        first_error = std::current_exception();
                }
            }
            calls.clear();
            if (first_error)
                std::rethrow_exception(first_error);
        }

        void owner_thread_ended() noexcept override
        {
            std::deque<Call> calls;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_owner_gone = true;
                calls.swap(m_pending);
            }
            // The function, too, goes with its thread, whoever keeps a copy
            // of the dispatcher: what it holds may belong to that thread.
            // Destroyed here, outside the lock.
            Function function = std::move(m_function);
        }
    };

    std::shared_ptr<State> m_state;
    // Kept, so that a call from another thread can post to it after the owner has ended.
    std::shared_ptr<EventLoop> m_loop;
    std::thread::id m_owner;
};

} // namespace util
} // namespace ombix

#endif
