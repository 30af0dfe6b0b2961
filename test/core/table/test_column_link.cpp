/*
 * Exercises link, link list and backlink columns through tables that a LinkGroup builds on a
 * TestAllocator. The fixture tests work on one origin table and one target table and pin down the
 * stored cell values, the order of backlinks and the freeing of nodes. The random test then
 * applies the same changes to real tables and to a plain model whose rows carry fixed ids. After a
 * step it translates the ids to current row numbers and compares links, backlinks and held views
 * in both directions. A link and its backlink are two records of one fact, so a change to either
 * side must show on the other.
 */
#include "core/alloc/alloc_slab.hpp"
#include "core/impl/input_stream.hpp"
#include "core/impl/transact_log_handler.hpp"
#include "core/impl/transact_log_parser.hpp"
#include "test/support/link_test_util.hpp"
#include "test/support/test_allocator.hpp"
#include "test/support/transact_log_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

using namespace ombix;
using namespace ombix::test;

namespace test_column_link {

namespace {

// Stands for a null link in set_link() and its result, and for "not found" in the model's lookups.
constexpr size_t npos = size_t(-1);

// ---- backlink cells

struct BacklinkFixture : ::testing::Test {
    // The members depend on their order: the group allocates from alloc, the references point into
    // the group, and alloc, being declared first, is destroyed last.
    TestAllocator alloc;
    LinkGroup group{alloc, 2};
    LinkTable& origin = group[0];
    LinkTable& target = group[1];
    // Adding the link list column is what gives the target table its backlink column, so this has
    // to come before backlinks(0) is taken below.
    size_t list_col = origin.add_link_column(col_type_LinkList, target, false);
    BacklinkColumn& backlinks = target.backlinks(0);

    void SetUp() override
    {
        origin.insert_rows(0, 10);
        target.insert_rows(0, 4);
    }
    // Goes by count and index, so a single backlink and a list read the same way. The result keeps
    // the stored order, which the tests compare, and is empty for a row without backlinks.
    std::vector<size_t> origins_of(size_t row) const
    {
        std::vector<size_t> out;
        for (size_t i = 0; i < backlinks.get_backlink_count(row); ++i)
            out.push_back(backlinks.get_backlink(row, i));
        return out;
    }
};

TEST_F(BacklinkFixture, SingleBacklinkIsTaggedAndASecondMakesAList)
{
    // A single backlink sits in the cell itself as origin * 2 + 1, so origin 3 gives 7. The odd
    // value sets it apart from the ref of a list, whose lowest bit is 0.
    backlinks.add_origin_row(0, 3);
    EXPECT_EQ(backlinks.get(0), 7);
    backlinks.add_origin_row(0, 7);
    EXPECT_EQ(origins_of(0), (std::vector<size_t>{3, 7}));
    EXPECT_EQ(backlinks.get(0) & 1, 0);
    // One origin remains, so the cell must return to the tagged form: 7 * 2 + 1 = 15.
    backlinks.remove_origin_row(0, 3);
    EXPECT_EQ(backlinks.get(0), 15);

    // The same origin twice (a list repeating a target); removing it once leaves one.
    backlinks.add_origin_row(1, 5);
    backlinks.add_origin_row(1, 5);
    EXPECT_EQ(origins_of(1), (std::vector<size_t>{5, 5}));
    backlinks.remove_origin_row(1, 5);
    EXPECT_EQ(backlinks.get(1), 11);
    // A single backlink goes whatever origin the caller names.
    backlinks.remove_origin_row(1, 9);
    // Zero is the cell of a row that nothing links to.
    EXPECT_EQ(backlinks.get(1), 0);

    // Row 2 gets the list 1, 2, 1. Replacing origin 1 by 8 must change the first match alone,
    // giving 8, 2, 1.
    backlinks.add_origin_row(2, 1);
    backlinks.add_origin_row(2, 2);
    backlinks.add_origin_row(2, 1);
    backlinks.replace_origin_row(2, 1, 8);
    EXPECT_EQ(origins_of(2), (std::vector<size_t>{8, 2, 1}));
    // The swap renames in both directions at once: 2 becomes 1 and 1 becomes 2, while 8 stays. Two
    // plain replacements in a row would merge the two origins instead.
    backlinks.swap_origin_rows(2, 1, 2);
    EXPECT_EQ(origins_of(2), (std::vector<size_t>{8, 1, 2}));

    // Row 0 now holds a tagged single, rows 1 and 3 are empty and row 2 has a list of one node, so
    // exactly one block is due to be freed.
    const size_t before = alloc.live_writable();
    backlinks.clear_origin_rows(4);
    for (size_t r = 0; r < 4; ++r)
        EXPECT_EQ(backlinks.get(r), 0);
    EXPECT_EQ(alloc.live_writable(), before - 1); // the list of row 2 is freed
}

TEST_F(BacklinkFixture, CountOfAListWithAnInnerRootIsItsTotal)
{
    // The origins run far past the ten rows of the origin table. Adding, counting and reading by
    // index are expected to accept that; the range is tested with append_origin_rows() in the next
    // test.
    for (size_t i = 0; i < 2500; ++i)
        backlinks.add_origin_row(3, i);
    EXPECT_EQ(backlinks.get_backlink_count(3), 2500u);
    EXPECT_EQ(backlinks.get_backlink(3, 1999), 1999u);
    // Origin i was added at position i, so the first match for 2100 is at position 2100. Its new
    // value 7 repeats the entry at position 7, which is allowed.
    backlinks.replace_origin_row(3, 2100, 7);
    EXPECT_EQ(backlinks.get_backlink(3, 2100), 7u);
}

// Every shape of a cell read at once: none, a tagged single, a list of one
// node and one with an inner root, each after what the caller holds already;
// rows read together, from a column of several leaves, in any order. Read
// together, an origin equal to the one just before it (the caller's last, a
// list's, a single's) is left out: runs of rows linked from one origin, and
// a list naming one origin twice in a row.
TEST_F(BacklinkFixture, AppendedOriginRowsAreThoseOfTheCellsInListOrder)
{
    // Makes 2500 origin rows, so that all origins used below, up to 2499, are in range for
    // append_origin_rows().
    origin.insert_rows(10, 2490);
    target.insert_rows(4, 2100);
    // Row 0 stays without backlinks, row 1 becomes a tagged single, row 2 a short list and row 3 a
    // list long enough for an inner root.
    backlinks.add_origin_row(1, 6);
    for (size_t i : {9, 2, 9, 0})
        backlinks.add_origin_row(2, i);
    // 7 and 2500 share no factor, so every origin from 0 to 2499 comes up once, out of order: 357
    // gives 2499 and 358 gives 2506 - 2500 = 6. No two neighbours are equal, so nothing inside
    // this list is left out.
    for (size_t i = 0; i < 2500; ++i)
        backlinks.add_origin_row(3, (i * 7) % 2500);
    // These rows hold their own number as origin, so a value read from the wrong row or leaf shows
    // at once. Row 1000 then gets a second origin and becomes a list between two singles.
    for (size_t row : {999, 1000, 1001, 2103})
        backlinks.add_origin_row(row, row);
    backlinks.add_origin_row(1000, 4);
    // Three singles with origin 6, followed by a list that starts with 6, 6, form a run that
    // crosses cells of different shapes.
    for (size_t row : {1500, 1501, 1502})
        backlinks.add_origin_row(row, 6);
    for (size_t i : {6, 6, 8})
        backlinks.add_origin_row(1503, i);
    // Origin 42 equals the value the output vectors start with below, so a read that begins at row
    // 1504 has to compare with what the caller already holds.
    backlinks.add_origin_row(1504, 42);
    // Without several leaves the reads below would not cross a leaf boundary, and the test would
    // prove less than it says.
    ASSERT_TRUE(backlinks.get_root_array().is_inner_bptree_node());

    // The lists cover cells alone, ascending rows with gaps, descending rows with row 1000 named
    // twice, and runs of equal origins. The last one collects 42, 42, 6, 6, 8, 1000, 4, 6 and must
    // come out as 42, 6, 8, 1000, 4, 6.
    const std::vector<std::vector<size_t>> row_lists = {{0},
                                                        {1},
                                                        {2},
                                                        {3},
                                                        {0, 1, 2, 3, 998, 999, 1000, 1001, 1499, 2103},
                                                        {2103, 1000, 3, 1000, 999},
                                                        {1, 1500, 1501, 1502, 1503, 1504},
                                                        {1504, 1503, 1000, 1502}};
    for (const std::vector<size_t>& rows : row_lists) {
        std::vector<size_t> expected{42};
        for (size_t row : rows) {
            const std::vector<size_t> origins = origins_of(row);
            expected.insert(expected.end(), origins.begin(), origins.end());
        }
        // std::unique drops a value only if it equals its direct neighbour, which is the rule for
        // a joint read. An origin that comes back later in the sequence stays.
        std::vector<size_t> runs_once = expected;
        runs_once.erase(std::unique(runs_once.begin(), runs_once.end()), runs_once.end());
        std::vector<size_t> together{42};
        backlinks.append_origin_rows(rows, together);
        EXPECT_EQ(together, runs_once) << "rows from " << rows.front() << ", " << rows.size() << " of them";
        // The overload for one row keeps repeats, so it is compared with the full sequence and not
        // with runs_once.
        std::vector<size_t> one_by_one{42};
        for (size_t row : rows)
            backlinks.append_origin_rows(row, one_by_one);
        EXPECT_EQ(one_by_one, expected) << "rows from " << rows.front() << ", " << rows.size() << " of them";
    }
    // Reading must leave the cells as they were, and a repeat with another origin in between, as
    // in 9, 2, 9, is no run.
    EXPECT_EQ(origins_of(2), (std::vector<size_t>{9, 2, 9, 0}));

    // An origin row past the origin table is damage, in a list as alone.
    backlinks.add_origin_row(0, 2500);
    // With 2500 origin rows, 2499 is the last valid origin and 2500 the first one out of range.
    std::vector<size_t> out;
    EXPECT_THROW(backlinks.append_origin_rows(0, out), InvalidDatabase);
    // Row 1 is sound and is read first, so the bad origin must also be noticed after another cell
    // has been handled.
    EXPECT_THROW(backlinks.append_origin_rows(std::vector<size_t>{1, 0}, out), InvalidDatabase);
    // A second origin turns the cell of row 0 into the list 2500, 1, so the check is now reached
    // through a list.
    backlinks.add_origin_row(0, 1);
    EXPECT_THROW(backlinks.append_origin_rows(std::vector<size_t>{0}, out), InvalidDatabase);
}

TEST_F(BacklinkFixture, ListsFollowCopyOnWrite)
{
    backlinks.add_origin_row(0, 1);
    backlinks.add_origin_row(0, 2);
    // From here on the existing nodes, the list of row 0 among them, count as frozen. The add and
    // the removal below must work on copies, which frozen_blocks_unchanged() confirms at the end.
    alloc.freeze();
    backlinks.add_origin_row(0, 3);
    backlinks.remove_origin_row(0, 1);
    EXPECT_EQ(origins_of(0), (std::vector<size_t>{2, 3}));
    EXPECT_TRUE(alloc.frozen_blocks_unchanged());
}

// ---- link column

struct LinkFixture : ::testing::Test {
    TestAllocator alloc;
    LinkGroup group{alloc, 2};
    LinkTable& origin = group[0];
    LinkTable& target = group[1];
    // The link column has to exist before link(col) and backlinks(0) can be taken, so these three
    // members must stay in this order.
    size_t col = origin.add_link_column(col_type_Link, target, false);
    LinkColumn& links = origin.link(col);
    BacklinkColumn& backlinks = target.backlinks(0);

    void SetUp() override
    {
        // New link cells are null, so the tests start with four unlinked origin rows and three
        // target rows without backlinks.
        origin.insert_rows(0, 4);
        target.insert_rows(0, 3);
    }
    std::vector<size_t> origins_of(size_t row) const
    {
        std::vector<size_t> out;
        for (size_t i = 0; i < backlinks.get_backlink_count(row); ++i)
            out.push_back(backlinks.get_backlink(row, i));
        return out;
    }
};

TEST_F(LinkFixture, SetLinkKeepsTheBacklinksInStep)
{
    EXPECT_EQ(links.set_link(0, npos), npos); // null to null changes nothing
    EXPECT_EQ(links.get(0), 0);
    // set_link() returns the previous target, with npos for null. The random test relies on this
    // to find a target that may have lost its last strong link.
    EXPECT_EQ(links.set_link(0, 2), npos);
    EXPECT_EQ(links.set_link(1, 2), npos);
    // A link is stored as target row + 1, which leaves 0 for null: target 2 reads as 3.
    EXPECT_EQ(links.get(0), 3);
    EXPECT_EQ(origins_of(2), (std::vector<size_t>{0, 1}));
    // Relinking to the same target moves the origin to the end of the list.
    EXPECT_EQ(links.set_link(0, 2), 2u);
    EXPECT_EQ(origins_of(2), (std::vector<size_t>{1, 0}));
    // Moving a link has to touch two backlink cells: origin 1 leaves target 2 and is added to
    // target 0.
    EXPECT_EQ(links.set_link(1, 0), 2u);
    EXPECT_EQ(origins_of(2), (std::vector<size_t>{0}));
    // set_null() must keep the backlinks in step as well. Origin 0 was the last one of target 2,
    // so that cell returns to 0.
    links.set_null(0);
    EXPECT_TRUE(links.is_null(0));
    EXPECT_EQ(backlinks.get(2), 0);
    EXPECT_TRUE(links.is_nullable());
    EXPECT_FALSE(links.supports_search_index());
    EXPECT_EQ(links.create_search_index(), nullptr);
}

TEST_F(LinkFixture, SwapsOfOriginRowsAndOfTargetRows)
{
    links.set_link(0, 1);
    links.set_link(2, 1);
    links.set_link(3, 0);
    origin.swap_rows(0, 2); // both link to target 1: its backlinks stay
    EXPECT_EQ(origins_of(1), (std::vector<size_t>{0, 2}));
    // Row 3 links to target 0 and row 1 to nothing. After the swap the link is in row 1, so the
    // backlink of target 0 must be renumbered from 3 to 1.
    origin.swap_rows(3, 1); // a linked row with a null row
    EXPECT_EQ(links.get_link(1), 0u);
    EXPECT_TRUE(links.is_null_link(3));
    EXPECT_EQ(origins_of(0), (std::vector<size_t>{1}));

    // Here the origin cells have to change: links to 1 become 0 and the link to 0 becomes 1, so
    // each link still leads to the same target row contents.
    target.swap_rows(0, 1);
    EXPECT_EQ(links.get_link(0), 0u);
    EXPECT_EQ(links.get_link(1), 1u);
    EXPECT_EQ(links.get_link(2), 0u);
    links.swap_link_targets(3, 0, 1); // a null link follows neither
    EXPECT_TRUE(links.is_null_link(3));
}

TEST_F(LinkFixture, BrokenBacklinksAreLeftAlone)
{
    links.set_link(1, 2);
    // The second argument asks for an ordered removal. The third says that the backlinks of the
    // removed row's links are already dealt with, so the column must not take them out itself.
    origin.remove_row(1, true, true);
    EXPECT_EQ(backlinks.get(2), 3); // still the single origin 1: the cascade broke it elsewhere
    // Takes out the leftover backlink by hand, so that target 2 starts clean for the next case.
    backlinks.remove_origin_row(2, 1);
    // Three origin rows are left, so row 2 is the last one and will be moved over row 0 by the
    // unordered removal.
    links.set_link(2, 2); // old row 3
    origin.remove_row(0, false, true);
    // Row 2 was the last row and moved over row 0: renumbered, not dropped.
    EXPECT_EQ(origins_of(2), (std::vector<size_t>{0}));
}

TEST_F(LinkFixture, ClearingTheColumnEmptiesEveryBacklinkCell)
{
    // Adds target row 3. With two origins it gets a list node while target 0 gets a tagged single,
    // so clearing meets both shapes of cell.
    target.insert_rows(3, 1);
    links.set_link(0, 3);
    links.set_link(1, 3);
    links.set_link(2, 0);
    const size_t before = alloc.live_writable();
    links.clear(origin.size(), false);
    for (size_t r = 0; r < target.size(); ++r)
        EXPECT_EQ(backlinks.get(r), 0);
    // Zeroing the cells is not enough: the list node of target 3 has to be freed too.
    EXPECT_LT(alloc.live_writable(), before);
}

TEST_F(LinkFixture, NullifyIsLoggedAndRetargetIsNot)
{
    TestReplication repl;
    // The log must be started before it is attached, since the changes below are written to it.
    repl.do_initiate_transact(1, false);
    alloc.set_replication(&repl);
    links.set_link(0, 2);
    links.set_link(1, 1);
    // Row 1 loses its target and becomes null. Row 0 linked to target 2, which moves up to 1 when
    // row 1 is taken out in order.
    target.remove_row(1, true, false); // nullifies row 1's link, retargets row 0's
    // repl is local to the test while alloc belongs to the fixture and outlives it, so it must be
    // detached before the test returns.
    alloc.set_replication(nullptr);

    // Inherits handlers that ignore instructions and records the nullified links alone, so the
    // set_link() entries in the log do not disturb the comparison.
    struct Observer : _impl::NullInstructionObserver {
        std::vector<std::pair<size_t, size_t>> nullified;
        bool nullify_link(size_t col, size_t row, size_t) { nullified.push_back({col, row}); return true; }
    } observer;
    // The stream reads straight from these bytes without copying them, so the string has to
    // outlive the parse.
    const std::string log = repl.log();
    _impl::SimpleNoCopyInputStream in(log.data(), log.size());
    _impl::TransactLogParser().parse(in, observer);
    // Exactly one entry is expected: the change of row 0 from target 2 to 1 follows from the row
    // removal itself and must not appear.
    EXPECT_EQ(observer.nullified, (std::vector<std::pair<size_t, size_t>>{{col, 1}}));
    EXPECT_TRUE(links.is_null_link(1));
    EXPECT_EQ(links.get_link(0), 1u);
}

// ---- model test: two tables, links and link lists, strong and weak

struct ModelColumn {
    size_t table;
    size_t col; // in the table
    ColumnType kind;
    size_t target;
    bool strong;
};

using Id = uint64_t;

// A row is known by an id that stays the same wherever the row moves. Links name ids, so
// inserting, swapping or moving rows leaves the links of the model untouched.
struct ModelRow {
    Id id;
    std::vector<std::vector<Id>> links; // per model column of the row's table
};

// Reference model built for plainness: it searches all rows and keeps no backlinks or counts that
// could go stale. Column arguments are indexes into `columns`, not the column numbers of a table.
class LinkModel {
public:
    LinkModel(size_t num_tables, std::vector<ModelColumn> columns)
        : columns(std::move(columns))
        , tables(num_tables)
    {
    }

    std::vector<ModelColumn> columns;
    std::vector<std::vector<ModelRow>> tables;
    // Starts at 1 and is shared by all tables, so an id is never repeated and 0 is free to mean
    // "no row" in remove().
    Id next_id = 1;

    std::vector<size_t> columns_of(size_t table) const
    {
        std::vector<size_t> out;
        for (size_t c = 0; c < columns.size(); ++c)
            if (columns[c].table == table)
                out.push_back(c);
        return out;
    }
    // Position of model column c among the columns of its own table, which is its index in
    // ModelRow::links. In the test below table 0 owns model columns 0, 1 and 4, so slot(4) is 2.
    size_t slot(size_t c) const
    {
        auto cols = columns_of(columns[c].table);
        return size_t(std::find(cols.begin(), cols.end(), c) - cols.begin());
    }
    // The reference points into the rows of the table, so it must not be used after rows have been
    // inserted or removed.
    std::vector<Id>& cell(size_t c, size_t row) { return tables[columns[c].table][row].links[slot(c)]; }
    size_t index_of(size_t table, Id id) const
    {
        auto& rows = tables[table];
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i].id == id)
                return i;
        return npos;
    }
    size_t table_of(Id id) const
    {
        for (size_t t = 0; t < tables.size(); ++t)
            if (index_of(t, id) != npos)
                return t;
        return npos;
    }

    void insert_rows(size_t table, size_t row, size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            ModelRow r{next_id++, std::vector<std::vector<Id>>(columns_of(table).size())};
            tables[table].insert(tables[table].begin() + std::ptrdiff_t(row + i), r);
        }
    }

    // Counts occurrences, not rows: a strong list that names the id twice adds 2. Links from rows
    // in `excluding` are left out, as if those rows were already gone.
    size_t strong_in_links(Id id, const std::set<Id>& excluding) const
    {
        size_t n = 0;
        for (size_t c = 0; c < columns.size(); ++c) {
            if (!columns[c].strong)
                continue;
            for (auto& r : tables[columns[c].table]) {
                if (excluding.count(r.id))
                    continue;
                for (Id t : r.links[slot(c)])
                    n += t == id;
            }
        }
        return n;
    }
    /// Rows that go with `seeds`: every row all of whose strong in-links come
    /// from going rows (and that has one) goes too. `skip_table` receives none.
    std::set<Id> closure(std::set<Id> going, size_t skip_table = npos) const
    {
        // Repeats until a pass adds nothing, since a row added late can be the last strong holder
        // of a row passed over earlier. A row that strongly links to itself and is no seed stays,
        // because its own link still counts.
        for (bool changed = true; changed;) {
            changed = false;
            for (size_t c = 0; c < columns.size(); ++c) {
                if (!columns[c].strong || columns[c].target == skip_table)
                    continue;
                for (auto& r : tables[columns[c].table]) {
                    if (!going.count(r.id))
                        continue;
                    for (Id t : r.links[slot(c)]) {
                        // The loop got here through a strong link from a going row, so t has had
                        // an in-link; zero means that no staying row holds it.
                        if (!going.count(t) && strong_in_links(t, going) == 0) {
                            going.insert(t);
                            changed = true;
                        }
                    }
                }
            }
        }
        return going;
    }
    /// Removes the rows: the first one (`first`, when given) by its mode, the
    /// others by moving the last row over, from the highest (table, row) down.
    void remove(const std::set<Id>& going, Id first = 0, bool first_ordered = false)
    {
        // Positions are collected before anything is removed, because each removal may move rows.
        std::vector<std::pair<size_t, size_t>> plan;
        for (Id id : going) {
            const size_t t = table_of(id);
            plan.push_back({t, index_of(t, id)});
        }
        // Sorting through reverse iterators gives descending order. With rows 2 and 6 of seven
        // going, 6 is dropped first and row 5 then moves to 2; starting with 2 would move row 6
        // there and leave nothing at position 6.
        std::sort(plan.rbegin(), plan.rend());
        for (auto [t, row] : plan) {
            auto& rows = tables[t];
            // An ordered removal applies to the row the caller named, at its place in the plan;
            // the rows that go along with it are moved over. With the default first = 0 no id
            // matches.
            if (rows[row].id == first && first_ordered) {
                rows.erase(rows.begin() + std::ptrdiff_t(row));
            }
            else {
                rows[row] = rows.back();
                rows.pop_back();
            }
        }
        // Links to removed rows go last, from strong and weak columns alike. A list loses every
        // occurrence of a removed id and closes up.
        for (auto& rows : tables)
            for (auto& r : rows)
                for (auto& cell : r.links)
                    cell.erase(std::remove_if(cell.begin(), cell.end(), [&](Id t) { return going.count(t) != 0; }),
                               cell.end());
    }
};

class LinkModelTest : public ::testing::TestWithParam<bool> {};

TEST_P(LinkModelTest, RandomRowsLinksAndRemovals)
{
    // Switches model columns 0, 1 and 3 between strong and weak; columns 2 and 4 are weak in both
    // runs.
    const bool strong = GetParam();
    const unsigned seed = ombix::test::test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    // Gives a number from 0 to n - 1. n must not be 0, so callers check for empty tables and lists
    // first.
    auto rnd = [&](size_t n) { return size_t(rng() % n); };

    TestAllocator alloc;
    TestReplication repl;
    repl.do_initiate_transact(1, false);
    alloc.set_replication(&repl);
    {
        // The inner scope ends the group while the allocator still has its log attached.
        LinkGroup group(alloc, 2);
        // Column 3 links table 1 to itself, so a removal can run on from row to row within that
        // table. The second field is a placeholder until add_link_column() returns the real column
        // number.
        std::vector<ModelColumn> cols = {
            {0, 0, col_type_Link, 1, strong},     {0, 0, col_type_LinkList, 1, strong},
            {1, 0, col_type_LinkList, 0, false}, {1, 0, col_type_Link, 1, strong},
            {0, 0, col_type_LinkList, 0, false},
        };
        for (auto& c : cols)
            c.col = group[c.table].add_link_column(c.kind, group[c.target], c.strong);
        // The model copies cols, so the column numbers have to be filled in before this.
        LinkModel model(2, cols);
        std::map<Id, LinkViewRef> held; // views kept across steps, by origin row

        // The target table must have rows; the step below skips the change when it has none.
        auto random_target = [&](size_t c) {
            return rnd(group[cols[c].target].size());
        };
        auto id_at = [&](size_t table, size_t row) { return model.tables[table][row].id; };

        // An ASSERT in here leaves the lambda alone, which is why the step loop asks
        // HasFatalFailure() afterwards.
        auto check = [&](int step) {
            SCOPED_TRACE(testing::Message() << "step " << step);
            for (size_t t = 0; t < 2; ++t)
                ASSERT_EQ(group[t].size(), model.tables[t].size());
            // Every link matches the model (so none points at a removed row).
            std::map<std::pair<size_t, size_t>, std::multiset<size_t>> expected_backlinks; // (column, target row)
            // Collects from the model the origins that each target row should have. They are
            // multisets because a list may name one target several times, and because the order of
            // backlinks is not compared here.
            for (size_t c = 0; c < cols.size(); ++c) {
                LinkTable& table = group[cols[c].table];
                for (size_t row = 0; row < table.size(); ++row) {
                    std::vector<size_t> expected;
                    for (Id id : model.cell(c, row))
                        expected.push_back(model.index_of(cols[c].target, id));
                    std::vector<size_t> actual;
                    if (cols[c].kind == col_type_Link) {
                        if (!table.link(cols[c].col).is_null_link(row))
                            actual.push_back(table.link(cols[c].col).get_link(row));
                    }
                    else {
                        LinkViewRef view = table.list(cols[c].col).get(row);
                        // The view must know the current number of its row even when earlier steps
                        // moved that row.
                        ASSERT_EQ(view->get_origin_row(), row);
                        for (size_t i = 0; i < view->size(); ++i)
                            actual.push_back(view->get(i));
                    }
                    ASSERT_EQ(actual, expected) << "column " << c << " row " << row;
                    for (size_t target_row : expected)
                        expected_backlinks[{c, target_row}].insert(row);
                }
                // Every backlink matches its link.
                LinkTable& target = group[cols[c].target];
                // Asks the table which backlink column belongs to the link column instead of
                // assuming an order among the backlink columns of the target.
                BacklinkColumn& backlinks = target.backlinks(table.log_link_backlink_column(cols[c].col));
                ASSERT_EQ(backlinks.size(), target.size());
                for (size_t row = 0; row < target.size(); ++row) {
                    std::multiset<size_t> actual;
                    for (size_t i = 0; i < backlinks.get_backlink_count(row); ++i)
                        actual.insert(backlinks.get_backlink(row, i));
                    // Looking up a target that nothing links to creates an empty set, so leftover
                    // backlinks on such rows fail here too.
                    ASSERT_EQ(actual, (expected_backlinks[{c, row}])) << "backlinks of column " << c << " row " << row;
                }
            }
            // Held views follow their rows, or are detached when their row went.
            for (auto& [id, view] : held) {
                const size_t row = model.index_of(0, id);
                ASSERT_EQ(view->is_attached(), row != npos);
                if (row != npos)
                    ASSERT_EQ(view->get_origin_row(), row);
                else
                    ASSERT_EQ(view->size(), 0u);
            }
        };

        for (int step = 0; step < 400; ++step) {
            const size_t t = rnd(2);
            LinkTable& table = group[t];
            const size_t n = table.size();
            // Out of 20, four values insert rows, seven change a link or list, five erase, three
            // swap and one may clear the table. An empty table always gets rows.
            const size_t op = rnd(20);
            if (op < 4 || n == 0) {
                const size_t row = rnd(n + 1), count = 1 + rnd(3);
                table.insert_rows(row, count);
                model.insert_rows(t, row, count);
            }
            else if (op < 11) {
                // A change of one link or list.
                std::vector<size_t> mine = model.columns_of(t);
                const size_t c = mine[rnd(mine.size())];
                LinkTable& target = group[cols[c].target];
                if (target.size() == 0)
                    continue;
                const size_t row = rnd(n);
                const Id origin_id = id_at(t, row);
                // Filled by the list branches and applied after them, because removing model rows
                // earlier would invalidate the reference to the cell.
                std::set<Id> going;
                if (cols[c].kind == col_type_Link) {
                    const size_t to = rnd(4) == 0 ? npos : random_target(c);
                    // Setting the link through the column does not remove a target that lost its
                    // last strong link, so the test has to do that itself with the returned old
                    // target.
                    const size_t old = table.link(cols[c].col).set_link(row, to);
                    auto& cell = model.cell(c, row);
                    cell.clear();
                    if (to != npos)
                        cell.push_back(id_at(cols[c].target, to));
                    // As the table does: an overwritten strong link may take its target along.
                    if (cols[c].strong && old != npos && target.get_backlink_count(old, true) == 0) {
                        const Id old_id = id_at(cols[c].target, old);
                        target.erase_row(old, false);
                        model.remove(model.closure({old_id}));
                    }
                }
                else {
                    // Changes through a list view cascade on their own, so the branches below work
                    // out the expected removals for the model and leave the table alone.
                    LinkViewRef view = table.list(cols[c].col).get(row);
                    if (t == 0 && c == 1 && rnd(3) == 0)
                        held[origin_id] = view;
                    auto& cell = model.cell(c, row);
                    const size_t size = view->size();
                    ASSERT_EQ(size, cell.size());
                    const size_t what = rnd(8);
                    // An empty list can only be inserted into; the other operations need an
                    // existing position. An insert may also go at the end, at pos == size.
                    if (what < 3 || size == 0) {
                        const size_t pos = rnd(size + 1), to = random_target(c);
                        view->insert(pos, to);
                        cell.insert(cell.begin() + std::ptrdiff_t(pos), id_at(cols[c].target, to));
                    }
                    else if (what == 3) {
                        const size_t pos = rnd(size), to = random_target(c);
                        const Id old_id = cell[pos];
                        view->set(pos, to);
                        cell[pos] = id_at(cols[c].target, to);
                        // Tested after the cell has its new value, so setting the same target
                        // again, or a second entry for it in the list, keeps the row.
                        if (cols[c].strong && model.strong_in_links(old_id, {}) == 0)
                            going = model.closure({old_id});
                    }
                    else if (what == 4) {
                        const size_t pos = rnd(size);
                        const Id old_id = cell[pos];
                        view->remove(pos);
                        cell.erase(cell.begin() + std::ptrdiff_t(pos));
                        if (cols[c].strong && model.strong_in_links(old_id, {}) == 0)
                            going = model.closure({old_id});
                    }
                    else if (what == 5) {
                        const size_t from = rnd(size), to = rnd(size);
                        // `to` counts in the list after the entry has been taken out: moving 0 to
                        // 2 in a, b, c, d gives b, c, a, d. The model erases and inserts in that
                        // order.
                        view->move(from, to);
                        const Id moved = cell[from];
                        cell.erase(cell.begin() + std::ptrdiff_t(from));
                        cell.insert(cell.begin() + std::ptrdiff_t(to), moved);
                    }
                    else if (what == 6) {
                        const size_t a = rnd(size), b = rnd(size);
                        view->swap(a, b);
                        std::swap(cell[a], cell[b]);
                    }
                    else {
                        // Keeps the old entries, because which of them lost their last strong link
                        // can be told only once the whole list is empty. The set merges repeated
                        // targets.
                        const std::vector<Id> old = cell;
                        view->clear();
                        cell.clear();
                        if (cols[c].strong) {
                            std::set<Id> seeds;
                            for (Id id : old)
                                if (model.strong_in_links(id, {}) == 0)
                                    seeds.insert(id);
                            going = model.closure(seeds);
                        }
                    }
                    model.remove(going);
                }
            }
            else if (op < 16) {
                const size_t row = rnd(n);
                const bool ordered = rnd(2) == 0;
                const Id id = id_at(t, row);
                table.erase_row(row, ordered);
                // The named row goes whatever still links to it. The closure is worked out while
                // the row is still in the model, since its links lead to the rows that go with it.
                model.remove(model.closure({id}), id, ordered);
            }
            else if (op < 19) {
                const size_t a = rnd(n), b = rnd(n);
                if (a == b)
                    continue;
                table.swap_rows(a, b);
                std::swap(model.tables[t][a], model.tables[t][b]);
            }
            else if (rnd(4) == 0) {
                // Every row of the cleared table is a seed, so the closure has to find additions
                // in the other table alone.
                std::set<Id> going;
                for (auto& r : model.tables[t])
                    going.insert(r.id);
                table.clear();
                model.remove(model.closure(going, t));
            }
            check(step);
            if (HasFatalFailure())
                return;
        }
        // The log of every change is well formed.
        const std::string log = repl.log();
        _impl::SimpleNoCopyInputStream in(log.data(), log.size());
        _impl::NullInstructionObserver observer;
        EXPECT_NO_THROW(_impl::TransactLogParser().parse(in, observer));
        // Releases the views while the group they came from is still alive.
        held.clear();
    }
    // repl is declared after alloc and so is destroyed first; the allocator must not keep a
    // pointer to it.
    alloc.set_replication(nullptr);
}

// The weak run expects no cascades at all: without strong columns closure() returns its seeds
// unchanged.
INSTANTIATE_TEST_SUITE_P(StrongAndWeak, LinkModelTest, ::testing::Values(true, false));

} // namespace

} // namespace test_column_link
