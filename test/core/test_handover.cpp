/*
 * Tests passing tables, link lists and row accessors from one SharedGroup session to another on
 * the same database file. One side writes a package or patch that records where the object is,
 * such as a table number or row index; the other resolves it in its own group, so the result is an
 * accessor of the receiving session. Both sessions must read the same version for a package to be
 * accepted. The fixture builds a new file for each test, and the tests also cover null and
 * detached input, wrong transaction states and patches that are used up by a successful import.
 */
#include "core/exceptions.hpp"
#include "core/group_shared.hpp"
#include "core/handover_patch.hpp"
#include "core/row.hpp"
#include "core/table.hpp"
#include "core/util/file.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

using namespace ombix;

namespace {

// A file with two tables: "a" (id, links into "b") and "b" (id); row r of "a"
// links to the rows of "b" below r.
class Handover : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable
        // array.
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
            // Row r gets exactly r links, to rows 0 to r - 1: the list of row 0 is empty and that
            // of row 6 holds 0 to 5. Since t equals the current list size, each insert appends.
            for (size_t t = 0; t < r; ++t)
                list->insert(t, t);
        }
        sg.commit();
    }
    void TearDown() override { util::remove_dir_recursive(m_dir); }

    /// A commit that changes nothing but the version.
    void commit_new_version()
    {
        // The commit goes through a session of its own, so sessions a test already has reading
        // stay at their version. It adds 1 to the id in row 0 of "b", which turns 200 into 201 on
        // the first call.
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
    // The package is moved out inside the new thread, and join() returns before `received` is read
    // here, so the two threads never touch the target at the same time.
    std::thread([&] { received = target.import_table_from_handover(std::move(package)); }).join();
    ASSERT_TRUE(received);
    // Source and target each have their own accessor for "b". The import must return the one the
    // target's group itself gives out, not a second accessor for the same table.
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
    // Beginning to read before the extra commit holds the source at the older version; the target
    // begins after it and so sees the newer one.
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
    // The exception is caught by hand because its kind matters, not just its type. `idle` has no
    // transaction open, so the export is refused for that reason.
    try {
        idle.export_table_for_handover(a);
        ADD_FAILURE() << "no exception";
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::wrong_transact_state);
    }
    // A write transaction does not count as a read transaction for exporting. The rollback then
    // ends it without making a new version.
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
    // The list reports its origin as a LinkedTable while the group returns a plain table
    // reference, so the cast is needed to compare the two addresses.
    EXPECT_EQ(&received->get_origin_table(),
              static_cast<LinkedTable*>(target.get_group().get_table_by_name("a").get()));
    EXPECT_EQ(received->get_origin_row(), 6u);
    ASSERT_EQ(received->size(), list->size());
    for (size_t i = 0; i < list->size(); ++i)
        EXPECT_EQ(received->get(i), list->get(i));

    // A detached list and no list are kept apart: the first arrives as a list object that is
    // detached and has size 0, the second as a null reference.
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
    // This constructor leaves the new accessor detached and records table and row in the patch;
    // only apply_patch attaches it. A detached source still yields a patch, but one without a
    // table, and applying that leaves the accessor detached.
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
    // The fixture stores 100 + r as the id in "a", so row 7 holds 107.
    EXPECT_EQ(received->get_int(0, copy.get_index()), 107);
    EXPECT_FALSE(patch->m_table); // consumed
    EXPECT_FALSE(detached_copy.is_attached());

    // A patch written by `generate_patch` alone does the same.
    RowAccessor again;
    // The patch still holds the consumed record from above, so it has to be written afresh before
    // it can be applied again.
    RowAccessor::generate_patch(row, patch);
    again.apply_patch(*patch, target.get_group());
    EXPECT_EQ(again.get_table(), received.get());
    EXPECT_EQ(again.get_index(), 7u);
}

TEST_F(Handover, TablePatchesNameOnlyGroupTablesAndAreConsumed)
{
    // This table belongs to no group, so there is no table number that a patch could record for
    // it.
    TableRef free_standing = Table::create();
    std::unique_ptr<TableHandoverPatch> patch;
    try {
        Table::generate_handover_patch(free_standing.get(), patch);
        ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Table handover failed: not a group level table");
    }
    Table::generate_handover_patch(nullptr, patch);
    EXPECT_FALSE(patch);

    SharedGroup sg(m_path);
    sg.begin_read();
    Group& group = sg.get_group();
    TableRef b = group.get_table_by_name("b");
    Table::generate_handover_patch(b.get(), patch);
    ASSERT_TRUE(patch);
    EXPECT_FALSE(patch->m_is_sub_table);
    // "b" was added second, after "a", hence number 1.
    EXPECT_EQ(patch->m_table_num, 1u);

    // The failed attempt must leave the patch with the caller, because the next call uses the same
    // patch on the right group.
    Group unattached;
    EXPECT_THROW(Table::create_from_handover_patch(patch, unattached), LogicError);
    EXPECT_TRUE(patch); // kept when nothing was made

    EXPECT_EQ(Table::create_from_handover_patch(patch, group).get(), b.get());
    EXPECT_FALSE(patch);
    EXPECT_FALSE(Table::create_from_handover_patch(patch, group)); // consumed

    // A patch filled in by hand can name a table that does not exist: the group has two tables, so
    // only 0 and 1 are in range.
    patch = std::make_unique<TableHandoverPatch>();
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
