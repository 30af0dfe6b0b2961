// A loop of 2,000 renames in one write, each task read by index from a list
// and its title set (a property the list neither filters nor sorts by),
// through the tasks of one project as a list filtered by a link
// (`project == $0`), by a link list (`ANY tags == $0`), by a backlink
// (`@links.Project.tasks.name == 'p0'`), and as a project's list filtered
// (`tasks.filtered('done == false')`), each against the same loop over the
// whole table (`db.objects('Task')`) and through a list filtered by a value
// (`done == false`, every task). 10,000 tasks in five projects, each
// task with one tag of five: every list holds 2,000 tasks. From C++
// (object-store Results).

#include "bench/sqlite_harness.hpp"
#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "object-store/src/list.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/query_text.hpp"
#include "object-store/src/results.hpp"
#include "object-store/src/shared_ombix.hpp"

#include <benchmark/benchmark.h>

#include <string>

using namespace ombix;

namespace {

constexpr size_t task_count = 10000;
constexpr size_t group_count = 5;
constexpr size_t renames = 2000;

const char* const list_labels[] = {"db.objects('Task')", "project == $0", "ANY tags == $0",
                                   "@links.Project.tasks.name == 'p0'", "project.tasks.filtered('done == false')",
                                   "done == false"};
enum ListKind { whole_table, by_project, by_tag, by_backlink, list_filtered, by_value };

Ombix::Config renames_config(const std::string& path)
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

struct TaskTables {
    TableRef tasks, projects, tags;
    size_t title, done, project, task_tags, project_name, project_tasks, tag_name;

    explicit TaskTables(Group& group)
        : tasks(ObjectStore::table_for_object_type(group, "Task"))
        , projects(ObjectStore::table_for_object_type(group, "Project"))
        , tags(ObjectStore::table_for_object_type(group, "Tag"))
        , title(tasks->get_column_index("title"))
        , done(tasks->get_column_index("done"))
        , project(tasks->get_column_index("project"))
        , task_tags(tasks->get_column_index("tags"))
        , project_name(projects->get_column_index("name"))
        , project_tasks(projects->get_column_index("tasks"))
        , tag_name(tags->get_column_index("name"))
    {
    }
};

void add_tasks(Ombix& ombix, const TaskTables& t)
{
    ombix.begin_transaction();
    t.projects->insert_empty_row(0, group_count);
    t.tags->insert_empty_row(0, group_count);
    for (size_t g = 0; g < group_count; ++g) {
        t.projects->set_string(t.project_name, g, "p" + std::to_string(g));
        t.tags->set_string(t.tag_name, g, "t" + std::to_string(g));
    }
    t.tasks->insert_empty_row(0, task_count);
    for (size_t i = 0; i < task_count; ++i) {
        t.tasks->set_string(t.title, i, "task " + std::to_string(i));
        t.tasks->set_link(t.project, i, i % group_count);
        t.tasks->get_linklist(t.task_tags, i)->insert(0, i % group_count);
        LinkViewRef project_tasks = t.projects->get_linklist(t.project_tasks, i % group_count);
        project_tasks->insert(project_tasks->size(), i);
    }
    ombix.commit_transaction();
}

Results list_of(const SharedOmbix& ombix, const TaskTables& t, ListKind kind)
{
    switch (kind) {
        case whole_table:
            break;
        case by_project:
            return Results(ombix, Query(*t.tasks).links_to(t.project, RowAccessor(*t.projects, 0)));
        case by_tag:
            return Results(ombix, Query(*t.tasks).links_to(t.task_tags, RowAccessor(*t.tags, 0)));
        case by_backlink:
            return filtered(Results(ombix, *t.tasks), "@links.Project.tasks.name == 'p0'");
        case list_filtered:
            return filtered(List(ombix, *t.projects, t.project_tasks, 0).as_results(), "done == false");
        case by_value:
            return filtered(Results(ombix, *t.tasks), "done == false");
    }
    return Results(ombix, *t.tasks);
}

void BM_cpp_renames_through_list(benchmark::State& state)
{
    disable_sync_to_disk();
    const ListKind kind = ListKind(state.range(0));
    bench::TempDir dir;
    SharedOmbix ombix = Ombix::get_shared_ombix(renames_config(dir.path() + "/tasks.ombix"));
    const TaskTables t(ombix->read_group());
    add_tasks(*ombix, t);
    Results list = list_of(ombix, t, kind);
    if (list.size() < renames) {
        state.SkipWithError("the list holds too few tasks");
        return;
    }
    size_t round = 0;
    for (auto _ : state) {
        const std::string name = "renamed " + std::to_string(round++);
        ombix->begin_transaction();
        for (size_t i = 0; i < renames; ++i)
            t.tasks->set_string(t.title, list.get(i).get_index(), name);
        ombix->commit_transaction();
    }
    state.SetLabel(list_labels[kind]);
}
BENCHMARK(BM_cpp_renames_through_list)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
