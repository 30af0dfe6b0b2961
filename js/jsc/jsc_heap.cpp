#include "js/jsc/jsc_heap.hpp"

#include <JavaScriptCore/JavaScript.h>

// Exported by the engine's library beside its public C API, not declared in
// its public headers.
extern "C" void JSReportExtraMemoryCost(JSContextRef ctx, size_t size);
extern "C" void JSSynchronousGarbageCollectForDebugging(JSContextRef ctx);

namespace ombix {
namespace js {

namespace {

// The engine ignores reports of a few hundred bytes: instances' sizes are
// gathered and told in larger steps.
constexpr size_t report_step = 64 * 1024;

thread_local size_t t_unreported = 0;
thread_local size_t t_since_collection = 0;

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

void collect_now(JSContextRef ctx)
{
    // Before: what the collection's finalizers let go of is owed to the next.
    t_since_collection = 0;
    JSSynchronousGarbageCollectForDebugging(ctx);
}

} // namespace js
} // namespace ombix
