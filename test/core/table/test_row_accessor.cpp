#include "core/table/row.hpp"
#include "core/table/table.hpp"

#include "test/support/held_rows_model.hpp"
#include "test/support/test_allocator.hpp"
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace ombix;

namespace {

// Each row carries a unique id in column 0, so an accessor can be checked by
// the id of the row it points to.
TableRef make_table(size_t rows)
{
    TableRef t = Table::create();
    t->add_column(type_Int, "id");
    t->insert_empty_row(0, rows);
    for (size_t r = 0; r < rows; ++r)
        t->set_int(0, r, int64_t(r));
    return t;
}

TEST(RowAccessor, AttachReattachAndDetach)
{
    TableRef a = make_table(5), b = make_table(5);
    RowAccessor row;
    row.attach(nullptr, 3);
    EXPECT_FALSE(row.is_attached());

    row.attach(a.get(), 2);
    EXPECT_EQ(row.get_table(), a.get());
    EXPECT_EQ(row.get_index(), 2u);

    // Same table: only the row changes and the accessor keeps following rows.
    row.reattach(a.get(), 4);
    a->insert_empty_row(0);
    EXPECT_EQ(row.get_index(), 5u);

    row.reattach(b.get(), 1);
    a->insert_empty_row(0);
    EXPECT_EQ(row.get_table(), b.get());
    EXPECT_EQ(row.get_index(), 1u);

    // Attaching an attached accessor moves it: the old table no longer adjusts it.
    row.attach(a.get(), 0);
    b->remove(1);
    EXPECT_EQ(row.get_table(), a.get());
    EXPECT_EQ(row.get_index(), 0u);

    row.reattach(nullptr, 7);
    EXPECT_FALSE(row.is_attached());
    a->remove(0); // must not touch the detached accessor

    RowAccessor copy_source(*b, 2);
    RowAccessor copy(copy_source);
    copy_source.detach();
    b->insert_empty_row(0);
    EXPECT_EQ(copy.get_index(), 3u);
    EXPECT_FALSE(copy_source.is_attached());
}

TEST(RowAccessor, AccessorsKeepTheirTableAlive)
{
    TableRef t = make_table(3);
    Table* raw = t.get();
    auto row = std::make_unique<RowAccessor>(*t, 1);
    t.reset();
    EXPECT_EQ(raw->get_int(0, row->get_index()), 1);
    row.reset(); // releases the last reference
}

// A table owned by a scope may end while row accessors still point into it:
// they are detached instead of keeping a table that is gone, and its nodes go.
TEST(RowAccessor, AScopeOwnedTableDetachesItsAccessorsWhenItEnds)
{
    test::TestAllocator alloc;
    RowAccessor first, second;
    {
        // Nothing here may take a counted reference of its own (a descriptor
        // would), so the accessors only register.
        Table t(alloc);
        t.init_from_ref(Table::make_empty_table_nodes(alloc), nullptr, 0);
        first.attach(&t, 0);
        second.attach(&t, 0);
    }
    EXPECT_FALSE(first.is_attached());
    EXPECT_FALSE(second.is_attached());
    EXPECT_EQ(alloc.live_writable(), 0u);
}

// Random row operations on a table while accessors sit on random rows: after
// every operation each accessor either points at the row with its id, or is
// detached exactly when that row is gone.
TEST(RowAccessor, FollowsRowsThroughRandomOperations)
{
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](size_t n) { return size_t(rng() % n); };

    TableRef t = make_table(20);
    int64_t next_id = 20;
    std::vector<int64_t> model; // ids in row order
    for (int64_t i = 0; i < 20; ++i)
        model.push_back(i);

    struct Tracked {
        std::unique_ptr<RowAccessor> acc;
        int64_t id;
    };
    std::vector<Tracked> tracked;

    for (int step = 0; step < 1500; ++step) {
        if (!model.empty() && tracked.size() < 40 && pick(3) == 0) {
            size_t r = pick(model.size());
            tracked.push_back({std::make_unique<RowAccessor>(*t, r), model[r]});
        }
        const size_t op = pick(100);
        if (op < 30 || model.size() < 2) {
            size_t r = pick(model.size() + 1);
            t->insert_empty_row(r);
            t->set_int(0, r, next_id);
            model.insert(model.begin() + r, next_id++);
        }
        else if (op < 45) {
            size_t r = pick(model.size());
            t->remove(r);
            model.erase(model.begin() + r);
        }
        else if (op < 60) {
            size_t r = pick(model.size());
            t->move_last_over(r);
            model[r] = model.back();
            model.pop_back();
        }
        else if (op < 75) {
            size_t r1 = pick(model.size()), r2 = pick(model.size());
            t->swap_rows(r1, r2);
            std::swap(model[r1], model[r2]);
        }
        else if (op < 90) {
            size_t from = pick(model.size()), to = pick(model.size());
            t->move_row(from, to);
            int64_t id = model[from];
            model.erase(model.begin() + from);
            model.insert(model.begin() + to, id);
        }
        else if (op < 92) {
            t->clear();
            model.clear();
        }
        else if (!tracked.empty()) {
            // Accessors come and go in any order.
            tracked.erase(tracked.begin() + pick(tracked.size()));
        }

        ASSERT_EQ(t->size(), model.size());
        for (const Tracked& tr : tracked) {
            auto it = std::find(model.begin(), model.end(), tr.id);
            if (it == model.end()) {
                ASSERT_FALSE(tr.acc->is_attached()) << "step " << step << " id " << tr.id;
                continue;
            }
            ASSERT_TRUE(tr.acc->is_attached()) << "step " << step << " id " << tr.id;
            ASSERT_EQ(tr.acc->get_index(), size_t(it - model.begin())) << "step " << step << " id " << tr.id;
        }
    }
}

// Thousands of accessors through random changes of every kind that moves
// rows, while accessors come, go and change rows in between: several on each
// of a few hundred rows, then one on most of thousands of rows.
TEST(RowAccessor, ManyHeldAccessorsFollowRowsThroughRandomChanges)
{
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    const struct {
        size_t min_rows;
        int steps;
    } cases[] = {{150, 2000}, {3000, 800}};
    for (const auto& c : cases) {
        SCOPED_TRACE("rows " + std::to_string(c.min_rows));
        test::HeldRowsModel model(rng, c.min_rows);
        TableRef t = Table::create();
        test::HeldRowsModel::add_columns(*t);
        for (int step = 0; step < c.steps; ++step) {
            model.churn(*t);
            model.change(*t);
            model.check(*t, step);
            if (::testing::Test::HasFatalFailure())
                return;
        }
        EXPECT_GT(model.most_attached(), 500u);
    }
}

TEST(RowAccessor, MoveLastOverDetachesTheRemovedRowAndMovesTheLast)
{
    TableRef t = make_table(4);
    RowAccessor removed(*t, 1), last(*t, 3), other(*t, 0);
    t->move_last_over(1);
    EXPECT_FALSE(removed.is_attached());
    EXPECT_EQ(last.get_index(), 1u);
    EXPECT_EQ(other.get_index(), 0u);
}

} // namespace
