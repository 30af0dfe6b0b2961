// The test of rows changed through links, against a walk of every link from
// each row. Each way the checker may go must give the model's answers: the
// walk back from the modified rows, and the forward walk from the rows asked
// about, which may turn back part way. The shapes include those where the
// counts mislead: a few rows holding long lists beside a few modified rows,
// many rows modified that no root row reaches, a bulk write of a whole table,
// hundreds of rows modified of which only the first are widely listed.

#include "object-store/src/impl/deep_change_checker.hpp"

#include "core/group/group.hpp"
#include "core/table/link_view.hpp"
#include "core/table/table.hpp"
#include "test/support/group_test_util.hpp"
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <utility>

using namespace ombix;
using ombix::_impl::DeepChangeChecker;
using ombix::_impl::TransactionChangeInfo;

namespace test_deep_change_checker {

namespace {

constexpr size_t max_steps = 3;
constexpr size_t none = size_t(-1);

enum class Shape { random_graph, long_lists_few_modified, modified_out_of_reach, bulk_write, widely_listed_first };

/// The leaves every mid lists in the shape where those are widely listed.
constexpr size_t widely_listed = 8;

// root {v, one -> mid, many -> [leaf], self -> [root]}
// mid {next -> mid, items -> [leaf], back -> root}
// leaf {v, far -> far}
// far {v, deeper -> deep}; deep {v}: deep lies four links from the root.
struct Graph {
    std::mt19937_64& random;
    test::TempGroup group;
    TableRef root, mid, leaf, far, deep;

    size_t pick(size_t n)
    {
        return size_t(random() % n);
    }

    Graph(std::mt19937_64& r, Shape shape)
        : random(r)
    {
        root = group->add_table("root");
        mid = group->add_table("mid");
        leaf = group->add_table("leaf");
        far = group->add_table("far");
        deep = group->add_table("deep");
        root->add_column(type_Int, "v");
        root->add_column_link(type_Link, "one", *mid);
        root->add_column_link(type_LinkList, "many", *leaf);
        root->add_column_link(type_LinkList, "self", *root);
        mid->add_column_link(type_Link, "next", *mid);
        mid->add_column_link(type_LinkList, "items", *leaf);
        mid->add_column_link(type_Link, "back", *root);
        leaf->add_column(type_Int, "v");
        leaf->add_column_link(type_Link, "far", *far);
        far->add_column(type_Int, "v");
        far->add_column_link(type_Link, "deeper", *deep);
        deep->add_column(type_Int, "v");

        // A few roots with lists of thousands where the counts mislead,
        // otherwise tens of rows with short lists.
        const bool first_widely_listed = shape == Shape::widely_listed_first;
        const bool long_lists = shape == Shape::long_lists_few_modified || first_widely_listed || pick(4) == 0;
        const size_t roots = long_lists ? 1 + pick(4) : 1 + pick(30);
        // At least two, so that half of them out of reach leaves one for the lists to hold.
        const size_t leaves = long_lists ? 2000 + pick(2000) : 2 + pick(200);
        const size_t list_length = long_lists ? 1000 + pick(2000) : pick(8);
        root->insert_empty_row(0, roots);
        mid->insert_empty_row(0, first_widely_listed ? 100 + pick(200) : pick(40));
        leaf->insert_empty_row(0, leaves);
        far->insert_empty_row(0, pick(30));
        deep->insert_empty_row(0, pick(10));
        // Leaves from the second half of the table are held by no list
        // when modified rows are to lie out of reach.
        const size_t held =
            shape == Shape::modified_out_of_reach || first_widely_listed ? leaves / 2 : leaves;
        // Where the first leaves are widely listed, every mid lists them and
        // no root reaches a mid: the roots list other leaves.
        const size_t first_held = first_widely_listed ? widely_listed : 0;
        auto pick_held = [&] { return first_held + pick(held - first_held); };
        auto link_or_none = [&](Table& t, size_t col, size_t row, size_t targets) {
            if (targets != 0 && pick(6) != 0)
                t.set_link(col, row, pick(targets));
        };
        for (size_t r = 0; r < roots; ++r) {
            link_or_none(*root, 1, r, first_widely_listed ? 0 : mid->size());
            LinkViewRef many = root->get_linklist(2, r);
            for (size_t i = 0, n = pick(list_length + 1); i < n; ++i)
                many->insert(i, pick_held());
            // Sometimes a modified leaf, last: found only by reading it all.
            if (first_widely_listed && pick(2))
                many->insert(many->size(), held + pick(leaves - held));
            LinkViewRef self = root->get_linklist(3, r);
            for (size_t i = 0, n = pick(4); i < n; ++i)
                self->insert(i, pick(roots));
        }
        for (size_t r = 0; r < mid->size(); ++r) {
            link_or_none(*mid, 0, r, mid->size());
            LinkViewRef items = mid->get_linklist(1, r);
            for (size_t i = 0, n = first_widely_listed ? widely_listed : pick(list_length + 1); i < n; ++i)
                items->insert(i, first_widely_listed ? i : pick(held));
            link_or_none(*mid, 2, r, roots);
        }
        for (size_t r = 0; r < held; ++r)
            link_or_none(*leaf, 1, r, far->size());
        for (size_t r = 0; r < far->size(); ++r)
            link_or_none(*far, 1, r, deep->size());
    }

    // The rows a row links to, in every link column.
    std::vector<std::pair<Table*, size_t>> links_of(Table& t, size_t row)
    {
        std::vector<std::pair<Table*, size_t>> out;
        for (size_t col = 0; col < t.get_column_count(); ++col) {
            const DataType type = t.get_column_type(col);
            if (type == type_Link && !t.is_null_link(col, row)) {
                out.emplace_back(t.get_link_target_table(col), t.get_link(col, row));
            }
            else if (type == type_LinkList) {
                LinkViewRef list = t.get_linklist(col, row);
                for (size_t i = 0; i < list->size(); ++i)
                    out.emplace_back(t.get_link_target_table(col), list->get(i));
            }
        }
        return out;
    }
};

// The rows each table's writes modified.
using Modified = std::set<std::pair<const Table*, size_t>>;

Modified modify(Graph& g, Shape shape)
{
    Modified modified;
    auto some = [&](Table& t, size_t count) {
        for (size_t i = 0; i < count && t.size() != 0; ++i)
            modified.emplace(&t, g.pick(t.size()));
    };
    switch (shape) {
        case Shape::random_graph:
            for (Table* t : {&*g.root, &*g.mid, &*g.leaf, &*g.far, &*g.deep})
                some(*t, g.pick(3) == 0 ? 0 : g.pick(t->size() + 1));
            break;
        case Shape::long_lists_few_modified:
            some(*g.leaf, 1 + g.pick(60));
            some(*g.far, g.pick(3));
            break;
        case Shape::modified_out_of_reach:
            for (size_t row = g.leaf->size() / 2; row < g.leaf->size(); ++row) {
                if (g.pick(2))
                    modified.emplace(&*g.leaf, row);
            }
            some(*g.deep, g.pick(10));
            some(*g.leaf, g.pick(3));
            break;
        case Shape::widely_listed_first:
            for (size_t row = 0; row < widely_listed; ++row)
                modified.emplace(&*g.leaf, row);
            for (size_t row = g.leaf->size() / 2; row < g.leaf->size(); ++row) {
                if (g.pick(4) != 0)
                    modified.emplace(&*g.leaf, row);
            }
            break;
        case Shape::bulk_write:
            for (Table* t : {&*g.leaf, &*g.far}) {
                if (g.pick(2) || t == &*g.leaf) {
                    for (size_t row = 0; row < t->size(); ++row)
                        modified.emplace(t, row);
                }
            }
            break;
    }
    return modified;
}

// The root rows from which a walk of one to three links ends at a modified
// row, each found by its fewest steps from the row.
std::set<size_t> model_through_links(Graph& g, const Modified& modified)
{
    std::set<size_t> out;
    for (size_t row = 0; row < g.root->size(); ++row) {
        std::set<std::pair<Table*, size_t>> seen{{&*g.root, row}};
        std::vector<std::pair<Table*, size_t>> frontier{{&*g.root, row}};
        bool found = false;
        for (size_t step = 1; step <= max_steps && !found && !frontier.empty(); ++step) {
            std::vector<std::pair<Table*, size_t>> next;
            for (const auto& [table, r] : frontier) {
                for (const auto& to : g.links_of(*table, r)) {
                    if (modified.count(to)) {
                        found = true;
                        break;
                    }
                    if (seen.insert(to).second)
                        next.push_back(to);
                }
                if (found)
                    break;
            }
            frontier.swap(next);
        }
        if (found)
            out.insert(row);
    }
    return out;
}

TEST(DeepChangeCheckerTest, EveryWayGivesTheRowsAWalkOfTheLinksFinds)
{
    const uint64_t seed = test::test_seed();
    std::mt19937_64 random(seed);
    // How the forward walks ended: finished, or turned back part way.
    bool forward_finished = false, turned_back = false;
    const Shape shapes[] = {Shape::random_graph, Shape::long_lists_few_modified, Shape::modified_out_of_reach,
                            Shape::bulk_write, Shape::widely_listed_first};
    for (int round = 0; round < 100; ++round) {
        const Shape shape = shapes[round % 5];
        SCOPED_TRACE(testing::Message() << "seed " << seed << " round " << round);
        Graph g(random, shape);
        const Modified modified = modify(g, shape);
        TransactionChangeInfo info;
        info.tables.resize(g.group->size());
        for (const auto& [table, row] : modified)
            info.tables[table->get_index_in_group()].modifications.add(row);
        const IndexRangeSet& root_modified = info.tables[g.root->get_index_in_group()].modifications;
        std::vector<DeepChangeChecker::LinkedTable> linked;
        DeepChangeChecker::collect_linked_tables(linked, *g.root);

        const std::set<size_t> through = model_through_links(g, modified);
        const size_t roots = g.root->size();
        auto expected = [&](size_t row) { return root_modified.contains(row) || through.count(row) != 0; };
        // Changed through links alone, not in their own cells.
        auto only_through = [&](size_t row) { return through.count(row) != 0 && !root_modified.contains(row); };
        std::vector<size_t> all_only_through;
        for (size_t row : through) {
            if (only_through(row))
                all_only_through.push_back(row);
        }
        std::vector<size_t> order(roots);
        for (size_t row = 0; row < roots; ++row)
            order[row] = row;
        std::shuffle(order.begin(), order.end(), random);

        // Unknown, none and all of the roots asked about: the walk back, a
        // forward walk whenever anything changed, and the count's choice.
        for (const size_t asked : {none, size_t(0), roots}) {
            SCOPED_TRACE(testing::Message() << "rows asked " << asked);
            DeepChangeChecker checker(info, *g.root, linked, asked);
            const bool forward = !checker.walks_back();
            if (asked == none)
                EXPECT_FALSE(forward);
            for (size_t row : order)
                EXPECT_EQ(checker(row), expected(row)) << "row " << row;
            if (checker.walks_back())
                EXPECT_EQ(checker.changed_through_links(), all_only_through);
            forward_finished = forward_finished || (forward && !checker.walks_back());
            turned_back = turned_back || (forward && checker.walks_back());
        }

        // A forward walk asked about some of the rows at once gives those of
        // them that changed through links alone, or all of them should it
        // turn back.
        DeepChangeChecker checker(info, *g.root, linked, 0);
        if (checker.walks_back())
            continue;
        std::vector<size_t> some;
        for (size_t row = 0; row < roots; ++row) {
            if (g.pick(2))
                some.push_back(row);
        }
        checker.find_changed_through_links(some);
        std::vector<size_t> want;
        for (size_t row : some) {
            if (only_through(row))
                want.push_back(row);
        }
        EXPECT_EQ(checker.changed_through_links(), checker.walks_back() ? all_only_through : want);
    }
    EXPECT_TRUE(forward_finished);
    EXPECT_TRUE(turned_back);
}

// Owners listing Items: two asked about, each listing Items of its own that
// no commit modified, and holders not asked about. 600 Items modified: the
// first 8 listed by each of 300 holders and the rest by one each, every one
// listed by each of 30 holders, or each by one of 30 holders, as a bulk
// import beside short lists: the holders in turn, or each holding a run of
// them. The walk back reads the backlinks of the modified Items and gathers
// the rows they lead to, sorting them where they come out of order, the
// forward walk the two lists: it reads them through where the walk back
// costs more, and turns back where it costs less, however many the first
// modified Items have.
TEST(DeepChangeCheckerTest, AForwardWalkReadsAsFarAsTheBacklinksOfEveryModifiedRowAllow)
{
    constexpr size_t asked = 2, modified = 600;
    const struct {
        const char* what;
        size_t listed;
        /// The first modified Items, listed by every holder.
        size_t widely_listed;
        size_t holders;
        /// Each holder lists a run of the other modified Items, not every
        /// 30th.
        bool runs;
        bool walks_back;
    } cases[] = {{"only the first widely listed", 3000, 8, 300, false, true},
                 {"every one widely listed", 3000, modified, 30, false, false},
                 {"each listed once, by the holders in turn", 250, 0, 30, false, false},
                 {"each listed once, by the holders in runs", 250, 0, 30, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t listed = c.listed;
        test::TempGroup group;
        TableRef item = group->add_table("item");
        TableRef owner = group->add_table("owner");
        item->add_column(type_Int, "v");
        owner->add_column_link(type_LinkList, "items", *item);
        item->insert_empty_row(0, modified + asked * listed);
        owner->insert_empty_row(0, asked + c.holders);
        for (size_t o = 0; o < asked; ++o) {
            LinkViewRef list = owner->get_linklist(0, o);
            for (size_t i = 0; i < listed; ++i)
                list->insert(i, modified + o * listed + i);
        }
        for (size_t h = 0; h < c.holders; ++h) {
            LinkViewRef list = owner->get_linklist(0, asked + h);
            for (size_t i = 0; i < c.widely_listed; ++i)
                list->insert(i, i);
        }
        for (size_t i = c.widely_listed; i < modified; ++i) {
            LinkViewRef list = owner->get_linklist(0, asked + (c.runs ? i * c.holders / modified : i % c.holders));
            list->insert(list->size(), i);
        }
        TransactionChangeInfo info;
        info.tables.resize(group->size());
        info.tables[item->get_index_in_group()].modifications.set_first(modified);
        std::vector<DeepChangeChecker::LinkedTable> linked;
        DeepChangeChecker::collect_linked_tables(linked, *owner);

        DeepChangeChecker checker(info, *owner, linked, asked);
        ASSERT_FALSE(checker.walks_back());
        checker.find_changed_through_links({0, 1});
        EXPECT_EQ(checker.walks_back(), c.walks_back);
        std::vector<size_t> holders;
        for (size_t h = 0; h < c.holders && c.walks_back; ++h)
            holders.push_back(asked + h);
        EXPECT_EQ(checker.changed_through_links(), holders);
    }
}

} // namespace
} // namespace test_deep_change_checker
