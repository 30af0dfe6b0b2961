// The cache of open local files: least recently used closed first, and a
// file that fails to open leaves the cache as it was.

#include "sync/client/file_access_cache.hpp"

#include "core/util/file.hpp"
#include "test/support/fork_test_util.hpp"
#include "test/support/scripted_transport.hpp"

#include <gtest/gtest.h>

using namespace ombix;
using namespace ombix::sync;

namespace test_file_access_cache {

namespace {

struct Dir {
    std::string path = test::make_temp_dir("ombix_cache_");
    ~Dir()
    {
        util::remove_dir_recursive(path);
    }
};

std::vector<std::string> opened_and_closed(const test::RecordingLogger& logger)
{
    std::vector<std::string> lines;
    for (const auto& line : logger.lines) {
        if (line.second.rfind("Opening", 0) == 0 || line.second.rfind("Closing", 0) == 0)
            lines.push_back(line.second);
    }
    return lines;
}

} // namespace

TEST(SyncFileAccessCache, LeastRecentlyUsedClosesFirst)
{
    Dir dir;
    test::RecordingLogger logger(util::Logger::Level::all);
    FileAccessCache cache(2, logger);
    FileAccessCache::Slot a(cache, dir.path + "/a.ombix", std::nullopt, nullptr);
    FileAccessCache::Slot b(cache, dir.path + "/b.ombix", std::nullopt, nullptr);
    FileAccessCache::Slot c(cache, dir.path + "/c.ombix", std::nullopt, nullptr);
    cache.access(a);
    cache.access(b);
    cache.access(a);
    cache.access(a); // the most recently used already: nothing changes
    cache.access(c);
    EXPECT_TRUE(a.is_open());
    EXPECT_FALSE(b.is_open());
    EXPECT_TRUE(c.is_open());
    cache.access(b); // now a is the least recently used
    EXPECT_FALSE(a.is_open());
    const std::vector<std::string> expected{
        "Opening Ombix file: " + a.path(), "Opening Ombix file: " + b.path(), "Closing Ombix file: " + b.path(),
        "Opening Ombix file: " + c.path(), "Closing Ombix file: " + a.path(), "Opening Ombix file: " + b.path()};
    EXPECT_EQ(opened_and_closed(logger), expected);
    cache.close(b);
    cache.close(c);
    cache.close(c); // closed: nothing
    EXPECT_EQ(cache.num_open(), 0);
    // The cache works on from empty.
    EXPECT_NO_THROW(cache.access(a));
    EXPECT_EQ(cache.num_open(), 1);
}

TEST(SyncFileAccessCache, FailedOpenChangesNothing)
{
    Dir dir;
    test::RecordingLogger logger(util::Logger::Level::all);
    FileAccessCache cache(1, logger);
    FileAccessCache::Slot a(cache, dir.path + "/a.ombix", std::nullopt, nullptr);
    FileAccessCache::Slot missing(cache, dir.path + "/no/such/dir.ombix", std::nullopt, nullptr);
    cache.access(a);
    EXPECT_ANY_THROW(cache.access(missing));
    EXPECT_FALSE(missing.is_open());
    // The file closed for room stays closed, and the count is right.
    EXPECT_FALSE(a.is_open());
    EXPECT_EQ(cache.num_open(), 0);
    cache.access(a);
    EXPECT_EQ(cache.num_open(), 1);
}

} // namespace test_file_access_cache
