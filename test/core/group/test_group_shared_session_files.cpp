// What sessions make beside a database file, and taking it away: a session
// on a path that leads to a folder is refused before it makes anything, one
// refused because its file is no database leaves nothing it made, and
// removal takes the files sessions made by their names, never what else a
// folder of theirs holds or what a link there leads to.

#include "core/alloc/alloc_slab.hpp"
#include "core/group/group_shared.hpp"
#include "core/group/group_shared_lock_file.hpp"
#include "core/group/in_ombix_history.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/file.hpp"
#include "test/support/fork_test_util.hpp"
#include "test/support/path_shapes.hpp"
#include "test/support/socket_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace ombix;

namespace test_group_shared_session_files {

// Every entry below `dir`, relative and sorted, folders marked with "/";
// links are listed, not followed.
void list_tree(const std::string& dir, const std::string& prefix, std::vector<std::string>& out)
{
    util::DirReader reader(dir, false);
    for (std::string name; reader.next(name);) {
        const std::string full = dir + "/" + name;
        struct stat st;
        if (::lstat(full.c_str(), &st) != 0)
            throw std::runtime_error("lstat " + full);
        out.push_back(prefix + name + (S_ISDIR(st.st_mode) ? "/" : ""));
        if (S_ISDIR(st.st_mode))
            list_tree(full, prefix + name + "/", out);
    }
}

std::string tree(const std::string& dir)
{
    std::vector<std::string> names;
    list_tree(dir, "", names);
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : " ") + name;
    return text;
}

void write(const std::string& path)
{
    std::ofstream(path) << "the user's";
}

// Stands in for the database: attach makes the file.
struct FileMaker : SharedLockFile::Handler {
    std::string path;
    SharedLockFile::Attached attach(bool) override
    {
        SharedLockFile::Attached a;
        a.target_format = 9;
        a.file_id = util::File(path, util::File::access_ReadWrite, util::File::create_Auto).device_and_inode();
        return a;
    }
    void detach() noexcept override {}
    void last_session_closed() noexcept override {}
};

class SharedGroupSessionFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        disable_sync_to_disk();
        m_dir = test::make_temp_dir("ombix_session_files_");
    }
    void TearDown() override
    {
        util::remove_dir_recursive(m_dir);
    }

    // Opens and closes a session that makes every file sessions make: the
    // sync agent's role file too.
    void open_and_close(const std::string& file)
    {
        FileMaker maker;
        maker.path = file;
        SharedLockFile::Config config;
        config.sync_agent = true;
        SharedLockFile session;
        session.open(file, config, maker);
        session.close(maker);
    }
    bool remove(const std::string& file)
    {
        return SharedLockFile::remove_unless_open(file, [&] {
            util::File::remove_if_exists(file);
            SharedLockFile::remove_session_files(file);
        });
    }

    std::string m_dir;
};

TEST_F(SharedGroupSessionFiles, ASessionOnAFolderIsRefusedAndMakesNothing)
{
    const test::PathShapes paths(m_dir);
    ASSERT_EQ(::mkdir(paths.file.c_str(), 0700), 0);
    write(paths.file + "/photo.jpg");
    const std::string before = tree(m_dir);
    for (const std::string* path : {&paths.file, &paths.file_link, &paths.absolute_link, &paths.chain,
                                    &paths.folder_link, &paths.dotted, &paths.relative}) {
        SCOPED_TRACE(*path);
        try {
            SharedGroup sg(*path);
            ADD_FAILURE() << "opened";
        }
        catch (const util::File::AccessError& e) {
            EXPECT_STREQ(e.what(), "the path leads to a directory, not to a database file");
            EXPECT_EQ(e.get_path(), *path);
        }
        EXPECT_EQ(tree(m_dir), before);
    }
}

// Where only a folder can be, or what is not a regular file: a pipe there
// would hold the session forever, and it is a user's, as a device is. Each is
// refused before anything is made beside it or beside what a link leads to.
TEST_F(SharedGroupSessionFiles, ASessionOnWhatIsNoFileIsRefusedAndMakesNothing)
{
    const std::string outside = test::make_temp_dir("ombix_session_files_outside_");
    ASSERT_EQ(::mkfifo((outside + "/pipe").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((m_dir + "/pipe").c_str(), 0600), 0);
    ASSERT_EQ(::symlink((outside + "/pipe").c_str(), (m_dir + "/pipe_link").c_str()), 0);
    test::make_socket_file(m_dir + "/socket");
    write(m_dir + "/db.ombix");
    ASSERT_EQ(::symlink("db.ombix/", (m_dir + "/slash_link").c_str()), 0);
    const std::string before = tree(m_dir), outside_before = tree(outside);

    const char* const special = "the path leads to a pipe, a device or a socket, not to a database file";
    const char* const folder = "the path names a directory (a '/' follows its last name), not a database file";
    const struct {
        const char* name;
        const char* refusal;
    } cases[] = {
        {"pipe", special},     {"pipe_link", special}, {"socket", special},     {"db.ombix/", folder},
        {"db.ombix/.", folder}, {"slash_link", folder}, {"new.ombix/", folder},
    };
    // A session that waits forever fails the test here.
    ::alarm(20);
    for (const auto& c : cases) {
        const std::string path = m_dir + "/" + c.name;
        SCOPED_TRACE(path);
        try {
            SharedGroup sg(path);
            ADD_FAILURE() << "opened";
        }
        catch (const util::File::AccessError& e) {
            EXPECT_STREQ(e.what(), c.refusal);
            EXPECT_EQ(e.get_path(), path);
        }
        EXPECT_EQ(tree(m_dir), before);
        EXPECT_EQ(tree(outside), outside_before);
    }
    ::alarm(0);
    util::remove_dir_recursive(outside);
}

// Another opener's hold on the lock file, taken between the initialisation
// and the shared lock of the open under test (a hook takes no arguments).
std::string g_lock_file;
util::File g_other_opener;
void hold_lock_file_as_another_opener()
{
    g_other_opener.open_path(g_lock_file, util::File::access_ReadWrite);
    g_other_opener.lock(false, true);
}

// A file that is no database (a user's text, short or past a page, or one
// whose header is damaged) is refused as such, and what the refused session
// made for it goes with the refusal: an import screen that tries a picked
// file leaves nothing beside it. What was there before the open stays, and so
// does what another opener holds, who may go on to use it.
TEST_F(SharedGroupSessionFiles, ASessionRefusedForAFileThatIsNoDatabaseLeavesNothingItMade)
{
    const std::string file = m_dir + "/notes.txt";
    const std::string made_by_the_open = "notes.txt notes.txt.lock notes.txt.management/ "
                                    "notes.txt.management/access_control.control.mx "
                                    "notes.txt.management/access_control.new_commit.cv "
                                    "notes.txt.management/access_control.pick_writer.cv "
                                    "notes.txt.management/access_control.readers "
                                    "notes.txt.management/access_control.write.mx";
    const std::string text = "shopping: milk, bread\n", long_text(10000, 't');
    // A database's own header, its top ref then pointed past the file's end.
    const std::string damaged = [&] {
        const std::string made = m_dir + "/made.ombix";
        SharedGroup(made).close();
        std::ifstream in(made, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        const uint64_t past_end = uint64_t(bytes.size()) * 8;
        bytes.replace(0, 8, reinterpret_cast<const char*>(&past_end), 8);
        bytes.replace(8, 8, reinterpret_cast<const char*>(&past_end), 8);
        EXPECT_TRUE(remove(made));
        return bytes;
    }();
    const auto leave_session_files = [&] { open_and_close(file); };
    const auto held_by_another_opener = [] {
        SharedLockFile::set_initialised_hook(&hold_lock_file_as_another_opener);
    };
    const struct {
        const char* name;
        const std::string& contents;
        std::function<void()> before_the_open;
        const char* refusal;
        // Empty: what was there before the open.
        std::string left;
    } cases[] = {
        {"a short text", text, nullptr,
         "Not an Ombix file: it is 22 bytes long, shorter than a database's header", "notes.txt"},
        {"a text past a page", long_text, nullptr, "Not an Ombix file, or an encrypted one opened without its key",
         "notes.txt"},
        {"a damaged header", damaged, nullptr, "Bad Ombix file header (#3)", "notes.txt"},
        {"session files there before", text, leave_session_files,
         "Not an Ombix file: it is 22 bytes long, shorter than a database's header", ""},
        {"another opener holding the lock file", text, held_by_another_opener,
         "Not an Ombix file: it is 22 bytes long, shorter than a database's header", made_by_the_open},
    };
    g_lock_file = file + ".lock";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(file, std::ios::binary) << c.contents;
        if (c.before_the_open)
            c.before_the_open();
        const std::string before = tree(m_dir);
        try {
            SharedGroup sg(file);
            ADD_FAILURE() << "opened";
        }
        catch (const InvalidDatabase& e) {
            EXPECT_STREQ(e.what(), c.refusal);
        }
        SharedLockFile::set_initialised_hook(nullptr);
        g_other_opener.close();
        EXPECT_EQ(tree(m_dir), c.left.empty() ? before : c.left);
        std::ifstream in(file, std::ios::binary);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), c.contents);
        EXPECT_TRUE(remove(file));
        ASSERT_EQ(tree(m_dir), "");
    }
}

// A first session refused for its history (an open by the path alone of a
// file the sync client writes) while another opener waited to join: that
// opener is the first session then, and the record holds its history, so
// that sessions of the file's history join it and others are refused.
TEST_F(SharedGroupSessionFiles, TheFirstSessionAfterARefusedOneSetsTheHistoryOthersJoinBy)
{
    const std::string file = m_dir + "/a.ombix";
    {
        std::unique_ptr<Replication> history = make_in_ombix_history(file);
        SharedGroup sg(*history);
        sg.begin_write().add_table("t");
        sg.commit();
    }
    g_lock_file = file + ".lock";
    SharedLockFile::set_initialised_hook(&hold_lock_file_as_another_opener);
    EXPECT_THROW(SharedGroup(file, true), IncompatibleHistories);
    SharedLockFile::set_initialised_hook(nullptr);
    {
        // The other opener, which found the record made while it waited.
        std::unique_ptr<Replication> history = make_in_ombix_history(file);
        SharedGroup first(*history);
        g_other_opener.close();
        std::unique_ptr<Replication> second_history = make_in_ombix_history(file);
        EXPECT_NO_THROW(SharedGroup second(*second_history));
        EXPECT_THROW(SharedGroup(file, true), MixedHistoryType);
    }
    EXPECT_TRUE(remove(file));
}

TEST_F(SharedGroupSessionFiles, RemovalTakesWhatSessionsMadeByName)
{
    const std::string file = m_dir + "/db.ombix";
    const std::string folder = file + ".management";
    open_and_close(file);
    ASSERT_NE(tree(folder), "");

    // Whatever sessions make, nothing is left.
    EXPECT_TRUE(remove(file));
    EXPECT_EQ(tree(m_dir), "");
    // Nothing there is no failure.
    EXPECT_TRUE(remove(file));

    // A file of the user's in the folder keeps it, with that file alone.
    open_and_close(file);
    write(folder + "/notes.txt");
    EXPECT_TRUE(remove(file));
    EXPECT_EQ(tree(m_dir), "db.ombix.management/ db.ombix.management/notes.txt");
    util::remove_dir_recursive(folder);

    // A link in the folder's place is not followed: the folder it leads to
    // keeps even the names sessions would make.
    ASSERT_EQ(::mkdir((m_dir + "/elsewhere").c_str(), 0700), 0);
    write(m_dir + "/elsewhere/access_control.readers");
    ASSERT_EQ(::symlink("elsewhere", folder.c_str()), 0);
    write(file);
    EXPECT_TRUE(remove(file));
    EXPECT_EQ(tree(m_dir), "db.ombix.management elsewhere/ elsewhere/access_control.readers");
}

} // namespace test_group_shared_session_files
