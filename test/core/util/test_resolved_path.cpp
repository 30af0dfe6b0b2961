#include "core/util/resolved_path.hpp"

#include "core/util/file.hpp"
#include "test/support/fork_test_util.hpp"
#include "test/support/path_shapes.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

using namespace ombix;

namespace {

class ResolvedPathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string made = test::make_temp_dir("ombix_resolve_");
        char real[PATH_MAX];
        ASSERT_NE(::realpath(made.c_str(), real), nullptr);
        m_dir = real;
    }
    void TearDown() override
    {
        util::remove_dir_recursive(m_dir);
    }

    std::string m_dir;
};

// Every path to one file resolves to the file's own, before the file exists
// (its links dangle) as after.
TEST_F(ResolvedPathTest, EveryPathToAFileGivesItsOwn)
{
    const test::PathShapes paths(m_dir);
    const std::string own = m_dir + "/db.ombix";
    for (const bool made : {false, true}) {
        if (made)
            std::ofstream(own).put('x');
        for (const std::string* path : {&paths.file, &paths.file_link, &paths.absolute_link, &paths.chain,
                                        &paths.folder_link, &paths.dotted, &paths.relative}) {
            SCOPED_TRACE(*path + (made ? ", made" : ", not made"));
            EXPECT_EQ(util::resolved_path(*path), own);
        }
    }
}

TEST_F(ResolvedPathTest, NamesThatAreNotThereAreKeptAsWritten)
{
    ASSERT_EQ(::symlink("missing/deeper", (m_dir + "/into_nothing").c_str()), 0);
    ASSERT_EQ(::symlink("..", (m_dir + "/up").c_str()), 0);
    const std::string base = m_dir.substr(m_dir.rfind('/') + 1);
    struct Case {
        std::string path, resolved;
    };
    const Case cases[] = {
        {"", ""},
        {"/", "/"},
        {"//", "/"},
        {"/..", "/"},
        {m_dir + "/none/x/../y.ombix", m_dir + "/none/y.ombix"},
        {m_dir + "/into_nothing/db.ombix", m_dir + "/missing/deeper/db.ombix"},
        // ".." after a link to a folder leaves the folder the link leads to.
        {m_dir + "/up/" + base + "/db.ombix", m_dir + "/db.ombix"},
        {m_dir + "/up/" + base + "/up", m_dir.substr(0, m_dir.rfind('/'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(util::resolved_path(c.path), c.resolved);
    }
}

// The kernel takes a name with a '/' after it for a folder only: so does the
// result, which then leads to no file of that name (and ".lock" added to it
// to none beside it), whether there is a file or not.
TEST_F(ResolvedPathTest, ANameWithASlashAfterItNamesAFolderOnly)
{
    const test::PathShapes paths(m_dir);
    std::ofstream(paths.file).put('x');
    ASSERT_EQ(::symlink("db.ombix/", (m_dir + "/slash_link").c_str()), 0);
    ASSERT_EQ(::symlink("db.ombix/.", (m_dir + "/dot_link").c_str()), 0);
    struct Case {
        std::string path, resolved;
    };
    const Case cases[] = {
        {paths.file + "/", paths.file + "/"},
        {paths.file + "//", paths.file + "/"},
        {paths.file + "/.", paths.file + "/"},
        {paths.file + "/./", paths.file + "/"},
        {paths.file_link + "/", paths.file + "/"},
        {paths.chain + "/.", paths.file + "/"},
        {m_dir + "/slash_link", paths.file + "/"},
        {m_dir + "/dot_link", paths.file + "/"},
        {m_dir + "/none/", m_dir + "/none/"},
        {m_dir + "/sub/", m_dir + "/sub/"},
        // The folder above, by its own path; a link to one is the folder.
        {paths.file + "/..", m_dir},
        {m_dir + "/sub/..", m_dir},
        {m_dir + "/folder_link", m_dir},
        {m_dir + "/folder_link/", m_dir + "/"},
        {"/./", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(util::resolved_path(c.path), c.resolved);
    }
}

TEST_F(ResolvedPathTest, ALoopOfLinksIsAnAccessError)
{
    ASSERT_EQ(::symlink("b", (m_dir + "/a").c_str()), 0);
    ASSERT_EQ(::symlink("a", (m_dir + "/b").c_str()), 0);
    ASSERT_EQ(::symlink("self/db.ombix", (m_dir + "/self").c_str()), 0);
    for (const char* name : {"/a", "/self"}) {
        const std::string path = m_dir + name;
        try {
            util::resolved_path(path);
            ADD_FAILURE() << path << " resolved";
        }
        catch (const util::File::AccessError& e) {
            EXPECT_EQ(e.get_path(), path);
            EXPECT_NE(std::string(e.what()).find("Too many levels of symbolic links"), std::string::npos) << e.what();
        }
    }
}

} // namespace
