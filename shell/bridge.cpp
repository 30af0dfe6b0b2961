#include "shell/bridge.hpp"

#include "core/util/event_loop.hpp"
#include "js/classes/js_ombix.hpp"
#include "js/value/js_collection_listeners.hpp"
#include "js/jsc/jsc_heap.hpp"
#include "js/jsc/jsc_object.hpp"
#include "js/jsc/jsc_value.hpp"
#include "shell/host_globals.hpp"
#include "shell/host_timers.hpp"
#include "shell/syntax_error_column.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

namespace ombix {
namespace shell {

namespace {

thread_local Bridge* t_current_bridge = nullptr;

// How long the loop waits at most before it looks at the exit conditions again;
// every change of them also wakes it.
constexpr std::chrono::milliseconds idle_wait{1000};

// The engine's own loop collects a while after a script allocated, and sweeps
// the dead between turns; this loop does it when it finds nothing to run: at
// once when the binding's instances made since the last collection hold much,
// else after a quiet pause, so that a script waking often for a little work
// does not pay a collection each time. What one costs follows what the script
// did since the last (js/jsc/jsc_heap.hpp), not all that it keeps.
constexpr size_t collect_at_once_bytes = 1 << 20;
constexpr std::chrono::milliseconds collect_after_quiet{100};
// A script that never leaves such a pause (an animation's timer, a fast poll)
// has a due collection made between two of its tasks once it waited this
// long, or what it dropped would stay for as long as it runs.
constexpr std::chrono::milliseconds collect_between_tasks_after{1000};

// "FILE:LINE:COLUMN" of an error that has no stack, such as a syntax error of the
// bundle; empty when it carries no place.
std::string source_location(JSContextRef ctx, JSObjectRef error)
{
    static const js::String url_name("sourceURL");
    static const js::String line_name("line");
    static const js::String column_name("column");
    JSValueRef url = js::ObjectOps::get_property(ctx, error, url_name);
    JSValueRef line = js::ObjectOps::get_property(ctx, error, line_name);
    if (!JSValueIsString(ctx, url) || !JSValueIsNumber(ctx, line))
        return {};
    std::string location = std::string(js::ValueOps::to_string(ctx, url)) + ":" +
                           std::to_string(int64_t(js::ValueOps::to_number(ctx, line)));
    JSValueRef column = js::ObjectOps::get_property(ctx, error, column_name);
    if (JSValueIsNumber(ctx, column))
        location += ":" + std::to_string(int64_t(js::ValueOps::to_number(ctx, column)));
    return location;
}

} // namespace

bool JsThread::finished() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_finished;
}

void JsThread::wait_finished() const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [&] { return m_finished; });
}

Bridge::KeepAlive::KeepAlive(Bridge& bridge)
    : m_bridge(bridge)
{
    ++m_bridge.m_keep_alive;
}

Bridge::KeepAlive::~KeepAlive()
{
    --m_bridge.m_keep_alive;
    m_bridge.wake();
}

Bridge::Bridge(std::string module_name, std::shared_ptr<util::EventLoop> main_loop, bool ends_when_idle)
    : m_module_name(std::move(module_name))
    , m_main_loop(std::move(main_loop))
    , m_ends_when_idle(ends_when_idle)
{
}

std::shared_ptr<Bridge> Bridge::start(std::string module_name, std::string bundle_path,
                                      std::shared_ptr<util::EventLoop> main_loop)
{
    std::shared_ptr<Bridge> bridge(new Bridge(std::move(module_name), std::move(main_loop), !bundle_path.empty()));
    // Held until the bundle is queued, so that the thread cannot find itself idle first.
    auto starting = std::make_unique<KeepAlive>(*bridge);
    // Shared, so that neither side's end can pull the promise from under the other.
    auto ready = std::make_shared<std::promise<void>>();
    auto started = ready->get_future();
    bridge->m_thread = std::thread([ready, raw = bridge.get()] { raw->run_thread(*ready); });
    started.wait();
    bridge->m_modules = ModuleRegistry::shared().make_modules();
    bridge->run_on_js_thread([raw = bridge.get()](JSGlobalContextRef ctx) { install_module_objects(ctx, raw->modules()); });
    for (const auto& module : bridge->m_modules)
        module->set_bridge(bridge);
    if (!bundle_path.empty())
        bridge->run_on_js_thread([raw = bridge.get(), bundle_path](JSGlobalContextRef) {
            raw->evaluate_bundle(bundle_path);
        });
    return bridge;
}

Bridge::~Bridge()
{
    invalidate();
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
    }
    for (const auto& module : m_modules)
        module->invalidate();
}

Bridge* Bridge::current() noexcept
{
    return t_current_bridge;
}

void Bridge::run_thread(std::promise<void>& ready)
{
    t_current_bridge = this;
    m_thread_record->m_id = std::this_thread::get_id();
    m_loop = util::EventLoop::current();
    m_context = JSGlobalContextCreate(nullptr);
    m_describe_thrown = install_host_globals(m_context);
    JSValueProtect(m_context, m_describe_thrown);
    // A collection listener keeps the thread running for its deliveries, and so
    // does a pending timer; what a listener throws is reported without keeping
    // the others from theirs. What a timer throws is uncaught, as at the top
    // level: it ends the thread.
    js::set_listener_hold([this] { return std::make_shared<KeepAlive>(*this); });
    js::set_listener_error_reporter(
        [this](JSContextRef ctx, const js::Exception& e) { report_uncaught(ctx, e.value(), false); });
    auto timers = std::make_unique<HostTimers>(
        m_context, m_loop, [this] { return std::make_shared<KeepAlive>(*this); },
        [this](JSContextRef ctx, JSValueRef exception) { report_uncaught(ctx, exception, true); });
    ready.set_value();

    // Since when a collection is due that the loop found no pause for.
    std::optional<std::chrono::steady_clock::time_point> due_since;
    bool left_on_stack = true;
    while (!m_stop) {
        try {
            // A listener's first call is posted to this loop once its query
            // ran: a collection meanwhile would only delay it.
            std::chrono::milliseconds wait = idle_wait;
            bool collect = false;
            bool due = false;
            if (js::listeners_awaiting_first_call() == 0) {
                const size_t owed = js::native_memory_since_collection();
                if (owed != 0) {
                    wait = owed >= collect_at_once_bytes ? std::chrono::milliseconds(0) : collect_after_quiet;
                    collect = true;
                    due = true;
                }
                else if (const auto full_in = js::full_collection_due_in();
                         full_in && std::max(*full_in, collect_after_quiet) <= idle_wait) {
                    // What the script dropped after it lived through a
                    // collection goes only with a full one: made once due,
                    // after a quiet pause, if the script never wakes again.
                    wait = std::max(*full_in, collect_after_quiet);
                    collect = true;
                    due = full_in->count() == 0;
                }
            }
            if (!collect)
                due_since.reset();
            else if (due && !due_since)
                due_since = std::chrono::steady_clock::now();
            // What earlier tasks and collections left on the stack below
            // these frames would be taken for references by any collection
            // the next task makes.
            if (left_on_stack)
                js::clear_stack_below();
            left_on_stack = true;
            const bool ran = m_loop->run_once(wait) != 0;
            left_on_stack = ran;
            if (ran)
                js::script_ran();
            if (collect && !m_stop &&
                (!ran || (due_since && std::chrono::steady_clock::now() - *due_since >= collect_between_tasks_after))) {
                // Between tasks: no native frame holds an engine value.
                due_since.reset();
                left_on_stack = true;
                js::collect_while_idle(m_context);
            }
        }
        catch (const std::exception& e) {
            // What listeners throw is reported where they are called: what
            // comes here is the database's own failure to deliver changes
            // (another process changed the schema beyond what this handle
            // follows), which no script can catch: it ends the run, as an
            // uncaught exception does.
            report_uncaught(m_context, e, true);
        }
        if (m_ends_when_idle && m_pending == 0 && m_keep_alive == 0) {
            // What was signalled before the last hold went is delivered
            // first: a sync error reported just before its session's
            // callbacks end, say, must reach the program.
            try {
                m_loop->run_once(std::chrono::milliseconds(0));
            }
            catch (const std::exception& e) {
                report_uncaught(m_context, e, true);
            }
            if (m_pending == 0 && m_keep_alive == 0)
                break;
        }
    }

    // The script's handles end with it, a write transaction it left open
    // rolled back: the sync client, stopped next, may wait for the write lock.
    js::close_context_handles(m_context);
    // Anything still queued is dropped with the loop; the context's objects are
    // finalised here, on their own thread.
    m_loop->stop();
    js::set_listener_hold(nullptr);
    js::set_listener_error_reporter(nullptr);
    timers.reset();
    JSValueUnprotect(m_context, m_describe_thrown);
    JSGlobalContextRelease(m_context);
    m_context = nullptr;
    // m_loop stays: other threads may still wake or post to it, which a stopped
    // loop ignores.
    t_current_bridge = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_thread_record->m_mutex);
        m_thread_record->m_finished = true;
    }
    m_thread_record->m_cv.notify_all();
    if (m_main_loop)
        m_main_loop->wake_up();
}

void Bridge::run_on_js_thread(Task task)
{
    if (m_thread_record->finished())
        return;
    ++m_pending;
    m_loop->post([this, task = std::move(task)] {
        struct Done {
            Bridge& bridge;
            ~Done()
            {
                --bridge.m_pending;
            }
        } done{*this};
        if (m_stop)
            return;
        try {
            task(m_context);
        }
        catch (const std::exception& e) {
            // No script is there to catch it: it ends the thread as an
            // exception at the top level does.
            report_uncaught(m_context, e, true);
        }
    });
}

void Bridge::evaluate_bundle(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
        std::cerr << "Cannot read the bundle " << path << "\n";
        m_status = 1;
        invalidate();
        return;
    }
    const js::String script(text.str());
    const js::String source(path);
    JSValueRef exception = nullptr;
    JSEvaluateScript(m_context, script, nullptr, source, 1, &exception);
    if (exception) {
        add_syntax_error_column(m_context, text.str(), exception);
        report_uncaught(m_context, exception, true);
    }
}

void Bridge::wake() noexcept
{
    if (m_loop)
        m_loop->wake_up();
}

void Bridge::invalidate() noexcept
{
    m_stop = true;
    wake();
}

int Bridge::wait()
{
    m_thread_record->wait_finished();
    return m_status;
}

void Bridge::report_uncaught(JSContextRef ctx, JSValueRef exception, bool fatal)
{
    if (m_stop)
        return;
    std::string message;
    std::string stack;
    try {
        JSValueRef described = js::FunctionOps::call(ctx, m_describe_thrown, nullptr, 1, &exception);
        if (JSValueIsString(ctx, described)) {
            message = js::ValueOps::to_string(ctx, described);
        }
        else {
            message = js::ValueOps::to_string(ctx, exception);
            static const js::String stack_name("stack");
            JSValueRef value = js::ObjectOps::get_property(ctx, JSValueToObject(ctx, exception, nullptr), stack_name);
            if (JSValueIsString(ctx, value))
                stack = js::ValueOps::to_string(ctx, value);
            if (stack.empty())
                stack = source_location(ctx, JSValueToObject(ctx, exception, nullptr));
        }
    }
    catch (const std::exception& e) {
        message = e.what();
    }
    std::cerr << "Uncaught " << message << "\n";
    if (!stack.empty())
        std::cerr << stack << "\n";
    std::cerr.flush();
    m_status = 1;
    if (fatal)
        invalidate();
}

void Bridge::report_uncaught(JSContextRef ctx, const std::exception& e, bool fatal)
{
    if (auto js_exception = dynamic_cast<const js::Exception*>(&e)) {
        report_uncaught(ctx, js_exception->value(), fatal);
        return;
    }
    if (m_stop)
        return;
    std::cerr << "Uncaught " << e.what() << "\n";
    std::cerr.flush();
    m_status = 1;
    if (fatal)
        invalidate();
}

} // namespace shell
} // namespace ombix
