// A to-do list's live results after a tap: one task's "done" toggled, or an
// open task's priority (a sort key) moved to the other end, in one write,
// until the change callback of the list of open tasks has been called.
//
// Tasks of (title, priority, done): unique titles of 8 to 15 random lower-case
// letters, priorities of ten values, about half of them done. The list is
// `done == false` in table order (the peer every sorted list is compared
// with), sorted by priority, by priority then title, and by title (the last
// not for the priority tap); each at 10,000, 50,000 and 200,000 tasks. Each iteration writes, commits and
// refreshes the handle until the callback ran (the background run on the
// listener thread, the hand-over of the rows, the callback); all of it is
// timed. Reported as the mean and as the median and 90th percentile
// (counters). A sorted list should cost little more than the unsorted one.
#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "bench/sqlite_harness.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/results.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

using namespace ombix;
using Clock = std::chrono::steady_clock;

namespace {

struct OpenTasks {
    const char* label;
    std::vector<std::pair<std::string, bool>> sort; // empty: table order
};
const OpenTasks lists[] = {
    {"filtered", {}},
    {"sorted(priority)", {{"priority", true}}},
    {"sorted([priority, title])", {{"priority", true}, {"title", true}}},
    {"sorted(title)", {{"title", true}}},
};

void fill(Table& tasks, size_t count)
{
    const size_t title = tasks.get_column_index("title");
    const size_t priority = tasks.get_column_index("priority");
    const size_t done = tasks.get_column_index("done");
    std::mt19937_64 rng(42);
    tasks.insert_empty_row(0, count);
    for (size_t row = 0; row < count; ++row) {
        std::string s(8 + rng() % 8, 'a');
        for (char& c : s)
            c = char('a' + rng() % 26);
        tasks.set_string(title, row, s);
        tasks.set_int(priority, row, int64_t(rng() % 10));
        tasks.set_bool(done, row, rng() % 2 == 0);
    }
}

/// One tap's write, to a task it picks.
using Tap = void (*)(Table& tasks, std::mt19937_64& rng);

void toggle_done(Table& tasks, std::mt19937_64& rng)
{
    const size_t done = tasks.get_column_index("done");
    const size_t row = size_t(rng() % tasks.size());
    tasks.set_bool(done, row, !tasks.get_bool(done, row));
}

/// Moves an open task to the other end of the priorities: its place in a
/// list sorted by priority changes; in the unsorted list it stays.
void toggle_priority(Table& tasks, std::mt19937_64& rng)
{
    const size_t done = tasks.get_column_index("done");
    const size_t priority = tasks.get_column_index("priority");
    size_t row = size_t(rng() % tasks.size());
    while (tasks.get_bool(done, row))
        row = size_t(rng() % tasks.size());
    tasks.set_int(priority, row, 9 - tasks.get_int(priority, row));
}

void run_taps(benchmark::State& state, Tap tap)
{
    disable_sync_to_disk();
    const size_t count = size_t(state.range(0));
    const OpenTasks& list = lists[state.range(1)];
    bench::TempDir dir;
    Ombix::Config config;
    config.path = dir.path() + "/todo.ombix";
    config.schema = Schema{ObjectSchema(
        "Task", {{"title", PropertyType::String}, {"priority", PropertyType::Int}, {"done", PropertyType::Bool}})};
    config.schema_version = 1;
    {
        SharedOmbix ombix = Ombix::get_shared_ombix(config);
        TableRef tasks = ObjectStore::table_for_object_type(ombix->read_group(), "Task");
        ombix->begin_transaction();
        fill(*tasks, count);
        ombix->commit_transaction();
        const size_t done = tasks->get_column_index("done");

        Results open(ombix, Query(*tasks).equal(done, false));
        if (!list.sort.empty())
            open = open.sort(list.sort);
        size_t deliveries = 0;
        CallbackToken token =
            open.add_notification_callback([&](const CollectionChangeSet&, std::exception_ptr) { ++deliveries; });
        ombix->refresh();

        std::mt19937_64 rng(11);
        std::vector<double> seconds;
        for (auto _ : state) {
            const size_t before = deliveries;
            const auto start = Clock::now();
            ombix->begin_transaction();
            tap(*tasks, rng);
            ombix->commit_transaction();
            while (deliveries == before)
                ombix->refresh();
            seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            state.SetIterationTime(seconds.back());
        }
        std::sort(seconds.begin(), seconds.end());
        state.counters["median_ms"] = 1000 * seconds[seconds.size() / 2];
        state.counters["p90_ms"] = 1000 * seconds[seconds.size() * 9 / 10];
        state.counters["open_tasks"] = double(open.size());
    }
    _impl::OmbixCoordinator::clear_all_caches();
    state.SetLabel(list.label);
}

void BM_toggle_done(benchmark::State& state)
{
    run_taps(state, toggle_done);
}
BENCHMARK(BM_toggle_done)
    ->ArgsProduct({{10000, 50000, 200000}, {0, 1, 2, 3}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);

// The tap that writes the sort key: the sorted lists must still cost little
// more than the unsorted one.
void BM_toggle_priority(benchmark::State& state)
{
    run_taps(state, toggle_priority);
}
BENCHMARK(BM_toggle_priority)
    ->ArgsProduct({{10000, 50000, 200000}, {0, 1, 2}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);

} // namespace

BENCHMARK_MAIN();
