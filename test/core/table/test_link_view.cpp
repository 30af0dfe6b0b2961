#include "core/column/spec.hpp"
#include "core/exceptions.hpp"
#include "core/impl/input_stream.hpp"
#include "core/impl/transact_log_handler.hpp"
#include "core/impl/transact_log_parser.hpp"
#include "test/support/link_test_util.hpp"
#include "test/support/test_allocator.hpp"
#include "test/support/transact_log_test_util.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ombix;
using namespace ombix::test;

namespace test_link_view {

namespace {

constexpr size_t npos = size_t(-1);

std::vector<size_t> contents(const LinkView& view)
{
    std::vector<size_t> out;
    for (size_t i = 0; i < view.size(); ++i)
        out.push_back(view.get(i));
    return out;
}

void add(const LinkViewRef& view, size_t target_row)
{
    view->insert(view->size(), target_row);
}

/// The link-list instructions of a log, as text.
struct ListLogObserver : _impl::NullInstructionObserver {
    std::vector<std::string> ops;
    bool select_link_list(size_t col, size_t row, size_t) { return add("select", col, row); }
    bool link_list_set(size_t i, size_t t, size_t prior) { return add("set", i, t, prior); }
    bool link_list_insert(size_t i, size_t t, size_t prior) { return add("insert", i, t, prior); }
    bool link_list_move(size_t from, size_t to) { return add("move", from, to); }
    bool link_list_swap(size_t a, size_t b) { return add("swap", a, b); }
    bool link_list_erase(size_t i, size_t prior) { return add("erase", i, prior); }
    bool link_list_nullify(size_t i, size_t prior) { return add("nullify", i, prior); }
    bool link_list_clear(size_t prior) { return add("clear", prior); }

    template <class... A>
    bool add(const char* name, A... args)
    {
        std::string s = name;
        ((s += " " + std::to_string(args)), ...);
        ops.push_back(s);
        return true;
    }
};

struct ViewFixture : ::testing::Test {
    TestAllocator alloc;
    TestReplication repl;
    LinkGroup group{alloc, 3};
    LinkTable& origin = group[0];
    LinkTable& target = group[1];
    size_t col = origin.add_link_column(col_type_LinkList, target, false);
    LinkListColumn& lists = origin.list(col);
    BacklinkColumn& backlinks = target.backlinks(0);

    void SetUp() override
    {
        origin.insert_rows(0, 8);
        target.insert_rows(0, 6);
        repl.do_initiate_transact(1, false);
        alloc.set_replication(&repl);
    }
    void TearDown() override { alloc.set_replication(nullptr); }

    std::vector<std::string> log_ops()
    {
        const std::string log = repl.log();
        _impl::SimpleNoCopyInputStream in(log.data(), log.size());
        ListLogObserver observer;
        _impl::TransactLogParser().parse(in, observer);
        return observer.ops;
    }
    std::vector<size_t> origins_of(size_t row) const
    {
        std::vector<size_t> out;
        for (size_t i = 0; i < backlinks.get_backlink_count(row); ++i)
            out.push_back(backlinks.get_backlink(row, i));
        return out;
    }
};

using Ops = std::vector<std::string>;

TEST_F(ViewFixture, ChangesAreLoggedWithTheSizeBeforeThem)
{
    LinkViewRef view = lists.get(2);
    view->clear(); // no node: nothing happens, nothing is logged
    EXPECT_EQ(lists.get(2)->size(), 0u);
    EXPECT_EQ(lists.get_tree().get(2), 0);

    view->insert(0, 4); // creates the node and writes it into the cell first
    EXPECT_NE(lists.IntegerColumn::get(2), 0);
    view->insert(0, 1);
    view->insert(2, 5); // [1, 4, 5]
    view->set(0, 3);    // [3, 4, 5]
    view->move(0, 2);   // [4, 5, 3]
    EXPECT_EQ(contents(*view), (std::vector<size_t>{4, 5, 3}));
    view->move(2, 0); // [3, 4, 5]
    EXPECT_EQ(contents(*view), (std::vector<size_t>{3, 4, 5}));
    view->swap(2, 0); // logged as (0, 2)
    view->move(1, 1); // nothing
    view->swap(1, 1); // nothing
    view->remove(1);
    EXPECT_EQ(contents(*view), (std::vector<size_t>{5, 3}));
    EXPECT_EQ(view->find(3), 1u);
    EXPECT_EQ(view->find(4), npos);
    view->clear();
    EXPECT_EQ(view->find(3), npos);
    EXPECT_EQ(log_ops(), (Ops{"select 0 2", "insert 0 4 0", "insert 0 1 1", "insert 2 5 2", "set 0 3 3", "move 0 2",
                              "move 2 0", "swap 0 2", "erase 1 3", "clear 2"}));
    EXPECT_EQ(lists.IntegerColumn::get(2), 0);
    for (size_t t = 0; t < target.size(); ++t)
        EXPECT_EQ(backlinks.get(t), 0) << t;
}

TEST_F(ViewFixture, RemovingTheOnlyLinkKeepsTheNodeAndNullifyingItFreesIt)
{
    LinkViewRef view = lists.get(0);
    add(view, 2);
    view->remove(0);
    EXPECT_TRUE(view->is_attached());
    EXPECT_EQ(view->size(), 0u);
    EXPECT_NE(lists.IntegerColumn::get(0), 0);

    add(view, 2);
    add(view, 4);
    add(view, 2);
    EXPECT_EQ(origins_of(2), (std::vector<size_t>{0, 0}));
    view->remove(0); // one of the two links to 2
    EXPECT_EQ(origins_of(2), (std::vector<size_t>{0}));
    add(view, 4);                          // [4, 2, 4]
    target.remove_row(4, false, false);    // row 5 moves over 4; both links to 4 go, one by one
    EXPECT_EQ(contents(*view), (std::vector<size_t>{2}));
    target.remove_row(2, true, false);
    EXPECT_EQ(view->size(), 0u);
    EXPECT_EQ(lists.IntegerColumn::get(0), 0); // the last nullified link takes the node
    Ops ops = log_ops();
    Ops tail(ops.end() - 3, ops.end());
    EXPECT_EQ(tail, (Ops{"nullify 0 3", "nullify 1 2", "nullify 0 1"}));
}

TEST_F(ViewFixture, MoveAndSwapCheckTheirArguments)
{
    LinkViewRef view = lists.get(1);
    EXPECT_THROW(view->move(0, 0), LogicError); // an empty list has no index
    add(view, 1);
    try {
        view->swap(0, 1);
        FAIL();
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::link_index_out_of_range);
    }
    origin.remove_row(1, true, false);
    EXPECT_FALSE(view->is_attached());
    EXPECT_EQ(view->size(), 0u);
    try {
        view->move(0, 0);
        FAIL();
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::detached_accessor);
    }
    LinkViewRef detached = LinkView::new_detached();
    EXPECT_FALSE(detached->is_attached());
    EXPECT_EQ(detached->size(), 0u);
    EXPECT_THROW(detached->swap(0, 0), LogicError);
}

// Every change checks its arguments in every build, and a refused one changes
// nothing: not the list, not the backlinks, not the log.
TEST_F(ViewFixture, ChangesCheckTheirArgumentsInEveryBuild)
{
    using Call = void (*)(LinkView&);
    const struct {
        const char* what;
        Call call;
        LogicError::ErrorKind kind;
    } attached_cases[] = {
        {"insert past the size", [](LinkView& v) { v.insert(2, 0); }, LogicError::link_index_out_of_range},
        {"insert of a target past the end", [](LinkView& v) { v.insert(0, 6); },
         LogicError::target_row_index_out_of_range},
        {"insert of npos", [](LinkView& v) { v.insert(1, npos); }, LogicError::target_row_index_out_of_range},
        {"set at the size", [](LinkView& v) { v.set(1, 0); }, LogicError::link_index_out_of_range},
        {"set to a target past the end", [](LinkView& v) { v.set(0, 6); }, LogicError::target_row_index_out_of_range},
        {"remove at the size", [](LinkView& v) { v.remove(1); }, LogicError::link_index_out_of_range},
    };
    LinkViewRef view = lists.get(1);
    add(view, 3);
    const Ops logged = log_ops();
    for (const auto& c : attached_cases) {
        SCOPED_TRACE(c.what);
        try {
            c.call(*view);
            ADD_FAILURE() << "no exception";
        }
        catch (const LogicError& e) {
            EXPECT_EQ(e.kind(), c.kind);
        }
        EXPECT_EQ(contents(*view), std::vector<size_t>{3});
        EXPECT_EQ(origins_of(3), std::vector<size_t>{1});
        EXPECT_EQ(log_ops(), logged);
    }

    const Call detached_cases[] = {
        [](LinkView& v) { v.insert(0, 0); }, [](LinkView& v) { v.set(0, 0); },
        [](LinkView& v) { v.remove(0); },    [](LinkView& v) { v.clear(); },
        [](LinkView& v) { v.remove_all_target_rows(); },
    };
    origin.remove_row(1, true, false);
    ASSERT_FALSE(view->is_attached());
    LinkViewRef never_attached = LinkView::new_detached();
    for (const LinkViewRef& v : {view, never_attached}) {
        for (Call call : detached_cases) {
            try {
                call(*v);
                ADD_FAILURE() << "no exception";
            }
            catch (const LogicError& e) {
                EXPECT_EQ(e.kind(), LogicError::detached_accessor);
            }
        }
    }
    EXPECT_EQ(target.size(), 6u);
}

TEST_F(ViewFixture, ViewsAreSharedAndFollowTheirRows)
{
    LinkViewRef a = lists.get(3);
    EXPECT_EQ(lists.get(3), a);
    add(a, 1);
    a.reset();
    LinkViewRef again = lists.get(3); // a new view, in the dead entry's slot
    EXPECT_EQ(contents(*again), (std::vector<size_t>{1}));

    LinkViewRef v2 = lists.get(2), v5 = lists.get(5), v7 = lists.get(7);
    add(v7, 4);
    // The last row moves over row 2: row 2's view goes, row 7's view now reads row 2.
    origin.remove_row(2, false, false);
    EXPECT_FALSE(v2->is_attached());
    EXPECT_EQ(v7->get_origin_row(), 2u);
    EXPECT_EQ(contents(*v7), (std::vector<size_t>{4}));
    EXPECT_EQ(origins_of(4), (std::vector<size_t>{2}));
    EXPECT_EQ(lists.get(2), v7);

    origin.swap_rows(2, 5);
    EXPECT_EQ(v7->get_origin_row(), 5u);
    EXPECT_EQ(v5->get_origin_row(), 2u);
    EXPECT_EQ(lists.get(5), v7);
    EXPECT_EQ(origins_of(4), (std::vector<size_t>{5}));

    origin.insert_rows(0, 2);
    EXPECT_EQ(v7->get_origin_row(), 7u);
    EXPECT_EQ(again->get_origin_row(), 5u);
    EXPECT_EQ(origins_of(4), (std::vector<size_t>{7}));
    EXPECT_EQ(origins_of(1), (std::vector<size_t>{5}));
    origin.insert_rows(origin.size(), 3); // appending moves nothing
    EXPECT_EQ(v7->get_origin_row(), 7u);

    origin.remove_row(0, true, false);
    EXPECT_EQ(v7->get_origin_row(), 6u);
    add(v7, 0); // still works at its new row
    EXPECT_EQ(origins_of(0), (std::vector<size_t>{6}));

    lists.clear(origin.size(), false);
    EXPECT_FALSE(v7->is_attached());
    EXPECT_FALSE(again->is_attached());
    for (size_t t = 0; t < target.size(); ++t)
        EXPECT_EQ(backlinks.get(t), 0) << t;
}

TEST_F(ViewFixture, ReplayedChangesRekeyTheCache)
{
    std::vector<LinkViewRef> views;
    for (size_t r = 0; r < 8; ++r)
        views.push_back(lists.get(r));
    lists.adjust_accessors_move_over(7, 3);
    EXPECT_TRUE(target.dirty);
    EXPECT_FALSE(views[3]->is_attached());
    EXPECT_EQ(lists.get(3), views[7]);
    // A move of row 2 to row 5: row 2's view goes with it; rows 3..5 come down by one.
    lists.adjust_accessors_move_row(2, 5);
    EXPECT_TRUE(views[2]->is_attached());
    EXPECT_EQ(lists.get(5), views[2]);
    EXPECT_EQ(lists.get(2), views[7]);
    EXPECT_EQ(lists.get(4), views[5]);
    EXPECT_EQ(lists.get(6), views[6]);

    lists.adjust_accessors_swap_rows(0, 1);
    EXPECT_EQ(lists.get(0), views[1]);
    lists.adjust_accessors_erase_row(0);
    EXPECT_FALSE(views[1]->is_attached());
    EXPECT_EQ(lists.get(0), views[0]);
    lists.adjust_accessors_insert_rows(0, 2);
    EXPECT_EQ(lists.get(2), views[0]);

    // The refresh after a replay re-seats every view at its key and re-reads
    // the weak-links flag.
    ColumnSpec spec(alloc);
    spec.init_from_ref(ColumnSpec::create_empty_spec(alloc).m_ref);
    spec.insert_column(col, col_type_LinkList, "list", col_attr_StrongLinks);
    EXPECT_TRUE(lists.get_weak_links());
    lists.refresh_accessor_tree(col, spec);
    EXPECT_FALSE(lists.get_weak_links());
    EXPECT_EQ(views[0]->get_origin_row(), 2u);

    target.dirty = false;
    lists.adjust_accessors_merge_rows(2, 7);
    EXPECT_FALSE(target.dirty);
    EXPECT_EQ(views[0]->get_origin_row(), 7u);
    lists.adjust_accessors_clear();
    EXPECT_FALSE(views[0]->is_attached());
    EXPECT_FALSE(views[7]->is_attached());
}

TEST_F(ViewFixture, ChangesBumpTheVersionsOfLinkedTables)
{
    LinkViewRef view = lists.get(0);
    const uint64_t before = group.version_counter;
    add(view, 3);
    EXPECT_EQ(group.version_counter, before + 1);
    EXPECT_EQ(origin.version(), group.version_counter);
    EXPECT_EQ(target.version(), group.version_counter); // through the link column
}

TEST_F(ViewFixture, RemoveAllTargetRowsRemovesThemFromTheTargetTable)
{
    LinkViewRef view = lists.get(0);
    LinkViewRef other = lists.get(1);
    add(view, 1);
    add(view, 4);
    add(view, 1);
    add(other, 4);
    add(other, 5);
    view->remove_all_target_rows();
    EXPECT_EQ(target.size(), 4u);
    EXPECT_EQ(view->size(), 0u);
    // Row 5 moved over row 4, then row 4 (old 5)... whatever moved, `other` still links to old row 5.
    EXPECT_EQ(other->size(), 1u);
    EXPECT_EQ(origins_of(other->get(0)), (std::vector<size_t>{1}));
}

// ---- cascades

struct CascadeFixture : ::testing::Test {
    TestAllocator alloc;
    LinkGroup group{alloc, 3};
    LinkTable& a = group[0];
    LinkTable& b = group[1];
    LinkTable& c = group[2];
    size_t ab = a.add_link_column(col_type_Link, b, true);
    size_t bc = b.add_link_column(col_type_LinkList, c, true);
    size_t ca = c.add_link_column(col_type_Link, a, true);
    size_t cc = c.add_link_column(col_type_Link, c, false);

    void SetUp() override
    {
        a.insert_rows(0, 3);
        b.insert_rows(0, 3);
        c.insert_rows(0, 3);
    }
};

TEST_F(CascadeFixture, AChainGoesWithItsOnlyStrongOrigin)
{
    // a0 -> b1 -> c2 ; a1 -> b1 (a second strong origin of b1)
    a.link(ab).set_link(0, 1);
    add(b.list(bc).get(1), 2);
    a.erase_row(0, true);
    EXPECT_EQ(b.size(), 2u);
    EXPECT_EQ(c.size(), 2u); // c2 went with b1

    // a1 (old a2) -> b0 -> c0, and c1 also held by c's weak self-link
    a.link(ab).set_link(1, 0);
    add(b.list(bc).get(0), 0);
    c.link(cc).set_link(1, 0);
    a.erase_row(1, false);
    EXPECT_EQ(b.size(), 1u);
    EXPECT_EQ(c.size(), 1u); // a weak link keeps nothing
    EXPECT_TRUE(c.link(cc).is_null_link(0)); // the weak link into the removed row was nullified
}

TEST_F(CascadeFixture, AChainStopsAtARowWithAnotherStrongOrigin)
{
    a.link(ab).set_link(0, 0);
    add(b.list(bc).get(0), 1);
    add(b.list(bc).get(2), 1);
    a.erase_row(0, false);
    EXPECT_EQ(b.size(), 2u);
    EXPECT_EQ(c.size(), 3u);
    EXPECT_EQ(c.backlinks(c.num_columns() - 1).get_backlink_count(1), 0u); // weak self-link backlinks untouched
}

TEST_F(CascadeFixture, ACycleIsPlannedOnce)
{
    // a0 -> b0 -> c0 -> a0
    a.link(ab).set_link(0, 0);
    add(b.list(bc).get(0), 0);
    c.link(ca).set_link(0, 0);
    CascadeContext context;
    context.record_links = true;
    context.rows.emplace_back(0 << 1 | 1, 0);
    a.collect_cascade_rows(0, context);
    EXPECT_EQ(context.rows, (std::vector<std::pair<size_t, size_t>>{{1, 0}, {2, 0}, {4, 0}}));
    // Every link of the cycle was broken (c0 -> a0 while collecting c0) before
    // the backlink column of its target was visited: none is listed.
    EXPECT_TRUE(context.links.empty());
    a.remove_cascade_rows(context);
    EXPECT_EQ(a.size(), 2u);
    EXPECT_EQ(b.size(), 2u);
    EXPECT_EQ(c.size(), 2u);
}

TEST_F(CascadeFixture, ALinkFromASurvivingRowIsListedOnce)
{
    a.link(ab).set_link(0, 2);
    c.link(cc).set_link(1, 2); // weak, from a surviving row
    add(b.list(bc).get(2), 2);
    CascadeContext context;
    context.record_links = true;
    context.rows.emplace_back(0, 0);
    a.collect_cascade_rows(0, context);
    ASSERT_EQ(context.links.size(), 1u);
    EXPECT_EQ(context.links[0].origin_table, &c);
    EXPECT_EQ(context.links[0].origin_col_ndx, cc);
    EXPECT_EQ(context.links[0].origin_row, 1u);
    EXPECT_EQ(context.links[0].old_target_row, 2u);
}

TEST_F(CascadeFixture, ClearingATablePlansOnlyRowsOfOtherTables)
{
    // b's strong list links into c; c links strongly into a: clearing b takes
    // the c rows only b held, and with them the a rows only they held.
    add(b.list(bc).get(0), 0);
    add(b.list(bc).get(0), 1);
    add(b.list(bc).get(2), 1);
    c.link(ca).set_link(0, 2);
    a.link(ab).set_link(1, 0); // a1 -> b0: b0 goes anyway
    c.link(cc).set_link(2, 1);
    b.clear();
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(c.size(), 1u); // c2 had no strong origin to lose
    EXPECT_EQ(a.size(), 2u); // a2 went with c0
    EXPECT_TRUE(a.link(ab).is_null_link(1));
    EXPECT_TRUE(c.link(cc).is_null_link(0));
}

TEST_F(CascadeFixture, LinkViewChangesCascadeForStrongListsOnly)
{
    LinkViewRef list = b.list(bc).get(1);
    add(list, 0);
    add(list, 1);
    add(list, 0);
    c.link(ca).set_link(1, 2); // c1 -> a2: a2 goes with c1
    list->set(0, 2);           // one link to c0 is left
    EXPECT_EQ(c.size(), 3u);
    list->remove(1);            // c1 loses its only strong link
    EXPECT_EQ(c.size(), 2u);
    EXPECT_EQ(a.size(), 2u);
    EXPECT_EQ(contents(*list), (std::vector<size_t>{1, 0})); // c2 moved over c1
    list->set(0, 1);            // to the target it already holds: no cascade
    EXPECT_EQ(c.size(), 2u);
    list->clear();
    EXPECT_EQ(c.size(), 0u);
    EXPECT_EQ(list->size(), 0u);
    EXPECT_TRUE(list->is_attached());
}

TEST_F(CascadeFixture, ClearingAListWhoseTargetsLinkBackDoesNotCollectItAgain)
{
    // b0's list holds c0 and c1; c0 links strongly to a0, and a0 -> b0 is b0's only origin.
    LinkViewRef list = b.list(bc).get(0);
    add(list, 0);
    add(list, 1);
    c.link(ca).set_link(0, 0);
    a.link(ab).set_link(0, 0);
    list->clear(); // c0, c1, then a0 (only c0 held it), then b0 (only a0 held it)
    EXPECT_EQ(c.size(), 1u);
    EXPECT_EQ(a.size(), 2u);
    EXPECT_EQ(b.size(), 2u);
    EXPECT_FALSE(list->is_attached());
}

} // namespace

} // namespace test_link_view
