// A symbolic link to a database re-pointed to another database while a session
// opened through it has the file open, or while that session opens: the
// session, its record and its compaction all act on the file the link led to
// when the open looked, and the other database is never touched.

#include "core/group/group.hpp"
#include "core/group/group_shared.hpp"
#include "core/group/group_shared_lock_file.hpp"
#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/file.hpp"
#include "test/support/fork_test_util.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <unistd.h>

using namespace ombix;

namespace {

class LinkRepointedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        disable_sync_to_disk();
        m_dir = test::make_temp_dir("ombix_link_repointed_");
        m_a = m_dir + "/a.ombix";
        m_b = m_dir + "/b.ombix";
        m_link = m_dir + "/link.ombix";
        ASSERT_EQ(::symlink("a.ombix", m_link.c_str()), 0);
    }
    // Each case of a table: no database yet, the link to a.ombix.
    void start_over() const
    {
        util::File::remove_if_exists(m_a);
        util::File::remove_if_exists(m_b);
        ASSERT_EQ(::unlink(m_link.c_str()), 0);
        ASSERT_EQ(::symlink("a.ombix", m_link.c_str()), 0);
    }
    void TearDown() override
    {
        SharedLockFile::set_before_lock_hook(nullptr);
        util::remove_dir_recursive(m_dir);
    }

    static void add_rows(SharedGroup& sg, const char* table, size_t n)
    {
        Group& g = sg.begin_write();
        TableRef t = g.get_or_add_table(table);
        if (t->get_column_count() == 0)
            t->add_column(type_Int, "v");
        t->insert_empty_row(t->size(), n);
        sg.commit();
    }
    // Each table's name and row count.
    static std::string tables(SharedGroup& sg)
    {
        const Group& g = sg.begin_read();
        std::string out;
        for (size_t i = 0; i < g.size(); ++i) {
            const StringData name = g.get_table_name(i);
            out += std::string(name) + "=" + std::to_string(g.get_table_by_name(name)->size()) + " ";
        }
        sg.end_read();
        return out;
    }
    static std::string tables(const std::string& path)
    {
        SharedGroup sg(path, true);
        return tables(sg);
    }
    void repoint_link_to_b() const
    {
        ASSERT_EQ(::unlink(m_link.c_str()), 0);
        ASSERT_EQ(::symlink("b.ombix", m_link.c_str()), 0);
    }

    std::string m_dir, m_a, m_b, m_link;
};

// Compaction after the link moved on compacts the session's own file, whether
// or not a session of the other database has that one open.
TEST_F(LinkRepointedTest, CompactionReplacesTheFileTheSessionOpened)
{
    for (const bool b_open : {false, true}) {
        SCOPED_TRACE(b_open ? "b.ombix open" : "b.ombix closed");
        start_over();
        auto b = std::make_unique<SharedGroup>(m_b);
        add_rows(*b, "in_b", 1);
        if (!b_open)
            b.reset();
        SharedGroup by_link(m_link);
        add_rows(by_link, "in_a", 3);
        repoint_link_to_b();

        ASSERT_TRUE(by_link.compact());
        add_rows(by_link, "in_a", 1);
        EXPECT_EQ(tables(by_link), "in_a=4 ");
        if (b)
            EXPECT_EQ(tables(*b), "in_b=1 ");
        EXPECT_EQ(tables(m_a), "in_a=4 ");
        b.reset();
        EXPECT_EQ(tables(m_b), "in_b=1 ");
    }
}

// A session whose file was moved away from the path it opened has nothing to
// compact into: it is refused, nothing is made at the path, and the session
// goes on with its file.
TEST_F(LinkRepointedTest, CompactionIsRefusedWhenTheFileLeftItsPath)
{
    SharedGroup sg(m_a);
    add_rows(sg, "in_a", 3);
    const std::string moved = m_dir + "/moved.ombix";
    ASSERT_EQ(::rename(m_a.c_str(), moved.c_str()), 0);
    try {
        sg.compact();
        ADD_FAILURE() << "compacted";
    }
    catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("was moved, deleted or replaced"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(util::File::exists(m_a));
    EXPECT_FALSE(util::File::exists(m_a + ".tmp_compaction_space"));
    add_rows(sg, "in_a", 1);
    EXPECT_EQ(tables(sg), "in_a=4 ");
}

std::string g_flip_link;

// Runs between the opener's look at the path and its lock of the lock file.
void flip_link_to_b() noexcept
{
    if (g_flip_link.empty())
        return;
    ::unlink(g_flip_link.c_str());
    if (::symlink("b.ombix", g_flip_link.c_str()) != 0)
        std::abort();
    g_flip_link.clear();
}

// The link re-pointed while a session opens through it, with sessions of both
// files open and the other file of several sizes: the session is one of the
// file its lock file is named after, reads what that file's sessions read, and
// its write reaches that file alone.
TEST_F(LinkRepointedTest, AnOpenUsesTheFileItsLookFoundForEverything)
{
    for (const size_t b_rows : {200, 1000, 20000}) {
        SCOPED_TRACE(b_rows);
        start_over();
        SharedGroup a(m_a);
        add_rows(a, "in_a", 3);
        add_rows(a, "in_a", 3);
        SharedGroup b(m_b);
        for (size_t added = 0; added < b_rows; added += 200)
            add_rows(b, "in_b", 200);

        SharedLockFile::set_before_lock_hook(&flip_link_to_b);
        g_flip_link = m_link;
        std::unique_ptr<SharedGroup> by_link;
        try {
            by_link = std::make_unique<SharedGroup>(m_link);
        }
        catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        SharedLockFile::set_before_lock_hook(nullptr);
        ASSERT_TRUE(g_flip_link.empty()) << "the hook did not run";
        ASSERT_TRUE(by_link);
        EXPECT_EQ(by_link->get_record_id(), a.get_record_id());
        EXPECT_EQ(tables(*by_link), "in_a=6 ");
        add_rows(*by_link, "by_link", 5);
        add_rows(b, "in_b", 1);
        EXPECT_EQ(tables(a), "in_a=6 by_link=5 ");
        EXPECT_EQ(tables(b), "in_b=" + std::to_string(b_rows + 1) + " ");
    }
}

} // namespace
