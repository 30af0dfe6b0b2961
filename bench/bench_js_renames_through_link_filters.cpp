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
#include "bench/sqlite_harness.hpp"
#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/shared_ombix.hpp"

#include <benchmark/benchmark.h>

#include <string>

using namespace ombix;

namespace {

constexpr size_t task_count = 10000;
constexpr size_t group_count = 5;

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

Ombix::Config tasks_config(const std::string& path)
{
    Ombix::Config config;
    config.path = path;
    config.schema =
        Schema{ObjectSchema("Task", {{"title", PropertyType::String},
                                     {"done", PropertyType::Bool},
                                     Property("project", PropertyType::Object | PropertyType::Nullable, "Project"),
                                     Property("tags", PropertyType::Object | PropertyType::Array, "Tag")}),
               ObjectSchema("Project", {{"name", PropertyType::String},
                                        Property("tasks", PropertyType::Object | PropertyType::Array, "Task")}),
               ObjectSchema("Tag", {{"name", PropertyType::String}})};
    config.schema_version = 0;
    config.cache = false;
    return config;
}

// Written from C++, where it costs little, before the JavaScript thread opens the file.
void add_tasks(const Ombix::Config& config)
{
    SharedOmbix ombix = Ombix::get_shared_ombix(config);
    Group& group = ombix->read_group();
    TableRef tasks = ObjectStore::table_for_object_type(group, "Task");
    TableRef projects = ObjectStore::table_for_object_type(group, "Project");
    TableRef tags = ObjectStore::table_for_object_type(group, "Tag");
    const size_t title = tasks->get_column_index("title"), project = tasks->get_column_index("project"),
                 task_tags = tasks->get_column_index("tags"), project_tasks = projects->get_column_index("tasks");
    ombix->begin_transaction();
    projects->insert_empty_row(0, group_count);
    tags->insert_empty_row(0, group_count);
    for (size_t g = 0; g < group_count; ++g) {
        projects->set_string(projects->get_column_index("name"), g, "p" + std::to_string(g));
        tags->set_string(tags->get_column_index("name"), g, "t" + std::to_string(g));
    }
    tasks->insert_empty_row(0, task_count);
    for (size_t i = 0; i < task_count; ++i) {
        tasks->set_string(title, i, "task " + std::to_string(i));
        tasks->set_link(project, i, i % group_count);
        tasks->get_linklist(task_tags, i)->insert(0, i % group_count);
        LinkViewRef list = projects->get_linklist(project_tasks, i % group_count);
        list->insert(list->size(), i);
    }
    ombix->commit_transaction();
}

void BM_js_renames_through_collection(benchmark::State& state)
{
    disable_sync_to_disk();
    const char* collection = collections[state.range(0)];
    bench::TempDir dir;
    add_tasks(tasks_config(dir.path() + "/tasks.ombix"));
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
