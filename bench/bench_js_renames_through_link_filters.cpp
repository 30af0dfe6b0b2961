// From JavaScript, on the shared bench thread: a loop of 2,000 renames in one
// write, each task read by index from a collection and its title set (a
// property the collection neither filters nor sorts by), through the tasks
// of one project filtered by a link (`project == $0`), by a link list
// (`ANY tags.name == 't0'`), by a backlink (`@links.Project.tasks.name == 'p0'`),
// a project's list filtered (`p.tasks.filtered('done == false')`) and a
// filter by a value (`done == false`), against the same loop over
// `db.objects('Task')` in the same run. 10,000 tasks in five projects, each
// with one tag of five: every collection holds 2,000 tasks. The same loops
// from C++ are in bench_renames_through_link_filters.cpp.

#include "bench/js_bench_thread.hpp"
#include "bench/link_filtered_tasks.hpp"
#include "bench/sqlite_harness.hpp"
#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/shared_ombix.hpp"

#include <benchmark/benchmark.h>

#include <string>

using namespace ombix;

namespace {

const char* const js_schema =
    "[{name: 'Task', properties: {title: 'string', done: 'bool', project: 'Project', tags: 'Tag[]'}},"
    " {name: 'Project', properties: {name: 'string', tasks: 'Task[]'}},"
    " {name: 'Tag', properties: {name: 'string'}}]";

const char* const collections[] = {
    "db.objects('Task')",
    "db.objects('Task').filtered('project == $0', db.objects('Project')[0])",
    // The query language compares no list with an object: the tag by its name.
    "db.objects('Task').filtered(\"ANY tags.name == 't0'\")",
    "db.objects('Task').filtered(\"@links.Project.tasks.name == 'p0'\")",
    "db.objects('Project')[0].tasks.filtered('done == false')",
    "db.objects('Task').filtered('done == false')",
};

// Written from C++, where it costs little, before the JavaScript thread opens the file.
void add_tasks(const Ombix::Config& config)
{
    SharedOmbix ombix = Ombix::get_shared_ombix(config);
    bench::add_tasks(*ombix, bench::TaskTables(ombix->read_group()));
}

void BM_js_renames_through_collection(benchmark::State& state)
{
    disable_sync_to_disk();
    const char* collection = collections[state.range(0)];
    bench::TempDir dir;
    add_tasks(bench::link_filtered_tasks_config(dir.path() + "/tasks.ombix"));
    bench::JsBenchThread js(dir.path());
    js.run(std::string("var db = new Ombix({path: 'tasks.ombix', schema: ") + js_schema + "});" +
           "var list = " + collection + "; var round = 0;"
           "function renames() {"
           "  const name = 'renamed ' + round++;"
           "  db.write(() => { for (let i = 0; i < 2000; ++i) list[i].title = name; });"
           "  return list.length; }");
    std::string length;
    for (auto _ : state)
        length = js.run("renames()");
    if (std::stoul(length) < 2000)
        state.SkipWithError("the collection holds too few tasks");
    js.run("db.close()");
    state.SetLabel(collection);
}
// The script runs on the JavaScript thread: real time is its time.
BENCHMARK(BM_js_renames_through_collection)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
