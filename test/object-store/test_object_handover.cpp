/*
 * Checks how a row accessor is passed between SharedGroup instances: export_for_handover captures
 * it under a read transaction, and import_from_handover rebuilds it in a group that reads the same
 * version. The fixture writes a table with the values 0, 11, 22 and 33, and tests then commit
 * further changes so that versions differ. Pinning a version keeps the captured snapshot available
 * to the importing side.
 */
#include "object-store/src/object_handover.hpp"

#include "core/exceptions.hpp"
#include "core/group/group.hpp"
#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/file.hpp"
#include "test/support/fork_test_util.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace ombix;

namespace {

class ObjectHandoverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        disable_sync_to_disk();
        m_dir = test::make_temp_dir("ombix_handover_");
        m_path = m_dir + "/db.ombix";
        SharedGroup sg(m_path);
        Group& g = sg.begin_write();
        // With this table added first, t is not table 0, so a handover that lost the table index
        // would not find it by luck.
        g.add_table("other");
        TableRef t = g.add_table("t");
        t->add_column(type_Int, "value");
        t->insert_empty_row(0, 4);
        for (size_t r = 0; r < 4; ++r)
            t->set_int(0, r, int64_t(r) * 11);
        sg.commit();
    }
    void TearDown() override { util::remove_dir_recursive(m_dir); }
    TableRef table(SharedGroup& sg) { return sg.get_group().get_table_by_name("t"); }
    /// Row `row` of "t" as `sg` reads it, handed over.
    std::unique_ptr<ObjectHandover> capture(SharedGroup& sg, size_t row)
    {
        RowAccessor accessor(*table(sg), row);
        return ObjectHandover::export_for_handover(sg, accessor);
    }
    void commit_change(int64_t value)
    {
        SharedGroup sg(m_path);
        sg.begin_write().get_table_by_name("t")->set_int(0, 0, value);
        sg.commit();
    }

    std::string m_dir, m_path;
};
using ObjectHandoverConcurrent = ObjectHandoverTest;

TEST_F(ObjectHandoverConcurrent, ARowCrossesToAnotherThreadAtTheSameVersion)
{
    SharedGroup source(m_path);
    source.begin_read();
    std::unique_ptr<ObjectHandover> handover = capture(source, 2);
    // The pin lets the target begin reading at this version although a newer one is committed
    // before it starts.
    const VersionID version = source.pin_version();
    // A commit after the capture does not move the captured snapshot.
    commit_change(99);

    std::thread([&] {
        SharedGroup target(m_path);
        target.begin_read(version);
        std::unique_ptr<RowAccessor> row = ObjectHandover::import_from_handover(target, std::move(handover));
        ASSERT_TRUE(row->is_attached());
        EXPECT_EQ(row->get_index(), 2u);
        EXPECT_EQ(row->get_table(), table(target).get());
        EXPECT_EQ(row->get_table()->get_int(0, 2), 22);
        // Row 0 holds 0 in the pinned version; 99 would mean that the later commit had leaked in.
        EXPECT_EQ(row->get_table()->get_int(0, 0), 0);
        // The accessor is dropped before the transaction it belongs to ends.
        row.reset();
        target.end_read();
    }).join();
    // The std::move by itself moves nothing: a successful import empties the pointer, while a
    // refused one leaves it, as the next test shows.
    EXPECT_FALSE(handover);
    source.unpin_version(version);
    source.end_read();
}

TEST_F(ObjectHandoverTest, AnotherVersionIsRefusedAndTheHandoverKept)
{
    SharedGroup source(m_path);
    source.begin_read();
    std::unique_ptr<ObjectHandover> handover = capture(source, 1);
    const VersionID version = source.pin_version();
    commit_change(7);

    SharedGroup target(m_path);
    // No version is given, so the target reads the one with the 7, which is newer than the
    // captured one.
    target.begin_read();
    EXPECT_THROW(ObjectHandover::import_from_handover(target, std::move(handover)), SharedGroup::BadVersion);
    ASSERT_TRUE(handover);
    target.end_read();

    // Behind is as wrong as ahead: the target reading an older version.
    SharedGroup newer(m_path);
    newer.begin_read();
    auto ahead = capture(newer, 3);
    target.begin_read(version);
    EXPECT_THROW(ObjectHandover::import_from_handover(target, std::move(ahead)), SharedGroup::BadVersion);

    // The kept handover still imports at its version.
    std::unique_ptr<RowAccessor> imported = ObjectHandover::import_from_handover(target, std::move(handover));
    EXPECT_EQ(imported->get_index(), 1u);
    EXPECT_EQ(imported->get_table()->get_int(0, 1), 11);
    imported.reset();
    newer.end_read();
    target.end_read();
    source.unpin_version(version);
    source.end_read();
}

TEST_F(ObjectHandoverTest, OnlyAReadTransactionExports)
{
    SharedGroup sg(m_path);
    Group& g = sg.begin_write();
    RowAccessor row(*g.get_table_by_name("t"), 0);
    try {
        ObjectHandover::export_for_handover(sg, row);
        ADD_FAILURE() << "no exception";
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::wrong_transact_state);
    }
    row.detach();
    sg.rollback();
    // After the rollback no transaction is open and the accessor is empty besides, so the type of
    // the error is checked but not its kind.
    EXPECT_THROW(ObjectHandover::export_for_handover(sg, RowAccessor()), LogicError);
}

} // namespace
