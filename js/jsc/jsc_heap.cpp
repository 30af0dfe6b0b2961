#include "js/jsc/jsc_heap.hpp"

#include <JavaScriptCore/JavaScript.h>

#include <chrono>
#include <ctime>

// Exported by the engine's library beside its public C API, not declared in
// its public headers.
extern "C" void JSReportExtraMemoryCost(JSContextRef ctx, size_t size);
extern "C" void JSSynchronousGarbageCollectForDebugging(JSContextRef ctx);
extern "C" void JSSynchronousEdenCollectForDebugging(JSContextRef ctx);

namespace ombix {
namespace js {

namespace {

// The engine ignores reports of a few hundred bytes: instances' sizes are
// gathered and told in larger steps.
constexpr size_t report_step = 64 * 1024;

// A full collection marks and sweeps all the script keeps; one of the young
// generation only what it made since the last collection. A full one is due
// once the thread has worked this many times as long as the last full one
// took, so that full collections cost a share of what the script does
// however much it keeps, and what an object alive at a young collection
// holds after it dies is still released.
constexpr double work_per_full_collection = 4;

thread_local size_t t_unreported = 0;
thread_local size_t t_since_collection = 0;
// Thread CPU time when the last full collection ended, and how long it took;
// none was made yet when the time is negative.
thread_local double t_after_full = -1;
thread_local double t_full_seconds = 0;

double thread_cpu_seconds() noexcept
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

} // namespace

void hold_native_memory(JSContextRef ctx, size_t bytes)
{
    t_since_collection += bytes;
    t_unreported += bytes;
    if (t_unreported >= report_step) {
        const size_t told = t_unreported;
        t_unreported = 0;
        JSReportExtraMemoryCost(ctx, told);
    }
}

void released_in_finalizer(size_t bytes) noexcept
{
    t_since_collection += bytes;
}

size_t native_memory_since_collection() noexcept
{
    return t_since_collection;
}

void collect_while_idle(JSContextRef ctx)
{
    // Before: what the collection's finalizers let go of is owed to the next.
    t_since_collection = 0;
    if (t_after_full >= 0 && thread_cpu_seconds() - t_after_full < work_per_full_collection * t_full_seconds) {
        JSSynchronousEdenCollectForDebugging(ctx);
        return;
    }
    // Timed by the clock: the engine marks on helper threads too, and the
    // script waits for all of it.
    const auto start = std::chrono::steady_clock::now();
    JSSynchronousGarbageCollectForDebugging(ctx);
    t_full_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    t_after_full = thread_cpu_seconds();
}

} // namespace js
} // namespace ombix
