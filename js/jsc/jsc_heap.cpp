#include "js/jsc/jsc_heap.hpp"

#include <JavaScriptCore/JavaScript.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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
// dead is finalized as the engine reuses the cells. What the script lets go of
// after it lived through a collection is old: only a full collection frees it.
// A full one is due once the thread has worked this many times as long as the
// last full one took, so that full collections cost a share of what the
// script does however much it keeps.
constexpr double work_per_full_collection = 4;
// Or once this many times as long as the last full collection took has passed
// since it, while anything is owed to one: the script ran since it, or
// finalizers let go of engine values (kept through the collections until
// then). A script that wakes for a little work, or none, pays it at most that
// share of a processor, and what it dropped goes within that time of quiet.
constexpr double wait_per_full_collection = 10;
// Both spans grow fourfold after each full collection that let no holder go,
// up to this many times: a script that keeps a large model and reads the
// database on a timer drops no handle, and would pay a tenth of a processor
// for nothing, its frames stopped by a full collection every second or two;
// in two steps the spacing is at its longest, so that the first minute does
// not pay for many more. A handle dropped long after it was opened goes
// within the longest span. A handle opened since then brings the shortest
// spacing back only until a collection looked at it: a young one, made where
// a full one would be due only for such handles, finds one dropped young at a
// small cost, and the engine lets it go as it reuses its cells; one it finds
// kept got what its opening asked, whether the script keeps it for a screen's
// seconds or closes it after an await.
constexpr unsigned spacing_growth = 4;
constexpr unsigned longest_spacing = 16;

// How much of the stack below the loop's frames is zeroed between tasks: a
// call of the binding from a script's handler lies about 5 KiB below them,
// and what is deeper is reached only by deeper calls. A fraction of a
// microsecond.
constexpr size_t stack_cleared = 16 * 1024;

thread_local size_t t_unreported = 0;
thread_local size_t t_since_collection = 0;
thread_local bool t_full_collection_owed = false;
// Thread CPU time and time when the last full collection ended, and the CPU
// time it took; none was made yet when there is no time.
thread_local std::optional<double> t_work_after_full;
thread_local std::chrono::steady_clock::time_point t_after_full;
thread_local double t_full_seconds = 0;
thread_local unsigned t_spacing = 1;
thread_local size_t t_holders_let_go = 0;
// How many collections the thread made, and how many `FullCollectionsSooner`
// made since the last are still alive: those ask for the shortest spacing.
thread_local uint64_t t_collections = 0;
thread_local size_t t_asking = 0;

double cpu_seconds(clockid_t clock) noexcept
{
    timespec now{};
    clock_gettime(clock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Seconds until a full collection is due at `spacing`: none while nothing is
// owed to one.
std::optional<double> seconds_until_full_collection(unsigned spacing) noexcept
{
    if (!t_full_collection_owed)
        return std::nullopt;
    const double spaced = t_full_seconds * spacing;
    if (!t_work_after_full ||
        cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - *t_work_after_full >= work_per_full_collection * spaced)
        return 0.0;
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_after_full).count();
    return std::max(0.0, wait_per_full_collection * spaced - waited);
}

std::optional<double> seconds_until_full_collection() noexcept
{
    return seconds_until_full_collection(t_asking == 0 ? t_spacing : 1);
}

bool full_collection_due(std::optional<double> seconds) noexcept
{
    return seconds && *seconds == 0;
}

// Whatever asks was looked at: kept by the script, or found dropped and let
// go once the engine reuses its cells or the next full collection comes.
void young_collection(JSContextRef ctx)
{
    t_since_collection = 0;
    ++t_collections;
    t_asking = 0;
    JSSynchronousEdenCollectForDebugging(ctx);
}

// Finalizes every dead instance before it returns.
void full_collection(JSContextRef ctx)
{
    // Before: what the collection's finalizers let go of is owed to the next,
    // and the holders they end were there for it.
    t_full_collection_owed = false;
    t_since_collection = 0;
    ++t_collections;
    t_asking = 0;
    const size_t let_go_before = t_holders_let_go;
    // Timed by the process's CPU time: the engine marks on helper threads
    // too, and a clock would take a busy machine's waits for its cost, which
    // would put the next full collection off for longer the busier it is.
    const double start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    JSSynchronousGarbageCollectForDebugging(ctx);
    t_after_full = std::chrono::steady_clock::now();
    t_full_seconds = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - start;
    t_work_after_full = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    t_spacing = t_holders_let_go != let_go_before ? 1 : std::min(t_spacing * spacing_growth, longest_spacing);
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
    t_full_collection_owed = true;
}

void script_ran() noexcept
{
    t_full_collection_owed = true;
}

void holder_let_go() noexcept
{
    ++t_holders_let_go;
}

FullCollectionsSooner::FullCollectionsSooner() noexcept
    : m_collections(t_collections)
{
    ++t_asking;
}

FullCollectionsSooner::~FullCollectionsSooner()
{
    if (m_collections == t_collections)
        --t_asking;
}

// Not inlined, so that its frame lies below the caller's; volatile, so that
// the stores, which nothing reads, are kept. Vector stores as quick as the
// string instruction memset takes for this size, which instruction counts
// weigh a byte at a time.
__attribute__((noinline)) void clear_stack_below() noexcept
{
    using Block = long long __attribute__((vector_size(16)));
    alignas(Block) unsigned char below[stack_cleared];
    auto* const block = reinterpret_cast<volatile Block*>(below);
    static_assert(stack_cleared % (4 * sizeof(Block)) == 0);
    for (size_t i = 0; i < stack_cleared / sizeof(Block); i += 4) {
        block[i] = Block{};
        block[i + 1] = Block{};
        block[i + 2] = Block{};
        block[i + 3] = Block{};
    }
}

size_t native_memory_since_collection() noexcept
{
    return t_since_collection;
}

std::optional<std::chrono::milliseconds> full_collection_due_in() noexcept
{
    const std::optional<double> seconds = seconds_until_full_collection();
    if (!seconds)
        return std::nullopt;
    return std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(*seconds));
}

void collect_while_idle(JSContextRef ctx)
{
    if (!full_collection_due(seconds_until_full_collection())) {
        young_collection(ctx);
        return;
    }
    // Due only for handles opened since the last collection: a young one
    // looks at them at a small cost, and they ask no more.
    if (t_asking != 0 && !full_collection_due(seconds_until_full_collection(t_spacing))) {
        young_collection(ctx);
        return;
    }
    full_collection(ctx);
}

void collect_everything(JSContextRef ctx)
{
    full_collection(ctx);
}

} // namespace js
} // namespace ombix
