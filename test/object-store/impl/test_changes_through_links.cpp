// Live results over types whose links lead back to them: tasks that link to
// their project, to a parent task and to subtasks, projects that hold lists
// of their tasks and of their notes. After each batch of random commits the
// delivered change set must turn the rows read before into those a fresh run
// of the query finds, and name as modified exactly the kept rows from which
// a walk of at most three links reaches a row the batch wrote.

#include "core/group/group_shared.hpp"
#include "core/group/in_ombix_history.hpp"
#include "core/table/link_view.hpp"
#include "core/util/file.hpp"
#include "test/support/change_set_check.hpp"
#include "test/support/results_test_util.hpp"
#include "test/support/test_seed.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>

using namespace ombix;

namespace test_changes_through_links {

namespace {

constexpr size_t max_steps = 3;

class ChangesThroughLinksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        disable_sync_to_disk();
        m_dir = make_temp_dir("ombix_links_back_");
        Ombix::Config c;
        c.path = m_dir + "/db.ombix";
        using T = PropertyType;
        c.schema = Schema{ObjectSchema("Task", {{"id", T::Int},
                                                {"done", T::Bool},
                                                {"rank", T::Int},
                                                Property("project", T::Object | T::Nullable, "Project"),
                                                Property("parent", T::Object | T::Nullable, "Task"),
                                                Property("subtasks", T::Object | T::Array, "Task")}),
                          ObjectSchema("Project", {{"id", T::Int},
                                                   {"activity", T::Int},
                                                   Property("tasks", T::Object | T::Array, "Task"),
                                                   Property("notes", T::Object | T::Array, "Note")}),
                          ObjectSchema("Note", {{"id", T::Int}, {"text", T::Int}})};
        c.schema_version = 1;
        m_ombix = Ombix::get_shared_ombix(c);
    }
    void TearDown() override
    {
        m_ombix.reset();
        _impl::OmbixCoordinator::clear_all_caches();
        util::remove_dir_recursive(m_dir);
    }

    void run_random_batches(int steps, size_t initial_tasks);

    std::string m_dir;
    SharedOmbix m_ombix;
};

// The writes of a batch, with what each of them modifies: the rows whose
// cells, links or lists it wrote, and for a removed row the rows that linked
// to it (their links to it go). Rows are named by table and id.
struct RandomWrites {
    std::mt19937_64& random;
    int64_t next_id = 0;
    std::set<std::pair<std::string, int64_t>> modified;
    // Tasks are added up to this many, and removed down to a quarter of it.
    size_t max_tasks = 40;

    size_t pick(size_t n)
    {
        return size_t(random() % n);
    }
    static int64_t id(const Table& t, size_t row)
    {
        return t.get_int(0, row);
    }
    void mark(const Table& t, size_t row)
    {
        modified.emplace(std::string(t.get_name()), id(t, row));
    }
    size_t add(Table& t)
    {
        const size_t row = pick(t.size() + 1);
        t.insert_empty_row(row);
        t.set_int(0, row, ++next_id);
        t.set_int(1, row, int64_t(pick(10)));
        mark(t, row);
        return row;
    }
    // Every link to the row goes with it: those rows are modified.
    void remove(Group& g, Table& t, size_t row)
    {
        for (const char* name : {"class_Task", "class_Project"}) {
            const Table& origin = *g.get_table_by_name(name);
            for (size_t col = 0; col < origin.get_column_count(); ++col) {
                const DataType type = origin.get_column_type(col);
                if ((type != type_Link && type != type_LinkList) || origin.get_link_target_table(col) != &t)
                    continue;
                for (size_t o = 0; o < origin.size(); ++o) {
                    const bool links = type == type_Link
                                           ? origin.get_link(col, o) == row
                                           : const_cast<Table&>(origin).get_linklist(col, o)->find(row) != Table::npos;
                    if (links)
                        mark(origin, o);
                }
            }
        }
        if (pick(2))
            t.remove(row);
        else
            t.move_last_over(row);
    }
    void edit_list(Table& t, size_t col, size_t row, const Table& target)
    {
        mark(t, row);
        LinkViewRef list = t.get_linklist(col, row);
        const size_t size = list->size();
        if (target.size() == 0) {
            if (size)
                list->remove(pick(size));
            return;
        }
        const size_t element = pick(target.size());
        switch (size == 0 ? 0 : size >= 4 ? 1 + pick(3) : pick(4)) {
            case 0:
                list->insert(pick(size + 1), element);
                break;
            case 1:
                list->remove(pick(size));
                break;
            case 2:
                list->set(pick(size), element);
                break;
            default: {
                // A move to its own place writes nothing.
                const size_t from = pick(size);
                const size_t to = pick(size);
                if (from != to)
                    list->move(from, to);
                else
                    list->insert(from, element);
            }
        }
    }
    void set_link(Table& t, size_t col, size_t row, const Table& target)
    {
        mark(t, row);
        const size_t to = pick(target.size() + 2);
        t.set_link(col, row, to >= target.size() ? Table::npos : to);
    }

    void write(Group& g)
    {
        Table& tasks = *g.get_table_by_name("class_Task");
        Table& projects = *g.get_table_by_name("class_Project");
        Table& notes = *g.get_table_by_name("class_Note");
        const size_t task = tasks.size() ? pick(tasks.size()) : Table::npos;
        const size_t project = projects.size() ? pick(projects.size()) : Table::npos;
        switch (pick(16)) {
            case 0:
                if (tasks.size() < max_tasks) {
                    add(tasks);
                    break;
                }
                [[fallthrough]];
            case 1:
                if (task != Table::npos && tasks.size() > max_tasks / 4)
                    remove(g, tasks, task);
                break;
            case 2:
            case 3:
                if (task != Table::npos) {
                    mark(tasks, task);
                    tasks.set_bool(1, task, !tasks.get_bool(1, task));
                }
                break;
            case 4:
                if (task != Table::npos)
                    set_link(tasks, 3, task, projects);
                break;
            case 5:
                if (task != Table::npos)
                    set_link(tasks, 4, task, tasks);
                break;
            case 6:
                if (task != Table::npos)
                    edit_list(tasks, 5, task, tasks);
                break;
            case 7:
                if (project != Table::npos) {
                    mark(projects, project);
                    projects.set_int(1, project, int64_t(pick(10)));
                }
                break;
            case 8:
                if (project != Table::npos)
                    edit_list(projects, 2, project, tasks);
                break;
            case 9:
                if (project != Table::npos)
                    edit_list(projects, 3, project, notes);
                break;
            case 10: {
                // A message sent: a note appended to a project's list and
                // its activity set.
                if (project == Table::npos)
                    break;
                const size_t note = add(notes);
                mark(projects, project);
                LinkViewRef list = projects.get_linklist(3, project);
                list->insert(list->size(), note);
                projects.set_int(1, project, int64_t(pick(10)));
                break;
            }
            case 11:
                if (notes.size()) {
                    const size_t note = pick(notes.size());
                    mark(notes, note);
                    notes.set_int(1, note, int64_t(pick(10)));
                }
                break;
            case 12:
                if (notes.size() > 20)
                    remove(g, notes, pick(notes.size()));
                else
                    add(notes);
                break;
            case 13:
                if (projects.size() > 4 && pick(3) == 0)
                    remove(g, projects, project);
                else if (projects.size() < 8)
                    add(projects);
                break;
            default:
                if (task != Table::npos) {
                    mark(tasks, task);
                    tasks.set_int(2, task, int64_t(pick(10)));
                }
        }
    }

    // Sets the second int column of every row of the table.
    void write_every_row(Group& g, const char* name)
    {
        Table& t = *g.get_table_by_name(name);
        const size_t col = t.get_name() == "class_Task" ? 2 : 1;
        for (size_t row = 0; row < t.size(); ++row) {
            mark(t, row);
            t.set_int(col, row, int64_t(pick(10)));
        }
    }

    // Whether a walk of at most `steps` links from the row reaches a
    // modified row, the row itself not counted.
    bool reaches(const Table& t, size_t row, size_t steps) const
    {
        if (steps == 0)
            return false;
        for (size_t col = 0; col < t.get_column_count(); ++col) {
            const DataType type = t.get_column_type(col);
            if (type != type_Link && type != type_LinkList)
                continue;
            const Table& target = *t.get_link_target_table(col);
            auto leads = [&](size_t to) {
                return modified.count({std::string(target.get_name()), id(target, to)}) || reaches(target, to, steps - 1);
            };
            if (type == type_Link) {
                const size_t to = t.get_link(col, row);
                if (to != Table::npos && leads(to))
                    return true;
                continue;
            }
            ConstLinkViewRef list = const_cast<Table&>(t).get_linklist(col, row);
            for (size_t i = 0; i < list->size(); ++i)
                if (leads(list->get(i)))
                    return true;
        }
        return false;
    }
    bool changed(const Table& t, size_t row) const
    {
        return modified.count({std::string(t.get_name()), id(t, row)}) || reaches(t, row, max_steps);
    }
};

/// A sort key of a row: a value, or none for a row whose link to it is null,
/// which comes after every value.
using SortKey = std::function<std::optional<int64_t>(size_t)>;

// The ids of the rows of `t` for which `keep` holds, in table order (no
// key) or stably sorted by `key`.
std::vector<uint64_t> fresh_ids(const Table& t, const std::function<bool(size_t)>& keep, const SortKey& key)
{
    std::vector<size_t> rows;
    for (size_t row = 0; row < t.size(); ++row)
        if (keep(row))
            rows.push_back(row);
    if (key)
        std::stable_sort(rows.begin(), rows.end(), [&](size_t a, size_t b) {
            const std::optional<int64_t> x = key(a), y = key(b);
            return x && (!y || *x < *y);
        });
    std::vector<uint64_t> out;
    for (size_t row : rows)
        out.push_back(uint64_t(t.get_int(0, row)));
    return out;
}

struct Watched {
    const char* name;
    Table& table;
    std::function<bool(size_t)> keep;
    SortKey key;
    Results results;
    std::vector<CollectionChangeSet> delivered;
    CallbackToken token;

    // `key_path`: the path the result is sorted by, which `k` reads; empty
    // for table order.
    Watched(const char* n, SharedOmbix& ombix, Table& t, Query q, std::function<bool(size_t)> k,
            const std::string& key_path, SortKey sort_key)
        : name(n)
        , table(t)
        , keep(std::move(k))
        , key(std::move(sort_key))
        , results(key_path.empty() ? Results(ombix, std::move(q))
                                   : Results(ombix, std::move(q)).sort({{key_path, true}}))
        , token(results.add_notification_callback([this](const CollectionChangeSet& cs, std::exception_ptr e) {
            EXPECT_FALSE(e);
            delivered.push_back(cs);
        }))
    {
    }
    std::vector<uint64_t> fresh() const
    {
        return fresh_ids(table, keep, key);
    }
};

// Batches of random commits by another session after `initial_tasks` tasks,
// each linked to a project and a random parent, and some random writes.
void ChangesThroughLinksTest::run_random_batches(int steps, size_t initial_tasks)
{
    const uint64_t seed = test::test_seed();
    std::mt19937_64 random(seed);
    RandomWrites writes{random, 0, {}};
    writes.max_tasks = std::max<size_t>(40, initial_tasks + 10);

    Group& g = m_ombix->read_group();
    Table& tasks = *g.get_table_by_name("class_Task");
    Table& projects = *g.get_table_by_name("class_Project");
    m_ombix->begin_transaction();
    for (int i = 0; i < 6; ++i)
        writes.add(projects);
    for (int i = 0; i < 12; ++i)
        writes.add(*g.get_table_by_name("class_Note"));
    for (size_t i = 0; i < initial_tasks; ++i)
        writes.add(tasks);
    // Half of them in the first project, so that more than a leaf of tasks
    // link to one row.
    for (size_t row = 0; row < tasks.size(); ++row) {
        if (row % 2)
            writes.set_link(tasks, 3, row, projects);
        else
            tasks.set_link(3, row, 0);
        writes.set_link(tasks, 4, row, tasks);
    }
    for (int i = 0; i < 60; ++i)
        writes.write(g);
    m_ombix->commit_transaction();

    // Open tasks in table order and by rank (a sort the result follows by
    // placing written rows), open tasks by their project's activity (a key
    // reached through a link, which moves a row its own writes left alone),
    // and projects by activity: a short result beside the many rows of a
    // bulk write.
    std::vector<std::unique_ptr<Watched>> watched;
    auto open = [&](size_t row) { return !tasks.get_bool(1, row); };
    auto own = [](const Table& t, size_t col) {
        return [&t, col](size_t row) { return std::optional<int64_t>(t.get_int(col, row)); };
    };
    auto project_activity = [&](size_t row) {
        const size_t project = tasks.get_link(3, row);
        return project == Table::npos ? std::nullopt : std::optional<int64_t>(projects.get_int(1, project));
    };
    watched.push_back(
        std::make_unique<Watched>("open tasks", m_ombix, tasks, Query(tasks).equal(1, false), open, "", nullptr));
    watched.push_back(std::make_unique<Watched>("open tasks by rank", m_ombix, tasks, Query(tasks).equal(1, false),
                                                open, "rank", own(tasks, 2)));
    watched.push_back(std::make_unique<Watched>("open tasks by project activity", m_ombix, tasks,
                                                Query(tasks).equal(1, false), open, "project.activity",
                                                project_activity));
    watched.push_back(std::make_unique<Watched>("projects by activity", m_ombix, projects, Query(projects),
                                                [](size_t) { return true; }, "activity", own(projects, 1)));
    m_ombix->refresh();

    std::unique_ptr<Replication> history = make_in_ombix_history(m_ombix->config().path);
    SharedGroup writer(*history);
    for (int step = 0; step < steps;) {
        std::vector<std::vector<uint64_t>> before;
        for (auto& w : watched) {
            before.push_back(w->fresh());
            w->delivered.clear();
        }
        writes.modified.clear();
        const int commits = writes.pick(3) ? 1 : 2 + int(writes.pick(3));
        for (int c = 0; c < commits; ++c, ++step) {
            Group& wg = writer.begin_write();
            for (size_t n = 1 + writes.pick(3); n > 0; --n)
                writes.write(wg);
            // Now and then a bulk write: every task or every note, far more
            // rows than the short results hold.
            if (writes.pick(8) == 0)
                writes.write_every_row(wg, writes.pick(2) ? "class_Task" : "class_Note");
            writer.commit();
        }
        m_ombix->refresh();
        for (size_t i = 0; i < watched.size(); ++i) {
            Watched& w = *watched[i];
            const std::vector<uint64_t> after = w.fresh();
            ASSERT_EQ(test::ids_of(w.results), std::vector<int64_t>(after.begin(), after.end()))
                << w.name << ", seed " << seed << " step " << step;
            if (w.delivered.empty()) {
                ASSERT_EQ(before[i], after) << w.name << ": the rows changed without a delivery, seed " << seed;
                continue;
            }
            ASSERT_EQ(w.delivered.size(), 1u);
            std::map<uint64_t, size_t> row_of;
            for (size_t row = 0; row < w.table.size(); ++row)
                row_of[uint64_t(w.table.get_int(0, row))] = row;
            ASSERT_TRUE(test::turns_into(
                w.delivered[0], before[i], after,
                [&](uint64_t id) { return writes.changed(w.table, row_of.at(id)); }, !w.key))
                << w.name << ", seed " << seed << " step " << step;
        }
    }
}

TEST_F(ChangesThroughLinksTest, EveryDeliveryNamesTheRowsThatReachAWrittenRow)
{
    const char* env = std::getenv("OMBIX_LIVE_STEPS");
    run_random_batches(env ? std::atoi(env) : 400, 30);
}

// Thousands of tasks: the backlink columns of tasks span several leaves, and
// the first project is linked from over a thousand tasks, so its backlinks
// are a list of more than one node.
TEST_F(ChangesThroughLinksTest, EveryDeliveryNamesTheRowsThatReachAWrittenRowPastOneLeaf)
{
    const char* env = std::getenv("OMBIX_LIVE_STEPS");
    run_random_batches(env ? std::atoi(env) / 4 : 100, 2400);
}

} // namespace

} // namespace test_changes_through_links
