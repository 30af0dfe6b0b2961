// From JavaScript: a tap on a to-do list, from the write to the list's
// listener. One task toggled, renamed, re-prioritised or (an open one)
// deleted in one `db.write` on the JavaScript thread, then the thread's run
// loop goes on until the listener of the open tasks (`done == false`,
// unsorted or sorted by priority, then title) has been called; over a type
// with a project link and a list of tags beside the same type without links, at 10,000, 50,000
// and 200,000 tasks (bench/todo_taps.hpp, written from C++ before the
// JavaScript thread opens the file). The C++ taps are in
// bench_taps_on_linked_types.cpp.

#include "bench/js_bench_thread.hpp"
#include "bench/sqlite_harness.hpp"
#include "bench/todo_taps.hpp"
#include "core/util/disable_sync_to_disk.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using namespace ombix;
using Clock = std::chrono::steady_clock;

namespace {

const char* const js_schemas[] = {
    "[{name: 'Task', properties: {title: 'string', priority: 'int', done: 'bool'}}]",
    "[{name: 'Task', properties: {title: 'string', priority: 'int', done: 'bool', project: 'Project',"
    " tags: 'Tag[]'}}, {name: 'Project', properties: {name: 'string'}}, {name: 'Tag', properties: {name: 'string'}}]",
};

// The taps in the order of bench::taps, on tasks picked by a fixed sequence.
const char* const js_taps =
    "var seed = 11; function pick() { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % tasks.length; }"
    "function openTask() { let t = tasks[pick()]; while (t.done) t = tasks[pick()]; return t; }"
    "var taps = ["
    "  () => { const t = tasks[pick()]; t.done = !t.done; },"
    "  () => { openTask().title = 'renamed ' + seed; },"
    "  () => { const t = openTask(); t.priority = 9 - t.priority; },"
    "  () => { db.delete(openTask()); }];"
    "function tap(kind) { db.write(taps[kind]); return heard; }";

// Arguments: tasks, linked (0/1), sorted (0/1), tap.
void BM_js_tap_to_listener(benchmark::State& state)
{
    disable_sync_to_disk();
    const size_t count = size_t(state.range(0));
    const bool linked = state.range(1) != 0;
    const bool sorted = state.range(2) != 0;
    const int64_t tap = state.range(3);
    bench::TempDir dir;
    {
        Ombix::Config config;
        config.path = dir.path() + "/todo.ombix";
        config.schema = bench::todo_schema(linked);
        config.schema_version = 0;
        config.cache = false;
        SharedOmbix ombix = Ombix::get_shared_ombix(config);
        bench::fill_todo(*ombix, count, linked);
    }
    bench::JsBenchThread js(dir.path());
    js.run(std::string("var db = new Ombix({path: 'todo.ombix', schema: ") + js_schemas[linked] + "});" +
           "var tasks = db.objects('Task');"
           "var list = tasks.filtered('done == false')" +
           (sorted ? ".sorted([['priority', false], ['title', false]])" : "") +
           ";"
           "var heard = 0; list.addListener(() => { ++heard; });" +
           js_taps);
    // The first call, with the rows as they are.
    while (js.run("heard") == "0") {
    }
    const std::string tap_call = "tap(" + std::to_string(tap) + ")";
    std::vector<double> seconds;
    for (auto _ : state) {
        const auto start = Clock::now();
        const std::string before = js.run(tap_call);
        while (js.run("heard") == before) {
        }
        seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        state.SetIterationTime(seconds.back());
    }
    std::sort(seconds.begin(), seconds.end());
    state.counters["median_ms"] = 1000 * seconds[seconds.size() / 2];
    js.run("db.close()");
    state.SetLabel(std::string(linked ? "linked" : "without links") +
                   (sorted ? ", sorted([priority, title]), " : ", unsorted, ") +
                   bench::taps[tap].name);
}
BENCHMARK(BM_js_tap_to_listener)
    ->ArgsProduct({{10000, 50000, 200000}, {0, 1}, {0, 1}, {0, 1, 2, 3}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

} // namespace

BENCHMARK_MAIN();
