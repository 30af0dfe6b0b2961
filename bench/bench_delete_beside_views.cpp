// Deleting 4,000 objects in one write beside a list the program shows: a
// list of N tasks (10,000, 40,000, 100,000) that was read by index, filtered,
// sorted, a snapshot, or with a listener, against the same write with no list
// shown. The 4,000 deleted tasks are not in the list. After each write the
// shown list's first rows are read again, as a screen redraws it; the measure
// is the write (every delete and the commit), with that redraw or without
// (where a live list computes its rows again whatever the write); from C++ (object-store Results, the
// deleted tasks removed one by one and all at once through a result set) and
// from JavaScript (`db.delete(object)` in a loop and `db.delete(results)`).
// Compare each with its "none" case of the same size and way of deleting.

#include "bench/js_bench_thread.hpp"
#include "bench/sqlite_harness.hpp"
#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/query_text.hpp"
#include "object-store/src/results.hpp"
#include "object-store/src/shared_ombix.hpp"

#include <benchmark/benchmark.h>

#include <optional>
#include <string>

using namespace ombix;

namespace {

constexpr size_t deleted_count = 4000;
constexpr size_t rows_read = 20;

const char* const shown_labels[] = {"none", "filtered", "sorted", "snapshot", "listened"};
enum Shown { none, filtered_list, sorted_list, snapshot_list, listened_list };

Ombix::Config config_at(const std::string& path)
{
    Ombix::Config config;
    config.path = path;
    config.schema = Schema{ObjectSchema("Task", {{"title", PropertyType::String},
                                                 {"done", PropertyType::Bool},
                                                 {"priority", PropertyType::Int}})};
    config.schema_version = 0;
    config.cache = false;
    return config;
}

// `count` open tasks; the tasks to delete are added per round, done.
void add_tasks(Ombix& ombix, Table& tasks, size_t count, bool done)
{
    ombix.begin_transaction();
    const size_t first = tasks.size();
    tasks.insert_empty_row(first, count);
    for (size_t i = 0; i < count; ++i) {
        tasks.set_string(0, first + i, "task " + std::to_string(first + i));
        tasks.set_bool(1, first + i, done);
        tasks.set_int(2, first + i, int64_t((first + i) % 10));
    }
    ombix.commit_transaction();
}

void read_rows(Results& shown)
{
    const size_t n = std::min(rows_read, shown.size());
    for (size_t i = 0; i < n; ++i)
        benchmark::DoNotOptimize(shown.get(i).get_index());
}

void BM_cpp_delete_beside_list(benchmark::State& state)
{
    disable_sync_to_disk();
    const size_t count = size_t(state.range(0));
    const Shown shown_kind = Shown(state.range(1));
    const bool all_at_once = state.range(2) != 0;
    const bool redraw_timed = state.range(3) != 0;
    bench::TempDir dir;
    SharedOmbix ombix = Ombix::get_shared_ombix(config_at(dir.path() + "/tasks.ombix"));
    TableRef tasks = ObjectStore::table_for_object_type(ombix->read_group(), "Task");
    add_tasks(*ombix, *tasks, count, false);

    std::optional<Results> shown;
    std::optional<CallbackToken> token;
    Results open = filtered(Results(ombix, *tasks), "done == false");
    switch (shown_kind) {
        case none:
            break;
        case filtered_list:
            shown = open;
            break;
        case sorted_list:
            shown = filtered(Results(ombix, *tasks), "done == false SORT(priority ASC)");
            break;
        case snapshot_list:
            shown = open.snapshot();
            break;
        case listened_list:
            shown = open;
            token.emplace(shown->add_notification_callback([](const CollectionChangeSet&, std::exception_ptr) {}));
            ombix->refresh();
            break;
    }
    if (shown)
        read_rows(*shown);
    for (auto _ : state) {
        state.PauseTiming();
        add_tasks(*ombix, *tasks, deleted_count, true);
        Results done = filtered(Results(ombix, *tasks), "done == true");
        done.size();
        state.ResumeTiming();
        ombix->begin_transaction();
        if (all_at_once) {
            done.clear();
        }
        else {
            // As the binding deletes one object: the last row takes its place.
            for (size_t i = 0; i < deleted_count; ++i)
                tasks->move_last_over(count);
        }
        ombix->commit_transaction();
        if (!redraw_timed)
            state.PauseTiming();
        if (shown)
            read_rows(*shown);
        if (!redraw_timed)
            state.ResumeTiming();
    }
    if (shown && shown->size() != count)
        state.SkipWithError("the shown list lost rows");
    state.SetLabel(std::string(shown_labels[shown_kind]) + (all_at_once ? ", all at once" : ", one by one") +
                   (redraw_timed ? ", with redraw" : ""));
}
BENCHMARK(BM_cpp_delete_beside_list)
    ->ArgsProduct({{10000, 40000, 100000}, {0, 1, 2, 3, 4}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

const char* const js_shown[] = {
    "null",
    "db.objects('Task').filtered('done == false')",
    "db.objects('Task').filtered('done == false').sorted('priority')",
    "db.objects('Task').filtered('done == false').snapshot()",
    "db.objects('Task').filtered('done == false')",
};

void BM_js_delete_beside_list(benchmark::State& state)
{
    disable_sync_to_disk();
    const size_t count = size_t(state.range(0));
    const Shown shown_kind = Shown(state.range(1));
    const bool all_at_once = state.range(2) != 0;
    const bool redraw_timed = state.range(3) != 0;
    bench::TempDir dir;
    {
        SharedOmbix ombix = Ombix::get_shared_ombix(config_at(dir.path() + "/tasks.ombix"));
        TableRef tasks = ObjectStore::table_for_object_type(ombix->read_group(), "Task");
        add_tasks(*ombix, *tasks, count, false);
    }
    bench::JsBenchThread js(dir.path());
    js.run(std::string("var db = new Ombix({path: 'tasks.ombix', schema: [{name: 'Task', properties: "
                       "{title: 'string', done: 'bool', priority: 'int'}}]});"
                       "var shown = ") +
           js_shown[shown_kind] + ";" + (shown_kind == listened_list ? "shown.addListener(() => {});" : "") +
           "function redraw() { if (!shown) return 0; let n = 0;"
           "  for (let i = 0; i < Math.min(shown.length, 20); ++i) n += shown[i].priority; return n; }"
           "redraw();"
           "var doomed;"
           "function add() {"
           "  db.write(() => { for (let i = 0; i < 4000; ++i)"
           "    db.create('Task', {title: 'old ' + i, done: true, priority: i % 10}); });"
           "  doomed = db.objects('Task').filtered('done == true');" +
           (all_at_once ? "" : "doomed = Array.from(doomed);") +
           "  return 0; }"
           "function remove() {"
           "  db.write(() => {" +
           (all_at_once ? "db.delete(doomed);" : "for (const task of doomed) db.delete(task);") +
           "  }); return 0; }");
    for (auto _ : state) {
        state.PauseTiming();
        js.run("add()");
        state.ResumeTiming();
        js.run(redraw_timed ? "remove(); redraw()" : "remove()");
        if (!redraw_timed) {
            state.PauseTiming();
            js.run("redraw()");
            state.ResumeTiming();
        }
    }
    const std::string left = js.run("shown ? shown.length : " + std::to_string(count));
    js.run("if (shown && shown.removeAllListeners) shown.removeAllListeners(); db.close()");
    if (left != std::to_string(count))
        state.SkipWithError("the shown list lost rows");
    state.SetLabel(std::string(shown_labels[shown_kind]) + (all_at_once ? ", all at once" : ", one by one") +
                   (redraw_timed ? ", with redraw" : ""));
}
// The script runs on the JavaScript thread: real time is its time.
BENCHMARK(BM_js_delete_beside_list)
    ->ArgsProduct({{10000, 40000, 100000}, {0, 1, 2, 3, 4}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
