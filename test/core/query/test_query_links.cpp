/*
 * Tests `links_to` conditions, which select origin rows whose link, or any entry of whose link
 * list, points at a given target row. `Model` repeats each write to the links in plain vectors,
 * and its scan gives the rows that a query must return. The queries are mostly built once and kept
 * while rows and links change, so a repeated search has to reflect the current links and the
 * current position of its target row. The last test works below `Query`, cloning nodes and binding
 * the copies to a group by hand.
 */
#include "core/group/group.hpp"
#include "core/query/query.hpp"
#include "core/query/query_description.hpp"
#include "core/query/query_engine.hpp"
#include "core/table/link_view.hpp"
#include "core/table/table.hpp"

#include "test/support/group_test_util.hpp"
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace ombix;

namespace test_query_links {

namespace {

// Stands for a null link in the model and for "no match" in the results of a search.
constexpr size_t npos = size_t(-1);

using FileGroup = test::TempGroup;

// Runs the search into a temporary column and copies the rows out, in the order found, so that
// they compare directly with a model vector.
std::vector<int64_t> find_all(Query& q)
{
    Column<int64_t> out(Allocator::default_instance(), Column<int64_t>::create(Allocator::default_instance()));
    q.find_all(out);
    std::vector<int64_t> got;
    for (size_t i = 0; i < out.size(); ++i)
        got.push_back(out.get(i));
    // The column's storage was made by an explicit `create`, and is released explicitly once the
    // rows have been copied.
    out.destroy();
    return got;
}

/// Origin rows with a link (npos: null) and a link list (empty: maybe never created).
struct Model {
    // `link` and `list` are both indexed by origin row and must stay equally long: `linking` loops
    // over the size of `link` and reads `list` at the same index.
    std::vector<size_t> link;
    std::vector<std::vector<size_t>> list;

    // Scans the origin rows in order, so the result is ascending, as the `lower_bound` calls in
    // the tests require. A row whose list holds the target twice is still reported once.
    std::vector<int64_t> linking(size_t target, bool through_list) const
    {
        std::vector<int64_t> rows;
        for (size_t r = 0; r < link.size(); ++r) {
            const bool hit = through_list ? std::count(list[r].begin(), list[r].end(), target) != 0
                                          : link[r] == target;
            if (hit)
                rows.push_back(int64_t(r));
        }
        return rows;
    }

    /// The target row `t` was removed in order.
    void target_removed(size_t t)
    {
        // With t = 4, a link to 4 becomes null, 7 becomes 6 and 2 stays. The npos test is needed
        // because npos is greater than any t and would otherwise be decremented into a bogus row.
        for (size_t& l : link)
            l = l == t ? npos : l != npos && l > t ? l - 1 : l;
        for (auto& entries : list) {
            // Entries equal to t go first, then the higher ones shift down: with t = 4, {4, 7, 4,
            // 2} becomes {7, 2} and then {6, 2}.
            entries.erase(std::remove(entries.begin(), entries.end(), t), entries.end());
            for (size_t& e : entries)
                e -= e > t ? 1 : 0;
        }
    }
};

} // namespace

// Links and link lists over several leaves of origin rows, against the links
// themselves; the target row followed through a removal, and dropped with its row.
TEST(QueryLinks, LinksToAgreesWithTheLinks)
{
    const uint64_t seed = ombix::test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    FileGroup g;
    TableRef origin = g->add_table("origin");
    TableRef target = g->add_table("target");
    TableRef other = g->add_table("other");
    target->add_column(type_Int, "v");
    other->add_column(type_Int, "v");
    origin->add_column(type_Int, "i");
    origin->add_column_link(type_Link, "l", *target, link_Weak);
    origin->add_column_link(type_LinkList, "ll", *target, link_Weak);
    const size_t targets = 12;
    target->insert_empty_row(0, targets);
    other->insert_empty_row(0, targets);
    const size_t n = 1400;
    origin->insert_empty_row(0, n);

    Model m;
    m.link.assign(n, npos);
    m.list.assign(n, {});
    for (size_t r = 0; r < n; ++r) {
        // About two rows in three get a link; the others keep npos in the model and an unset link
        // in the table.
        if (rng() % 3 != 0) {
            m.link[r] = rng() % targets;
            origin->set_link(1, r, m.link[r]);
        }
        // About one row in three has its list fetched, and k may be 0, so some lists are fetched
        // but stay empty. Targets repeat freely within a list.
        if (rng() % 3 == 0) {
            LinkViewRef list = origin->get_linklist(2, r);
            for (size_t k = rng() % 4; k > 0; --k) {
                m.list[r].push_back(rng() % targets);
                list->insert(list->size(), m.list[r].back());
            }
        }
    }

    // `t` is the target's current row in the model, which after a removal can differ from the row
    // the queries were built with. Besides the full result, it checks a count over rows 100 to 899
    // and a find from a random start.
    auto check = [&](size_t t, Query& by_link, Query& by_list) {
        SCOPED_TRACE("target " + std::to_string(t));
        const std::vector<int64_t> link_rows = m.linking(t, false);
        const std::vector<int64_t> list_rows = m.linking(t, true);
        EXPECT_EQ(find_all(by_link), link_rows);
        EXPECT_EQ(find_all(by_list), list_rows);
        EXPECT_EQ(by_list.count(100, 900), size_t(std::count_if(list_rows.begin(), list_rows.end(), [](int64_t r) {
                                              return r >= 100 && r < 900;
                                          })));
        const size_t start = rng() % n;
        // The first expected row at or after `start` is what `find(start)` must return; if there
        // is none, it must return npos.
        auto from = std::lower_bound(link_rows.begin(), link_rows.end(), int64_t(start));
        EXPECT_EQ(by_link.find(start), from == link_rows.end() ? npos : size_t(*from));
    };

    std::vector<Query> by_link;
    std::vector<Query> by_list;
    for (size_t t = 0; t < targets; ++t) {
        // The queries are stored because the end of the test runs them again after a target row
        // has been removed. Column 1 is the single link and column 2 the list.
        by_link.push_back(Query(*origin).links_to(1, RowAccessor(*target, t)));
        by_list.push_back(Query(*origin).links_to(2, RowAccessor(*target, t)));
        check(t, by_link[t], by_list[t]);
    }

    // OR and NOT over links: the rows that reach t either way, and the rest.
    const size_t t = rng() % targets;
    Query either(*origin);
    either.links_to(1, RowAccessor(*target, t)).Or().links_to(2, RowAccessor(*target, t));
    std::vector<int64_t> both = m.linking(t, false);
    for (int64_t r : m.linking(t, true))
        both.push_back(r);
    // A row can reach t through its link and its list at once, so the merged rows are sorted and
    // duplicates dropped before they are compared or counted.
    std::sort(both.begin(), both.end());
    both.erase(std::unique(both.begin(), both.end()), both.end());
    EXPECT_EQ(find_all(either), both);
    Query neither(*origin);
    // The group makes Not cover the whole OR, so the expected count is simply the rows outside
    // `both`.
    neither.Not().group().links_to(1, RowAccessor(*target, t)).Or().links_to(2, RowAccessor(*target, t)).end_group();
    EXPECT_EQ(neither.count(), n - both.size());

    // A row of another table, or a column that holds no links, matches nothing.
    EXPECT_EQ(Query(*origin).links_to(1, RowAccessor(*other, t)).count(), 0u);
    EXPECT_EQ(Query(*origin).links_to(2, RowAccessor(*other, t)).count(), 0u);
    EXPECT_EQ(Query(*origin).links_to(0, RowAccessor(*target, t)).count(), 0u);

    // No such query can be described.
    EXPECT_THROW(by_link[0].get_description(), SerialisationError);

    // Remove one target: its queries match nothing, the others follow their rows.
    const size_t removed = rng() % targets;
    // The ordered removal moves higher target rows down by one, and the model is adjusted right
    // after it, before any query runs again.
    target->remove(removed);
    m.target_removed(removed);
    for (size_t i = 0; i < targets; ++i) {
        if (i == removed) {
            EXPECT_EQ(by_link[i].count(), 0u);
            EXPECT_EQ(by_list[i].count(), 0u);
        }
        else {
            // Query i was built for row i, which now sits one lower if it was above the removed
            // row: with row 4 removed, query 7 is checked against target 6.
            check(i - (i > removed ? 1 : 0), by_link[i], by_list[i]);
        }
    }
}

// Rounds of random writes of every kind (links set and nulled, list entries
// inserted, set, removed and cleared, duplicates, origin rows removed in order
// and moved over, rows added) against a scan of the model: each round every
// target's rows through the link and through the list, alone, beside an
// unindexed condition and in a window, from queries built before the writes.
TEST(QueryLinks, LinksToFollowsEveryWrite)
{
    const uint64_t seed = ombix::test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    FileGroup g;
    TableRef origin = g->add_table("origin");
    TableRef target = g->add_table("target");
    target->add_column(type_Int, "v");
    origin->add_column(type_Int, "i");
    origin->add_column_link(type_Link, "l", *target, link_Weak);
    origin->add_column_link(type_LinkList, "ll", *target, link_Weak);
    const size_t targets = 9;
    target->insert_empty_row(0, targets);
    size_t n = 1100;
    origin->insert_empty_row(0, n);

    Model m;
    m.link.assign(n, npos);
    m.list.assign(n, {});
    // The model expects the integer cells of new rows to read 0, so a row passes `equal(0, 1)`
    // only after a write has set it to 1.
    std::vector<int64_t> ints(n, 0);
    std::vector<Query> by_link, by_list, by_list_and_int;
    for (size_t t = 0; t < targets; ++t) {
        by_link.push_back(Query(*origin).links_to(1, RowAccessor(*target, t)));
        by_list.push_back(Query(*origin).links_to(2, RowAccessor(*target, t)));
        by_list_and_int.push_back(Query(*origin).equal(0, 1).links_to(2, RowAccessor(*target, t)));
    }

    // Removes one origin row from the table and from all three model vectors in the same way.
    // Taking row 1 out of a b c d e leaves a e c d when the last row is moved over, and a c d e
    // when the order is kept.
    auto erase_origin = [&](size_t row, bool move_last) {
        auto drop = [&](auto& v) {
            if (move_last) {
                v[row] = v.back();
                v.pop_back();
            }
            else {
                v.erase(v.begin() + std::ptrdiff_t(row));
            }
        };
        drop(m.link);
        drop(m.list);
        drop(ints);
        if (move_last)
            origin->move_last_over(row);
        else
            origin->remove(row);
        // The row count has to drop with the vectors, since later writes and windows draw their
        // rows from the range below n.
        --n;
    };

    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int w = 0; w < 300; ++w) {
            const size_t r = rng() % n;
            const size_t t = rng() % targets;
            switch (rng() % 10) {
                case 0:
                    m.link[r] = t;
                    origin->set_link(1, r, t);
                    break;
                case 1:
                    m.link[r] = npos;
                    origin->nullify_link(1, r);
                    break;
                case 2:
                // Two of the ten cases insert, against one each for set, remove and clear, which
                // helps the lists to grow.
                case 3: {
                    // Often the same target again: a list holding it twice.
                    const size_t at = rng() % (m.list[r].size() + 1);
                    // The empty test comes first, so `m.list[r][0]` is read only when the list has
                    // an entry.
                    const size_t added = m.list[r].empty() || rng() % 2 ? t : m.list[r][0];
                    m.list[r].insert(m.list[r].begin() + std::ptrdiff_t(at), added);
                    origin->get_linklist(2, r)->insert(at, added);
                    break;
                }
                // Setting, like removing below, needs an existing entry; on an empty list the step
                // does nothing.
                case 4:
                    if (!m.list[r].empty()) {
                        const size_t at = rng() % m.list[r].size();
                        m.list[r][at] = t;
                        origin->get_linklist(2, r)->set(at, t);
                    }
                    break;
                case 5:
                    if (!m.list[r].empty()) {
                        const size_t at = rng() % m.list[r].size();
                        m.list[r].erase(m.list[r].begin() + std::ptrdiff_t(at));
                        origin->get_linklist(2, r)->remove(at);
                    }
                    break;
                case 6:
                    m.list[r].clear();
                    origin->get_linklist(2, r)->clear();
                    break;
                case 7:
                    // Rows are removed only while n is above 900, so n never falls below 900 and
                    // `rng() % n` always has a range to draw from.
                    if (n > 900)
                        erase_origin(r, rng() % 2 == 0);
                    break;
                case 8:
                    // The row is added at the end, so no existing index shifts; in the model it
                    // starts with a null link, an empty list and 0.
                    origin->insert_empty_row(n);
                    m.link.push_back(npos);
                    m.list.emplace_back();
                    ints.push_back(0);
                    ++n;
                    break;
                case 9:
                    ints[r] = int64_t(rng() % 2);
                    origin->set_int(0, r, ints[r]);
                    break;
            }
        }
        for (size_t t = 0; t < targets; ++t) {
            SCOPED_TRACE("target " + std::to_string(t));
            const std::vector<int64_t> link_rows = m.linking(t, false);
            const std::vector<int64_t> list_rows = m.linking(t, true);
            EXPECT_EQ(find_all(by_link[t]), link_rows);
            EXPECT_EQ(find_all(by_list[t]), list_rows);
            // The expected rows for the combined query are the list matches whose integer is 1,
            // still in ascending order.
            std::vector<int64_t> with_int;
            for (int64_t row : list_rows) {
                if (ints[size_t(row)] == 1)
                    with_int.push_back(row);
            }
            EXPECT_EQ(find_all(by_list_and_int[t]), with_int);
            // `begin` is below n, and `end` runs from `begin` to n inclusive, so empty windows and
            // windows reaching the end of the table both occur. The + 1 also keeps the modulus
            // from being zero.
            const size_t begin = rng() % n, end = begin + rng() % (n - begin + 1);
            EXPECT_EQ(by_list[t].count(begin, end), size_t(std::count_if(list_rows.begin(), list_rows.end(), [&](int64_t row) {
                                                       return size_t(row) >= begin && size_t(row) < end;
                                                   })));
            auto from = std::lower_bound(list_rows.begin(), list_rows.end(), int64_t(begin));
            EXPECT_EQ(by_list[t].find(begin), from == list_rows.end() ? npos : size_t(*from));
        }
    }
}

// A hand-over copy of a chain of two links-to conditions takes its patches from
// the end of the list and binds each node to its own target again.
TEST(QueryLinks, HandOverCopyRebindsEachTarget)
{
    FileGroup g;
    TableRef origin = g->add_table("origin");
    TableRef target = g->add_table("target");
    target->add_column(type_Int, "v");
    origin->add_column_link(type_Link, "l", *target, link_Weak);
    origin->add_column_link(type_LinkList, "ll", *target, link_Weak);
    target->insert_empty_row(0, 3);
    origin->insert_empty_row(0, 4);
    // Rows 1 and 2 link to target 0, while the lists of rows 2 and 3 hold target 2. Only row 2
    // meets both conditions, so a copy with a wrongly bound node would not give the same result.
    origin->set_link(0, 1, 0);
    origin->set_link(0, 2, 0);
    origin->get_linklist(1, 2)->insert(0, 2);
    origin->get_linklist(1, 3)->insert(0, 2);

    Query q(*origin);
    q.links_to(0, RowAccessor(*target, 0)).links_to(1, RowAccessor(*target, 2));
    ASSERT_EQ(q.find(), 2u);

    QueryNodeHandoverPatches patches;
    // Cloning with a patch list leaves one patch for each of the two nodes and a copy that has no
    // table yet.
    std::unique_ptr<ParentNode> copy = q.root_node()->clone(&patches);
    EXPECT_EQ(patches.size(), 2u);
    EXPECT_FALSE(copy->m_table);
    // Applying the patches uses up the list, and the group is passed in so that the copy can find
    // its targets there.
    copy->apply_handover_patch(patches, *g);
    EXPECT_TRUE(patches.empty());
    // The copy is driven without a `Query` here, so the test itself sets the table, initialises
    // the nodes and gathers the chain before it calls `find_first`.
    copy->set_table(*origin);
    copy->init();
    std::vector<ParentNode*> list;
    copy->gather_children(list);
    EXPECT_EQ(copy->find_first(0, 4), 2u);
    // Row 3 has target 2 in its list but no link to target 0, so the search from there finds
    // nothing.
    EXPECT_EQ(copy->find_first(3, 4), npos);

    // A target already gone stays gone in the copy.
    Query gone(*origin);
    gone.links_to(0, RowAccessor(*target, 1));
    // The target is removed after the query was built but before it is cloned, so the patch is
    // taken from a condition whose row no longer exists.
    target->remove(1);
    std::unique_ptr<ParentNode> gone_copy = gone.root_node()->clone(&patches);
    gone_copy->apply_handover_patch(patches, *g);
    gone_copy->set_table(*origin);
    gone_copy->init();
    // `list` still holds the nodes gathered from the first copy, and is emptied before it is used
    // for this one.
    list.clear();
    gone_copy->gather_children(list);
    EXPECT_EQ(gone_copy->find_first(0, 4), npos);
}

} // namespace test_query_links
