/*
 * Runs the path settings and file operations of the JavaScript binding against real files in a
 * temporary tree. The fixture points the documents and resources directories into that tree and
 * clears the default path. A test then lays out files, calls an operation and compares the
 * resulting tree, content or error text. The settings outlive a single test, so the teardown
 * clears them before it deletes the tree. The last test also opens databases, to show that a reset
 * lets go of their handles as well as their files.
 */
#include "js/value/js_file_operations.hpp"

#include "js/classes/js_default_path.hpp"
#include "object-store/src/sync/sync_manager.hpp"
#include "test/support/fork_test_util.hpp"
#include "test/support/js_ombix_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace ombix;
namespace fs = std::filesystem;

namespace {

// A fresh directory as the documents directory, and one as the resources.
class JsFileOperationsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = test::make_temp_dir("ombix_js_files_");
        m_documents = m_root + "/documents";
        m_resources = m_root + "/resources";
        fs::create_directories(m_documents);
        fs::create_directories(m_resources);
        js::set_documents_directory_path(m_documents);
        js::set_bundle_resource_directory_path(m_resources);
        // An empty path drops the remembered default. Without this the default could still lie in
        // the directory of an earlier test, because it is not derived again when the documents
        // directory changes.
        js::set_default_path("");
    }
    void TearDown() override
    {
        js::set_documents_directory_path("");
        js::set_bundle_resource_directory_path("");
        js::set_default_path("");
        fs::remove_all(m_root);
    }

    // Makes the missing directories first and replaces the content of an existing file. The stream
    // is a temporary that closes at the end of its statement, so the next call already finds the
    // whole content.
    static void write(const std::string& path, const std::string& content)
    {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << content;
    }
    // A file that cannot be opened reads as "", so comparing with real content also shows that the
    // file is there.
    static std::string read(const std::string& path)
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Every entry below `dir`, relative, sorted, directories marked with "/".
    static std::string tree(const std::string& dir)
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(dir))
            names.push_back(entry.path().lexically_relative(dir).string() + (entry.is_directory() ? "/" : ""));
        // The iterator visits entries in no specified order, so only the sorted text can be
        // compared. A directory comes before its own entries, as "sub/" is a prefix of
        // "sub/c.txt".
        std::sort(names.begin(), names.end());
        std::string out;
        for (const std::string& name : names)
            out += (out.empty() ? "" : " ") + name;
        return out;
    }
    // Gives the text of the exception, or "" when the call returned normally; other types than
    // std::exception pass through.
    template <class F>
    static std::string error_of(F&& f)
    {
        try {
            f();
        }
        catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    std::string m_root;
    std::string m_documents;
    std::string m_resources;
};

TEST_F(JsFileOperationsTest, ParentDirectoriesAreMadeOnlyWhenMissing)
{
    js::create_parent_directories(m_root + "/a/b/c/db.ombix");
    EXPECT_TRUE(fs::is_directory(m_root + "/a/b/c"));
    EXPECT_FALSE(fs::exists(m_root + "/a/b/c/db.ombix"));
    js::create_parent_directories(m_root + "/a/b/c/db.ombix");
    // A bare file name has no directory part, and the call must accept that without throwing.
    js::create_parent_directories("relative.ombix");

    // A file where the directory would be is left alone.
    write(m_root + "/file", "x");
    js::create_parent_directories(m_root + "/file/db.ombix");
    EXPECT_EQ(read(m_root + "/file"), "x");
    // A file above it cannot be made into a directory.
    EXPECT_NE(error_of([&] { js::create_parent_directories(m_root + "/file/sub/db.ombix"); }), "");
}

TEST_F(JsFileOperationsTest, ShippedFilesAreCopiedOnceAndNeverOverwritten)
{
    write(m_resources + "/default.ombix", "shipped");
    write(m_resources + "/notes.txt", "notes");
    // The inner file has no database name of its own: it is copied because its directory is, while
    // notes.txt stays behind.
    write(m_resources + "/seed.ombix.d/inner", "inner");
    js::copy_database_files_from_bundles();
    EXPECT_EQ(tree(m_documents), "default.ombix seed.ombix.d/ seed.ombix.d/inner");
    EXPECT_EQ(read(m_documents + "/default.ombix"), "shipped");

    // Both sides now differ from the first copy, one in the source and one in the target. The
    // second run must leave both targets as they are, including the file inside the copied
    // directory.
    write(m_resources + "/default.ombix", "shipped again");
    write(m_documents + "/seed.ombix.d/inner", "changed here");
    js::copy_database_files_from_bundles();
    EXPECT_EQ(read(m_documents + "/default.ombix"), "shipped");
    EXPECT_EQ(read(m_documents + "/seed.ombix.d/inner"), "changed here");
}

TEST_F(JsFileOperationsTest, ShippedFileInASubdirectoryNeedsThatDirectory)
{
    write(m_resources + "/sub/x.ombix", "x");
    // The copy does not make the missing directory. The error names the source relative to the
    // resources and the target in full.
    EXPECT_EQ(error_of([] { js::copy_database_files_from_bundles(); }),
              "Failed to copy file at path sub/x.ombix to path " + m_documents + "/sub/x.ombix");
    fs::create_directories(m_documents + "/sub");
    js::copy_database_files_from_bundles();
    EXPECT_EQ(read(m_documents + "/sub/x.ombix"), "x");

    // Without a resource directory nothing is copied.
    js::set_bundle_resource_directory_path("");
    fs::remove_all(m_documents + "/sub");
    js::copy_database_files_from_bundles();
    EXPECT_EQ(tree(m_documents), "");
}

TEST_F(JsFileOperationsTest, RemovalTakesExactlyTheDatabaseFilesAtEveryDepth)
{
    // Management directories hold entries of their own, and names sort around
    // them, so removing one while walking the tree would cut the walk short.
    for (const char* name : {"a.ombix", "a.ombix.lock", "a.ombix.note", "a.ombix.management/access",
                             "a.ombix.management/deeper/x.ombix", "a.ombix.managementz", "keep.txt", ".ombix",
                             "ombix", "b.ombixx", "sub/b.ombix", "sub/b.ombix.lock", "sub/b.ombix.management/w",
                             "sub/c.txt", "sub/deeper/d.ombix", "z.ombix"})
        write(m_documents + "/" + name, "x");
    js::remove_database_files_in_directory(m_documents);
    // What stays shows the limits of the match: a longer suffix ("b.ombixx",
    // "a.ombix.managementz"), an unrelated one ("a.ombix.note") and a name without the dot
    // ("ombix"). The bare ".ombix" goes, and so does a management directory with all its content.
    // Ordinary directories stay even when emptied, as "sub/deeper/" does.
    EXPECT_EQ(tree(m_documents), "a.ombix.managementz a.ombix.note b.ombixx keep.txt ombix sub/ sub/c.txt sub/deeper/");
    // Nothing left to remove is no failure.
    js::remove_database_files_in_directory(m_documents);
    js::remove_database_files_in_directory(m_root + "/missing");
}

TEST_F(JsFileOperationsTest, DefaultPathLivesInTheDocumentsDirectoryUntilSet)
{
    EXPECT_EQ(js::default_path(), m_documents + "/default.ombix");
    js::set_default_path("/elsewhere/my.ombix");
    EXPECT_EQ(js::default_path(), "/elsewhere/my.ombix");
    js::set_default_path("");
    // This call derives the default again after the clearing and remembers it, which the next step
    // relies on.
    EXPECT_EQ(js::default_path(), m_documents + "/default.ombix");

    // Made once: a later documents directory does not move it.
    js::set_documents_directory_path(m_root + "/");
    // The trailing slash given above is dropped, so appending "/name" yields a single separator.
    EXPECT_EQ(js::documents_directory_path(), m_root);
    EXPECT_EQ(js::default_path(), m_documents + "/default.ombix");
    js::set_documents_directory_path("");
    EXPECT_EQ(js::documents_directory_path(), fs::current_path().string());
}

TEST_F(JsFileOperationsTest, TestResetClosesHandlesAndDeletesTheirFiles)
{
    disable_sync_to_disk();
    Ombix::Config config;
    config.path = js::default_path();
    config.schema = test_util::every_type_schema();
    config.schema_version = 1;
    // The test keeps only weak references: a strong one here would hold the handle open and make
    // the expiry checks below fail.
    std::weak_ptr<Ombix> handle = Ombix::get_shared_ombix(config);
    config.path = m_documents + "/sub/other.ombix";
    js::create_parent_directories(config.path);
    std::weak_ptr<Ombix> other = Ombix::get_shared_ombix(config);
    write(m_documents + "/keep.txt", "x");
    // Shows that opening made a lock file, so that its absence after the reset means something.
    ASSERT_TRUE(fs::exists(m_documents + "/default.ombix.lock"));

    js::clear_test_state();
    EXPECT_TRUE(handle.expired());
    EXPECT_TRUE(other.expired());
    // The sync manager is set up again, with its metadata in its own directory.
    SyncManager::shared().reset();
    const std::string sync_root = "ombix-object-server";
    EXPECT_TRUE(fs::exists(m_documents + "/" + sync_root + "/io.ombix.object-server-utility/metadata/sync_metadata.ombix"));
    // The sync metadata is itself a database with a ".ombix" name, so it has to go before the
    // remaining tree is searched for such names.
    fs::remove_all(m_documents + "/" + sync_root);
    const std::string left = tree(m_documents);
    EXPECT_EQ(left.find(".ombix "), std::string::npos) << left;
    EXPECT_EQ(left.find(".lock"), std::string::npos) << left;
    EXPECT_EQ(left.find(".management"), std::string::npos) << left;
    EXPECT_NE(left.find("keep.txt"), std::string::npos) << left;
}

} // namespace
