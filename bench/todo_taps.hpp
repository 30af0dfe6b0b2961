#ifndef OMBIX_BENCH_TODO_TAPS_HPP
#define OMBIX_BENCH_TODO_TAPS_HPP

// The to-do list whose taps the live-list benchmarks time, from C++ and from
// JavaScript: tasks of (title, priority, done), unique titles of 8 to 15
// random lower-case letters, priorities of ten values, about half of them
// done. The linked type adds what real types have: a link to one of twenty
// projects and a list of one or two of ten tags. A tap is one write to one
// task: its "done" toggled, or an open task's title replaced, its priority
// moved to the other end, or the task deleted; or a new open task added.

#include "core/table/link_view.hpp"
#include "core/table/table.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/shared_ombix.hpp"

#include <random>
#include <string>

namespace bench {

inline ombix::Schema todo_schema(bool linked)
{
    using namespace ombix;
    using T = PropertyType;
    if (!linked)
        return Schema{ObjectSchema("Task", {{"title", T::String}, {"priority", T::Int}, {"done", T::Bool}})};
    return Schema{ObjectSchema("Task", {{"title", T::String},
                                        {"priority", T::Int},
                                        {"done", T::Bool},
                                        Property("project", T::Object | T::Nullable, "Project"),
                                        Property("tags", T::Object | T::Array, "Tag")}),
                  ObjectSchema("Project", {{"name", T::String}}), ObjectSchema("Tag", {{"name", T::String}})};
}

inline std::string random_title(std::mt19937_64& rng)
{
    std::string s(8 + rng() % 8, 'a');
    for (char& c : s)
        c = char('a' + rng() % 26);
    return s;
}

/// Fills the tasks (and for the linked type its projects and tags) in one write.
inline void fill_todo(ombix::Ombix& ombix, size_t count, bool linked)
{
    using namespace ombix;
    Group& g = ombix.read_group();
    TableRef tasks = ObjectStore::table_for_object_type(g, "Task");
    const size_t title = tasks->get_column_index("title");
    const size_t priority = tasks->get_column_index("priority");
    const size_t done = tasks->get_column_index("done");
    std::mt19937_64 rng(42);
    ombix.begin_transaction();
    tasks->insert_empty_row(0, count);
    for (size_t row = 0; row < count; ++row) {
        tasks->set_string(title, row, random_title(rng));
        tasks->set_int(priority, row, int64_t(rng() % 10));
        tasks->set_bool(done, row, rng() % 2 == 0);
    }
    if (linked) {
        TableRef projects = ObjectStore::table_for_object_type(g, "Project");
        TableRef tags = ObjectStore::table_for_object_type(g, "Tag");
        projects->insert_empty_row(0, 20);
        for (size_t p = 0; p < 20; ++p)
            projects->set_string(0, p, "project " + std::to_string(p));
        tags->insert_empty_row(0, 10);
        for (size_t t = 0; t < 10; ++t)
            tags->set_string(0, t, "tag " + std::to_string(t));
        const size_t project = tasks->get_column_index("project");
        const size_t task_tags = tasks->get_column_index("tags");
        for (size_t row = 0; row < count; ++row) {
            tasks->set_link(project, row, row % 20);
            LinkViewRef list = tasks->get_linklist(task_tags, row);
            list->insert(0, row % 10);
            if (row % 3 == 0)
                list->insert(1, (row / 10) % 10);
        }
    }
    ombix.commit_transaction();
}

/// One tap's write, to a task it picks.
using Tap = void (*)(ombix::Table& tasks, std::mt19937_64& rng);

inline void toggle_done(ombix::Table& tasks, std::mt19937_64& rng)
{
    const size_t done = tasks.get_column_index("done");
    const size_t row = size_t(rng() % tasks.size());
    tasks.set_bool(done, row, !tasks.get_bool(done, row));
}

/// A task the list of open tasks shows, so that its listener hears the tap.
inline size_t open_task(ombix::Table& tasks, std::mt19937_64& rng)
{
    const size_t done = tasks.get_column_index("done");
    size_t row = size_t(rng() % tasks.size());
    while (tasks.get_bool(done, row))
        row = size_t(rng() % tasks.size());
    return row;
}

inline void rename_task(ombix::Table& tasks, std::mt19937_64& rng)
{
    const size_t row = open_task(tasks, rng);
    tasks.set_string(tasks.get_column_index("title"), row, random_title(rng));
}

/// An open task to the other end of the priorities: its place in a list
/// sorted by priority changes; in the unsorted list it stays.
inline void reprioritise(ombix::Table& tasks, std::mt19937_64& rng)
{
    const size_t priority = tasks.get_column_index("priority");
    const size_t row = open_task(tasks, rng);
    tasks.set_int(priority, row, 9 - tasks.get_int(priority, row));
}

/// An open task deleted as the object store deletes an object: the table's
/// last row moves into its place.
inline void delete_task(ombix::Table& tasks, std::mt19937_64& rng)
{
    tasks.move_last_over(open_task(tasks, rng));
}

/// A new open task, appended as the object store creates an object.
inline void add_task(ombix::Table& tasks, std::mt19937_64& rng)
{
    const size_t row = tasks.size();
    tasks.insert_empty_row(row);
    tasks.set_string(tasks.get_column_index("title"), row, random_title(rng));
    tasks.set_int(tasks.get_column_index("priority"), row, int64_t(rng() % 10));
}

struct NamedTap {
    const char* name;
    Tap write;
};
inline const NamedTap taps[] = {
    {"toggle", toggle_done}, {"rename", rename_task}, {"reprioritise", reprioritise},
    {"delete", delete_task}, {"add", add_task}};

} // namespace bench

#endif
