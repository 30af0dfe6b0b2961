#ifndef OMBIX_SHELL_BRIDGE_HPP
#define OMBIX_SHELL_BRIDGE_HPP

// The headless bridge: one JavaScript thread with its own global context and
// event loop (the thread's util::EventLoop, where the object store delivers its
// change notifications), a task queue onto that thread, and the native modules
// made for it. A reload makes a new bridge while the old one's thread finishes.
//
// The thread ends when the host invalidates the bridge, when the bundle throws,
// or, for a bridge started with a bundle, when nothing is left to keep it alive:
// no queued task and no KeepAlive (each collection listener holds one, and the
// timers one while any is pending). The script's `shell.exit(status)` ends the
// whole process at once.
// A bridge without a bundle is driven by its host and runs until invalidated.

#include "js/jsc/jsc_forward.hpp"
#include "shell/native_module.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ombix {
namespace util {
class EventLoop;
}

namespace shell {

/// The record of a bridge's JavaScript thread, which outlives the bridge.
class JsThread {
public:
    bool finished() const;
    /// Blocks until the thread has ended.
    void wait_finished() const;
    bool is_current() const noexcept
    {
        return std::this_thread::get_id() == m_id;
    }

private:
    friend class Bridge;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    bool m_finished = false;
    std::thread::id m_id;
};

class Bridge {
public:
    using Task = std::function<void(JSGlobalContextRef)>;

    /// Starts the JavaScript thread, makes every registered module on the
    /// calling thread (the host's main thread) and hands the bridge to each,
    /// then queues the evaluation of the bundle at `bundle_path` (none when
    /// empty: the thread then runs until invalidated). `main_loop` is the main thread's loop, where modules run their
    /// exported methods' native side.
    static std::shared_ptr<Bridge> start(std::string module_name, std::string bundle_path,
                                         std::shared_ptr<util::EventLoop> main_loop);
    /// Invalidates the bridge and waits for its thread.
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    const std::string& module_name() const noexcept
    {
        return m_module_name;
    }
    const std::shared_ptr<JsThread>& js_thread() const noexcept
    {
        return m_thread_record;
    }
    const std::shared_ptr<util::EventLoop>& main_loop() const noexcept
    {
        return m_main_loop;
    }
    const std::vector<std::shared_ptr<NativeModule>>& modules() const noexcept
    {
        return m_modules;
    }

    /// Any thread: runs `task` on the JavaScript thread after the tasks queued
    /// before it. An exception it throws is reported on stderr and the loop goes
    /// on. A task queued after the thread has ended is dropped.
    void run_on_js_thread(Task task);

    /// Keeps the JavaScript thread's loop running while held.
    class KeepAlive {
    public:
        explicit KeepAlive(Bridge& bridge);
        ~KeepAlive();
        KeepAlive(const KeepAlive&) = delete;
        KeepAlive& operator=(const KeepAlive&) = delete;

    private:
        Bridge& m_bridge;
    };

    /// Any thread: ends the JavaScript thread after the task that runs now.
    void invalidate() noexcept;
    /// Waits until the JavaScript thread has ended; its exit status (0, or 1
    /// after an uncaught exception).
    int wait();

    /// On a bridge's JavaScript thread, that bridge; otherwise null.
    static Bridge* current() noexcept;

    /// On the JavaScript thread: prints an exception that no script caught
    /// ("Uncaught " with an Error's message, then its stack; any other value as
    /// console.log writes it) and makes the exit status 1. A `fatal` one also
    /// ends the thread.
    void report_uncaught(JSContextRef ctx, JSValueRef exception, bool fatal);
    void report_uncaught(JSContextRef ctx, const std::exception& e, bool fatal);

private:
    Bridge(std::string module_name, std::shared_ptr<util::EventLoop> main_loop, bool ends_when_idle);

    const std::string m_module_name;
    const std::shared_ptr<util::EventLoop> m_main_loop;
    const bool m_ends_when_idle;
    const std::shared_ptr<JsThread> m_thread_record = std::make_shared<JsThread>();
    std::vector<std::shared_ptr<NativeModule>> m_modules;

    std::shared_ptr<util::EventLoop> m_loop; // the JavaScript thread's
    JSGlobalContextRef m_context = nullptr;
    JSObjectRef m_describe_thrown = nullptr; // protected while the context lives
    std::thread m_thread;

    std::atomic<size_t> m_pending{0};
    std::atomic<size_t> m_keep_alive{0};
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_status{0};

    void run_thread(std::promise<void>& ready);
    void evaluate_bundle(const std::string& path);
    void wake() noexcept;
};

} // namespace shell
} // namespace ombix

#endif
