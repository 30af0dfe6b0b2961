/*
 * Checks queries that are restricted to the rows of a table view or a link list. The agreement
 * tests build one random set of integer conditions twice, as calls on the query and as plain
 * predicates, and a simple walk over the listed rows gives the expected result in list order.
 * Count, find_all and find are compared with that walk over random ranges and limits. The final
 * test follows staleness through a chain of views, where the inner view is refreshed before the
 * outer one. Each test puts its random seed in the failure trace.
 */
#include "core/group/group_shared.hpp"
#include "core/query/query.hpp"
#include "core/query/query_description.hpp"
#include "core/query/table_view.hpp"
#include "core/table/table.hpp"
#include "core/util/file.hpp"

#include "test/support/test_allocator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <stdlib.h>

using namespace ombix;

namespace test_query_restriction {

namespace {

constexpr size_t npos = size_t(-1);

// A random conjunction of integer conditions on column `col`, built into a
// query and kept as a predicate for the reference filter.
struct Conditions {
    // Entry i of tests and entry i of adders describe the same condition, so both lists must grow
    // together. A set used for match() alone can leave adders empty, as less5 does further down.
    std::vector<std::function<bool(int64_t)>> tests;
    std::vector<std::function<void(Query&)>> adders;

    Conditions() = default;
    Conditions(std::mt19937_64& rng, size_t col)
    {
        // Zero, one or two conditions. With zero, every attached row in range is expected and the
        // query has no root node, which is the case that reaches the TRUEPREDICATE check.
        const size_t n = rng() % 3;
        for (size_t i = 0; i < n; ++i) {
            const int64_t x = int64_t(rng() % 10);
            switch (rng() % 4) {
                case 0:
                    tests.push_back([x](int64_t v) { return v > x; });
                    adders.push_back([col, x](Query& q) { q.greater(col, x); });
                    break;
                case 1:
                    tests.push_back([x](int64_t v) { return v < x; });
                    adders.push_back([col, x](Query& q) { q.less(col, x); });
                    break;
                case 2:
                    tests.push_back([x](int64_t v) { return v != x; });
                    adders.push_back([col, x](Query& q) { q.not_equal(col, x); });
                    break;
                default:
                    tests.push_back([x](int64_t v) { return v >= x; });
                    adders.push_back([col, x](Query& q) { q.greater_equal(col, x); });
                    break;
            }
        }
    }
    void add_to(Query& q) const
    {
        for (const auto& add : adders)
            add(q);
    }
    bool match(int64_t v) const
    {
        return std::all_of(tests.begin(), tests.end(), [&](const auto& t) { return t(v); });
    }
};

// The reference: the listed rows (npos for a detached entry), in list order,
// within [start, end) and accepted by the conditions, at most `limit`.
std::vector<size_t> reference(const std::vector<size_t>& listed, const Table& t, size_t col,
                              const Conditions& cond, size_t start, size_t end, size_t limit)
{
    std::vector<size_t> out;
    for (size_t r : listed) {
        if (out.size() >= limit)
            break;
        // The npos test comes first so that a detached entry never reaches get_int. An end past
        // the table is cut to its size: with 10 rows, start 2 and end npos accept rows 2 to 9. A
        // row listed twice is kept twice.
        if (r != npos && r >= start && r < std::min(end, t.size()) && cond.match(t.get_int(col, r)))
            out.push_back(r);
    }
    return out;
}

std::vector<size_t> view_rows(const TableViewBase& v)
{
    std::vector<size_t> out;
    for (size_t i = 0; i < v.size(); ++i) {
        // A negative source index marks a detached entry, whose row has been removed. It becomes
        // npos, which the reference skips.
        const int64_t r = v.get_source_ndx(i);
        out.push_back(r < 0 ? npos : size_t(r));
    }
    return out;
}

std::vector<size_t> column_rows(const IntegerColumn& c)
{
    std::vector<size_t> out;
    for (size_t i = 0; i < c.size(); ++i)
        out.push_back(size_t(c.get(i)));
    return out;
}

/// Checks find, count and find_all of `q` (restricted to `listed`) over random
/// ranges and limits against the reference.
void check_searches(Query& q, const std::vector<size_t>& listed, const Table& t, size_t col, const Conditions& cond,
                    std::mt19937_64& rng)
{
    for (int i = 0; i < 8; ++i) {
        // The first pass searches everything without a limit. Later ones may start at the table's
        // size and end beyond it: with 10 rows, start goes up to 10 and end up to 21. A limit of 0
        // must give nothing.
        const size_t start = i == 0 ? 0 : rng() % (t.size() + 1);
        const size_t end = i == 0 ? npos : start + rng() % (t.size() + 2);
        const size_t limit = i == 0 ? npos : rng() % 6;
        SCOPED_TRACE("start " + std::to_string(start) + " end " + std::to_string(end) + " limit " +
                     std::to_string(limit));
        const std::vector<size_t> expected = reference(listed, t, col, cond, start, end, limit);
        EXPECT_EQ(q.count(start, end, limit), expected.size());

        IntegerColumn found(Allocator::default_instance());
        found.get_tree().init_from_ref(Allocator::default_instance(), IntegerColumn::create(Allocator::default_instance()));
        q.find_all(found, start, end, limit);
        EXPECT_EQ(column_rows(found), expected);
        found.destroy();

        // find takes a start but no end or limit, hence the separate reference. It must return the
        // first match in list order, not the lowest row: for listed rows 7, 3 that both match,
        // find(0) gives 7.
        const std::vector<size_t> first = reference(listed, t, col, cond, start, npos, 1);
        EXPECT_EQ(q.find(start), first.empty() ? npos : first[0]);
    }
}

TEST(QueryRestriction, TableViewRestrictionAgreesWithAFilterOfItsRows)
{
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);

    for (int round = 0; round < 20; ++round) {
        TableRef t = Table::create();
        t->add_column(type_Int, "a");
        t->add_column(type_Int, "b");
        const size_t n = 1 + rng() % 60;
        t->insert_empty_row(0, n);
        for (size_t r = 0; r < n; ++r) {
            t->set_int(0, r, int64_t(rng() % 10));
            t->set_int(1, r, int64_t(rng() % 10));
        }
        // The restricting view: rows with b above a bound, sorted by a
        // descending, so that its order is not the table's.
        Query base(*t);
        base.greater(1, int64_t(rng() % 5));
        TableView view(base);
        DescriptorOrdering order;
        order.append_sort(SortDescriptor(*t, {{0}}, {false}));
        view.apply_descriptor_ordering(order);
        // Some removals leave detached entries in the (now stale) view.
        for (size_t k = rng() % 3; k > 0 && t->size() > 1; --k)
            t->remove(rng() % t->size());

        const Conditions cond(rng, 0);
        // The query borrows the view by pointer, so the view has to outlive q and its copy.
        // Nothing syncs it here, so the searches run over the stale rows, detached entries
        // included.
        Query q(*t, &view);
        cond.add_to(q);
        ASSERT_TRUE(q.is_restricted());
        check_searches(q, view_rows(view), *t, 0, cond, rng);

        // Conditions on top of a view cannot be written as text, so get_description throws as soon
        // as there is a root node. Without one, the restriction goes unmentioned.
        if (q.root_node())
            EXPECT_THROW(q.get_description(), SerialisationError);
        else
            EXPECT_EQ(q.get_description(), "TRUEPREDICATE");

        // A copy shares the borrowed view; an owning query gets its own clone.
        Query copy(q);
        EXPECT_EQ(copy.get_restricting_table_view(), &view);
        Query owning(*t, view.clone());
        cond.add_to(owning);
        Query owning_copy(owning);
        EXPECT_NE(owning_copy.get_restricting_table_view(), owning.get_restricting_table_view());
        check_searches(owning_copy, view_rows(view), *t, 0, cond, rng);
    }
}

class LinkListRestriction : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ombix_restrict_XXXXXX";
        // mkdtemp writes the unique suffix into its argument, so the template has to be a writable
        // array and not a pointer to a literal.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override { util::remove_dir_recursive(m_dir); }
    std::string m_dir;
};

TEST_F(LinkListRestriction, LinkListRestrictionAgreesWithAFilterOfItsLinks)
{
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);

    SharedGroup sg(m_dir + "/db.ombix");
    Group& g = sg.begin_write();
    TableRef origin = g.add_table("origin");
    TableRef target = g.add_table("target");
    target->add_column(type_Int, "v");
    origin->add_column_link(type_LinkList, "links", *target);
    origin->insert_empty_row(0, 4);
    target->insert_empty_row(0, 50);
    for (size_t r = 0; r < 50; ++r)
        target->set_int(0, r, int64_t(rng() % 10));

    for (int round = 0; round < 20; ++round) {
        // Twenty rounds share four lists, so links from earlier rounds remain. The insert position
        // below may equal the list size, which appends.
        LinkViewRef list = origin->get_linklist(0, rng() % 4);
        // Random links, repeats included, in random order.
        for (size_t k = rng() % 12; k > 0; --k)
            list->insert(rng() % (list->size() + 1), rng() % target->size());
        if (list->size() > 0 && rng() % 3 == 0)
            list->remove(rng() % list->size());

        const Conditions cond(rng, 0);
        Query q(*target, list);
        cond.add_to(q);
        ASSERT_EQ(q.get_restricting_link_view(), list.get());
        // A separate copy of the links, in list order, feeds the reference. It has to be changed
        // by hand whenever the list is.
        std::vector<size_t> listed;
        for (size_t i = 0; i < list->size(); ++i)
            listed.push_back(list->get(i));
        check_searches(q, listed, *target, 0, cond, rng);

        // A view over the restricted query follows the list.
        TableView view(q);
        EXPECT_EQ(view_rows(view), reference(listed, *target, 0, cond, 0, npos, npos));
        EXPECT_FALSE(view.is_in_table_order());
        list->insert(0, rng() % target->size());
        // Repeats the insertion at the front in the copy. The view reports itself out of sync
        // until sync_if_needed runs.
        listed.insert(listed.begin(), list->get(0));
        EXPECT_FALSE(view.is_in_sync());
        view.sync_if_needed();
        EXPECT_EQ(view_rows(view), reference(listed, *target, 0, cond, 0, npos, npos));
    }
    sg.rollback();
}

// A view over a query restricted to another view brings that view up to date
// before it computes its own rows, and is stale whenever that view is.
TEST(QueryRestriction, ViewOverARestrictedQuerySyncsTheRestrictingViewFirst)
{
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);

    TableRef t = Table::create();
    t->add_column(type_Int, "a");
    t->add_column(type_Int, "b");
    t->insert_empty_row(0, 40);
    // Rewrites each cell, so both views go stale: restricting depends on column b, and view on
    // restricting.
    auto randomize = [&] {
        for (size_t r = 0; r < t->size(); ++r) {
            t->set_int(0, r, int64_t(rng() % 10));
            t->set_int(1, r, int64_t(rng() % 10));
        }
    };
    randomize();
    Query base(*t);
    base.greater(1, 4);
    TableView restricting(base);
    Query q(*t, &restricting);
    q.less(0, 5);
    TableView view(q);
    Conditions less5;
    less5.tests = {[](int64_t v) { return v < 5; }};

    for (int round = 0; round < 5; ++round) {
        EXPECT_TRUE(view.is_in_sync());
        EXPECT_FALSE(view.is_in_table_order());
        EXPECT_EQ(view_rows(view), reference(view_rows(restricting), *t, 0, less5, 0, npos, npos));
        randomize();
        EXPECT_FALSE(restricting.is_in_sync());
        EXPECT_FALSE(view.is_in_sync());
        view.sync_if_needed();
        EXPECT_TRUE(restricting.is_in_sync());
        // Computed straight from the table, to show that syncing the outer view also refreshed the
        // inner one. base has no sort, so the rows are in ascending order.
        std::vector<size_t> fresh;
        for (size_t r = 0; r < t->size(); ++r)
            if (t->get_int(1, r) > 4)
                fresh.push_back(r);
        EXPECT_EQ(view_rows(restricting), fresh);
    }

    // The query itself reads the view as it is until asked to sync it.
    t->remove(0);
    // Removing a row leaves the inner view stale. sync_view_if_needed refreshes it on request, and
    // its result converts to true here.
    EXPECT_FALSE(restricting.is_in_sync());
    EXPECT_TRUE(bool(q.sync_view_if_needed()));
    EXPECT_TRUE(restricting.is_in_sync());
}

} // namespace

} // namespace test_query_restriction
