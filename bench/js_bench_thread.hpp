/*
 * Runs JavaScript for a benchmark on a bridge's own thread and hands the outcome back to the
 * thread that asked. Everything goes through `call`, which gives the bridge a closure and blocks
 * on a promise until that closure has stored text or an exception. The constructor uses it to
 * prepare the context before a script can run, and the destructor to clear the coordinator's
 * caches while the bridge is still held.
 */
#ifndef OMBIX_BENCH_JS_BENCH_THREAD_HPP
#define OMBIX_BENCH_JS_BENCH_THREAD_HPP

#include "js/classes/js_ombix.hpp"
#include "js/jsc/jsc_class.hpp"
#include "js/value/js_file_operations.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "shell/bridge.hpp"
#include "core/util/event_loop.hpp"

#include <future>
#include <memory>
#include <stdexcept>
#include <string>

namespace bench {

// A bridge's JavaScript thread with the binding installed, its documents in
// `documents`; `run` evaluates a script there and waits for its value as text.
class JsBenchThread {
public:
    explicit JsBenchThread(const std::string& documents)
        : m_bridge(ombix::shell::Bridge::start("bench", "", std::make_shared<ombix::util::EventLoop>()))
    {
        call([documents](JSGlobalContextRef ctx) {
            ombix::js::set_documents_directory_path(documents);
            ombix::js::install_global_constructor(ctx);
            return std::string();
        });
    }
    ~JsBenchThread()
    {
        call([](JSGlobalContextRef) {
            ombix::_impl::OmbixCoordinator::clear_all_caches();
            return std::string();
        });
    }
    JsBenchThread(const JsBenchThread&) = delete;
    JsBenchThread& operator=(const JsBenchThread&) = delete;

    std::string run(const std::string& script)
    {
        return call([&script](JSGlobalContextRef ctx) {
            JSValueRef exception = nullptr;
            JSValueRef value =
                JSEvaluateScript(ctx, ombix::js::String(script), nullptr, nullptr, 1, &exception);
            // JavaScriptCore returns a null value when the script throws, so this test comes
            // before `value` is converted. The C++ exception then reaches the caller through
            // `call`.
            if (exception)
                throw std::runtime_error(ombix::js::ValueOps::to_string(ctx, exception).str());
            return ombix::js::ValueOps::to_string(ctx, value).str();
        });
    }

    /// Runs `f(context)` on the thread and waits for the text it answers.
    template <class F>
    std::string call(F f)
    {
        std::promise<std::string> done;
        m_bridge->run_on_js_thread([&](JSGlobalContextRef ctx) {
            try {
                done.set_value(f(ctx));
            }
            catch (...) {
                // An exception that escaped here instead would leave the promise unset and the
                // caller waiting in get().
                done.set_exception(std::current_exception());
            }
        });
        return done.get_future().get();
    }

private:
    std::shared_ptr<ombix::shell::Bridge> m_bridge;
};

} // namespace bench

#endif
