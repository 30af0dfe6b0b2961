/*
 * Checks a watch that reports when a file leaves its name. The report is the watch's descriptor
 * becoming readable, so the tests poll it instead of asking the object. clear() drops what is
 * pending but keeps the watch going, and setting a new name ends the watch on the old one. The
 * tests need inotify and stop early where the descriptor is -1.
 */
#include "core/util/path_watch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ombix;

namespace {

class PathWatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ombix_watch_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf " + m_dir;
        (void)std::system(cmd.c_str());
    }
    // Polls without consuming anything, so asking twice gives the same answer until clear(). A
    // timeout of 0 samples the present state, and an error from poll counts as not told.
    static bool told(const util::PathWatch& watch, int timeout_ms)
    {
        pollfd p{watch.fd(), POLLIN, 0};
        return ::poll(&p, 1, timeout_ms) == 1;
    }

    std::string m_dir;
};

// What the commit pipe meets: the watched file is a pipe open for reading and
// writing, and only its leaving the name may wake the watch, not the writes
// every commit makes.
TEST_F(PathWatchTest, ToldWhenTheFileLeavesItsNameAndOnlyThen)
{
    const std::string name = m_dir + "/db.note";
    const std::string beside = m_dir + "/db.lock";
    struct Case {
        const char* what;
        std::function<void(int fd)> act;
        bool told;
    };
    const Case cases[] = {
        {"removed", [&](int) { ASSERT_EQ(::unlink(name.c_str()), 0); }, true},
        {"renamed away", [&](int) { ASSERT_EQ(::rename(name.c_str(), (m_dir + "/moved").c_str()), 0); }, true},
        {"another pipe renamed over it",
         [&](int) {
             ASSERT_EQ(::mkfifo((m_dir + "/other").c_str(), 0600), 0);
             ASSERT_EQ(::rename((m_dir + "/other").c_str(), name.c_str()), 0);
         },
         true},
        {"written to and read from",
         [&](int fd) {
             char c = 0;
             ASSERT_EQ(::write(fd, &c, 1), 1);
             ASSERT_EQ(::read(fd, &c, 1), 1);
         },
         false},
        {"a file beside it removed", [&](int) { ASSERT_EQ(::unlink(beside.c_str()), 0); }, false},
        {"a file made beside it", [&](int) { ASSERT_EQ(::mkfifo((m_dir + "/new").c_str(), 0600), 0); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes leftovers such as moved, other and new, whose names would make a later mkfifo
        // fail.
        const std::string clean = "rm -rf " + m_dir + "/*";
        ASSERT_EQ(std::system(clean.c_str()), 0);
        ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
        // Made before the watch is set, so that its creation cannot be what wakes it.
        const int beside_fd = ::open(beside.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_NE(beside_fd, -1);
        ::close(beside_fd);
        // Stays open during the act, so the pipe itself outlives its name: the watch must notice
        // the loss of the name, not the end of the file.
        const int fd = ::open(name.c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_NE(fd, -1);
        util::PathWatch watch;
        ASSERT_NE(watch.fd(), -1) << "no inotify here";
        ASSERT_TRUE(watch.watch(name));
        EXPECT_FALSE(told(watch, 0));
        c.act(fd);
        // An expected report ends the wait as soon as it comes, so 5 s is only a ceiling, while
        // expected silence costs the full 50 ms.
        EXPECT_EQ(told(watch, c.told ? 5000 : 50), c.told);
        watch.clear();
        EXPECT_FALSE(told(watch, 0));
        ::close(fd);
    }
}

TEST_F(PathWatchTest, ANewWatchReplacesTheOneBefore)
{
    const std::string a = m_dir + "/a", b = m_dir + "/b", c = m_dir + "/c";
    for (const std::string& name : {a, b, c})
        ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
    util::PathWatch watch;
    ASSERT_NE(watch.fd(), -1) << "no inotify here";
    ASSERT_TRUE(watch.watch(a));
    ASSERT_TRUE(watch.watch(b));
    // Replacing a watch can itself leave an event, as inotify reports the removal of one, so it is
    // cleared before silence is tested.
    watch.clear();
    ASSERT_EQ(::unlink(a.c_str()), 0);
    EXPECT_FALSE(told(watch, 50));
    ASSERT_EQ(::unlink(b.c_str()), 0);
    EXPECT_TRUE(told(watch, 5000));
    watch.clear();

    // A name that cannot be watched leaves nothing watched.
    ASSERT_TRUE(watch.watch(c));
    // The failed call still gives up the watch on c, so a caller cannot count on the earlier one
    // after a false result.
    EXPECT_FALSE(watch.watch(m_dir + "/missing"));
    watch.clear();
    ASSERT_EQ(::unlink(c.c_str()), 0);
    EXPECT_FALSE(told(watch, 50));
}

} // namespace
