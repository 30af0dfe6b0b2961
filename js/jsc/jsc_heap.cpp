#include "js/jsc/jsc_heap.hpp"

#include <JavaScriptCore/JavaScript.h>

#include <chrono>
#include <ctime>
#include <optional>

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
// generation only what it made since the last collection, and what it finds
// dead is finalized as the engine reuses the cells. A full one is due once the
// thread has worked this many times as long as the last full one took, so
// that full collections cost a share of what the script does however much it
// keeps, and what an object alive at a young collection holds after it dies
// is still released.
constexpr double work_per_full_collection = 4;
// What finalizers let go of was kept through the collections until then: only
// a full collection frees it. It is due, idle or not, once this many times as
// long as the last full collection took has passed since it.
constexpr double wait_per_full_collection = 10;

thread_local size_t t_unreported = 0;
thread_local size_t t_since_collection = 0;
// What finalizers let go of since the last full collection, which stays owed
// to the next collection until a full one is made.
thread_local size_t t_released_since_full = 0;
// Thread CPU time and time when the last full collection ended, and the CPU
// time it took; none was made yet when there is no time.
thread_local std::optional<double> t_work_after_full;
thread_local std::chrono::steady_clock::time_point t_after_full;
thread_local double t_full_seconds = 0;

double cpu_seconds(clockid_t clock) noexcept
{
    timespec now{};
    clock_gettime(clock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

bool full_collection_due() noexcept
{
    if (!t_work_after_full)
        return true;
    if (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - *t_work_after_full >= work_per_full_collection * t_full_seconds)
        return true;
    return t_released_since_full != 0 &&
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t_after_full).count() >=
               wait_per_full_collection * t_full_seconds;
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
    t_released_since_full += bytes;
}

size_t native_memory_since_collection() noexcept
{
    return t_since_collection;
}

void collect_while_idle(JSContextRef ctx)
{
    // Before: what the collection's finalizers let go of is owed to the next.
    if (!full_collection_due()) {
        // What finalizers let go of waits for a full collection: owed still,
        // a byte of it, so that the host asks again after a quiet pause
        // rather than at once.
        t_since_collection = t_released_since_full != 0 ? 1 : 0;
        JSSynchronousEdenCollectForDebugging(ctx);
        return;
    }
    t_since_collection = 0;
    t_released_since_full = 0;
    // Timed by the process's CPU time: the engine marks on helper threads
    // too, and a clock would take a busy machine's waits for its cost, which
    // would put the next full collection off for longer the busier it is.
    const double start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    JSSynchronousGarbageCollectForDebugging(ctx);
    t_after_full = std::chrono::steady_clock::now();
    t_full_seconds = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - start;
    t_work_after_full = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
}

} // namespace js
} // namespace ombix
