/*
 * Exercises moving accessors (tables, link lists, rows, views and queries) from one SharedGroup
 * session to another on the same file. The usual path has two steps: the source session turns an
 * accessor into a detached copy, a patch or a package, and the target session then applies or
 * imports it, often on another thread, and gets an accessor bound to its own group. Both sessions
 * must be reading the same version, so the tests call begin_read on both before exporting, except
 * where a version mismatch is what they check. The fixture writes one small database per test, and
 * the expected ids and row numbers are worked out from its contents.
 */
#include "core/exceptions.hpp"
#include "core/group/group_shared.hpp"
#include "core/query/query.hpp"
#include "core/query/table_view.hpp"
#include "core/table/descriptor.hpp"
#include "core/table/handover_patch.hpp"
#include "core/table/row.hpp"
#include "core/table/table.hpp"
#include "core/util/file.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

using namespace ombix;

namespace {

// A file with three tables: "a" (id, links into "b") and "b" (id), where row
// r of "a" links to the rows of "b" below r; and "s" (subtables of (k, inner
// subtables), mixed cells holding tables), where row r's subtable has r + 1
// rows with k = 10 r + i.
class Handover : public ::testing::Test {
protected:
    // Builds the database in a fresh temporary directory and commits it before a test opens its
    // own sessions. The order in which tables are added matters: a, b and s get the numbers 0, 1
    // and 2, which later tests compare with the table number in patches.
    void SetUp() override
    {
        // mkdtemp overwrites the trailing X characters in place, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/ombix_handover_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_path = m_dir + "/db.ombix";
        SharedGroup sg(m_path);
        Group& g = sg.begin_write();
        TableRef a = g.add_table("a");
        TableRef b = g.add_table("b");
        a->add_column(type_Int, "id");
        a->add_column_link(type_LinkList, "links", *b);
        b->add_column(type_Int, "id");
        b->insert_empty_row(0, 10);
        a->insert_empty_row(0, 10);
        for (size_t r = 0; r < 10; ++r) {
            a->set_int(0, r, int64_t(100 + r));
            b->set_int(0, r, int64_t(200 + r));
            LinkViewRef list = a->get_linklist(1, r);
            // Row 0 links to nothing and row 6 links to rows 0 to 5. Seen from the other side, row
            // t of b is linked from the rows of a above t, so row 3 has backlinks from rows 4 to
            // 9.
            for (size_t t = 0; t < r; ++t)
                list->insert(t, t);
        }
        TableRef s = g.add_table("s");
        DescriptorRef sub, inner;
        s->add_column(type_Table, "sub", &sub);
        sub->add_column(type_Int, "k");
        sub->add_column(type_Table, "inner", &inner);
        inner->add_column(type_Int, "z");
        s->add_column(type_Mixed, "m");
        s->insert_empty_row(0, 3);
        for (size_t r = 0; r < 3; ++r) {
            TableRef t = s->get_subtable(0, r);
            t->insert_empty_row(0, r + 1);
            for (size_t i = 0; i <= r; ++i)
                t->set_int(0, i, int64_t(10 * r + i));
            // Gives the first inner table of each subtable two rows, so that a second nesting
            // level really exists for the test that hands over a subtable of a subtable.
            t->get_subtable(1, 0)->insert_empty_row(0, 2);
            s->set_mixed(1, r, Mixed(Mixed::SubtableTag()));
        }
        sg.commit();
    }
    void TearDown() override { util::remove_dir_recursive(m_dir); }

    /// A commit that changes nothing but the version.
    void commit_new_version()
    {
        // Uses a session of its own, closed on return, so a read transaction that a test already
        // holds stays on the older version. The write raises the id in row 0 of b from 200 to 201.
        SharedGroup sg(m_path);
        Group& g = sg.begin_write();
        g.get_table_by_name("b")->add_int(0, 0, 1);
        sg.commit();
    }

    std::string m_dir, m_path;
};

TEST_F(Handover, TableGoesToAnotherThreadsSessionAtTheSameVersion)
{
    SharedGroup source(m_path), target(m_path);
    source.begin_read();
    target.begin_read();
    TableRef b = source.get_group().get_table_by_name("b");
    auto package = source.export_table_for_handover(b);

    TableRef received;
    // Joining at once means `received` is written before the main thread reads it, and that the
    // two threads never use the sessions at the same time.
    std::thread([&] { received = target.import_table_from_handover(std::move(package)); }).join();
    ASSERT_TRUE(received);
    // The imported accessor is not the source's object but the very one the target group hands out
    // for b, so both sessions can go on using their own.
    EXPECT_NE(received.get(), b.get());
    EXPECT_EQ(received.get(), target.get_group().get_table_by_name("b").get());
    ASSERT_EQ(received->size(), b->size());
    for (size_t r = 0; r < b->size(); ++r)
        EXPECT_EQ(received->get_int(0, r), b->get_int(0, r));

    // No table hands over as no table.
    auto none = source.export_table_for_handover(TableRef());
    EXPECT_FALSE(target.import_table_from_handover(std::move(none)));
}

TEST_F(Handover, PackagesOfAnotherVersionAreRefused)
{
    SharedGroup source(m_path), target(m_path);
    // The order of the next three calls creates the mismatch: the source fixes its version first,
    // the commit makes a newer one, and the target then reads that.
    source.begin_read();
    commit_new_version();
    target.begin_read(); // a newer version than the source's

    TableRef a = source.get_group().get_table_by_name("a");
    EXPECT_THROW(target.import_table_from_handover(source.export_table_for_handover(a)), SharedGroup::BadVersion);
    LinkViewRef list = a->get_linklist(1, 3);
    EXPECT_THROW(target.import_linkview_from_handover(source.export_linkview_for_handover(list)),
                 SharedGroup::BadVersion);

    // Exporting needs a read transaction.
    SharedGroup idle(m_path);
    try {
        idle.export_table_for_handover(a);
        ADD_FAILURE() << "no exception";
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::wrong_transact_state);
    }
    // A write transaction does not count as a read transaction here: the export is refused in this
    // state too. The rollback then ends the transaction with nothing written.
    idle.begin_write();
    EXPECT_THROW(idle.export_linkview_for_handover(list), LogicError);
    idle.rollback();
}

TEST_F(Handover, LinkListsGoOverAttachedOrDetached)
{
    SharedGroup source(m_path), target(m_path);
    source.begin_read();
    target.begin_read();
    TableRef a = source.get_group().get_table_by_name("a");

    LinkViewRef list = a->get_linklist(1, 6);
    LinkViewRef received = target.import_linkview_from_handover(source.export_linkview_for_handover(list));
    ASSERT_TRUE(received && received->is_attached());
    // get_origin_table is compared as a LinkedTable, so the table from the target group is cast to
    // that type to make the two pointers comparable.
    EXPECT_EQ(&received->get_origin_table(),
              static_cast<LinkedTable*>(target.get_group().get_table_by_name("a").get()));
    EXPECT_EQ(received->get_origin_row(), 6u);
    ASSERT_EQ(received->size(), list->size());
    for (size_t i = 0; i < list->size(); ++i)
        EXPECT_EQ(received->get(i), list->get(i));

    // A detached list and a null one stay distinct across the hand-over: the first arrives as a
    // non-null, detached list of size 0, the second as null.
    LinkViewRef detached = target.import_linkview_from_handover(
        source.export_linkview_for_handover(LinkView::new_detached()));
    ASSERT_TRUE(detached);
    EXPECT_FALSE(detached->is_attached());
    EXPECT_EQ(detached->size(), 0u);

    EXPECT_FALSE(target.import_linkview_from_handover(source.export_linkview_for_handover(nullptr)));
}

TEST_F(Handover, RowAccessorsAreRecreatedOnTheSameRow)
{
    SharedGroup source(m_path), target(m_path);
    source.begin_read();
    target.begin_read();
    TableRef a = source.get_group().get_table_by_name("a");
    RowAccessor row(*a, 7), detached;

    std::unique_ptr<RowAccessorHandoverPatch> patch, detached_patch;
    // This constructor does two things: it leaves `copy` detached and fills `patch` with the row
    // index and a nested table patch. A detached row still gets a patch, but one without a table,
    // which is how its state is carried over.
    RowAccessor copy(row, patch);
    RowAccessor detached_copy(detached, detached_patch);
    EXPECT_FALSE(copy.is_attached());
    ASSERT_TRUE(patch && patch->m_table);
    EXPECT_EQ(patch->m_row_ndx, 7u);
    ASSERT_TRUE(detached_patch);
    EXPECT_FALSE(detached_patch->m_table);

    std::thread([&] {
        copy.apply_patch(*patch, target.get_group());
        detached_copy.apply_patch(*detached_patch, target.get_group());
    }).join();
    TableRef received = target.get_group().get_table_by_name("a");
    EXPECT_EQ(copy.get_table(), received.get());
    EXPECT_EQ(copy.get_index(), 7u);
    EXPECT_EQ(received->get_int(0, copy.get_index()), 107);
    // The patch is passed by reference, so the object itself survives and just its nested table
    // patch is used up. Applying it a second time would therefore not find the table again.
    EXPECT_FALSE(patch->m_table); // consumed
    EXPECT_FALSE(detached_copy.is_attached());

    // A patch written by `generate_patch` alone does the same.
    RowAccessor again;
    // Writes the already spent patch anew from the source row, which is still attached because
    // making the copy did not change it.
    RowAccessor::generate_patch(row, patch);
    again.apply_patch(*patch, target.get_group());
    EXPECT_EQ(again.get_table(), received.get());
    EXPECT_EQ(again.get_index(), 7u);
}

// Reads column 0 of the parent table for the rows of a view, in view order, so that views from
// different groups can be compared by value. A negative source index names no row and is reported
// as -1 instead of being used for a lookup.
std::vector<int64_t> ids(const TableViewBase& v)
{
    std::vector<int64_t> out;
    for (size_t i = 0; i < v.size(); ++i) {
        const int64_t r = v.get_source_ndx(i);
        out.push_back(r < 0 ? -1 : v.get_parent()->get_int(0, size_t(r)));
    }
    return out;
}

// Runs the query and returns the ids in the order it finds them. The results are row numbers of
// the query's table, even when the query is restricted by a view, so they can be looked up in that
// table directly.
std::vector<int64_t> found_ids(Query& q)
{
    std::vector<int64_t> out;
    IntegerColumn rows(Allocator::default_instance());
    // find_all appends to an existing column, so an empty one is created first. Its storage is
    // released by the explicit destroy below, once the values have been copied out.
    rows.get_tree().init_from_ref(Allocator::default_instance(), IntegerColumn::create(Allocator::default_instance()));
    q.find_all(rows);
    for (size_t i = 0; i < rows.size(); ++i)
        out.push_back(q.get_table()->get_int(0, size_t(rows.get(i))));
    rows.destroy();
    return out;
}

TEST_F(Handover, ViewsGoOverByCopyStayOrMove)
{
    SharedGroup source(m_path), target(m_path);
    source.begin_read();
    target.begin_read();
    TableRef a = source.get_group().get_table_by_name("a");
    TableRef received_table = target.get_group().get_table_by_name("a");

    Query q(*a);
    q.greater(0, 102);
    // The limit is applied before the sort. Ids 103 to 109 match, the first six in table order are
    // 103 to 108, and sorting these in descending order gives 108 to 103; 109 never gets in.
    TableView view(q, 0, size_t(-1), 6);
    DescriptorOrdering order;
    order.append_sort(SortDescriptor(*a, {{0}}, {false}));
    view.apply_descriptor_ordering(order);
    const std::vector<int64_t> expected = {108, 107, 106, 105, 104, 103};
    ASSERT_EQ(ids(view), expected);

    // Applies the patch on another thread and checks what holds in every mode: the clone is
    // detached until then, the patch pointer is null afterwards, and the parent is the target's
    // table. Tests that look inside a patch must do so before calling this.
    auto hand_over = [&](std::unique_ptr<TableViewBase> copy, std::unique_ptr<TableViewHandoverPatch>& patch) {
        EXPECT_FALSE(copy->is_attached());
        std::thread([&] { copy->apply_handover_patch(patch, target.get_group()); }).join();
        EXPECT_FALSE(patch);
        EXPECT_EQ(copy->get_parent(), received_table.get());
        return copy;
    };
    // The copy and stay modes are called through a const view, since they leave the source's rows
    // alone; move empties the source and is called on the mutable view.
    const TableView& read_only = view;

    {
        std::unique_ptr<TableViewHandoverPatch> patch;
        auto copy = hand_over(read_only.clone_for_handover(patch, ConstPayloadMode::copy), patch);
        EXPECT_TRUE(copy->is_in_sync());
        EXPECT_EQ(ids(*copy), expected);
        EXPECT_EQ(copy->get_descriptor_ordering().size(), 1u);
        EXPECT_NE(dynamic_cast<TableView*>(copy.get()), nullptr);
    }
    {
        std::unique_ptr<TableViewHandoverPatch> patch;
        // With stay the rows are left behind, so the copy starts empty and out of sync. Syncing
        // runs the carried query in the target group and has to apply the limit and the sort again
        // to reach the same six ids.
        auto copy = hand_over(read_only.clone_for_handover(patch, ConstPayloadMode::stay), patch);
        EXPECT_EQ(copy->size(), 0u);
        EXPECT_FALSE(copy->is_in_sync());
        copy->sync_if_needed(); // with the carried query, limit and ordering
        EXPECT_EQ(ids(*copy), expected);
    }
    EXPECT_EQ(ids(view), expected);
    {
        std::unique_ptr<TableViewHandoverPatch> patch;
        auto copy = hand_over(view.clone_for_handover(patch, MutablePayloadMode::move), patch);
        EXPECT_TRUE(copy->is_in_sync());
        EXPECT_EQ(ids(*copy), expected);
        // The move leaves the source empty and out of sync but still usable: its query, limit and
        // ordering remain, so a sync brings the rows back.
        EXPECT_EQ(view.size(), 0u);
        EXPECT_FALSE(view.is_in_sync());
        view.sync_if_needed();
        EXPECT_EQ(ids(view), expected);
    }
    {
        // An empty ordering gives no ordering patch and stays empty.
        TableView unordered(q);
        std::unique_ptr<TableViewHandoverPatch> patch;
        auto clone = unordered.clone_for_handover(patch, MutablePayloadMode::move);
        EXPECT_FALSE(patch->m_ordering);
        // The clone took the rows with it, so the source is synced again before its ids serve as
        // the expected value below.
        unordered.sync_if_needed();
        auto copy = hand_over(std::move(clone), patch);
        EXPECT_TRUE(copy->is_in_sync());
        EXPECT_TRUE(copy->get_descriptor_ordering().is_empty());
        EXPECT_EQ(ids(*copy), ids(unordered));
    }
}

// Views of a link list and of backlinks carry their source: a copy that
// computes its own rows finds the same ones in the receiving group.
TEST_F(Handover, LinkListAndBacklinkViewsCarryTheirSource)
{
    SharedGroup source(m_path), target(m_path);
    source.begin_read();
    target.begin_read();
    TableRef a = source.get_group().get_table_by_name("a");
    TableRef b = source.get_group().get_table_by_name("b");

    TableView list_view(a->get_linklist(1, 6));
    // Column 1 of a holds the link lists. Rows 4 to 9 of a link to row 3 of b, which gives the ids
    // 104 to 109, and the parent of this view is a, while that of the list view is b.
    TableView backlinks = b->get_backlink_view(3, *a, 1);
    ASSERT_EQ(ids(list_view), (std::vector<int64_t>{200, 201, 202, 203, 204, 205}));
    ASSERT_EQ(ids(backlinks), (std::vector<int64_t>{104, 105, 106, 107, 108, 109}));

    for (TableView* view : {&list_view, &backlinks}) {
        for (ConstPayloadMode mode : {ConstPayloadMode::copy, ConstPayloadMode::stay}) {
            std::unique_ptr<TableViewHandoverPatch> patch;
            std::unique_ptr<TableViewBase> copy = static_cast<const TableView*>(view)->clone_for_handover(patch, mode);
            // The patch records one source or the other: the link list for a list view, the linked
            // row for a backlink view.
            EXPECT_EQ(bool(patch->m_link_list), view == &list_view);
            EXPECT_EQ(bool(patch->m_linked_row), view == &backlinks);
            std::thread([&] { copy->apply_handover_patch(patch, target.get_group()); }).join();
            EXPECT_EQ(copy->is_in_sync(), mode == ConstPayloadMode::copy);
            copy->sync_if_needed();
            EXPECT_EQ(ids(*copy), ids(*view));
            // Both views happen to hold ascending rows, yet neither reports table order, and the
            // copies must keep it that way.
            EXPECT_FALSE(copy->is_in_table_order());
            EXPECT_EQ(copy->get_parent(), target.get_group().get_table_by_name(view == &list_view ? "b" : "a").get());
        }
    }
}

TEST_F(Handover, QueriesGoOverWithTheirRestrictionAndConditions)
{
    SharedGroup source(m_path), target(m_path);
    source.begin_read();
    target.begin_read();
    Group& received_group = target.get_group();
    TableRef a = source.get_group().get_table_by_name("a");
    TableRef b = source.get_group().get_table_by_name("b");

    // Restricted by a borrowed view of b sorted by id descending.
    Query base(*b);
    base.less(0, 208);
    TableView restricting(base);
    DescriptorOrdering order;
    order.append_sort(SortDescriptor(*b, {{0}}, {false}));
    restricting.apply_descriptor_ordering(order);
    // The query borrows `restricting` by pointer, so the view has to outlive it. Its rows are the
    // ids 207 down to 200, of which the conditions below leave 207, 206, 204, 203 and 202, still
    // in the view's order.
    Query by_view(*b, &restricting);
    by_view.greater(0, 201).not_equal(0, 205);
    // Restricted by a link list of a (row 9 links to rows 0..8 of b).
    Query by_list(*b, a->get_linklist(1, 9));
    // The list offers the ids 200 to 208, and the two conditions keep 203 to 206. The group makes
    // the hand-over carry a nested condition as well.
    by_list.group().greater(0, 202).end_group().less(0, 207);
    // No restriction, no conditions.
    Query plain(*b);

    for (Query* q : {&by_view, &by_list, &plain}) {
        const std::vector<int64_t> expected = found_ids(*q);
        QueryHandoverPatch patch;
        // The copy has no table until the patch is applied. With stay, the restricting view goes
        // over without its rows, which is why the loop syncs it before searching.
        Query copy(*static_cast<const Query*>(q), patch, ConstPayloadMode::stay);
        EXPECT_FALSE(copy.get_table());
        EXPECT_EQ(bool(patch.m_table_view_data), q == &by_view);
        EXPECT_EQ(bool(patch.m_link_view_data), q == &by_list);
        std::thread([&] { copy.apply_patch(patch, received_group); }).join();
        EXPECT_TRUE(patch.m_node_data.empty());
        EXPECT_FALSE(patch.m_table_view_data || patch.m_link_view_data || patch.m_table);
        EXPECT_EQ(copy.get_table().get(), received_group.get_table_by_name("b").get());
        EXPECT_EQ(copy.is_restricted(), q != &plain);
        if (q == &by_view) {
            // The copy owns its restricting view, which computes its rows when synced.
            ASSERT_NE(copy.get_restricting_table_view(), nullptr);
            EXPECT_NE(copy.get_restricting_table_view(), &restricting);
            copy.sync_view_if_needed();
        }
        EXPECT_EQ(found_ids(copy), expected);
        EXPECT_EQ(copy.count(), expected.size());
    }
    EXPECT_EQ(found_ids(by_view), (std::vector<int64_t>{207, 206, 204, 203, 202}));

    // A mutable hand-over moves the restricting view's rows to the copy.
    QueryHandoverPatch patch;
    // This comes last because it empties `restricting`, which `by_view` still borrows. The copy
    // needs no sync here, as it received the rows themselves.
    Query moved(by_view, patch, MutablePayloadMode::move);
    EXPECT_EQ(restricting.size(), 0u);
    moved.apply_patch(patch, received_group);
    EXPECT_TRUE(moved.get_restricting_table_view()->is_in_sync());
    EXPECT_EQ(found_ids(moved), (std::vector<int64_t>{207, 206, 204, 203, 202}));
}

TEST_F(Handover, FirstLevelSubtablesAndTheirRowsGoOver)
{
    SharedGroup source(m_path), target(m_path);
    source.begin_read();
    target.begin_read();
    TableRef s = source.get_group().get_table_by_name("s");
    TableRef received_s = target.get_group().get_table_by_name("s");

    TableRef sub = s->get_subtable(0, 2);
    auto package = source.export_table_for_handover(sub);
    // A first-level subtable is named by its parent's table number plus column and row, here table
    // 2, column 0, row 2. The patch is read before the package is moved into the import.
    ASSERT_TRUE(package.m_patch);
    EXPECT_TRUE(package.m_patch->m_is_sub_table);
    EXPECT_EQ(package.m_patch->m_table_num, 2u);
    EXPECT_EQ(package.m_patch->m_col_ndx, 0u);
    EXPECT_EQ(package.m_patch->m_row_ndx, 2u);
    TableRef received = target.import_table_from_handover(std::move(package));
    EXPECT_EQ(received.get(), received_s->get_subtable(0, 2).get());
    ASSERT_EQ(received->size(), 3u);
    // Row 1 of the subtable in row 2 holds 10 * 2 + 1 = 21.
    EXPECT_EQ(received->get_int(0, 1), 21);

    // A row patch contains a table patch, so rows of a first-level subtable can be handed over in
    // the same way as rows of a group table.
    RowAccessor row(*sub, 1);
    std::unique_ptr<RowAccessorHandoverPatch> patch;
    RowAccessor copy(row, patch);
    copy.apply_patch(*patch, target.get_group());
    EXPECT_EQ(copy.get_table(), received.get());
    EXPECT_EQ(copy.get_index(), 1u);

    // Neither a subtable of a subtable nor a table in a mixed cell has a name.
    const struct {
        TableRef table;
        const char* message;
    } cases[] = {
        {sub->get_subtable(1, 0), "Table handover failed: only first level subtables supported"},
        {s->get_subtable(1, 0), "Table handover failed: not a group level table"},
    };
    for (const auto& c : cases) {
        // A null table would export without an error, so the case is meaningful just when the
        // nested table really exists.
        ASSERT_TRUE(c.table);
        try {
            source.export_table_for_handover(c.table);
            ADD_FAILURE() << "no exception for " << c.message;
        }
        catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST_F(Handover, TablePatchesNameOnlyGroupTablesAndAreConsumed)
{
    TableRef free_standing = Table::create();
    std::unique_ptr<TableHandoverPatch> patch;
    try {
        Table::generate_handover_patch(free_standing.get(), patch);
        ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Table handover failed: not a group level table");
    }
    // Null is not an error, unlike a free-standing table: it simply yields no patch.
    Table::generate_handover_patch(nullptr, patch);
    EXPECT_FALSE(patch);

    SharedGroup sg(m_path);
    sg.begin_read();
    Group& group = sg.get_group();
    TableRef b = group.get_table_by_name("b");
    Table::generate_handover_patch(b.get(), patch);
    ASSERT_TRUE(patch);
    EXPECT_FALSE(patch->m_is_sub_table);
    EXPECT_EQ(patch->m_table_num, 1u);

    Group unattached;
    // A failed call must leave the patch in place, so that the same patch can be applied to the
    // proper group afterwards.
    EXPECT_THROW(Table::create_from_handover_patch(patch, unattached), LogicError);
    EXPECT_TRUE(patch); // kept when nothing was made

    EXPECT_EQ(Table::create_from_handover_patch(patch, group).get(), b.get());
    EXPECT_FALSE(patch);
    // The spent patch is now a null pointer, and creating from that returns no table instead of
    // throwing.
    EXPECT_FALSE(Table::create_from_handover_patch(patch, group)); // consumed

    patch = std::make_unique<TableHandoverPatch>();
    // The group holds three tables, so 0 to 2 are the valid numbers and 5 is out of range.
    patch->m_table_num = 5;
    try {
        Table::create_from_handover_patch(patch, group);
        ADD_FAILURE() << "no exception";
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::table_index_out_of_range);
    }
}

} // namespace
