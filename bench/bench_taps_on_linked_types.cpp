// A tap on a to-do list whose object type links (a project, a list of tags)
// beside the same tap on a type without links: one task toggled, renamed,
// re-prioritised, deleted or added in one write, until the change callback of
// the list of open tasks (`done == false`, in table order or sorted by
// [priority, title]) has been called; at 10,000, 50,000 and 200,000 tasks
// (bench/todo_taps.hpp).
// Each iteration writes, commits and refreshes the handle until the callback
// ran (the background run on the listener thread, the hand-over of the rows,
// the callback); all of it is timed, and the process's CPU time over it (both
// threads) is counted apart (cpu_ms). The linked type should cost little more
// than the type without links: the tap writes nothing the list reads through
// a link. BM_two_way_tap times types whose links lead back to the listed type.
#include "bench/sqlite_harness.hpp"
#include "bench/todo_taps.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/results.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include <time.h>

using namespace ombix;
using Clock = std::chrono::steady_clock;

namespace {

const char* const type_labels[] = {"without links", "linked"};

double process_cpu_seconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Arguments: tasks, linked (0/1), sorted (0/1), tap.
void BM_tap(benchmark::State& state)
{
    disable_sync_to_disk();
    const size_t count = size_t(state.range(0));
    const bool linked = state.range(1) != 0;
    const bool sorted = state.range(2) != 0;
    const bench::NamedTap& tap = bench::taps[state.range(3)];
    bench::TempDir dir;
    Ombix::Config config;
    config.path = dir.path() + "/todo.ombix";
    config.schema = bench::todo_schema(linked);
    config.schema_version = 1;
    {
        SharedOmbix ombix = Ombix::get_shared_ombix(config);
        bench::fill_todo(*ombix, count, linked);
        TableRef tasks = ObjectStore::table_for_object_type(ombix->read_group(), "Task");
        Results open(ombix, Query(*tasks).equal(tasks->get_column_index("done"), false));
        if (sorted)
            open = open.sort({{"priority", true}, {"title", true}});
        size_t deliveries = 0;
        CallbackToken token =
            open.add_notification_callback([&](const CollectionChangeSet&, std::exception_ptr) { ++deliveries; });
        ombix->refresh();

        std::mt19937_64 rng(11);
        std::vector<double> seconds;
        double cpu = 0;
        for (auto _ : state) {
            const size_t before = deliveries;
            const auto start = Clock::now();
            const double cpu_start = process_cpu_seconds();
            ombix->begin_transaction();
            tap.write(*tasks, rng);
            ombix->commit_transaction();
            while (deliveries == before)
                ombix->refresh();
            cpu += process_cpu_seconds() - cpu_start;
            seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            state.SetIterationTime(seconds.back());
        }
        std::sort(seconds.begin(), seconds.end());
        state.counters["median_ms"] = 1000 * seconds[seconds.size() / 2];
        state.counters["cpu_ms"] = 1000 * cpu / double(seconds.size());
    }
    _impl::OmbixCoordinator::clear_all_caches();
    state.SetLabel(std::string(type_labels[linked]) + (sorted ? ", sorted([priority, title]), " : ", unsorted, ") +
                   tap.name);
}
BENCHMARK(BM_tap)
    ->ArgsProduct({{10000, 50000, 200000}, {0, 1}, {0, 1}, {0, 1, 2, 3, 4}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40);

// Tasks whose project lists them back: Task {title, priority, done, project
// -> Project}, Project {name, tasks: list of Task}, twenty projects. A tap
// toggles one task's `done`: every task of its project is reached from the
// toggled one through the project's list, so the change set names them all
// as modified, and the tap costs what those take to find. Beside it, the same
// tap on the type without links, and the list's whole run (a new listened
// list of open tasks until its first callback: the query run and sorted).
Schema two_way_schema()
{
    using T = PropertyType;
    return Schema{ObjectSchema("Task", {{"title", T::String},
                                        {"priority", T::Int},
                                        {"done", T::Bool},
                                        Property("project", T::Object | T::Nullable, "Project")}),
                  ObjectSchema("Project", {{"name", T::String}, Property("tasks", T::Object | T::Array, "Task")})};
}

void fill_two_way(Ombix& ombix, size_t count)
{
    bench::fill_todo(ombix, count, false);
    Group& g = ombix.read_group();
    TableRef tasks = ObjectStore::table_for_object_type(g, "Task");
    TableRef projects = ObjectStore::table_for_object_type(g, "Project");
    const size_t project = tasks->get_column_index("project");
    ombix.begin_transaction();
    projects->insert_empty_row(0, 20);
    for (size_t p = 0; p < 20; ++p)
        projects->set_string(0, p, "project " + std::to_string(p));
    for (size_t row = 0; row < count; ++row) {
        tasks->set_link(project, row, row % 20);
        LinkViewRef list = projects->get_linklist(1, row % 20);
        list->insert(list->size(), row);
    }
    ombix.commit_transaction();
}

// Arguments: tasks, shape (0 without links, 1 two-way links, 2 the list's
// whole run on the two-way type), sorted (0/1).
void BM_two_way_tap(benchmark::State& state)
{
    disable_sync_to_disk();
    const size_t count = size_t(state.range(0));
    const int shape = int(state.range(1));
    const bool sorted = state.range(2) != 0;
    bench::TempDir dir;
    Ombix::Config config;
    config.path = dir.path() + "/todo.ombix";
    config.schema = shape == 0 ? bench::todo_schema(false) : two_way_schema();
    config.schema_version = 1;
    {
        SharedOmbix ombix = Ombix::get_shared_ombix(config);
        if (shape == 0)
            bench::fill_todo(*ombix, count, false);
        else
            fill_two_way(*ombix, count);
        TableRef tasks = ObjectStore::table_for_object_type(ombix->read_group(), "Task");
        auto open_tasks = [&] {
            Results open(ombix, Query(*tasks).equal(tasks->get_column_index("done"), false));
            return sorted ? open.sort({{"priority", true}, {"title", true}}) : open;
        };
        std::vector<double> seconds;
        double cpu = 0;
        if (shape == 2) {
            for (auto _ : state) {
                const auto start = Clock::now();
                const double cpu_start = process_cpu_seconds();
                Results open = open_tasks();
                bool delivered = false;
                CallbackToken token = open.add_notification_callback(
                    [&](const CollectionChangeSet&, std::exception_ptr) { delivered = true; });
                while (!delivered)
                    ombix->refresh();
                cpu += process_cpu_seconds() - cpu_start;
                seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
                state.SetIterationTime(seconds.back());
            }
        }
        else {
            Results open = open_tasks();
            size_t deliveries = 0;
            CallbackToken token = open.add_notification_callback(
                [&](const CollectionChangeSet&, std::exception_ptr) { ++deliveries; });
            ombix->refresh();
            std::mt19937_64 rng(11);
            for (auto _ : state) {
                const size_t before = deliveries;
                const auto start = Clock::now();
                const double cpu_start = process_cpu_seconds();
                ombix->begin_transaction();
                bench::toggle_done(*tasks, rng);
                ombix->commit_transaction();
                while (deliveries == before)
                    ombix->refresh();
                cpu += process_cpu_seconds() - cpu_start;
                seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
                state.SetIterationTime(seconds.back());
            }
        }
        std::sort(seconds.begin(), seconds.end());
        state.counters["median_ms"] = 1000 * seconds[seconds.size() / 2];
        state.counters["cpu_ms"] = 1000 * cpu / double(seconds.size());
    }
    _impl::OmbixCoordinator::clear_all_caches();
    const char* const shapes[] = {"without links, toggle", "two-way links, toggle", "two-way links, whole run"};
    state.SetLabel(std::string(shapes[shape]) + (sorted ? ", sorted([priority, title])" : ", unsorted"));
}
BENCHMARK(BM_two_way_tap)
    ->ArgsProduct({{5000, 20000, 100000}, {0, 1, 2}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

} // namespace

BENCHMARK_MAIN();
