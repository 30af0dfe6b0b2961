// One database file opened by two of its paths at once (test/support/
// path_shapes.hpp), links made before the file included: the sessions share
// one record and read each other's commits, in one process and across two;
// a memory-only file's last session removes the file itself, and compaction
// replaces the file itself; removing the file is refused through any of its
// paths while a session has it open; an empty path names no file, and a
// folder's path no database file.

#include "core/group/group.hpp"
#include "core/group/group_shared.hpp"
#include "core/group/group_shared_lock_file.hpp"
#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/file.hpp"
#include "test/support/fork_test_util.hpp"
#include "test/support/path_shapes.hpp"
#include "test/support/working_folder.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace ombix;

namespace {

class SharedGroupPathsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        disable_sync_to_disk();
        m_dir = test::make_temp_dir("ombix_paths_");
    }
    void TearDown() override
    {
        util::remove_dir_recursive(m_dir);
    }
    // A folder of its own for each case: every case makes its file anew.
    std::string fresh_dir()
    {
        const std::string dir = m_dir + "/" + std::to_string(m_cases++);
        util::make_dir(dir);
        return dir;
    }

    static size_t add_row(SharedGroup& sg)
    {
        Group& g = sg.begin_write();
        TableRef t = g.get_or_add_table("t");
        if (t->get_column_count() == 0)
            t->add_column(type_Int, "v");
        t->insert_empty_row(t->size());
        const size_t size = t->size();
        sg.commit();
        return size;
    }
    static size_t rows(SharedGroup& sg)
    {
        const Group& g = sg.begin_read();
        const size_t size = g.has_table("t") ? g.get_table_by_name("t")->size() : 0;
        sg.end_read();
        return size;
    }
    static bool is_link(const std::string& path)
    {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }

    std::string m_dir;
    int m_cases = 0;
};

TEST_F(SharedGroupPathsTest, SessionsByAnyTwoPathsShareTheFile)
{
    for (const bool forked : {false, true}) {
        test::PathShapes::for_each_pair(fresh_dir(), [&](const test::PathShapes& paths,
                                                         const test::PathShapes::Pair& pair) {
            SCOPED_TRACE(std::string(pair.what) + (forked ? ", two processes" : ", one process"));
            const std::string second_path = paths.*pair.second;
            SharedGroup first(paths.*pair.first);
            ASSERT_EQ(add_row(first), 1u);
            if (forked) {
                const pid_t child = test::fork_child([&] {
                    SharedGroup second(second_path);
                    if (rows(second) != 1)
                        return 3;
                    return add_row(second) == 2 ? 0 : 4;
                });
                ASSERT_EQ(test::wait_child(child), 0);
            }
            else {
                SharedGroup second(second_path);
                EXPECT_EQ(second.get_record_id(), first.get_record_id());
                EXPECT_EQ(rows(second), 1u);
                EXPECT_EQ(add_row(second), 2u);
            }
            EXPECT_EQ(rows(first), 2u);
            // The companions are the file's own, whichever path came first.
            EXPECT_TRUE(util::File::exists(paths.file + ".lock"));
            EXPECT_FALSE(util::File::exists(paths.file_link + ".lock"));
            EXPECT_FALSE(util::File::exists(paths.chain + ".management"));
        });
    }
}

// The last session of a memory-only file opened through a link removes the
// file, not the link: the next sessions, by either path, share one new file.
TEST_F(SharedGroupPathsTest, AMemoryOnlyFileThroughALinkRemovesItsOwnFile)
{
    const SharedGroup::OpenOptions memory_only(Durability::mem_only);
    const test::PathShapes paths(fresh_dir());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        {
            SharedGroup by_link(paths.file_link, false, memory_only);
            EXPECT_EQ(add_row(by_link), 1u);
            SharedGroup by_own_path(paths.file, false, memory_only);
            EXPECT_EQ(rows(by_own_path), 1u);
            EXPECT_EQ(by_own_path.get_record_id(), by_link.get_record_id());
        }
        EXPECT_TRUE(is_link(paths.file_link));
        EXPECT_FALSE(util::File::exists(paths.file));
    }
}

// Compaction through a link compacts the file: the link stays, and a session
// by the file's own path reads on from the compacted file.
TEST_F(SharedGroupPathsTest, CompactionThroughALinkReplacesTheFile)
{
    const test::PathShapes paths(fresh_dir());
    SharedGroup by_link(paths.chain);
    add_row(by_link);
    ASSERT_TRUE(by_link.compact());
    EXPECT_TRUE(is_link(paths.chain));
    EXPECT_TRUE(is_link(paths.file_link));
    EXPECT_EQ(add_row(by_link), 2u);
    SharedGroup by_own_path(paths.file);
    EXPECT_EQ(rows(by_own_path), 2u);
}

TEST_F(SharedGroupPathsTest, RemovalThroughAnyPathIsRefusedWhileASessionHasTheFileOpen)
{
    const test::PathShapes paths(fresh_dir());
    bool removed = false;
    auto remove = [&] {
        removed = true;
        util::File::remove(paths.file);
    };
    auto held = std::make_unique<SharedGroup>(paths.file_link);
    add_row(*held);
    for (const std::string* path : {&paths.file, &paths.file_link, &paths.absolute_link, &paths.chain,
                                    &paths.folder_link, &paths.dotted, &paths.relative}) {
        SCOPED_TRACE(*path);
        EXPECT_FALSE(SharedLockFile::remove_unless_open(*path, remove));
    }
    EXPECT_FALSE(removed);
    EXPECT_EQ(add_row(*held), 2u);
    held.reset();
    EXPECT_TRUE(SharedLockFile::remove_unless_open(paths.chain, remove));
    EXPECT_TRUE(removed);
    EXPECT_TRUE(is_link(paths.chain));
}

// The companions of "" would be the working folder's ".lock" and
// ".management", which a user may keep there: opening, removing and removing
// the session files of the empty path are refused, and leave the folder as
// it was.
TEST_F(SharedGroupPathsTest, AnEmptyPathIsRefusedAndLeavesTheWorkingFolderAsItWas)
{
    const std::string dir = fresh_dir();
    test::InWorkingFolder in_dir(dir);
    const auto write = [](const char* name, const char* text) {
        util::File f(name, util::File::access_ReadWrite, util::File::create_Auto);
        f.write(text, std::strlen(text));
    };
    write(".lock", "my lock notes");
    write(".note", "my note");
    util::make_dir(".management");
    write(".management/keep.txt", "mine");
    const std::map<std::string, std::string> before = test::folder_contents(dir);

    bool removed = false;
    SharedGroup::OpenOptions memory_only;
    memory_only.durability = Durability::mem_only;
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"open", [] { SharedGroup sg(""); }},
        {"open, no create", [] { SharedGroup sg("", true); }},
        {"open, memory only", [&] { SharedGroup sg("", false, memory_only); }},
        {"remove_unless_open", [&] { SharedLockFile::remove_unless_open("", [&] { removed = true; }); }},
        {"remove_session_files", [] { SharedLockFile::remove_session_files(""); }},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.first);
        try {
            call.second();
            ADD_FAILURE() << "not refused";
        }
        catch (const util::File::AccessError& e) {
            EXPECT_STREQ(e.what(), "an empty path names no database file");
            EXPECT_EQ(e.get_path(), "");
        }
        catch (const std::exception& e) {
            ADD_FAILURE() << "refused as " << e.what();
        }
        EXPECT_FALSE(removed);
        EXPECT_EQ(test::folder_contents(dir), before);
    }
}

// A path that names a folder (its last name "." or "..", or none) would name
// that folder's own ".lock" and ".management", or its parent's neighbours,
// and a link whose target ends in '/' leads into its folder alike: removing
// by such a path, or removing its session files, is refused before anything
// is opened, made, cut or deleted, in the working folder, beside it or in
// the root folder.
TEST_F(SharedGroupPathsTest, AFoldersPathIsRefusedByTheRemovalsAndLeavesEveryFolderAsItWas)
{
    const std::string base = fresh_dir();
    const std::string work = base + "/x/w";
    util::make_dir(base + "/x");
    util::make_dir(work);
    util::make_dir(work + "/dir");
    const auto write = [](const std::string& name, const char* text) {
        util::File f(name, util::File::access_ReadWrite, util::File::create_Auto);
        f.write(text, std::strlen(text));
    };
    for (const std::string folder : {work, work + "/dir"}) {
        write(folder + "/.lock", "my lock notes");
        write(folder + "/.note", "my note");
        util::make_dir(folder + "/.management");
        write(folder + "/.management/keep.txt", "mine");
    }
    ASSERT_EQ(::symlink("dir/", (work + "/to_dir").c_str()), 0);
    test::InWorkingFolder in_work(work);
    const auto root_has = [](const char* name) {
        struct stat st;
        return ::lstat(name, &st) == 0;
    };
    const bool root_had_lock = root_has("/.lock"), root_had_management = root_has("/.management");
    // What a call that was not refused made in the root folder goes again,
    // so that a failing run leaves nothing there.
    const auto expect_root_as_it_was = [&] {
        if (!root_had_lock && root_has("/.lock")) {
            ADD_FAILURE() << "/.lock made";
            util::File::remove("/.lock");
        }
        if (!root_had_management && root_has("/.management")) {
            ADD_FAILURE() << "/.management made";
            util::remove_dir_recursive("/.management");
        }
    };
    const std::map<std::string, std::string> before = test::folder_contents(base);

    // The link's target is named only once the path is resolved, which the
    // caller of remove_session_files has done.
    const struct {
        const char* path;
        bool resolved_by_the_call;
    } cases[] = {{".", false},     {"./", false},     {"..", false},     {"/.", false},
                 {"dir/", false}, {"dir/.", false}, {"dir/..", false}, {"to_dir", true}};
    for (const auto& c : cases) {
        const std::string path = c.path;
        bool removed = false;
        std::vector<std::pair<const char*, std::function<void()>>> calls = {
            {"remove_unless_open", [&] { SharedLockFile::remove_unless_open(path, [&] { removed = true; }); }},
        };
        if (!c.resolved_by_the_call)
            calls.push_back({"remove_session_files", [&] { SharedLockFile::remove_session_files(path); }});
        for (const auto& call : calls) {
            SCOPED_TRACE(std::string(call.first) + " '" + path + "'");
            try {
                call.second();
                ADD_FAILURE() << "not refused";
            }
            catch (const util::File::AccessError& e) {
                EXPECT_STREQ(e.what(), "the path names a directory, not a database file");
                EXPECT_EQ(e.get_path(), path);
            }
            catch (const std::exception& e) {
                ADD_FAILURE() << "refused as " << e.what();
            }
            EXPECT_FALSE(removed);
            EXPECT_EQ(test::folder_contents(base), before);
            expect_root_as_it_was();
        }
    }
}

// A path that leads to a folder of the user's, itself or by a link, is no
// database file: its ".lock" beside it may be the user's file. Removing by
// it is refused before that file is opened, made or cut, and nothing runs.
TEST_F(SharedGroupPathsTest, ARemovalByAPathLeadingToAFolderIsRefusedAndCutsNothing)
{
    const std::string base = fresh_dir();
    util::make_dir(base + "/photos");
    {
        util::File notes(base + "/photos.lock", util::File::access_ReadWrite, util::File::create_Auto);
        notes.write("my lock notes", 13);
    }
    ASSERT_EQ(::symlink("photos", (base + "/to_photos").c_str()), 0);
    const std::map<std::string, std::string> before = test::folder_contents(base);
    for (const char* name : {"photos", "to_photos"}) {
        const std::string path = base + "/" + name;
        SCOPED_TRACE(path);
        bool removed = false;
        try {
            SharedLockFile::remove_unless_open(path, [&] { removed = true; });
            ADD_FAILURE() << "not refused";
        }
        catch (const util::File::AccessError& e) {
            EXPECT_STREQ(e.what(), "the path leads to a directory, not to a database file");
            EXPECT_EQ(e.get_path(), path);
        }
        EXPECT_FALSE(removed);
        EXPECT_EQ(test::folder_contents(base), before);
    }
}

// A relative path where the working folder's own path is longer than a path
// may be: the file is opened, and opened again, by the path as given.
TEST_F(SharedGroupPathsTest, ARelativePathOpensInAWorkingFolderDeeperThanPathMax)
{
    const std::string dir = fresh_dir();
    const pid_t child = test::fork_child([&] {
        if (::chdir(dir.c_str()) != 0)
            return 3;
        const std::string name(200, 'd');
        const int levels = PATH_MAX / 200 + 1;
        for (int i = 0; i < levels; ++i) {
            if (::mkdir(name.c_str(), 0700) != 0 || ::chdir(name.c_str()) != 0)
                return 3;
        }
        int failed = 0;
        try {
            {
                SharedGroup sg("db.ombix");
                add_row(sg);
            }
            SharedGroup again("db.ombix", true);
            failed = rows(again) == 1 ? 0 : 1;
        }
        catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            failed = 1;
        }
        // Removed from inside: the folders' paths are too long to name.
        util::File::remove_if_exists("db.ombix");
        util::File::remove_if_exists("db.ombix.lock");
        util::remove_dir_recursive("db.ombix.management");
        for (int i = 0; i < levels; ++i) {
            if (::chdir("..") != 0 || ::rmdir(name.c_str()) != 0)
                return 3;
        }
        return failed;
    });
    EXPECT_EQ(test::wait_child(child), 0);
}

} // namespace
