/*
 * Checks the helpers that build names and paths for sync files: encoding a name, joining paths and
 * extensions, and making time-stamped or unique file names. Most tests compare exact strings;
 * where the result depends on the clock or on random characters, they check its length, prefix and
 * layout instead.
 */
#include "object-store/src/sync/sync_file.hpp"
#include "test/support/sync_storage_test_util.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <system_error>

using namespace ombix;
using namespace ombix::util;

namespace {

TEST(SyncFile, PercentEncodeName)
{
    // The percent sign is itself encoded, so "%2F" becomes "%252F" and stays distinct from an
    // encoded slash. The name with a zero byte is built with an explicit length, as a plain
    // literal would end at that byte.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"AZaz09-._", "AZaz09-._"},
        {"a b", "a%20b"},
        {"ombix://server:9080/~/data", "ombix%3A%2F%2Fserver%3A9080%2F%7E%2Fdata"},
        {"\xC3\xA9", "%C3%A9"},
        {"\t", "% 9"},
        {std::string("a\0b", 3), "a% 0b"},
        {"%2F", "%252F"},
        {"__auth", "__auth"},
        {"\xff", "%FF"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(percent_encode_name(c.in), c.out) << c.in;
}

TEST(SyncFile, AppendPathComponentAndExtension)
{
    using K = PathKind;
    // Whatever slashes the two parts bring, exactly one joins them. The kind decides the end: a
    // Directory result ends in a slash, a File result does not.
    struct Case {
        const char *path, *component;
        K kind;
        const char* out;
    } paths[] = {
        {"/a/", "/b", K::Directory, "/a/b/"}, {"/a", "b", K::File, "/a/b"},   {"/a/", "b/", K::Directory, "/a/b/"},
        {"/a", "/b", K::File, "/a/b"},        {"/a/", "b", K::File, "/a/b"},  {"/a", "b", K::Directory, "/a/b/"},
    };
    for (const Case& c : paths)
        EXPECT_EQ(append_path_component(c.path, c.component, c.kind), c.out) << c.path << " + " << c.component;
    // One dot separates name and extension, whether neither, one or both of them bring it.
    EXPECT_EQ(append_file_extension("x.ombix", "lock"), "x.ombix.lock");
    EXPECT_EQ(append_file_extension("x", ".lock"), "x.lock");
    EXPECT_EQ(append_file_extension("x.", ".lock"), "x.lock");
}

TEST(SyncFile, TimestampedTemplateClampsUniqueCharacters)
{
    // prefix-YYYYmmdd-HHMMSS-XXX...
    for (auto [asked, made] : {std::pair{3, 6}, {8, 8}, {30, 20}}) {
        const std::string name = timestamped_template("recovered_ombix", asked);
        const std::string prefix = "recovered_ombix-";
        // The 16 is the 15-character time stamp and the dash after it. Asking for 3 unique
        // characters gives 6, so the whole name has 16 + 16 + 6 = 38.
        ASSERT_EQ(name.size(), prefix.size() + 16 + size_t(made)) << name;
        EXPECT_EQ(name.rfind(prefix, 0), 0u);
        const std::string stamp = name.substr(prefix.size(), 15);
        for (size_t i = 0; i < stamp.size(); ++i)
            EXPECT_TRUE(i == 8 ? stamp[i] == '-' : std::isdigit(static_cast<unsigned char>(stamp[i]))) << name;
        EXPECT_EQ(name.substr(prefix.size() + 15), "-" + std::string(size_t(made), 'X'));
    }
    // A literal percent sign does not depend on the time zone of the machine.
    EXPECT_EQ(format_local_time(0, "%%"), "%");
}

TEST(SyncFile, ReserveUniqueFileName)
{
    test::TempDir dir;
    const std::string a = reserve_unique_file_name(dir.path(), "synced-ombix-XXXXXXX");
    const std::string b = reserve_unique_file_name(dir.path() + "/", "synced-ombix-XXXXXXX");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind(dir.path() + "/synced-ombix-", 0), 0u);
    // One for the slash, then 13 for "synced-ombix-" and 7 for the characters that replace the
    // X's.
    EXPECT_EQ(a.size(), dir.path().size() + 1 + 20);
    // Only the name is handed out; no file is left at that path.
    EXPECT_FALSE(File::exists(a));
    EXPECT_THROW(reserve_unique_file_name(dir / "missing", "x-XXXXXX"), std::system_error);
}

} // namespace
