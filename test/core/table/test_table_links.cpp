/*
 * Checks links between tables: single links, link lists, the backlinks on the target side, and the
 * row removals that strong links set off. The random tests apply a change to real tables and to a
 * plain vector model, then compare the two, so the model has to copy how row numbers move on
 * insertion, ordered removal and move-last-over removal. The remaining tests use small fixed
 * layouts whose row numbers can be followed by hand, and check refused calls, column shifts, the
 * cascade handler and unique writes. The last one drops a list reference on a second thread while
 * the owner removes the list's column.
 */
#include "core/exceptions.hpp"
#include "core/group/group.hpp"
#include "core/table/table.hpp"

#include "test/support/group_test_util.hpp"
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace ombix;

namespace test_table_links {

namespace {

// Stands for a null link. It is the largest size_t, so a test such as l >= row is also true for
// it; code that shifts row numbers must rule it out first.
constexpr size_t npos = size_t(-1);

using FileGroup = test::TempGroup;

// Runs f and hands back the kind of the LogicError it threw. If f returns normally, the failure is
// recorded without ending the test, and the -1 is only there to have something to return. An
// exception of another type is not caught here and passes through to the caller.
LogicError::ErrorKind kind_of(const std::function<void()>& f)
{
    try {
        f();
    }
    catch (const LogicError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no LogicError";
    return LogicError::ErrorKind(-1);
}

// Two tables: "a" (an integer column, a link and a link list into "b") and "b"
// (an integer column, a link into "a"). The model holds each table's links.
struct Model {
    std::vector<size_t> a_link;               // per row of a: row of b or npos
    // A target may appear more than once in a list, and each occurrence counts as its own
    // backlink. Lists never hold npos: an entry whose target goes is erased, not nulled.
    std::vector<std::vector<size_t>> a_list;  // per row of a: rows of b
    std::vector<size_t> b_link;               // per row of b: row of a or npos

    // Target rows of `table` go: a target row `row` was removed; `moved` is the
    // former last row that took its place (npos: the rows above shifted down).
    static void follow_target_removal(size_t& link, size_t row, size_t last, bool ordered)
    {
        // A null link has to leave first: in ordered mode npos > row holds, so it would be
        // decremented into a bogus row number.
        if (link == npos)
            return;
        // The removed row is tested before the moved one because they can be the same. With row 1
        // of 5 removed, a link to 1 becomes null and a link to 4 becomes 3 when ordered, or 1 when
        // the last row moves over. If row 4 itself goes, links to it become null in both modes.
        if (link == row)
            link = npos;
        else if (ordered && link > row)
            --link;
        else if (!ordered && link == last)
            link = row;
    }
    // Mirrors the two ways a table drops a row. From {A, B, C, D} with row 1 removed, ordered
    // gives {A, C, D} and unordered gives {A, D, C}. The vector must not be empty and row must be
    // in range.
    template <class V>
    static void erase_row(std::vector<V>& v, size_t row, bool ordered)
    {
        if (!ordered)
            v[row] = v.back();
        else
            v.erase(v.begin() + std::ptrdiff_t(row));
        if (!ordered)
            v.pop_back();
    }
    void erase_a(size_t row, bool ordered)
    {
        // Taken before the vectors shrink, since links to the former last row are recognised by
        // its old number.
        const size_t last = a_link.size() - 1;
        erase_row(a_link, row, ordered);
        erase_row(a_list, row, ordered);
        for (size_t& l : b_link)
            follow_target_removal(l, row, last, ordered);
    }
    // Unlike erase_a, this has two kinds of incoming links to repair: single links become null,
    // while list entries vanish and shorten their list.
    void erase_b(size_t row, bool ordered)
    {
        const size_t last = b_link.size() - 1;
        erase_row(b_link, row, ordered);
        for (size_t& l : a_link)
            follow_target_removal(l, row, last, ordered);
        for (auto& list : a_list) {
            // Entries for the removed row must go before the others are renumbered. In the
            // unordered case, removing row 1 of 5 turns 4 into 1; done the other way round, that
            // renumbered entry would be erased as well.
            list.erase(std::remove(list.begin(), list.end(), row), list.end());
            for (size_t& l : list)
                follow_target_removal(l, row, last, ordered);
        }
    }
};

// Compares forward links with the model, and collects from the model which origin rows each target
// should report. The backlinks are then read from the target side and compared with that, so both
// halves of a link are checked. Column numbers are fixed: link 1 and list 2 in a, link 1 in b. A
// failed ASSERT only leaves this function, so the caller has to check for fatal failures.
void expect_matches(Table& a, Table& b, const Model& m)
{
    ASSERT_EQ(a.size(), m.a_link.size());
    ASSERT_EQ(b.size(), m.b_link.size());
    // Multisets, because the order in which backlinks are reported is not part of the check, but
    // their number is: a list in row 3 that holds target 5 twice gives 5 the origins {3, 3}.
    std::vector<std::multiset<size_t>> link_origins(b.size()), list_origins(b.size()), b_origins(a.size());
    for (size_t r = 0; r < a.size(); ++r) {
        ASSERT_EQ(a.get_link(1, r), m.a_link[r]) << "row " << r;
        ASSERT_EQ(a.is_null_link(1, r), m.a_link[r] == npos);
        LinkViewRef list = a.get_linklist(2, r);
        ASSERT_EQ(list->size(), m.a_list[r].size()) << "row " << r;
        for (size_t i = 0; i < list->size(); ++i) {
            ASSERT_EQ(list->get(i), m.a_list[r][i]);
            list_origins[m.a_list[r][i]].insert(r);
        }
        if (m.a_link[r] != npos)
            link_origins[m.a_link[r]].insert(r);
    }
    for (size_t r = 0; r < b.size(); ++r) {
        ASSERT_EQ(b.get_link(1, r), m.b_link[r]);
        if (m.b_link[r] != npos)
            b_origins[m.b_link[r]].insert(r);
    }
    // Gathers the origin rows that one link column reports for a target row, so links and lists
    // from the same table can be checked apart.
    auto backlinks = [](Table& target, size_t row, Table& origin, size_t col) {
        std::multiset<size_t> s;
        const size_t n = target.get_backlink_count_from(row, origin, col);
        for (size_t i = 0; i < n; ++i)
            s.insert(target.get_backlink(row, origin, col, i));
        return s;
    };
    for (size_t r = 0; r < b.size(); ++r) {
        ASSERT_EQ(backlinks(b, r, a, 1), link_origins[r]) << "row " << r;
        ASSERT_EQ(backlinks(b, r, a, 2), list_origins[r]) << "row " << r;
        // The flag selects strong links only. All columns in this test are weak, so the full count
        // is the sum of both kinds and the strong count is 0.
        ASSERT_EQ(b.get_backlink_count(r, false), link_origins[r].size() + list_origins[r].size());
        ASSERT_EQ(b.get_backlink_count(r, true), 0u);
    }
    for (size_t r = 0; r < a.size(); ++r)
        ASSERT_EQ(backlinks(a, r, b, 1), b_origins[r]) << "row " << r;
}

// Applies 600 random changes to two weakly linked tables and to the model, comparing everything
// after each step so that a failure names the step that caused it.
TEST(TableLinks, WeakLinksAndBacklinksFollowRandomChanges)
{
    const uint64_t seed = ombix::test::test_seed();
    // Puts the seed into failure messages, so a failing random sequence can be run again.
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    FileGroup g;
    TableRef a = g->add_table("a");
    TableRef b = g->add_table("b");
    a->add_column(type_Int, "i");
    b->add_column(type_Int, "i");
    ASSERT_EQ(a->add_column_link(type_Link, "l", *b, link_Weak), 1u);
    ASSERT_EQ(a->add_column_link(type_LinkList, "ll", *b, link_Weak), 2u);
    ASSERT_EQ(b->add_column_link(type_Link, "back", *a, link_Weak), 1u);
    EXPECT_TRUE(a->is_nullable(1));
    EXPECT_FALSE(a->is_nullable(2));
    EXPECT_EQ(a->get_link_target_table(1), b.get());
    Model m;

    for (int step = 0; step < 600; ++step) {
        const unsigned op = unsigned(rng() % 16);
        // Insertion is forced while either table is empty, because the later branches take a
        // random number modulo the table sizes and would divide by zero.
        if (op < 3 || a->size() == 0 || b->size() == 0) {
            const bool in_a = rng() % 2 == 0;
            Table& t = in_a ? *a : *b;
            // The extra 1 allows row == size, which appends.
            const size_t row = size_t(rng() % (t.size() + 1));
            const size_t count = 1 + size_t(rng() % 3);
            t.insert_empty_row(row, count);
            // Links to rows at or after the insertion point move up. Inserting 3 rows at 2 turns a
            // link to 2 into 5 and leaves a link to 1 alone. npos is skipped, as adding to it
            // would wrap round to a small row number.
            auto shift = [&](size_t& l) {
                if (l != npos && l >= row)
                    l += count;
            };
            if (in_a) {
                m.a_link.insert(m.a_link.begin() + std::ptrdiff_t(row), count, npos);
                m.a_list.insert(m.a_list.begin() + std::ptrdiff_t(row), count, std::vector<size_t>());
                for (size_t& l : m.b_link)
                    shift(l);
            }
            else {
                m.b_link.insert(m.b_link.begin() + std::ptrdiff_t(row), count, npos);
                for (size_t& l : m.a_link)
                    shift(l);
                for (auto& list : m.a_list)
                    for (size_t& l : list)
                        shift(l);
            }
        }
        else if (op < 7) {
            const size_t row = size_t(rng() % a->size());
            // About one write in four stores null, so links are also cleared and not just
            // redirected.
            const size_t target = rng() % 4 == 0 ? npos : size_t(rng() % b->size());
            a->set_link(1, row, target);
            m.a_link[row] = target;
            const size_t back_row = size_t(rng() % b->size());
            const size_t back_target = rng() % 4 == 0 ? npos : size_t(rng() % a->size());
            b->set_link(1, back_row, back_target);
            m.b_link[back_row] = back_target;
        }
        else if (op < 10) {
            const size_t row = size_t(rng() % a->size());
            LinkViewRef list = a->get_linklist(2, row);
            auto& ml = m.a_list[row];
            // A filled list grows in two cases out of three and shrinks in the third; an empty one
            // can only grow. The position may equal the size, and the target may already be in the
            // list.
            if (ml.empty() || rng() % 3 != 0) {
                const size_t pos = size_t(rng() % (ml.size() + 1));
                const size_t target = size_t(rng() % b->size());
                list->insert(pos, target);
                ml.insert(ml.begin() + std::ptrdiff_t(pos), target);
            }
            else {
                const size_t pos = size_t(rng() % ml.size());
                list->remove(pos);
                ml.erase(ml.begin() + std::ptrdiff_t(pos));
            }
        }
        else if (op < 15) {
            const bool in_a = rng() % 2 == 0;
            Table& t = in_a ? *a : *b;
            const size_t row = size_t(rng() % t.size());
            const bool ordered = rng() % 2 == 0;
            // The table's flag asks for the last row to be moved over, the opposite of the model's
            // ordered flag.
            t.erase_row(row, !ordered);
            if (in_a)
                m.erase_a(row, ordered);
            else
                m.erase_b(row, ordered);
        }
        else {
            if (rng() % 2 == 0) {
                a->clear();
                m.a_link.clear();
                m.a_list.clear();
                // The links are weak, so b keeps its rows when a is cleared and only loses its
                // link values.
                std::fill(m.b_link.begin(), m.b_link.end(), npos);
            }
            else {
                b->clear();
                m.b_link.clear();
                std::fill(m.a_link.begin(), m.a_link.end(), npos);
                // A list cannot hold a null, so clearing the target table empties the lists,
                // whereas single links stay in place as npos.
                for (auto& list : m.a_list)
                    list.clear();
            }
        }
        // Stops at the first mismatch. Without the wrapper the loop would go on with tables and
        // model already apart.
        ASSERT_NO_FATAL_FAILURE(expect_matches(*a, *b, m)) << "step " << step;
    }
}

// Tries link column and cell calls that must be refused, and pins the error kind of each. It then
// shows that adding a link column without naming a strength gives a strong one.
TEST(TableLinks, ChecksOfLinkColumnsAndCells)
{
    FileGroup g;
    TableRef a = g->add_table("a");
    TableRef b = g->add_table("b");
    a->add_column(type_Int, "i");
    TableRef free_standing = Table::create();
    // A second group, so that a table can be inside a group and still be no valid target for a.
    FileGroup other;
    TableRef foreign = other->add_table("f");

    EXPECT_EQ(kind_of([&] { a->add_column_link(type_Int, "x", *b); }), LogicError::illegal_type);
    EXPECT_EQ(kind_of([&] { a->insert_column_link(5, type_Link, "x", *b); }), LogicError::column_index_out_of_range);
    EXPECT_EQ(kind_of([&] { a->add_column_link(type_Link, "x", *free_standing); }), LogicError::wrong_kind_of_table);
    EXPECT_EQ(kind_of([&] { free_standing->add_column_link(type_Link, "x", *a); }), LogicError::wrong_kind_of_table);
    EXPECT_EQ(kind_of([&] { a->add_column_link(type_Link, "x", *foreign); }), LogicError::group_mismatch);
    EXPECT_EQ(kind_of([&] { a->add_column(type_Link, "x"); }), LogicError::illegal_type);
    // The refused calls must leave nothing behind on either side. The spec of b is asked because
    // it also counts the column that holds backlinks.
    EXPECT_EQ(a->get_column_count(), 1u);
    EXPECT_EQ(b->get_spec().get_column_count(), 0u);

    a->add_column_link(type_Link, "l", *b);
    a->insert_empty_row(0, 2);
    b->add_column(type_Int, "i");
    b->insert_empty_row(0, 2);
    // Both tables have 2 rows, so 2 is the first index out of range: here as a target, in the next
    // check as an origin row.
    EXPECT_EQ(kind_of([&] { a->set_link(1, 0, 2); }), LogicError::target_row_index_out_of_range);
    EXPECT_EQ(kind_of([&] { a->set_link(1, 2, 0); }), LogicError::row_index_out_of_range);
    EXPECT_EQ(kind_of([&] { a->set_link(0, 0, 0); }), LogicError::type_mismatch);
    EXPECT_EQ(kind_of([&] { a->get_linklist(1, 0); }), LogicError::type_mismatch);
    // Only a strong link that is broken can remove its target. Row 0 of b never had one, so it
    // stays although its strong count is 0 too.
    a->set_link(1, 0, 1);
    a->set_link(1, 0, npos);
    EXPECT_EQ(a->get_link(1, 0), npos);
    // Nulling the only strong link into b's row 1 removed that row.
    EXPECT_EQ(b->size(), 1u);
}

// Inserting and removing columns before link columns keeps both halves paired.
TEST(TableLinks, ColumnChangesKeepLinksPaired)
{
    FileGroup g;
    TableRef a = g->add_table("a");
    TableRef b = g->add_table("b");
    b->add_column(type_Int, "i");
    b->insert_empty_row(0, 3);
    a->add_column_link(type_Link, "l", *b, link_Weak);
    a->add_column_link(type_LinkList, "ll", *b, link_Weak);
    a->insert_empty_row(0, 2);
    // Row 1 of a links to b's row 2, and the list in a's row 0 holds b's row 1. The checks below
    // follow these two links through each change.
    a->set_link(0, 1, 2);
    a->get_linklist(1, 0)->insert(0, 1);
    // Moves the link column from 0 to 1 and the list column from 1 to 2. The backlink side must
    // follow, or asking for origin column 1 or 2 would find nothing.
    a->insert_column(0, type_String, "s");
    EXPECT_EQ(b->get_backlink_count_from(2, *a, 1), 1u);
    EXPECT_EQ(b->get_backlink_count_from(1, *a, 2), 1u);
    // An ordered removal, so b's rows 2 and 1 become 1 and 0 and both stored links drop by one.
    b->erase_row(0, false);
    EXPECT_EQ(a->get_link(1, 1), 1u);
    EXPECT_EQ(a->get_linklist(2, 0)->get(0), 0u);
    // Removes the link column, so the list column moves down from 2 to 1. Its partner in b must be
    // the one that stays: b's spec then has the integer column and one backlink column.
    a->remove_column(1);
    EXPECT_EQ(b->get_spec().get_column_count(), 2u);
    EXPECT_EQ(b->get_backlink_count_from(0, *a, 1), 1u);
    // Row 0 of b is the list's only target, so the list ends up empty. The last link column then
    // goes and takes the last backlink column with it.
    b->erase_row(0, true);
    EXPECT_EQ(a->get_linklist(1, 0)->size(), 0u);
    a->remove_column(1);
    EXPECT_EQ(b->get_spec().get_column_count(), 1u);
}

// Table "n" holds nodes with a strong link and a strong link list into itself;
// "r" holds roots with a strong link into "n". A removal must take exactly the
// rows whose strong backlink count drops to zero, recursively.
TEST(TableLinks, StrongCascadeRemovesExactlyTheOrphans)
{
    const uint64_t seed = ombix::test::test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    // Each round builds a new group but goes on with the same generator, so the graphs differ
    // while one seed reproduces them all.
    for (int round = 0; round < 30; ++round) {
        FileGroup g;
        TableRef r = g->add_table("r");
        TableRef n = g->add_table("n");
        n->add_column(type_Int, "id");
        r->add_column_link(type_Link, "root", *n, link_Strong);
        n->add_column_link(type_Link, "next", *n, link_Strong);
        n->add_column_link(type_LinkList, "kids", *n, link_Strong);
        // Gives 6 to 25 nodes and 1 to 5 roots. With so few nodes, shared targets, self links and
        // cycles come up readily.
        const size_t num_nodes = 6 + size_t(rng() % 20);
        const size_t num_roots = 1 + size_t(rng() % 5);
        n->insert_empty_row(0, num_nodes);
        r->insert_empty_row(0, num_roots);
        // Cascading removals change row numbers, so nodes are recognised afterwards by this id,
        // which equals the starting row.
        for (size_t i = 0; i < num_nodes; ++i)
            n->set_int(0, i, int64_t(i));
        // Links by id.
        std::vector<size_t> root(num_roots);
        // Outgoing links of each node, the single link first and then the list in order. The final
        // comparison relies on that order.
        std::vector<std::vector<size_t>> out(num_nodes);
        for (size_t i = 0; i < num_roots; ++i) {
            root[i] = size_t(rng() % num_nodes);
            r->set_link(0, i, root[i]);
        }
        for (size_t i = 0; i < num_nodes; ++i) {
            if (rng() % 2 == 0) {
                const size_t t = size_t(rng() % num_nodes);
                n->set_link(1, i, t);
                out[i].push_back(t);
            }
            const size_t kids = size_t(rng() % 3);
            for (size_t k = 0; k < kids; ++k) {
                const size_t t = size_t(rng() % num_nodes);
                {
                LinkViewRef list = n->get_linklist(2, i);
                // Appending keeps the list in the same order as the model's vector.
                list->insert(list->size(), t);
            }
                out[i].push_back(t);
            }
        }
        // Model: strong counts; removing root 0 plans its target when that
        // drops to 0, then breaks the planned rows' links in turn.
        std::vector<size_t> count(num_nodes, 0);
        for (size_t i = 0; i < num_roots; ++i)
            ++count[root[i]];
        for (auto& o : out)
            for (size_t t : o)
                ++count[t];
        std::vector<bool> gone(num_nodes, false);
        std::vector<size_t> work;
        // Breaks one strong link to t. A node is planned only when its count falls to 0, so nodes
        // that started with no links stay. Cycles stay as well: if x and y link to each other and
        // the root links to x, dropping the root takes x from 2 to 1 and nothing goes.
        auto drop = [&](size_t t) {
            if (--count[t] == 0 && !gone[t]) {
                gone[t] = true;
                work.push_back(t);
            }
        };
        drop(root[0]);
        // Each planned node gives up its own links once, which may plan more nodes. The order of
        // work does not affect which nodes end up gone.
        while (!work.empty()) {
            const size_t x = work.back();
            work.pop_back();
            for (size_t t : out[x])
                drop(t);
        }
        std::vector<int64_t> expected;
        for (size_t i = 0; i < num_nodes; ++i)
            if (!gone[i])
                expected.push_back(int64_t(i));

        // Nothing links to r, so either way of removing its row must have the same effect on n.
        r->erase_row(0, rng() % 2 == 0);
        ASSERT_EQ(r->size(), num_roots - 1);
        std::vector<int64_t> ids;
        for (size_t i = 0; i < n->size(); ++i)
            ids.push_back(n->get_int(0, i));
        // A removal may move the last row into the gap, so the surviving ids need not be in order,
        // while expected was built in ascending order.
        std::sort(ids.begin(), ids.end());
        ASSERT_EQ(ids, expected) << "round " << round;
        // Every surviving link still points at the node it pointed at.
        for (size_t i = 0; i < n->size(); ++i) {
            const size_t id = size_t(n->get_int(0, i));
            // Targets are compared by id, read through the current row numbers, which catches a
            // link left on an old row number after a move.
            std::vector<int64_t> links;
            if (n->get_link(1, i) != npos)
                links.push_back(n->get_int(0, n->get_link(1, i)));
            LinkViewRef list = n->get_linklist(2, i);
            for (size_t k = 0; k < list->size(); ++k)
                links.push_back(n->get_int(0, list->get(k)));
            std::vector<int64_t> expected_links;
            for (size_t t : out[id])
                if (!gone[t])
                    expected_links.push_back(int64_t(t));
            ASSERT_EQ(links, expected_links) << "node " << id;
        }
    }
}

// Breaks strong links by nulling, by overwriting and by clearing the origin table, with a weak
// link alongside to show that it neither keeps a row nor removes one.
TEST(TableLinks, OverwrittenStrongLinkAndClearCascade)
{
    FileGroup g;
    TableRef a = g->add_table("a");
    TableRef b = g->add_table("b");
    b->add_column(type_Int, "i");
    a->add_column_link(type_Link, "l", *b, link_Strong);
    a->add_column_link(type_Link, "w", *b, link_Weak);
    a->insert_empty_row(0, 3);
    b->insert_empty_row(0, 4);
    for (size_t i = 0; i < 4; ++i)
        b->set_int(0, i, int64_t(i));
    // Leaves b's row 1 with two strong links, row 2 with one, row 3 with a weak link only and row
    // 0 with none.
    a->set_link(0, 0, 1);
    a->set_link(0, 1, 1);
    a->set_link(0, 2, 2);
    a->set_link(1, 0, 3);
    // Another strong backlink keeps row 1.
    a->set_link(0, 0, npos);
    EXPECT_EQ(b->size(), 4u);
    EXPECT_EQ(b->get_backlink_count(1, true), 1u);
    // The last one goes: row 1 goes, row 3 (weakly linked) moves over it.
    a->set_link(0, 1, 0);
    // The ids in b are now 0, 3, 2, and the weak link that pointed at row 3 must read 1.
    ASSERT_EQ(b->size(), 3u);
    EXPECT_EQ(b->get_int(0, 1), 3);
    EXPECT_EQ(a->get_link(1, 0), 1u);
    // Weak links never keep or cascade.
    a->set_link(1, 0, npos);
    EXPECT_EQ(b->size(), 3u);
    // Clearing a removes the targets only it kept alive: rows 0 and 2 (ids 0, 2).
    a->clear();
    ASSERT_EQ(b->size(), 1u);
    EXPECT_EQ(b->get_int(0, 0), 3);
    EXPECT_EQ(a->size(), 0u);
}

} // namespace

namespace {

// The group's handler sees the whole plan, with the links into planned rows,
// before any row goes; a batch removal plans all its rows at once.
TEST(TableLinks, CascadeHandlerSeesThePlanFirst)
{
    FileGroup g;
    TableRef a = g->add_table("a");
    TableRef b = g->add_table("b");
    b->add_column(type_Int, "i");
    a->add_column_link(type_Link, "l", *b, link_Strong);
    b->add_column_link(type_Link, "w", *a, link_Weak);
    a->insert_empty_row(0, 3);
    b->insert_empty_row(0, 3);
    for (size_t i = 0; i < 3; ++i)
        a->set_link(0, i, i);
    b->set_link(1, 2, 0);
    // Filled by the handler during erase_row and checked afterwards. The row count is recorded
    // inside the handler to show that b still had all 3 rows at that point.
    std::vector<std::pair<size_t, size_t>> planned;
    size_t broken = 0;
    size_t b_rows_seen = 0;
    (*g).cascade_notification_handler = [&](const CascadeContext& context) {
        planned = context.rows;
        broken = context.links.size();
        b_rows_seen = b->size();
    };
    a->erase_row(0, true);
    const size_t ai = a->get_index_in_group(), bi = b->get_index_in_group();
    ASSERT_EQ(planned.size(), 2u);
    // The plan names a table by its group index shifted left by one, so index 1 appears as 2,
    // paired with the row. The row removed by the caller is part of the plan along with the row it
    // drags down.
    EXPECT_EQ(planned[0], std::make_pair(ai << 1, size_t(0)));
    EXPECT_EQ(planned[1], std::make_pair(bi << 1, size_t(0)));
    EXPECT_EQ(broken, 1u); // b's row 2 loses its weak link to a's row 0
    EXPECT_EQ(b_rows_seen, 3u);
    EXPECT_EQ(b->size(), 2u);
    EXPECT_EQ(b->get_link(1, 0), npos);

    (*g).cascade_notification_handler = nullptr;
    Allocator& alloc = Allocator::default_instance();
    IntegerColumn list(alloc, IntegerColumn::create(alloc));
    // Out of order and with row 1 named twice, while a has just 2 rows left. Each row must go
    // once, and since they hold the last strong links into b, b is emptied too.
    for (int64_t r : {1, 0, 1})
        list.append(r);
    a->batch_erase_rows(list, true);
    // The test created this column's storage itself, so it frees it, after the batch call has read
    // the rows.
    list.destroy();
    EXPECT_EQ(a->size(), 0u);
    EXPECT_EQ(b->size(), 0u);
}

} // namespace

namespace {

// A unique write may merge its row away: a row holding links in a list is
// refused (they would be lost), and a merged row's strong link targets are
// removed as by any other row removal.
TEST(TableLinks, UniqueWritesKeepLinks)
{
    FileGroup g;
    TableRef a = g->add_table("a");
    TableRef b = g->add_table("b");
    b->add_column(type_Int, "i");
    a->add_column(type_Int, "key");
    a->add_column(type_String, "name", true);
    a->add_column_link(type_LinkList, "list", *b, link_Weak);
    a->add_column_link(type_Link, "strong", *b, link_Strong);
    a->add_search_index(0);
    a->add_search_index(1);
    a->insert_empty_row(0, 3);
    b->insert_empty_row(0, 3);
    for (size_t i = 0; i < 3; ++i) {
        a->set_int(0, i, int64_t(i));
        b->set_int(0, i, int64_t(10 + i));
    }
    // Makes row 1 the one that must be refused. The link is weak, so taking it out again later
    // leaves b's row 0 in place.
    a->get_linklist(2, 1)->insert(0, 0);

    // All of these write to row 1, whose list is not empty. Key 0 is already held by row 0 and
    // would need a merge; the other values are not in use.
    const std::function<void()> refused[] = {
        [&] { a->set_int_unique(0, 1, 0); },
        [&] { a->set_int_unique(0, 1, 7); }, // no merge needed: refused all the same
        [&] { a->set_string_unique(1, 1, "x"); },
        [&] { a->set_null_unique(1, 1); },
    };
    for (const auto& call : refused)
        EXPECT_EQ(kind_of(call), LogicError::illegal_combination);
    ASSERT_EQ(a->size(), 3u);
    EXPECT_EQ(a->get_linklist(2, 1)->size(), 1u);

    // An emptied list no longer stands in the way.
    a->get_linklist(2, 1)->remove(0);
    EXPECT_EQ(a->set_int_unique(0, 1, 5), 1u);

    // Row 2 holds the only strong link to b's row 2; merged into row 0, it goes,
    // and so does its target.
    a->set_link(3, 2, 2);
    // Key 0 is already in row 0, so row 2 is merged into it, and the result is the row that now
    // holds the value. In the previous unique write nothing held 5, so row 1 kept its place.
    EXPECT_EQ(a->set_int_unique(0, 2, 0), 0u);
    EXPECT_EQ(a->size(), 2u);
    ASSERT_EQ(b->size(), 2u);
    // Rows 0 and 1 of b have no strong link to lose, so ids 10 and 11 remain and 12 is gone.
    EXPECT_EQ(b->get_int(0, 0), 10);
    EXPECT_EQ(b->get_int(0, 1), 11);
}

} // namespace

// The last reference to a link list goes on another thread while the owner
// removes the list's column and makes it again: a view whose release races
// with the removal must not reach the column accessor the owner has destroyed.
TEST(LinkViewConcurrent, ReleaseOnAnotherThreadWhileTheColumnIsRemade)
{
    FileGroup g;
    TableRef target = g->add_table("target");
    TableRef origin = g->add_table("origin");
    target->add_column(type_Int, "i");
    target->insert_empty_row(0, 1);
    origin->add_column(type_Int, "i");
    origin->insert_empty_row(0, 1);

    // Guards handed and done. The slot holds one view at a time: the owner waits until it is
    // empty, the releaser until it is filled or the work is over.
    std::mutex mutex;
    std::condition_variable cv;
    LinkViewRef handed;
    bool done = false;
    std::thread releaser([&] {
        for (;;) {
            LinkViewRef view;
            {
                std::unique_lock<std::mutex> lock(mutex);
                cv.wait(lock, [&] { return handed || done; });
                // The slot is looked at before done counts, so a view handed over just before the
                // end is still released on this thread.
                if (!handed)
                    return;
                // Moving empties the slot, which is what the owner's next wait checks for.
                view = std::move(handed);
            }
            cv.notify_all();
            view.reset(); // outside the lock: races with the owner's removal
        }
    });
    for (int i = 0; i < 2000; ++i) {
        // The new column gets the same index each round, as the one before it was removed and
        // origin keeps just its integer column.
        const size_t col = origin->add_column_link(type_LinkList, "l", *target);
        LinkViewRef view = origin->get_linklist(col, 0);
        view->insert(0, 0);
        {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [&] { return !handed; });
            // Moves the reference instead of copying it. A copy kept here would mean that the
            // releaser's reset is no longer the last one, and the race would not be exercised.
            handed = std::move(view);
        }
        cv.notify_all();
        // Runs without the lock and without waiting for the releaser, so the view may be released
        // before, during or after the removal. Many rounds give the different timings a chance to
        // occur.
        origin->remove_column(col);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex, so it cannot slip in between the releaser's check and its going to
        // sleep, which would lose the wake-up.
        done = true;
    }
    cv.notify_all();
    // The thread uses locals of this test by reference, so it must have ended before they go out
    // of scope and before the final checks read the tables.
    releaser.join();
    EXPECT_EQ(origin->get_column_count(), 1u);
    EXPECT_EQ(target->get_column_count(), 1u);
}

} // namespace test_table_links
