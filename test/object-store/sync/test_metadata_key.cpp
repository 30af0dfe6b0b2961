/*
 * Exercises get_metadata_key against real files: the first call on a directory stores a 64-byte
 * key in its "metadata" file, and a later call returns the same bytes. The tests prepare a 0700
 * directory, then spoil one property at a time so that a refusal can be tied to it. Mode, owner,
 * link and missing-directory refusals carry an errno value in a KeychainAccessException, while a
 * wrong key size gives a runtime_error with its own text.
 */
#include "object-store/src/sync/metadata_key.hpp"
#include "test/support/sync_storage_test_util.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

using namespace ombix;
using ombix::keychain::get_metadata_key;
using ombix::keychain::KeychainAccessException;
using ombix::test::TempDir;

namespace {

std::string status_message(int status)
{
    return "Keychain returned unexpected status code: " + std::to_string(status);
}

// The key store's directory as the path manager makes it.
std::string private_dir(const TempDir& dir)
{
    const std::string path = dir / "keys";
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // a string.
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    return path;
}

void expect_refused(const std::string& directory, int status)
{
    try {
        get_metadata_key(directory);
        ADD_FAILURE() << "key handed out";
    }
    catch (const KeychainAccessException& e) {
        EXPECT_EQ(e.what(), status_message(status));
    }
}

TEST(MetadataKey, MadeOnceThenReadBack)
{
    TempDir dir;
    const std::string keys = private_dir(dir);
    const std::vector<char> key = get_metadata_key(keys);
    ASSERT_EQ(key.size(), 64u);
    EXPECT_NE(key, std::vector<char>(64, 0));
    EXPECT_EQ(get_metadata_key(keys), key);

    struct stat st;
    // lstat does not follow links, so a link at this path would fail the regular-file check.
    ASSERT_EQ(::lstat((keys + "/metadata").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string stored = test::read_file(keys + "/metadata");
    EXPECT_EQ(std::vector<char>(stored.begin(), stored.end()), key);

    // Another store has another key.
    TempDir other;
    EXPECT_NE(get_metadata_key(private_dir(other)), key);
}

TEST(MetadataKey, AStoredKeyOfTheWrongSizeIsRefusedAndKept)
{
    TempDir dir;
    const std::string keys = private_dir(dir);
    const std::string path = keys + "/metadata";
    for (size_t size : {size_t(0), size_t(32), size_t(65)}) {
        test::write_file(path, std::string(size, 'k'));
        // Sets the mode whatever the umask left, so that the size is the only thing wrong with the
        // file.
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        try {
            get_metadata_key(keys);
            ADD_FAILURE() << size;
        }
        catch (const KeychainAccessException&) {
            // Caught ahead of runtime_error, so a status refusal counts as a failure here.
            ADD_FAILURE() << size;
        }
        catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Password stored in keychain was not expected size.");
        }
        EXPECT_EQ(test::read_file(path).size(), size);
    }
}

TEST(MetadataKey, StoresOthersCouldReachAreRefused)
{
    TempDir dir;
    {
        // A key file readable by others.
        const std::string keys = private_dir(dir);
        get_metadata_key(keys);
        ASSERT_EQ(::chmod((keys + "/metadata").c_str(), 0644), 0);
        expect_refused(keys, EPERM);
    }
    {
        // A key file that is a link to a file elsewhere.
        TempDir other;
        const std::string keys = private_dir(other);
        // The target has the right size and mode, which leaves the link as the only ground for
        // refusal.
        test::write_file(other / "planted", std::string(64, 'p'));
        ASSERT_EQ(::chmod((other / "planted").c_str(), 0600), 0);
        ASSERT_EQ(::symlink((other / "planted").c_str(), (keys + "/metadata").c_str()), 0);
        expect_refused(keys, ELOOP);
    }
    {
        // A directory open to others, and a directory that is a link.
        TempDir other;
        const std::string keys = private_dir(other);
        ASSERT_EQ(::chmod(keys.c_str(), 0755), 0);
        expect_refused(keys, EPERM);
        // Back to 0700, so that the link gives ELOOP and not the EPERM of an open directory.
        ASSERT_EQ(::chmod(keys.c_str(), 0700), 0);
        ASSERT_EQ(::symlink(keys.c_str(), (other / "link").c_str()), 0);
        expect_refused(other / "link", ELOOP);
        expect_refused(other / "missing", ENOENT);
    }
    // Giving files to another user needs root; other runs skip this block.
    if (::geteuid() == 0) {
        // Owned by someone else, directory or file.
        TempDir other;
        const std::string keys = private_dir(other);
        get_metadata_key(keys);
        ASSERT_EQ(::chown((keys + "/metadata").c_str(), 65534, 65534), 0);
        expect_refused(keys, EPERM);
        // The file returns to root first, so the second refusal comes from the directory's owner
        // alone.
        ASSERT_EQ(::chown((keys + "/metadata").c_str(), 0, 0), 0);
        ASSERT_EQ(::chown(keys.c_str(), 65534, 65534), 0);
        expect_refused(keys, EPERM);
    }
}

} // namespace
