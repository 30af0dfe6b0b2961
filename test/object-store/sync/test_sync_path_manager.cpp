/*
 * Exercises SyncPathManager against real temporary directories, checking both the strings it
 * returns and what appears on disk. Each test builds its own manager on a new TempDir, so no state
 * passes between tests. The calls do more than compute paths: asking for a user's directory also
 * creates it, and later checks in the same test depend on that. The cases cover the layout and its
 * permissions, hostile or reserved identities and URLs, and copying and removing a database with
 * its companion files.
 */
#include "object-store/src/sync/sync_path_manager.hpp"
#include "test/support/sync_storage_test_util.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <stdexcept>

#include <sys/stat.h>

using namespace ombix;
using ombix::util::File;
using ombix::test::TempDir;

namespace {

const char* const user_message = "A user can't have an identifier reserved by the filesystem.";
const char* const path_message = "A user or Ombix can't have an identifier reserved by the filesystem.";

// Whether `path` names something strictly inside `dir`, after resolving "."
// and ".." and symbolic links of what exists.
bool inside(const std::string& dir, const std::string& path)
{
    char resolved_dir[PATH_MAX];
    EXPECT_TRUE(::realpath(dir.c_str(), resolved_dir));
    // The last component may not exist yet: resolve its directory.
    const std::string parent = path.substr(0, path.find_last_of('/', path.size() - 2));
    // The search for the parent starts at the second-to-last character, so a directory's trailing
    // slash is skipped: for "/r/u/" it starts at index 3, finds the slash at index 2 and yields
    // "/r".
    char resolved[PATH_MAX];
    if (!::realpath(parent.c_str(), resolved))
        return false;
    const std::string root = std::string(resolved_dir) + "/";
    // Both sides end in a slash before the prefix test, so a sibling such as "/tmp/rootx" does not
    // pass as lying inside "/tmp/root".
    return (std::string(resolved) + "/").rfind(root, 0) == 0;
}

// Only std::invalid_argument is caught; an exception of another type leaves the helper and fails
// the calling test.
void expect_invalid(const std::function<void()>& f, const char* message)
{
    try {
        f();
        ADD_FAILURE() << "no error";
    }
    catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

TEST(SyncPathManager, Layout)
{
    TempDir dir;
    SyncPathManager files(dir.path());
    const std::string root = dir.path() + "/ombix-object-server/";
    EXPECT_EQ(files.root_directory(), root);
    EXPECT_TRUE(File::is_dir(root));
    // The URL becomes a single file name because its colons, slashes and tilde are
    // percent-encoded; the plain identity stays readable.
    EXPECT_EQ(files.path_for("uuid-1", "ombix://server:9080/~/data"),
              root + "uuid-1/ombix%3A%2F%2Fserver%3A9080%2F%7E%2Fdata");
    EXPECT_EQ(files.metadata_path(), files.utility_directory() + "metadata/sync_metadata.ombix");
    EXPECT_EQ(files.utility_directory().rfind(root, 0), 0u);
    EXPECT_EQ(files.recovery_directory().rfind(root, 0), 0u);
    EXPECT_NE(files.utility_directory(), files.recovery_directory());
    EXPECT_TRUE(File::is_dir(files.recovery_directory()));

    // The folders that hold secrets are private to the owner.
    struct stat st;
    ASSERT_EQ(::stat((files.utility_directory() + "metadata").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(files.metadata_key_directory().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SyncPathManager, UserInfoMarkerIsWrittenOnceWhenTheDirectoryIsMade)
{
    TempDir dir;
    SyncPathManager files(dir.path());
    const std::string user_dir = files.user_directory("local", SyncPathManager::UserMarker("alice", "https://auth"));
    EXPECT_EQ(test::read_file(user_dir + "__user_info"), "alice\nhttps://auth\n");
    // The directory already exists here, so the second marker must be ignored and the first user's
    // details kept.
    files.path_for("local", "ombix://h/db", SyncPathManager::UserMarker("bob", "https://other"));
    EXPECT_EQ(test::read_file(user_dir + "__user_info"), "alice\nhttps://auth\n");
    EXPECT_FALSE(File::exists(files.user_directory("no-marker") + "__user_info"));

    files.remove_user_directory("local");
    EXPECT_FALSE(File::exists(user_dir));
    files.remove_user_directory("local"); // missing: no error
}

TEST(SyncPathManager, NoIdentityOrUrlLeavesTheRoot)
{
    TempDir dir;
    SyncPathManager files(dir.path());
    const std::string root = files.root_directory();
    // The explicit length 5 keeps the embedded NUL and what follows it. Sixty slashes encode to
    // 180 characters, still within a usual 255-byte name limit.
    const std::string hostile[] = {"...", ".a", "/", "%2F", "../../etc", "a/../../b", "/etc/passwd",
                                   std::string("a\0/..", 5), std::string(60, '/'), "~", "\\..\\..", "%2E%2E"};
    for (const std::string& name : hostile) {
        const std::string user_dir = files.user_directory(name);
        EXPECT_TRUE(inside(root, user_dir)) << user_dir;
        // The first slash after the root must be the final character, so the whole identity became
        // one directory.
        EXPECT_EQ(user_dir.find('/', root.size()), user_dir.size() - 1) << user_dir; // one component
        const std::string db = files.path_for("user", name);
        EXPECT_TRUE(inside(root, db)) << db;
        // The offset 5 skips "user/", so a slash found after it would mean the URL had made a
        // subdirectory.
        EXPECT_EQ(db.find('/', root.size() + 5), std::string::npos) << db;
    }

    for (const char* reserved : {".", ".."}) {
        expect_invalid([&] { files.path_for(reserved, "ombix://h/db"); }, path_message);
        expect_invalid([&] { files.path_for("user", reserved); }, path_message);
        expect_invalid([&] { files.user_directory(reserved); }, user_message);
        expect_invalid([&] { files.remove_user_directory(reserved); }, user_message);
    }
    // An empty identity would be the root itself, and one named like a special
    // directory would share it: removing that user would remove the metadata.
    const std::string utility = files.utility_directory();
    // Strips the root in front and the one trailing slash, leaving the bare directory name.
    const std::string utility_name = utility.substr(root.size(), utility.size() - root.size() - 1);
    for (const std::string& name : {std::string(), utility_name}) {
        expect_invalid([&] { files.user_directory(name); }, user_message);
        expect_invalid([&] { files.remove_user_directory(name); }, user_message);
    }
    expect_invalid([&] { files.path_for("user", ""); }, path_message);
    EXPECT_TRUE(File::is_dir(utility));

    // A name too long for the file system is refused by it, not shortened.
    EXPECT_THROW(files.user_directory(std::string(300, 'a')), File::AccessError);
    EXPECT_TRUE(SyncPathManager::is_reserved_name(".."));
    // An empty name is not reserved, yet user_directory refuses it above, so callers cannot rely
    // on this check alone.
    EXPECT_FALSE(SyncPathManager::is_reserved_name(""));
}

TEST(SyncPathManager, RemoveAndCopyDatabase)
{
    TempDir dir;
    SyncPathManager files(dir.path());
    const std::string db = files.path_for("user", "ombix://h/db");
    test::write_file(db, "data");
    test::write_file(db + ".lock", "");
    ASSERT_TRUE(util::make_dir(db + ".management"));
    test::write_file(db + ".management/access_control", "x");

    const std::string copy = dir / "copy";
    EXPECT_TRUE(files.copy_database(db, copy));
    EXPECT_EQ(test::read_file(copy), "data");
    // Changing the source makes an overwrite by the second copy visible.
    test::write_file(db, "newer");
    EXPECT_FALSE(files.copy_database(db, copy)); // never over an existing file
    EXPECT_EQ(test::read_file(copy), "data");
    EXPECT_FALSE(files.copy_database(dir / "missing", dir / "other"));
    EXPECT_FALSE(File::exists(dir / "other"));
    EXPECT_FALSE(files.copy_database(db, dir / "no/such/dir"));

    // A link planted at the target is not followed.
    ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "link").c_str()), 0);
    // The link dangles, so an existence check that follows links would call the target free and
    // the copy would create "victim".
    EXPECT_FALSE(files.copy_database(db, dir / "link"));
    EXPECT_FALSE(File::exists(dir / "victim"));

    files.remove_database(db);
    EXPECT_FALSE(File::exists(db));
    EXPECT_FALSE(File::exists(db + ".lock"));
    EXPECT_FALSE(File::exists(db + ".management"));
    files.remove_database(db); // nothing left: no error

    EXPECT_TRUE(files.remove_metadata());
    EXPECT_FALSE(File::exists(files.utility_directory() + "metadata"));
    // Removing metadata that is already gone still counts as success.
    EXPECT_TRUE(files.remove_metadata());
}

} // namespace
