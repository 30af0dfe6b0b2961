/*
 * Checks that a descriptor is a live handle on its table's schema. The table refers to its
 * descriptor only weakly, while the descriptor keeps the table alive, so the tests drop the
 * references on each side in turn and look at what survives. Schema edits made through either
 * object are then read back through the other, and rejected arguments are told apart by the kind
 * of the LogicError thrown.
 */
#include "core/exceptions.hpp"
#include "core/table/descriptor.hpp"
#include "core/table/table.hpp"

#include "test/support/test_allocator.hpp"

#include <gtest/gtest.h>

using namespace ombix;
using ombix::test::TestAllocator;

TEST(Descriptor, OneSharedDescriptorPerTableWhileHeld)
{
    TestAllocator alloc;
    TableRef t = Table::create(alloc);
    DescriptorRef d1 = t->get_descriptor();
    DescriptorRef d2 = t->get_descriptor();
    EXPECT_EQ(d1, d2);
    EXPECT_TRUE(d1->is_root());
    EXPECT_EQ(d1->get_root_table(), t.get());
    // Both strong references must go before this can expire, since d1 and d2 share one object.
    std::weak_ptr<Descriptor> weak = d1;
    d1.reset();
    d2.reset();
    EXPECT_TRUE(weak.expired()); // the table holds it only weakly
    DescriptorRef d3 = t->get_descriptor();
    EXPECT_TRUE(d3->is_attached());
    size_t buf[2];
    EXPECT_EQ(d3->record_subdescriptor_path(buf, buf + 2), buf + 2); // a root's path is empty
}

TEST(Descriptor, HoldsItsTableAlive)
{
    TestAllocator alloc;
    DescriptorRef desc;
    {
        TableRef t = Table::create(alloc);
        desc = t->get_descriptor();
    }
    ASSERT_TRUE(desc->is_attached());
    desc->add_column(type_Int, "a");
    EXPECT_EQ(desc->get_root_table()->get_column_count(), 1u);
    // The descriptor is the last owner here, so releasing it must also free the table's writable
    // memory.
    desc.reset();
    EXPECT_EQ(alloc.live_writable(), 0u);
}

TEST(Descriptor, SchemaChangesAreSeenThroughTheTable)
{
    TestAllocator alloc;
    TableRef t = Table::create(alloc);
    DescriptorRef desc = t->get_descriptor();
    EXPECT_EQ(desc->add_column(type_Int, "a"), 0u);
    desc->insert_column(0, type_Bool, "b");
    // The columns are now b, a, c: inserting "b" at 0 pushed "a" to index 1, which leaves 2 as the
    // end.
    desc->insert_column(2, type_Int, "c", true); // at the column count: appends
    ASSERT_EQ(t->get_column_count(), 3u);
    EXPECT_EQ(t->get_column_name(0), "b");
    EXPECT_EQ(t->get_column_name(1), "a");
    EXPECT_EQ(t->get_column_name(2), "c");
    EXPECT_EQ(desc->get_column_type(0), type_Bool);
    EXPECT_TRUE(desc->is_nullable(2));
    EXPECT_FALSE(desc->is_nullable(1));
    EXPECT_EQ(desc->get_column_index("c"), 2u);
    EXPECT_EQ(desc->get_column_index("zz"), Table::npos);

    t->add_search_index(1);
    EXPECT_TRUE(desc->has_search_index(1));
    EXPECT_FALSE(desc->has_search_index(0));
    EXPECT_FALSE(desc->has_search_index(3)); // past the columns
    desc->remove_search_index(1);
    EXPECT_FALSE(t->has_search_index(1));

    // Later columns shift down by one, so "a" goes from 1 to 0 and "c" from 2 to 1.
    desc->remove_column(0);
    EXPECT_EQ(t->get_column_count(), 2u);
    EXPECT_EQ(t->get_column_name(0), "a");

    // 63 bytes is the longest name.
    desc->add_column(type_Int, std::string(63, 'n'));
    EXPECT_EQ(t->get_column_count(), 3u);
    try {
        desc->add_column(type_Int, std::string(64, 'n'));
        FAIL();
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::column_name_too_long);
    }
    try {
        // With three columns, 3 is the first invalid index. This throws only if the refused
        // 64-byte name added no column.
        desc->get_column_type(3);
        FAIL();
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::column_index_out_of_range);
    }
}
