// Also: a sorted view's key follows its column when columns are inserted or
// removed in front of it.
//
// A set stores its column's stamp in a slot the table keeps for every column
// accessor it builds. These cases change the columns under a held table
// accessor (here, in a subtable that shares its schema, and in another
// session whose commit the accessor follows), then set a value in a column
// whose index the table had no slot for before, and read views: one reading
// that column must search again and agree with a fresh search, one reading
// another column must stay as it was.
#include "core/exceptions.hpp"
#include "core/group/group.hpp"
#include "core/group/group_shared.hpp"
#include "core/group/in_ombix_history.hpp"
#include "core/query/query.hpp"
#include "core/query/table_view.hpp"
#include "core/table/descriptor.hpp"
#include "core/table/table.hpp"
#include "core/util/file.hpp"

#include "test/support/group_test_util.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>

using namespace ombix;

namespace test_view_reads_after_column_changes {

namespace {

constexpr size_t rows = 4;

std::vector<size_t> rows_of(const TableView& view)
{
    std::vector<size_t> found;
    for (size_t i = 0; i < view.size(); ++i)
        found.push_back(view.get_source_ndx(i));
    return found;
}

/// Views of `t` reading `col` and `other` (both int columns, all values 0),
/// then a set of 1 in `col`: only the first view searches again, and both
/// list what a fresh search lists.
void check_set_reaches_views(Table& t, size_t col, size_t other)
{
    for (size_t row = 0; row < rows; ++row) {
        t.set_int(col, row, 0);
        t.set_int(other, row, 0);
    }
    TableView reading(Query(t).greater(col, 0), DescriptorOrdering());
    TableView not_reading(Query(t).greater(other, 0), DescriptorOrdering());
    ASSERT_TRUE(reading.is_in_sync());
    ASSERT_TRUE(not_reading.is_in_sync());
    ASSERT_EQ(reading.size(), 0u);

    t.set_int(col, 2, 1);

    EXPECT_EQ(t.get_own_stamp(), t.get_column_stamp(col));
    EXPECT_NE(t.get_column_stamp(col), t.get_column_stamp(other));
    EXPECT_FALSE(reading.is_in_sync());
    EXPECT_TRUE(not_reading.is_in_sync());
    reading.sync_if_needed();
    EXPECT_EQ(rows_of(reading), std::vector<size_t>{2});
    EXPECT_EQ(rows_of(reading), rows_of(TableView(Query(t).greater(col, 0), DescriptorOrdering())));
    EXPECT_EQ(not_reading.size(), 0u);
}

} // namespace

// The table accessor (and, for the subtable, the subtable's) has set a value
// and is held through every schema change; each change ends with int columns
// at `col` and `other`.
TEST(ViewReadsAfterColumnChanges, SetInAColumnAddedWhileTheAccessorIsHeld)
{
    struct Case {
        const char* what;
        std::function<void(Descriptor&)> change;
        size_t col, other;
    };
    const Case cases[] = {
        {"one added at the end", [](Descriptor& d) { d.add_column(type_Int, "b"); }, 1, 0},
        {"several added at the end",
         [](Descriptor& d) {
             for (const char* name : {"b", "c", "d", "e"})
                 d.add_column(type_Int, name);
         },
         4, 0},
        {"one inserted before the first", [](Descriptor& d) { d.insert_column(0, type_Int, "b"); }, 1, 0},
        {"one removed, two added",
         [](Descriptor& d) {
             d.add_column(type_Int, "b");
             d.remove_column(0);
             d.add_column(type_Int, "c");
             d.insert_column(0, type_Int, "d");
         },
         2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            test::TempGroup group;
            TableRef t = group->add_table("t");
            t->add_column(type_Int, "a");
            t->insert_empty_row(0, rows);
            t->set_int(0, 0, 1);
            c.change(*t->get_descriptor());
            check_set_reaches_views(*t, c.col, c.other);
        }
        {
            // A subtable accessor takes its columns from the schema its
            // parent's column shares.
            test::TempGroup group;
            TableRef parent = group->add_table("parent");
            parent->add_column(type_Table, "sub");
            parent->get_subdescriptor(0)->add_column(type_Int, "a");
            parent->insert_empty_row(0, 1);
            TableRef sub = parent->get_subtable(0, 0);
            sub->insert_empty_row(0, rows);
            sub->set_int(0, 0, 1);
            c.change(*parent->get_subdescriptor(0));
            check_set_reaches_views(*sub, c.col, c.other);
        }
    }
}

// Another session adds the columns; the held accessor, which has set a value,
// follows its commit.
TEST(ViewReadsAfterColumnChanges, SetInAColumnAnotherSessionAdded)
{
    char tmpl[] = "/tmp/ombix_col_stamps_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, path = dir + "/db.ombix";
    {
        auto history = make_in_ombix_history(path);
        auto other_history = make_in_ombix_history(path);
        SharedGroup session(*history), other(*other_history);
        {
            Group& g = session.begin_write();
            TableRef t = g.add_table("t");
            t->add_column(type_Int, "a");
            t->insert_empty_row(0, rows);
            session.commit();
        }
        session.begin_write();
        TableRef t = session.get_group().get_table_by_name("t");
        t->set_int(0, 0, 1);
        session.commit_and_continue_as_read();
        {
            Group& g = other.begin_write();
            TableRef ot = g.get_table_by_name("t");
            ot->insert_column(0, type_Int, "b");
            ot->add_column(type_Int, "c");
            ot->add_column(type_Int, "d");
            other.commit();
        }
        session.promote_to_write();
        ASSERT_TRUE(t->is_attached());
        ASSERT_EQ(t->get_column_count(), 4u);
        check_set_reaches_views(*t, 3, 1);
        session.rollback();
    }
    util::remove_dir_recursive(dir);
}

// Columns a, k, b, each ordering the rows differently; the view is sorted by
// k. Read by the key's old index after the change, it would be sorted by a
// or by b.
TEST(ViewReadsAfterColumnChanges, SortKeyFollowsColumnsInsertedOrRemovedInFront)
{
    struct Case {
        const char* what;
        std::function<void(Descriptor&)> change;
        bool key_removed;
    };
    const Case cases[] = {
        {"one inserted in front", [](Descriptor& d) { d.insert_column(0, type_Int, "x"); }, false},
        {"one removed in front", [](Descriptor& d) { d.remove_column(0); }, false},
        {"one inserted after", [](Descriptor& d) { d.insert_column(2, type_Int, "x"); }, false},
        {"the key removed", [](Descriptor& d) { d.remove_column(1); }, true},
    };
    auto fill = [](Table& t) {
        const int64_t values[3][3] = {{1, 2, 3}, {3, 1, 2}, {3, 2, 1}};
        t.insert_empty_row(0, 3);
        for (size_t col = 0; col < 3; ++col) {
            for (size_t row = 0; row < 3; ++row)
                t.set_int(col, row, values[col][row]);
        }
    };
    auto check = [](Table& t, Descriptor& d, const Case& c) {
        DescriptorOrdering ordering;
        ordering.append_sort(SortDescriptor(t, {{1}}));
        TableView view(Query(t), std::move(ordering));
        ASSERT_EQ(rows_of(view), (std::vector<size_t>{1, 2, 0}));
        c.change(d);
        t.set_int(0, 0, t.get_int(0, 0)); // a write the view must take in
        if (c.key_removed) {
            try {
                view.sync_if_needed();
                ADD_FAILURE() << "no error";
            }
            catch (const LogicError& e) {
                EXPECT_EQ(e.kind(), LogicError::column_does_not_exist);
            }
            return;
        }
        view.sync_if_needed();
        EXPECT_EQ(rows_of(view), (std::vector<size_t>{1, 2, 0}));
        EXPECT_EQ(view.get_descriptor_ordering().get_description(t), "SORT(k ASC)");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            test::TempGroup group;
            TableRef t = group->add_table("t");
            for (const char* name : {"a", "k", "b"})
                t->add_column(type_Int, name);
            fill(*t);
            check(*t, *t->get_descriptor(), c);
        }
        {
            // A subtable takes its columns from the schema its parent's
            // column shares.
            test::TempGroup group;
            TableRef parent = group->add_table("parent");
            parent->add_column(type_Table, "sub");
            for (const char* name : {"a", "k", "b"})
                parent->get_subdescriptor(0)->add_column(type_Int, name);
            parent->insert_empty_row(0, 1);
            TableRef sub = parent->get_subtable(0, 0);
            fill(*sub);
            check(*sub, *parent->get_subdescriptor(0), c);
        }
    }
}

// A write that changes the columns and is rolled back leaves the columns as
// they were, so a view keeps its key, even one whose column the write
// removed, whether or not it was read during the write.
TEST(ViewReadsAfterColumnChanges, SortKeyStaysWhenTheColumnChangeIsRolledBack)
{
    struct Case {
        const char* what;
        std::function<void(Table&)> change;
    };
    const Case cases[] = {
        {"the key removed", [](Table& t) { t.remove_column(1); }},
        {"the key removed and another put in its place",
         [](Table& t) {
             t.remove_column(1);
             t.insert_column(1, type_Int, "k");
         }},
        {"the key and the column after it removed",
         [](Table& t) {
             t.remove_column(1);
             t.remove_column(1);
         }},
        {"one removed in front", [](Table& t) { t.remove_column(0); }},
        {"one inserted in front", [](Table& t) { t.insert_column(0, type_Int, "x"); }},
        {"every column removed",
         [](Table& t) {
             for (size_t n = t.get_column_count(); n > 0; --n)
                 t.remove_column(n - 1);
         }},
    };
    char tmpl[] = "/tmp/ombix_key_rollback_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    int n = 0;
    for (const Case& c : cases) {
        for (bool read_in_write : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (read_in_write ? ", read during the write" : ""));
            const std::string path = dir + "/" + std::to_string(++n) + ".ombix";
            {
                auto history = make_in_ombix_history(path);
                SharedGroup session(*history);
                {
                    TableRef t = session.begin_write().add_table("t");
                    for (const char* name : {"a", "k", "b"})
                        t->add_column(type_Int, name);
                    t->insert_empty_row(0, 3);
                    const int64_t values[3][3] = {{1, 2, 3}, {3, 1, 2}, {3, 2, 1}};
                    for (size_t col = 0; col < 3; ++col) {
                        for (size_t row = 0; row < 3; ++row)
                            t->set_int(col, row, values[col][row]);
                    }
                    session.commit();
                }
                session.begin_read();
                TableRef t = session.get_group().get_table_by_name("t");
                DescriptorOrdering ordering;
                ordering.append_sort(SortDescriptor(*t, {{1}}));
                TableView view(Query(*t), std::move(ordering));
                ASSERT_EQ(rows_of(view), (std::vector<size_t>{1, 2, 0}));

                session.promote_to_write();
                t->insert_empty_row(3);
                c.change(*t);
                if (read_in_write) {
                    try {
                        view.sync_if_needed();
                    }
                    catch (const LogicError& e) {
                        EXPECT_EQ(e.kind(), LogicError::column_does_not_exist);
                    }
                }
                session.rollback_and_continue_as_read();

                ASSERT_EQ(t->get_column_count(), 3u);
                ASSERT_NO_THROW(view.sync_if_needed());
                EXPECT_EQ(rows_of(view), (std::vector<size_t>{1, 2, 0}));
                EXPECT_EQ(view.get_descriptor_ordering().get_description(*t), "SORT(k ASC)");
                session.end_read();
            }
        }
    }
    util::remove_dir_recursive(dir);
}

} // namespace test_view_reads_after_column_changes
