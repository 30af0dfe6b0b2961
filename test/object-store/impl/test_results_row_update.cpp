// Results in table order that follow small steps of their table by checking
// only the rows the step wrote: the rows and change sets must be the ones
// running the query again and comparing the lists gives.

#include "object-store/src/impl/results_row_update.hpp"

#include "core/group/group_shared.hpp"
#include "core/group/in_ombix_history.hpp"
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
// number after the step, or none when the step removed it.
std::vector<uint64_t> renumbered(const std::vector<uint64_t>& rows, const ChangeSetBuilder& step)
{
    std::vector<uint64_t> out;
    for (uint64_t row : rows)
        out.push_back(step.deletions.contains(row) ? ChangeSetBuilder::npos
                                                   : step.insertions.shift(step.deletions.unshift(row)));
    return out;
}

TEST(ResultsRowUpdate, RandomStepsGiveTheRowsAndChangesOfTheFullComparison)
{
    const uint64_t seed = test::test_seed();
    std::mt19937_64 random(seed);
    for (int round = 0; round < 300; ++round) {
        std::vector<int64_t> ages(random() % 60);
        for (int64_t& age : ages)
            age = int64_t(random() % 100);
        const std::vector<uint64_t> before = matching(ages);

        // Writes at random, as the change collector records them.
        ChangeSetBuilder step;
        const int writes = int(random() % 8);
        for (int w = 0; w < writes; ++w) {
            const size_t what = random() % 4;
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
        const ChangeSetBuilder followed = _impl::update_rows_in_table_order(
            rows, step, [&](uint64_t row) { return ages[row] >= threshold; }, changed);

        SCOPED_TRACE(testing::Message() << "seed " << seed << " round " << round << " old " << test::show(before)
                                        << " new " << test::show(after));
        EXPECT_EQ(rows, after);
        EXPECT_EQ(test::show(followed), test::show(full));
        if (HasFailure())
            return;
    }
}

// A table whose rows link nowhere and are linked from nowhere, so that a
// result over it can follow small steps.
class ResultsFollowingStepsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        disable_sync_to_disk();
        m_dir = make_temp_dir("ombix_row_update_");
        Ombix::Config c;
        c.path = m_dir + "/db.ombix";
        c.schema = Schema{ObjectSchema("Item", {Property("id", PropertyType::Int, with_primary_key()),
                                                {"age", PropertyType::Int},
                                                {"name", PropertyType::String}})};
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

// A result of `age >= threshold` with a callback that keeps what it is given.
struct WatchedAdults {
    Results results;
    std::vector<CollectionChangeSet> delivered;
    CallbackToken token;

    /// Sorted: by age descending, then by name, ties in table order.
    WatchedAdults(SharedOmbix& ombix, Table& items, bool sorted = false)
        : results(sorted ? Results(ombix, Query(items).greater_equal(items.get_column_index("age"), threshold))
                               .sort({{"age", false}, {"name", true}})
                         : Results(ombix, Query(items).greater_equal(items.get_column_index("age"), threshold)))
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
std::vector<uint64_t> ids_of_adults(const Table& items, bool sorted = false)
{
    const size_t id = items.get_column_index("id");
    const size_t age = items.get_column_index("age");
    const size_t name = items.get_column_index("name");
    std::vector<size_t> rows;
    for (size_t row = 0; row < items.size(); ++row)
        if (items.get_int(age, row) >= threshold)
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
                                                const std::set<uint64_t>& modified, bool sorted = false)
{
    const std::vector<uint64_t> after = ids_of_adults(items, sorted);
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
    std::set<uint64_t> modified; // ids of rows written in place

    size_t pick(size_t n)
    {
        return size_t(random() % n);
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

    void set(Table& t, size_t row)
    {
        modified.insert(uint64_t(t.get_int(t.get_column_index("id"), row)));
        if (pick(3))
            t.set_int(t.get_column_index("age"), row, int64_t(pick(100)));
        else
            t.set_string(t.get_column_index("name"), row, "n" + std::to_string(random()));
    }

    // Mostly a few writes; now and then many values set, or the table cleared.
    void commit(Table& t)
    {
        const size_t kind = pick(40);
        if (kind == 0 && t.size() != 0) {
            for (int i = 0; i < 120; ++i)
                set(t, pick(t.size()));
            return;
        }
        if (kind == 1)
            t.clear();
        for (size_t w = 1 + pick(6); w > 0; --w) {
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
                    if (primary_key && row != other) {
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
    RandomCommits commits{random, GetParam(), 0, {}};
    Table& items = *m_items;

    m_ombix->begin_transaction();
    for (int i = 0; i < 60; ++i)
        commits.add(items);
    m_ombix->commit_transaction();
    WatchedAdults adults(m_ombix, items);
    // Followed by placing the written rows by their keys among the others.
    WatchedAdults sorted(m_ombix, items, true);
    m_ombix->refresh();
    ASSERT_EQ(adults.delivered.size(), 1u);
    ASSERT_EQ(sorted.delivered.size(), 1u);

    // Written beside the handle, so that several commits can come before
    // the handle sees them.
    std::unique_ptr<Replication> history = make_in_ombix_history(m_ombix->config().path);
    SharedGroup writer(*history);
    for (int step = 0; step < steps;) {
        const std::vector<uint64_t> before = ids_of_adults(items);
        const std::vector<uint64_t> sorted_before = ids_of_adults(items, true);
        commits.modified.clear();
        const int count = commits.pick(3) ? 1 : 2 + int(commits.pick(4));
        for (int c = 0; c < count && step < steps; ++c, ++step) {
            Group& g = writer.begin_write();
            commits.commit(*g.get_table_by_name("class_Item"));
            writer.commit();
        }
        adults.delivered.clear();
        sorted.delivered.clear();
        m_ombix->refresh();
        ASSERT_TRUE(delivered_fresh_rows(adults, items, before, commits.modified))
            << "seed " << seed << " step " << step;
        ASSERT_TRUE(delivered_fresh_rows(sorted, items, sorted_before, commits.modified, true))
            << "sorted, seed " << seed << " step " << step;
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
