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

#include "bench/link_filtered_tasks.hpp"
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

using bench::TaskTables;
using bench::group_count;

constexpr size_t renames = 2000;

const char* const list_labels[] = {"db.objects('Task')", "project == $0", "ANY tags == $0",
                                   "@links.Project.tasks.name == 'p0'", "project.tasks.filtered('done == false')",
                                   "done == false"};
enum ListKind { whole_table, by_project, by_tag, by_backlink, list_filtered, by_value };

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
    SharedOmbix ombix = Ombix::get_shared_ombix(bench::link_filtered_tasks_config(dir.path() + "/tasks.ombix"));
    const TaskTables t(ombix->read_group());
    bench::add_tasks(*ombix, t);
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
