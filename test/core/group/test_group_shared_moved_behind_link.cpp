// A database file, or the folder it is in, moved elsewhere while a session has
// it open, with a symbolic link left at the old path (how a data folder is
// moved to another disk keeping its old path). Compaction then rewrites the
// file the link leads to and leaves the link a link: every path reads one
// database afterwards, in this process and in others.

#include "core/group/group.hpp"
#include "core/group/group_shared.hpp"
#include "core/group/group_shared_lock_file.hpp"
#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/file.hpp"
#include "test/support/fork_test_util.hpp"

#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

using namespace ombix;

namespace test_group_shared_moved_behind_link {

namespace {

// Far above what a child here takes on a loaded machine under a sanitizer.
constexpr int child_limit_ms = 20000;

class MovedBehindLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        disable_sync_to_disk();
        m_dir = test::make_temp_dir("ombix_moved_behind_link_");
        m_a = m_dir + "/a.ombix";
        m_store = m_dir + "/store";
        m_moved = m_store + "/a.ombix";
        ASSERT_EQ(::mkdir(m_store.c_str(), 0700), 0);
    }
    void TearDown() override
    {
        SharedLockFile::set_before_lock_hook(nullptr);
        util::remove_dir_recursive(m_dir);
    }

    static void add_rows(SharedGroup& sg, size_t n)
    {
        Group& g = sg.begin_write();
        TableRef t = g.get_or_add_table("t");
        if (t->get_column_count() == 0)
            t->add_column(type_Int, "v");
        t->insert_empty_row(t->size(), n);
        sg.commit();
    }
    static size_t rows(SharedGroup& sg)
    {
        const Group& g = sg.begin_read();
        const size_t n = g.has_table("t") ? g.get_table_by_name("t")->size() : 0;
        sg.end_read();
        return n;
    }
    static size_t rows(const std::string& path)
    {
        SharedGroup sg(path, true);
        return rows(sg);
    }
    static bool is_link(const std::string& path)
    {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }
    // a.ombix moved to store/a.ombix, and a link to it left at a.ombix.
    void move_behind_link(const char* target) const
    {
        ASSERT_EQ(::rename(m_a.c_str(), m_moved.c_str()), 0);
        ASSERT_EQ(::symlink(target, m_a.c_str()), 0);
    }

    std::string m_dir, m_a, m_store, m_moved;
};

// Each case: the file moved behind a relative or an absolute link, or the
// folder it is in moved behind a link to the folder's new place.
TEST_F(MovedBehindLinkTest, CompactionRewritesTheFileTheLinkLeadsTo)
{
    struct Case {
        const char* name;
        bool folder_moved;
        bool absolute;
    };
    for (const Case c : {Case{"file, relative link", false, false}, Case{"file, absolute link", false, true},
                         Case{"folder, absolute link", true, true}}) {
        SCOPED_TRACE(c.name);
        const std::string case_dir = m_dir + "/" + std::to_string(c.folder_moved) + std::to_string(c.absolute);
        ASSERT_EQ(::mkdir(case_dir.c_str(), 0700), 0);
        const std::string data = case_dir + "/data", disk = case_dir + "/disk";
        ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(disk.c_str(), 0700), 0);
        const std::string opened = data + "/a.ombix";
        // Where the file is afterwards, and the link left behind.
        const std::string file = c.folder_moved ? disk + "/data/a.ombix" : disk + "/a.ombix";
        const std::string link = c.folder_moved ? data : opened;

        SharedGroup sg(opened);
        add_rows(sg, 3);
        ASSERT_EQ(::rename((c.folder_moved ? data : opened).c_str(), (c.folder_moved ? disk + "/data" : file).c_str()),
                  0);
        const std::string target = c.folder_moved ? disk + "/data" : (c.absolute ? file : "../disk/a.ombix");
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

        ASSERT_TRUE(sg.compact());
        add_rows(sg, 1);
        EXPECT_TRUE(is_link(link));
        EXPECT_FALSE(util::File::exists(file + ".tmp_compaction_space"));
        EXPECT_EQ(rows(sg), 4u);
        EXPECT_EQ(rows(opened), 4u);
        EXPECT_EQ(rows(file), 4u);
        // Sessions by either path join this one's record.
        SharedGroup by_link(opened), by_file(file);
        EXPECT_EQ(by_link.get_record_id(), sg.get_record_id());
        EXPECT_EQ(by_file.get_record_id(), sg.get_record_id());
        add_rows(by_file, 1);
        EXPECT_EQ(rows(sg), 5u);
    }
}

// Another process opens the database by each path after the compaction and
// writes through both, while the compacting session stays open: all read and
// write one file.
TEST_F(MovedBehindLinkTest, AnotherProcessSharesTheCompactedFileByEitherPath)
{
    SharedGroup sg(m_a);
    add_rows(sg, 3);
    move_behind_link("store/a.ombix");
    ASSERT_TRUE(sg.compact());
    add_rows(sg, 1);

    const pid_t child = test::fork_child([&] {
        SharedGroup by_link(m_a), by_file(m_moved);
        const size_t seen_by_link = rows(by_link), seen_by_file = rows(by_file);
        add_rows(by_link, 1);
        add_rows(by_file, 1);
        return seen_by_link == 4 && seen_by_file == 4 && rows(by_link) == 6 ? 0 : 5;
    });
    EXPECT_EQ(test::wait_child_for(child, child_limit_ms), 0);
    add_rows(sg, 1);
    EXPECT_EQ(rows(sg), 7u);
    EXPECT_TRUE(is_link(m_a));
    EXPECT_EQ(rows(m_a), 7u);
    EXPECT_EQ(rows(m_moved), 7u);
}

std::string g_moved_over_compacted, g_other_database;

// Runs between the compaction's rename and its lock of the lock file when it
// opens the compacted file again.
void move_other_database_over_compacted() noexcept
{
    if (g_moved_over_compacted.empty())
        return;
    if (::rename(g_other_database.c_str(), g_moved_over_compacted.c_str()) != 0)
        std::abort();
    g_moved_over_compacted.clear();
}

// Another database moved onto the path between the compaction's rename and
// its reopen is not joined: the session is left closed, and the other
// database is as it was.
TEST_F(MovedBehindLinkTest, AFileMovedOntoThePathBeforeTheReopenIsRefused)
{
    const std::string other = m_dir + "/other.ombix";
    {
        SharedGroup sg(other);
        add_rows(sg, 7);
    }
    SharedGroup sg(m_a);
    add_rows(sg, 3);
    move_behind_link("store/a.ombix");
    g_other_database = other;
    g_moved_over_compacted = m_moved;
    SharedLockFile::set_before_lock_hook(&move_other_database_over_compacted);
    try {
        sg.compact();
        ADD_FAILURE() << "compacted";
    }
    catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("another file was moved there"), std::string::npos) << e.what();
    }
    SharedLockFile::set_before_lock_hook(nullptr);
    ASSERT_TRUE(g_moved_over_compacted.empty()) << "the hook did not run";
    EXPECT_THROW(sg.begin_read(), std::runtime_error);
    EXPECT_EQ(rows(m_moved), 7u);
    EXPECT_EQ(rows(m_a), 7u);
}

} // namespace

} // namespace test_group_shared_moved_behind_link
