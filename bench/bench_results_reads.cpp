// Reading a result set through the handle that opened it: size(), then get(i)
// of every row, as a list on screen reads them. Each read checks the calling
// thread and process and that the handle is open; the checks should cost
// little beside the read itself.
// - BM_list_reads: the 1,000 tasks of a project's list, as objects, each read
//   for its value;
// - BM_table_reads: the values of a table of 1,000 tasks.
// Under callgrind only the reads are counted:
//   valgrind --tool=callgrind --collect-atstart=no bench_results_reads
// (the instructions of one pass are the total over the iterations run).
#include "bench/sqlite_harness.hpp"
#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/results.hpp"

#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <string>

using namespace ombix;

namespace {

constexpr size_t tasks = 1000;

Ombix::Config config(const std::string& path)
{
    Ombix::Config c;
    c.path = path;
    c.schema = Schema{ObjectSchema("Task", {{"value", PropertyType::Int}}),
                      ObjectSchema("Project", {Property("tasks", PropertyType::Object | PropertyType::Array, "Task")})};
    c.schema_version = 1;
    return c;
}

SharedOmbix open_with_tasks(const std::string& path)
{
    SharedOmbix ombix = Ombix::get_shared_ombix(config(path));
    ombix->begin_transaction();
    TableRef task = ObjectStore::table_for_object_type(ombix->read_group(), "Task");
    TableRef project = ObjectStore::table_for_object_type(ombix->read_group(), "Project");
    task->insert_empty_row(0, tasks);
    project->insert_empty_row(0);
    LinkViewRef list = project->get_linklist(0, 0);
    for (size_t i = 0; i < tasks; ++i) {
        task->set_int(0, i, int64_t(i));
        list->insert(i, (i * 7) % tasks);
    }
    ombix->commit_transaction();
    return ombix;
}

template <class Read>
void run_reads(benchmark::State& state, Results& results, Read read)
{
    int64_t sum = 0;
    for (auto _ : state) {
        CALLGRIND_TOGGLE_COLLECT;
        const size_t n = results.size();
        for (size_t i = 0; i < n; ++i)
            sum += read(results, i);
        CALLGRIND_TOGGLE_COLLECT;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(int64_t(state.iterations() * tasks));
}

void BM_list_reads(benchmark::State& state)
{
    disable_sync_to_disk();
    bench::TempDir dir;
    {
        SharedOmbix ombix = open_with_tasks(dir.path() + "/tasks.ombix");
        TableRef project = ObjectStore::table_for_object_type(ombix->read_group(), "Project");
        Results results(ombix, project->get_linklist(0, 0));
        run_reads(state, results, [](Results& r, size_t i) { return r.get(i).get<int64_t>(0); });
    }
    _impl::OmbixCoordinator::clear_all_caches();
}
BENCHMARK(BM_list_reads)->Iterations(200);

void BM_table_reads(benchmark::State& state)
{
    disable_sync_to_disk();
    bench::TempDir dir;
    {
        SharedOmbix ombix = open_with_tasks(dir.path() + "/tasks.ombix");
        TableRef task = ObjectStore::table_for_object_type(ombix->read_group(), "Task");
        Results results(ombix, *task);
        run_reads(state, results, [](Results& r, size_t i) { return r.get<int64_t>(i); });
    }
    _impl::OmbixCoordinator::clear_all_caches();
}
BENCHMARK(BM_table_reads)->Iterations(200);

} // namespace

BENCHMARK_MAIN();
