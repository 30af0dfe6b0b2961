#include "js/jsc/jsc_heap.hpp"

#include <JavaScriptCore/JavaScript.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

// Exported by the engine's library beside its public C API, not declared in
// its public headers.
extern "C" void JSReportExtraMemoryCost(JSContextRef ctx, size_t size);
extern "C" void JSSynchronousGarbageCollectForDebugging(JSContextRef ctx);
extern "C" void JSSynchronousEdenCollectForDebugging(JSContextRef ctx);
// A weak reference to an object, cleared by the collection that finds the
// object dead (one of the young generation too, for an object made since the
// last).
extern "C" JSWeakRef JSWeakCreate(JSContextGroupRef group, JSObjectRef object);
extern "C" void JSWeakRelease(JSContextGroupRef group, JSWeakRef weak);
extern "C" JSObjectRef JSWeakGetObject(JSWeakRef weak);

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
// Both spans grow fourfold after each full collection, up to this many times:
// a script that keeps a large model and reads the database on a timer drops
// no handle, and would pay a tenth of a processor for nothing, its frames
// stopped by a full collection every second or two; in two steps the spacing
// is at its longest, so that the first minute does not pay for many more.
// What a full collection let go of is no reason to come back sooner: an app
// that drops a handle now and then (a cache evicting one, screens left
// without a close) would pay that tenth for as long as it runs. A handle
// dropped after a collection found it in use goes within the longest span.
// A handle opened since then brings the shortest spacing back only until a
// collection looked at it: a young one, made where a full one would be due
// only for such handles, finds one dropped young at a small cost; one found
// in use got what its opening asked, whether the script keeps it for a
// screen's seconds or closes it after an await.
constexpr unsigned spacing_growth = 4;
constexpr unsigned longest_spacing = 16;
// A handle found dropped young goes as the engine reuses its cells, which the
// next handle or result the script makes brings; a script that makes none
// (it idles, or animates with plain objects) gets a full collection once this
// many times as long as the last full one took has passed since it was found:
// a few seconds beside millions of objects. A script that drops a handle
// young now and then, and opens others or reads results, pays none.
constexpr double wait_for_dropped = 4;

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
// The `FullCollectionsSooner` that ask: those no collection looked at yet,
// which ask for the shortest spacing, and those found dropped young.
thread_local std::vector<FullCollectionsSooner*> t_asking;
thread_local size_t t_not_looked_at = 0;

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

bool full_collection_due(std::optional<double> seconds) noexcept
{
    return seconds && *seconds == 0;
}

} // namespace

// What the thread's collections do with the `FullCollectionsSooner` that ask.
class ThreadCollections {
public:
    // Seconds until a full collection is due for a handle found dropped
    // young, owed or not.
    static std::optional<double> seconds_until_dropped_go() noexcept
    {
        std::optional<std::chrono::steady_clock::time_point> first;
        for (const FullCollectionsSooner* asking : t_asking) {
            if (asking->m_found_dropped && (!first || *asking->m_found_dropped < *first))
                first = asking->m_found_dropped;
        }
        if (!first)
            return std::nullopt;
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - *first).count();
        return std::max(0.0, wait_for_dropped * t_full_seconds - waited);
    }

    // A young collection has just cleared the weak references of what it
    // found dead: a handle whose object is in use asks no more, one found
    // dropped asks until it goes.
    static void looked_young() noexcept
    {
        const auto now = std::chrono::steady_clock::now();
        const auto in_use = std::remove_if(t_asking.begin(), t_asking.end(), [now](FullCollectionsSooner* asking) {
            if (!asking->m_opened_as)
                return false;
            const bool alive = JSWeakGetObject(asking->m_opened_as) != nullptr;
            stop_looking(*asking);
            if (!alive)
                asking->m_found_dropped = now;
            return alive;
        });
        t_asking.erase(in_use, t_asking.end());
        t_not_looked_at = 0;
    }

    // Before a full collection, which finds in use or finalizes whatever
    // asks.
    static void look_full() noexcept
    {
        for (FullCollectionsSooner* asking : t_asking) {
            if (asking->m_opened_as)
                stop_looking(*asking);
            asking->m_found_dropped.reset();
        }
        t_asking.clear();
        t_not_looked_at = 0;
    }

    static void stop_looking(FullCollectionsSooner& asking) noexcept
    {
        JSWeakRelease(asking.m_group, std::exchange(asking.m_opened_as, nullptr));
    }
};

namespace {

std::optional<double> seconds_until_full_collection() noexcept
{
    const std::optional<double> spaced = seconds_until_full_collection(t_not_looked_at == 0 ? t_spacing : 1);
    const std::optional<double> dropped = ThreadCollections::seconds_until_dropped_go();
    if (!spaced || !dropped)
        return spaced ? spaced : dropped;
    return std::min(*spaced, *dropped);
}

void young_collection(JSContextRef ctx)
{
    t_since_collection = 0;
    JSSynchronousEdenCollectForDebugging(ctx);
    ThreadCollections::looked_young();
}

// Finalizes every dead instance before it returns.
void full_collection(JSContextRef ctx)
{
    // Before: what the collection's finalizers let go of is owed to the next,
    // and the handles they end asked for it.
    t_full_collection_owed = false;
    t_since_collection = 0;
    ThreadCollections::look_full();
    // Timed by the process's CPU time: the engine marks on helper threads
    // too, and a clock would take a busy machine's waits for its cost, which
    // would put the next full collection off for longer the busier it is.
    const double start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    JSSynchronousGarbageCollectForDebugging(ctx);
    t_after_full = std::chrono::steady_clock::now();
    t_full_seconds = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - start;
    t_work_after_full = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    t_spacing = std::min(t_spacing * spacing_growth, longest_spacing);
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

FullCollectionsSooner::FullCollectionsSooner(JSContextRef ctx, JSObjectRef opened_as)
    : m_group(JSContextGetGroup(ctx))
    , m_opened_as(JSWeakCreate(m_group, opened_as))
{
    t_asking.push_back(this);
    ++t_not_looked_at;
}

FullCollectionsSooner::~FullCollectionsSooner()
{
    if (!m_opened_as && !m_found_dropped)
        return;
    const bool not_looked_at = m_opened_as != nullptr;
    if (not_looked_at)
        ThreadCollections::stop_looking(*this);
    // Listed by the thread of its script, where it ends, but for a handle
    // closed from another thread once that one finished (the next script's
    // installation closes the previous script's handles): this thread's
    // lists never had it.
    const auto listed = std::find(t_asking.begin(), t_asking.end(), this);
    if (listed == t_asking.end())
        return;
    if (not_looked_at)
        --t_not_looked_at;
    t_asking.erase(listed);
}

void FullCollectionsSooner::opened_again(JSObjectRef object)
{
    if (!m_found_dropped)
        return;
    m_found_dropped.reset();
    m_opened_as = JSWeakCreate(m_group, object);
    ++t_not_looked_at;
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
    // looks at them at a small cost.
    if (t_not_looked_at != 0 && !full_collection_due(seconds_until_full_collection(t_spacing)) &&
        !full_collection_due(ThreadCollections::seconds_until_dropped_go())) {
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
