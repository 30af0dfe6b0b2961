/*
 * Defines a schema of tasks, projects and tags, looks up its tables and columns, and fills them
 * with evenly spread links. `TaskTables` needs a group that already has the schema's tables;
 * `add_tasks` then writes every row through it in one transaction. Rows are addressed by index, so
 * the fill expects empty tables.
 */
#ifndef OMBIX_BENCH_LINK_FILTERED_TASKS_HPP
#define OMBIX_BENCH_LINK_FILTERED_TASKS_HPP

// The to-do model the loops through lists filtered by a link run over, from
// C++ and from JavaScript: 10,000 tasks in five projects, each task with one
// tag of five, so that a project's, a tag's or a backlink's tasks are 2,000.

#include "core/table/link_view.hpp"
#include "core/table/table.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/shared_ombix.hpp"

#include <string>

namespace bench {

constexpr size_t task_count = 10000;
constexpr size_t group_count = 5;

inline ombix::Ombix::Config link_filtered_tasks_config(const std::string& path)
{
    using namespace ombix;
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
    // Declared ahead of the column indexes because members are initialised in declaration order,
    // and each index is read through one of these tables.
    ombix::TableRef tasks, projects, tags;
    size_t title, done, project, task_tags, project_name, project_tasks, tag_name;

    explicit TaskTables(ombix::Group& group)
        : tasks(ombix::ObjectStore::table_for_object_type(group, "Task"))
        , projects(ombix::ObjectStore::table_for_object_type(group, "Project"))
        , tags(ombix::ObjectStore::table_for_object_type(group, "Tag"))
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

// Task i gets project and tag i % group_count: task 7 links to project 2 and tag 2, and project
// 2's list holds rows 2, 7, 12 and so on up to 9997. A project's tasks are thus exactly those of
// the tag with the same number.
inline void add_tasks(ombix::Ombix& ombix, const TaskTables& t)
{
    ombix.begin_transaction();
    // Projects and tags come before the tasks, whose links name their rows 0 to 4.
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
        // This list is stored apart from the task's own link, so both are written; appending keeps
        // it in ascending row order.
        ombix::LinkViewRef project_tasks = t.projects->get_linklist(t.project_tasks, i % group_count);
        project_tasks->insert(project_tasks->size(), i);
    }
    ombix.commit_transaction();
}

} // namespace bench

#endif
