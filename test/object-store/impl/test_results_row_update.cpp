// Results in table order that follow small steps of their table by checking
// only the rows the step wrote: the rows and change sets must be the ones
// running the query again and comparing the lists gives.

#include "object-store/src/impl/results_row_update.hpp"

#include "core/group/group_shared.hpp"
#include "core/group/in_ombix_history.hpp"
#include "core/table/link_view.hpp"
#include "core/util/file.hpp"
#include "object-store/src/query_text.hpp"
#include "test/support/change_set_check.hpp"
#include "test/support/results_test_util.hpp"
#include "test/support/test_seed.hpp"

#include <cstdlib>
#include <functional>
#include <random>
#include <set>

using namespace ombix;

namespace test_results_row_update {

namespace {

constexpr int64_t threshold = 50;

std::vector<uint64_t> as_rows(const std::vector<int64_t>& ids)
{
    return std::vector<uint64_t>(ids.begin(), ids.end());
}

std::vector<uint64_t> matching(const std::vector<int64_t>& ages)
{
    std::vector<uint64_t> rows;
    for (size_t row = 0; row < ages.size(); ++row)
        if (ages[row] >= threshold)
            rows.push_back(row);
    return rows;
}

// The rows as the full comparison sees them before it: each old row at its
// number after the step (a moved row at its new one), or none when the step
// removed it.
std::vector<uint64_t> renumbered(const std::vector<uint64_t>& rows, const ChangeSetBuilder& step)
{
    const _impl::MovedRows moved(step);
    std::vector<uint64_t> out;
    for (uint64_t row : rows)
        out.push_back(step.deletions.contains(row) ? moved.to(row)
                                                   : step.insertions.shift(step.deletions.unshift(row)));
    return out;
}

// The result's row list holding `before`, edited by what following the step
// gave: it must hold `after`. Empty when the edits would cost more than
// filling the list anew, which the result then does.
std::vector<uint64_t> edited(const std::vector<uint64_t>& before, const ChangeSetBuilder& step,
                             const ChangeSetBuilder& changes, const std::vector<uint64_t>& renamed,
                             const std::vector<uint64_t>& after, uint64_t table_size)
{
    IntegerColumn list{Allocator::default_instance()};
    _impl::fill_row_list(list, before);
    std::vector<uint64_t> out;
    if (_impl::edit_row_list(list, step, changes, after, renamed, table_size)) {
        for (size_t i = 0; i < list.size(); ++i)
            out.push_back(uint64_t(list.get(i)));
    }
    else {
        out = after;
    }
    list.destroy();
    return out;
}

// Steps of inserts, ordered and unordered removals (which move the last row
// into the freed place), swaps and writes, as the change collector records
// them.
TEST(ResultsRowUpdate, RandomStepsGiveTheRowsAndChangesOfTheFullComparison)
{
    const uint64_t seed = test::test_seed();
    std::mt19937_64 random(seed);
    for (int round = 0; round < 3000; ++round) {
        std::vector<int64_t> ages(random() % (round % 10 == 9 ? 300 : 60));
        for (int64_t& age : ages)
            age = int64_t(random() % 100);
        const std::vector<uint64_t> before = matching(ages);

        ChangeSetBuilder step;
        // Now and then a step of many writes, which moves many rows.
        const int writes = int(random() % (round % 50 == 49 ? 80 : 8));
        for (int w = 0; w < writes; ++w) {
            const size_t what = random() % 7;
            if (what == 0 || ages.empty()) {
                const size_t row = random() % (ages.size() + 1);
                const size_t count = 1 + random() % 3;
                ages.insert(ages.begin() + std::ptrdiff_t(row), count, 0);
                step.insert(row, count);
                for (size_t i = 0; i < count; ++i) {
                    ages[row + i] = int64_t(random() % 100);
                    step.modify(row + i, 1);
                }
            }
            else if (what == 1) {
                const size_t row = random() % ages.size();
                ages.erase(ages.begin() + std::ptrdiff_t(row));
                step.erase(row);
            }
            else if (what == 2 || what == 3) {
                const size_t row = random() % ages.size();
                const size_t last = ages.size() - 1;
                ages[row] = ages[last];
                ages.pop_back();
                step.move_last_over(row, last);
            }
            else if (what == 4) {
                const size_t a = random() % ages.size();
                const size_t b = random() % ages.size();
                if (a != b) {
                    std::swap(ages[a], ages[b]);
                    step.swap(a, b);
                }
            }
            else {
                // Often the same value, or one on the same side of the threshold.
                const size_t row = random() % ages.size();
                ages[row] = random() % 3 ? int64_t(random() % 100) : ages[row];
                step.modify(row, 1);
            }
        }
        step.flush_move_map();
        const std::vector<uint64_t> after = matching(ages);

        auto changed = [&](uint64_t row) { return step.modifications.contains(row); };
        const ChangeSetBuilder full =
            ChangeSetBuilder::calculate(renumbered(before, step), after, changed, &step.insertions);
        std::vector<uint64_t> rows = before;
        std::vector<uint64_t> renamed;
        const ChangeSetBuilder followed = _impl::update_rows_in_table_order(
            rows, step, _impl::MovedRows(step), [&](uint64_t row) { return ages[row] >= threshold; }, changed,
            renamed);

        SCOPED_TRACE(testing::Message() << "seed " << seed << " round " << round << " old " << test::show(before)
                                        << " new " << test::show(after) << " step " << test::show(step));
        EXPECT_EQ(rows, after);
        EXPECT_EQ(test::show(followed), test::show(full));
        EXPECT_EQ(edited(before, step, followed, renamed, after, ages.size()), after);
        if (HasFailure())
            return;
    }
}

// Items that link to a project and list tags, and owners that link to items:
// a result over the items follows small steps when its conditions and keys
// read only the items' own values, or links whose targets the step left alone.
class ResultsFollowingStepsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        disable_sync_to_disk();
        m_dir = test::make_temp_dir("ombix_row_update_");
        Ombix::Config c;
        c.path = m_dir + "/db.ombix";
        using T = PropertyType;
        c.schema = Schema{ObjectSchema("Item", {Property("id", T::Int, with_primary_key()),
                                                Property("age", T::Int, false, true),
                                                {"name", T::String},
                                                Property("project", T::Object | T::Nullable, "Project"),
                                                Property("tags", T::Object | T::Array, "Tag")}),
                          ObjectSchema("Project", {{"key", T::Int}, {"rank", T::Int}}),
                          ObjectSchema("Tag", {{"key", T::Int}, {"label", T::String}}),
                          ObjectSchema("Owner", {Property("item", T::Object | T::Nullable, "Item"),
                                                 Property("items", T::Object | T::Array, "Item")})};
        c.schema_version = 1;
        m_ombix = Ombix::get_shared_ombix(c);
        m_items = ObjectStore::table_for_object_type(m_ombix->read_group(), "Item");
    }
    virtual bool with_primary_key() const
    {
        return false;
    }
    void TearDown() override
    {
        m_items.reset();
        m_ombix.reset();
        _impl::OmbixCoordinator::clear_all_caches();
        util::remove_dir_recursive(m_dir);
    }

    std::string m_dir;
    SharedOmbix m_ombix;
    TableRef m_items;
};

constexpr int64_t rank_threshold = 5;

Query adults_query(SharedOmbix& ombix, Table& items, bool through_link)
{
    if (through_link)
        return query_from_text(items, ombix->schema(), "age >= 50 AND project.rank >= 5").query;
    return Query(items).greater_equal(items.get_column_index("age"), threshold);
}

// A result of `age >= threshold` with a callback that keeps what it is given.
struct WatchedAdults {
    Results results;
    std::vector<CollectionChangeSet> delivered;
    CallbackToken token;

    /// Sorted: by age descending, then by name, ties in table order. Through
    /// a link: only the adults whose project ranks at least rank_threshold.
    WatchedAdults(SharedOmbix& ombix, Table& items, bool sorted = false, bool through_link = false)
        : results(sorted ? Results(ombix, adults_query(ombix, items, through_link)).sort({{"age", false}, {"name", true}})
                         : Results(ombix, adults_query(ombix, items, through_link)))
        , token(results.add_notification_callback([this](const CollectionChangeSet& cs, std::exception_ptr e) {
            EXPECT_FALSE(e);
            delivered.push_back(cs);
        }))
    {
    }
};

// The ids of the rows of `items` the query finds when run afresh, in table
// order, or sorted as WatchedAdults sorts them (names are ASCII, where the
// collation is the bytes' order).
std::vector<uint64_t> ids_of_adults(const Table& items, bool sorted = false, bool through_link = false)
{
    const size_t id = items.get_column_index("id");
    const size_t age = items.get_column_index("age");
    const size_t name = items.get_column_index("name");
    const size_t project = items.get_column_index("project");
    const Table& projects = *items.get_link_target_table(project);
    auto ranked = [&](size_t row) {
        const size_t p = items.get_link(project, row);
        return p != Table::npos && projects.get_int(projects.get_column_index("rank"), p) >= rank_threshold;
    };
    std::vector<size_t> rows;
    for (size_t row = 0; row < items.size(); ++row)
        if (items.get_int(age, row) >= threshold && (!through_link || ranked(row)))
            rows.push_back(row);
    if (sorted) {
        std::stable_sort(rows.begin(), rows.end(), [&](size_t a, size_t b) {
            if (items.get_int(age, a) != items.get_int(age, b))
                return items.get_int(age, a) > items.get_int(age, b);
            return std::string(items.get_string(name, a)) < std::string(items.get_string(name, b));
        });
    }
    std::vector<uint64_t> out;
    for (size_t row : rows)
        out.push_back(uint64_t(items.get_int(id, row)));
    return out;
}

// After a delivery: the result reads what a fresh run of its query finds, and
// what it was told turns the rows it read before into those.
::testing::AssertionResult delivered_fresh_rows(WatchedAdults& watched, const Table& items,
                                                const std::vector<uint64_t>& before,
                                                const std::set<uint64_t>& modified, bool sorted = false,
                                                bool through_link = false)
{
    const std::vector<uint64_t> after = ids_of_adults(items, sorted, through_link);
    const std::vector<int64_t> read = test::ids_of(watched.results);
    if (std::vector<uint64_t>(read.begin(), read.end()) != after)
        return ::testing::AssertionFailure() << "the result reads " << test::show(as_rows(read))
                                             << ", a fresh run finds " << test::show(after);
    if (watched.delivered.empty()) {
        if (before == after)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the rows changed without a delivery";
    }
    if (watched.delivered.size() != 1)
        return ::testing::AssertionFailure() << watched.delivered.size() << " deliveries";
    return test::turns_into(watched.delivered[0], before, after,
                            [&](uint64_t row_id) { return modified.count(row_id) != 0; }, !sorted);
}

// Mostly small steps, which the result follows, with a large one, a cleared
// table and unordered removals (which move rows) now and then, after which it
// runs its query again and must follow the next small step from there.
TEST_F(ResultsFollowingStepsTest, ChangeSetsTurnTheDeliveredRowsIntoTheNewOnes)
{
    const uint64_t seed = test::test_seed();
    std::mt19937_64 random(seed);
    Table& items = *m_items;
    const size_t id = items.get_column_index("id");
    const size_t age = items.get_column_index("age");
    const size_t name = items.get_column_index("name");
    int64_t next_id = 0;
    auto insert = [&](size_t row) {
        items.insert_empty_row(row);
        items.set_int(id, row, next_id++);
        items.set_int(age, row, int64_t(random() % 100));
    };

    m_ombix->begin_transaction();
    for (int i = 0; i < 400; ++i)
        insert(items.size());
    m_ombix->commit_transaction();

    Results adults(m_ombix, Query(items).greater_equal(age, threshold));
    std::vector<CollectionChangeSet> delivered;
    CallbackToken token = adults.add_notification_callback([&](const CollectionChangeSet& cs, std::exception_ptr e) {
        EXPECT_FALSE(e);
        delivered.push_back(cs);
    });
    m_ombix->refresh();
    ASSERT_EQ(delivered.size(), 1u);

    for (int step = 0; step < 150; ++step) {
        const std::vector<uint64_t> before = ids_of_adults(items);
        std::set<uint64_t> modified; // ids of rows written in place
        m_ombix->begin_transaction();
        const size_t kind = items.size() == 0 ? 3 : random() % 20;
        if (kind == 0) {
            for (int i = 0; i < 150; ++i) {
                const size_t row = random() % items.size();
                items.set_int(age, row, int64_t(random() % 100));
                modified.insert(uint64_t(items.get_int(id, row)));
            }
        }
        else if (kind == 1) {
            items.move_last_over(random() % items.size());
        }
        else if (kind == 2 && step > 100) {
            items.clear();
        }
        const int writes = kind < 3 ? 0 : 1 + int(random() % 4);
        for (int w = 0; w < writes; ++w) {
            const size_t what = random() % 4;
            if (what == 0 || items.size() == 0) {
                insert(random() % (items.size() + 1));
                continue;
            }
            const size_t row = random() % items.size();
            if (what == 1) {
                items.remove(row);
                continue;
            }
            modified.insert(uint64_t(items.get_int(id, row)));
            if (what == 2)
                items.set_int(age, row, int64_t(random() % 100));
            else
                items.set_string(name, row, "n" + std::to_string(step));
        }
        m_ombix->commit_transaction();
        delivered.clear();
        m_ombix->refresh();

        const std::vector<uint64_t> after = ids_of_adults(items);
        SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step);
        const std::vector<int64_t> read = test::ids_of(adults);
        ASSERT_EQ(std::vector<uint64_t>(read.begin(), read.end()), after);
        if (before == after && delivered.empty())
            continue; // nothing in the result changed, so nothing was delivered
        ASSERT_EQ(delivered.size(), 1u);
        ASSERT_TRUE(test::turns_into(delivered[0], before, after,
                                     [&](uint64_t row_id) { return modified.count(row_id) != 0; }, true));
    }
}

// Single commits whose rows moved on their way; a fresh run of the query
// tells which rows the result holds.
TEST_F(ResultsFollowingStepsTest, CommitsThatMoveRowsDeliverTheRowsOfAFreshRun)
{
    Table& items = *m_items;
    const size_t id = items.get_column_index("id");
    const size_t age = items.get_column_index("age");
    struct Case {
        const char* what;
        std::vector<int64_t> ages; // of the rows with ids 0, 1, ...
        std::function<void(Table&, std::function<void(size_t)> insert)> write;
    };
    const Case cases[] = {
        // The last row goes 5 -> 3 and two insertions below carry it back to
        // index 5; the matching row went 4 -> 6.
        {"a moved-over row pushed back to its old index", {10, 10, 10, 10, 60, 10},
         [](Table& t, auto insert) {
             t.move_last_over(3);
             insert(0);
             insert(3);
         }},
        {"a swap, then an ordered move", {60, 60, 60},
         [](Table& t, auto) {
             t.swap_rows(2, 0);
             t.move_row(2, 0);
         }},
        {"an ordered move, then a swap", {60, 60, 60},
         [](Table& t, auto) {
             t.move_row(2, 0);
             t.swap_rows(2, 0);
         }},
        {"a moved-over row pushed back to its old index, now before a row it followed", {60, 60, 60},
         [](Table& t, auto insert) {
             t.move_last_over(0);
             insert(0);
             insert(0);
         }},
        // The row given the value goes, the last row taking its place.
        {"a row merged into another by a unique value", {60, 70, 60, 80},
         [](Table& t, auto) { t.set_int_unique(t.get_column_index("age"), 0, 70); }},
        {"a row merged into the last row", {60, 70, 60, 80},
         [](Table& t, auto) { t.set_int_unique(t.get_column_index("age"), 1, 80); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int64_t next_id = 0;
        auto insert = [&](size_t row) {
            items.insert_empty_row(row);
            items.set_int(id, row, next_id++);
        };
        m_ombix->begin_transaction();
        items.clear();
        for (int64_t a : c.ages) {
            insert(items.size());
            items.set_int(age, items.size() - 1, a);
        }
        m_ombix->commit_transaction();

        WatchedAdults adults(m_ombix, items);
        m_ombix->refresh();
        ASSERT_EQ(adults.delivered.size(), 1u);
        const std::vector<uint64_t> before = ids_of_adults(items);
        m_ombix->begin_transaction();
        c.write(items, insert);
        m_ombix->commit_transaction();
        adults.delivered.clear();
        m_ombix->refresh();
        EXPECT_TRUE(delivered_fresh_rows(adults, items, before, {}));
    }
}

// Commits of every kind of row write, one or several between deliveries:
// small ones the result follows without running its query, larger ones and
// those that move rows make it run the query. Each delivery must give the
// rows a fresh run finds. A table with a primary key gets its rows appended
// with their key, and a row given the key of another merges into it.
// OMBIX_LIVE_STEPS sets the number of commits.
class ResultsFollowingRandomCommitsTest : public ResultsFollowingStepsTest,
                                          public ::testing::WithParamInterface<bool> {
protected:
    bool with_primary_key() const override
    {
        return GetParam();
    }
};

struct RandomCommits {
    std::mt19937_64& random;
    bool primary_key;
    int64_t next_id = 0;
    std::set<uint64_t> modified; // ids of items written in place
    std::set<int64_t> targets_modified; // keys of projects and tags written in place

    size_t pick(size_t n)
    {
        return size_t(random() % n);
    }

    // Projects keyed 1000, 1001, ..., tags 2000, 2001, ..., and owners.
    static void add_targets(Group& g)
    {
        Table& projects = *g.get_table_by_name("class_Project");
        Table& tags = *g.get_table_by_name("class_Tag");
        projects.insert_empty_row(0, 10);
        for (size_t i = 0; i < 10; ++i) {
            projects.set_int(0, i, 1000 + int64_t(i));
            projects.set_int(1, i, int64_t(i));
        }
        tags.insert_empty_row(0, 8);
        for (size_t i = 0; i < 8; ++i)
            tags.set_int(0, i, 2000 + int64_t(i));
        g.get_table_by_name("class_Owner")->insert_empty_row(0, 3);
    }

    /// The ids of the items that changed since `modified` and
    /// `targets_modified` were cleared: written in place, or linking to a
    /// project or listing a tag that was.
    std::set<uint64_t> changed(const Table& items) const
    {
        std::set<uint64_t> out = modified;
        const size_t project = items.get_column_index("project");
        const size_t tags = items.get_column_index("tags");
        const Table& projects = *items.get_link_target_table(project);
        const Table& tag_table = *items.get_link_target_table(tags);
        for (size_t row = 0; row < items.size(); ++row) {
            const size_t p = items.get_link(project, row);
            bool linked = p != Table::npos && targets_modified.count(projects.get_int(0, p));
            ConstLinkViewRef list = const_cast<Table&>(items).get_linklist(tags, row);
            for (size_t i = 0; i < list->size() && !linked; ++i)
                linked = targets_modified.count(tag_table.get_int(0, list->get(i))) != 0;
            if (linked)
                out.insert(uint64_t(items.get_int(items.get_column_index("id"), row)));
        }
        return out;
    }

    void add(Table& t)
    {
        const size_t id = t.get_column_index("id");
        size_t row;
        if (primary_key) {
            row = t.add_row_with_key(id, next_id++);
        }
        else {
            row = pick(t.size() + 1);
            t.insert_empty_row(row);
            t.set_int(id, row, next_id++);
        }
        t.set_int(t.get_column_index("age"), row, int64_t(pick(100)));
    }

    // A value written by a plain set, a default set, or a unique set (of a
    // value no other item holds, by an item whose list is empty: a merge
    // would drop its links), or a link or list of the item written.
    void set(Table& t, size_t row)
    {
        modified.insert(uint64_t(t.get_int(t.get_column_index("id"), row)));
        const size_t age = t.get_column_index("age");
        const size_t project = t.get_column_index("project");
        const size_t tags = t.get_column_index("tags");
        const int64_t value = int64_t(pick(100));
        switch (pick(8)) {
            case 0:
            case 1:
                t.set_int(age, row, value);
                break;
            case 2:
                t.set_int(age, row, value, true);
                break;
            case 3:
                if (t.find_first_int(age, value) == Table::npos && t.get_linklist(tags, row)->size() == 0)
                    t.set_int_unique(age, row, value);
                else
                    t.set_int(age, row, value, true);
                break;
            case 4:
                t.set_string(t.get_column_index("name"), row, "n" + std::to_string(random()), pick(2) == 0);
                break;
            case 5: {
                const size_t projects = t.get_link_target_table(project)->size();
                const size_t target = pick(projects + 1);
                t.set_link(project, row, target == projects ? Table::npos : target, pick(2) == 0);
                break;
            }
            default: {
                LinkViewRef list = t.get_linklist(tags, row);
                const size_t size = list->size();
                const size_t target = pick(t.get_link_target_table(tags)->size());
                switch (size == 0 ? 0 : pick(5)) {
                    case 0:
                    case 1:
                        list->insert(pick(size + 1), target);
                        break;
                    case 2:
                        list->remove(pick(size));
                        break;
                    case 3: {
                        const size_t from = pick(size);
                        const size_t to = pick(size);
                        if (from != to)
                            list->move(from, to);
                        else
                            list->insert(from, target);
                        break;
                    }
                    default:
                        list->set(pick(size), target);
                }
            }
        }
    }

    // A write beside the items: a project's rank or a tag's label set, a
    // project or tag removed (the items' links to it go), or an owner's link
    // or list of items written.
    void write_beside(Group& g, Table& items)
    {
        Table& projects = *g.get_table_by_name("class_Project");
        Table& tags = *g.get_table_by_name("class_Tag");
        Table& owners = *g.get_table_by_name("class_Owner");
        switch (pick(6)) {
            case 0:
            case 1: {
                const size_t row = pick(projects.size());
                targets_modified.insert(projects.get_int(0, row));
                projects.set_int(1, row, int64_t(pick(10)), pick(2) == 0);
                break;
            }
            case 2: {
                const size_t row = pick(tags.size());
                targets_modified.insert(tags.get_int(0, row));
                tags.set_string(1, row, "t" + std::to_string(random()), pick(2) == 0);
                break;
            }
            case 3: {
                // Its removal writes the items that linked to it or listed it.
                const bool project = pick(2) == 0;
                Table& target = project ? projects : tags;
                if (target.size() <= 4)
                    break;
                const size_t row = pick(target.size());
                const size_t id = items.get_column_index("id");
                for (size_t i = 0; i < items.size(); ++i) {
                    bool links = false;
                    if (project) {
                        links = items.get_link(items.get_column_index("project"), i) == row;
                    }
                    else {
                        LinkViewRef list = items.get_linklist(items.get_column_index("tags"), i);
                        links = list->find(row) != Table::npos;
                    }
                    if (links)
                        modified.insert(uint64_t(items.get_int(id, i)));
                }
                target.remove(row);
                break;
            }
            default: {
                if (items.size() == 0)
                    break;
                const size_t owner = pick(owners.size());
                if (pick(2))
                    owners.set_link(0, owner, pick(items.size()));
                else
                    owners.get_linklist(1, owner)->insert(0, pick(items.size()));
            }
        }
    }

    // Mostly a few writes, of the items and beside them; now and then many
    // values set, or the items cleared.
    void commit(Group& g)
    {
        Table& t = *g.get_table_by_name("class_Item");
        const size_t kind = pick(40);
        if (kind == 0 && t.size() != 0) {
            for (int i = 0; i < 120; ++i)
                set(t, pick(t.size()));
            return;
        }
        if (kind == 1)
            t.clear();
        for (size_t w = 1 + pick(6); w > 0; --w) {
            if (pick(4) == 0) {
                write_beside(g, t);
                continue;
            }
            const size_t size = t.size();
            const size_t what = pick(size < 20 ? 4 : size > 150 ? 12 : 10);
            if (what < 3 || size == 0) {
                add(t);
                continue;
            }
            const size_t row = pick(size);
            const size_t other = pick(size);
            switch (what) {
                case 3:
                case 10:
                    t.move_last_over(row);
                    break;
                case 4:
                case 11:
                    t.remove(row);
                    break;
                case 5:
                    if (row != other)
                        t.swap_rows(row, other);
                    break;
                case 6:
                    t.move_row(row, other);
                    break;
                case 7:
                    if (primary_key && row != other && t.get_linklist(t.get_column_index("tags"), row)->size() == 0) {
                        // The row merges into the one holding the key.
                        const size_t id = t.get_column_index("id");
                        t.set_int_unique(id, row, t.get_int(id, other));
                        break;
                    }
                    [[fallthrough]];
                default:
                    set(t, row);
            }
        }
    }
};

TEST_P(ResultsFollowingRandomCommitsTest, EveryDeliveryHoldsTheRowsOfAFreshRun)
{
    const char* env = std::getenv("OMBIX_LIVE_STEPS");
    const int steps = env ? std::atoi(env) : 500;
    const uint64_t seed = test::test_seed();
    std::mt19937_64 random(seed);
    RandomCommits commits{random, GetParam(), 0, {}, {}};
    Table& items = *m_items;

    m_ombix->begin_transaction();
    RandomCommits::add_targets(m_ombix->read_group());
    for (int i = 0; i < 60; ++i)
        commits.add(items);
    m_ombix->commit_transaction();
    // In table order, and sorted (followed by placing the written rows by
    // their keys among the others); by the items' own values, and through
    // their link to a project.
    struct Shape {
        const char* name;
        bool sorted;
        bool through_link;
    };
    const Shape shapes[] = {
        {"in table order", false, false},
        {"sorted", true, false},
        {"in table order, through a link", false, true},
        {"sorted, through a link", true, true},
    };
    std::vector<std::unique_ptr<WatchedAdults>> watched;
    for (const Shape& shape : shapes)
        watched.push_back(std::make_unique<WatchedAdults>(m_ombix, items, shape.sorted, shape.through_link));
    m_ombix->refresh();
    for (auto& w : watched)
        ASSERT_EQ(w->delivered.size(), 1u);

    // Written beside the handle, so that several commits can come before
    // the handle sees them.
    std::unique_ptr<Replication> history = make_in_ombix_history(m_ombix->config().path);
    SharedGroup writer(*history);
    for (int step = 0; step < steps;) {
        std::vector<std::vector<uint64_t>> before;
        for (const Shape& shape : shapes)
            before.push_back(ids_of_adults(items, shape.sorted, shape.through_link));
        commits.modified.clear();
        commits.targets_modified.clear();
        const int count = commits.pick(3) ? 1 : 2 + int(commits.pick(4));
        for (int c = 0; c < count && step < steps; ++c, ++step) {
            Group& g = writer.begin_write();
            commits.commit(g);
            writer.commit();
        }
        for (auto& w : watched)
            w->delivered.clear();
        m_ombix->refresh();
        const std::set<uint64_t> changed = commits.changed(items);
        for (size_t i = 0; i < std::size(shapes); ++i) {
            ASSERT_TRUE(delivered_fresh_rows(*watched[i], items, before[i], changed, shapes[i].sorted,
                                             shapes[i].through_link))
                << shapes[i].name << ", seed " << seed << " step " << step;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(PrimaryKey, ResultsFollowingRandomCommitsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithPrimaryKey" : "WithoutPrimaryKey";
                         });

// Where a row's place in the result or its change depends on other rows, a
// step of the listed table alone does not tell what changed: the result runs
// its query again, whatever the size of the step.
class ResultsRunningTheirQueryTest : public test::ResultsFixture {
protected:
    // Persons 0..4 aged 30, 10, 50, 20, 40; dogs 0..2 aged 3, 8, 1; person i
    // owns dog i % 3 except person 4, who owns none.
    void SetUp() override
    {
        ResultsFixture::SetUp();
        m_ombix->begin_transaction();
        add_persons({30, 10, 50, 20, 40});
        TableRef dogs = table("Dog");
        dogs->insert_empty_row(0, 3);
        const int64_t ages[] = {3, 8, 1};
        for (size_t d = 0; d < 3; ++d)
            dogs->set_int(dogs->get_column_index("age"), d, ages[d]);
        for (size_t p = 0; p < 4; ++p)
            person()->set_link(col("dog"), p, p % 3);
        m_ombix->commit_transaction();
    }

    static std::vector<uint64_t> rows_of(Results& results)
    {
        std::vector<uint64_t> out;
        for (size_t i = 0; i < results.size(); ++i)
            out.push_back(results.get(i).get_index());
        return out;
    }
};

TEST_F(ResultsRunningTheirQueryTest, ChangesOfLinkedRowsReachTheResult)
{
    struct Case {
        const char* what;
        const char* type;
        const char* query;
        std::function<void(Table& dogs)> write;
        std::set<uint64_t> modified; // rows kept in the result that changed
    };
    // Each step also writes a row of the listed table, a step small enough to
    // follow if nothing else were read. The cases change nothing the others read.
    const Case cases[] = {
        {"a query through a link follows the linked row", "Person", "dog.age >= 5",
         [&](Table& dogs) {
             dogs.set_int(dogs.get_column_index("age"), 0, 7);
             person()->set_string(col("name"), 4, "x");
         },
         {}},
        {"a row changes through its link", "Person", "age >= 30",
         [&](Table& dogs) {
             dogs.set_string(dogs.get_column_index("name"), 2, "renamed");
             person()->set_string(col("name"), 4, "y");
         },
         {2, 4}},
        {"a query through backlinks follows the linking rows", "Dog", "owners.age > 25",
         [&](Table& dogs) {
             person()->set_int(col("age"), 1, 60);
             dogs.set_string(dogs.get_column_index("name"), 0, "z");
         },
         {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TableRef listed = table(c.type);
        Results results(m_ombix, query_from_text(*listed, m_ombix->schema(), c.query).query);
        std::vector<CollectionChangeSet> delivered;
        CallbackToken token = results.add_notification_callback([&](const CollectionChangeSet& cs, std::exception_ptr) {
            delivered.push_back(cs);
        });
        m_ombix->refresh();
        const std::vector<uint64_t> before = rows_of(results);

        m_ombix->begin_transaction();
        c.write(*table("Dog"));
        m_ombix->commit_transaction();
        delivered.clear();
        m_ombix->refresh();

        const std::vector<uint64_t> after = rows_of(results);
        Results rerun(m_ombix, query_from_text(*listed, m_ombix->schema(), c.query).query);
        EXPECT_EQ(after, rows_of(rerun));
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_TRUE(test::turns_into(delivered[0], before, after,
                                     [&](uint64_t row) { return c.modified.count(row) != 0; }, true));
    }
}

// A result read without a callback of its own still gets new rows from the
// background: its table's steps are not recorded for it then, so it cannot
// follow them and runs its query, even while other tables' steps are recorded
// for another listener.
TEST_F(ResultsRunningTheirQueryTest, AResultWithoutCallbackReadsTheNewRows)
{
    TableRef counter = table("Counter");
    TableRef values = table("Values");
    m_ombix->begin_transaction();
    counter->insert_empty_row(0, 10);
    for (size_t row = 0; row < 10; ++row)
        counter->set_int(0, row, int64_t(row));
    m_ombix->commit_transaction();

    Results read(m_ombix, Query(*counter).greater_equal(0, int64_t(5)));
    Results watched(m_ombix, *values);
    size_t deliveries = 0;
    CallbackToken token = watched.add_notification_callback([&](const CollectionChangeSet&, std::exception_ptr) {
        ++deliveries;
    });
    for (int64_t step = 0; step < 10; ++step) {
        std::vector<uint64_t> expected;
        for (size_t row = 0; row < counter->size(); ++row)
            if (counter->get_int(0, row) >= 5)
                expected.push_back(row);
        ASSERT_EQ(rows_of(read), expected) << "step " << step;

        m_ombix->begin_transaction();
        counter->set_int(0, size_t(step), 9 - counter->get_int(0, size_t(step)));
        values->insert_empty_row(0);
        m_ombix->commit_transaction();
        // Refreshing waits for the background run, which also ran the read
        // result's notifier.
        const size_t before = deliveries;
        m_ombix->refresh();
        ASSERT_EQ(deliveries, before + 1);
    }
}

} // namespace

} // namespace test_results_row_update
