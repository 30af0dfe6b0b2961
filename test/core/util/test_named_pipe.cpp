/*
 * Checks the opening of named pipes against the real file system: creation, sharing between
 * openers, the fallback under a temporary directory when the wanted place refuses a pipe, and the
 * refusal of links, regular files and things owned by others. Each test has a fresh directory,
 * which also serves as the temporary one for the fallback. An opened pipe carries its descriptor
 * and the path really used, and the tests close the descriptors by hand. Failed system calls
 * surface as std::system_error, failed checks of type, owner or privacy as plain
 * std::runtime_error, and the tests tell the two apart.
 */
#include "core/util/named_pipe.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ombix;

namespace {

// Gives each test its own directory and works out where inside it the fallback is expected to put
// its private one.
class NamedPipeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/ombix_pipe_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_temp = m_dir + "/";
        // With effective user 1000 and the directory /tmp/ombix_pipe_Ab12Cd this is
        // /tmp/ombix_pipe_Ab12Cd/ombix-1000.
        m_private = m_temp + "ombix-" + std::to_string(::geteuid());
    }
    void TearDown() override
    {
        // Also runs after a failed SetUp; m_dir is then empty and the command names nothing to
        // remove.
        std::string cmd = "rm -rf " + m_dir;
        (void)std::system(cmd.c_str());
    }

    // A path where mkfifo is refused (sysfs), so the pipe goes to the fallback;
    // empty when this machine has no such place.
    std::string refused_path(const char* ending)
    {
        // The process id keeps test runs that go on at the same time from using the same name.
        std::string path = "/sys/ombix_pipe_test_" + std::to_string(::getpid()) + ending;
        if (::mkfifo(path.c_str(), 0600) == 0) {
            ::unlink(path.c_str());
            return "";
        }
        // errno is still the one mkfifo set, as nothing was called in between. Another error, such
        // as ENOENT where /sys is missing, gives the empty string, and the callers skip their
        // test.
        return errno == EPERM || errno == EACCES ? path : "";
    }

    std::string m_dir, m_temp, m_private;
};

TEST_F(NamedPipeTest, PrivateFifoBesideTheFileIsMadeOnceAndReused)
{
    const std::string path = m_dir + "/db.note";
    util::NamedPipe a = util::open_named_pipe(path, ".note", m_temp);
    EXPECT_EQ(a.path, path);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // This flag also keeps the test from hanging, since a read from an empty pipe then returns at
    // once. It is a file status flag, read with F_GETFL, while close-on-exec belongs to the
    // descriptor and needs F_GETFD.
    EXPECT_NE(::fcntl(a.fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(a.fd, F_GETFD) & FD_CLOEXEC, 0);
    // A second opener shares it: a byte written by one is read by the other.
    util::NamedPipe b = util::open_named_pipe(path, ".note", m_temp);
    EXPECT_EQ(b.path, path);
    ASSERT_EQ(::write(a.fd, "x", 1), 1);
    char c;
    EXPECT_EQ(::read(b.fd, &c, 1), 1);
    // So does one that makes none; once the pipe is gone, it finds none and
    // makes none.
    util::NamedPipe d = util::open_named_pipe(path, ".note", m_temp, false);
    EXPECT_EQ(d.path, path);
    ASSERT_EQ(::write(a.fd, "y", 1), 1);
    EXPECT_EQ(::read(d.fd, &c, 1), 1);
    ::close(d.fd);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    // Caught by hand because EXPECT_THROW would check the type of the exception but not its error
    // code.
    try {
        util::open_named_pipe(path, ".note", m_temp, false);
        ADD_FAILURE() << "opened";
    }
    catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    // The failed open must not have created anything at the name.
    EXPECT_NE(::lstat(path.c_str(), &st), 0);
    ::close(a.fd);
    ::close(b.fd);
}

// A pipe that leaves its name stops being the one the processes opening it
// from then on share: told apart from one still there, and opening the name
// again gives the pipe that is there now.
TEST_F(NamedPipeTest, PipeIsAtItsPathUntilItLeavesIt)
{
    const std::string path = m_dir + "/db.note";
    struct Case {
        const char* what;
        std::function<void()> act;
        bool still_there;
    };
    // Each act may change what the name leads to while the descriptor of the first pipe stays
    // open. The last case leaves a fifo at the name, so finding some pipe there is not enough: it
    // must be the same one.
    const Case cases[] = {
        {"left alone", [] {}, true},
        {"removed", [&] { ASSERT_EQ(::unlink(path.c_str()), 0); }, false},
        {"renamed away", [&] { ASSERT_EQ(::rename(path.c_str(), (m_dir + "/moved").c_str()), 0); }, false},
        {"another pipe renamed over it",
         [&] {
             ASSERT_EQ(::mkfifo((m_dir + "/other").c_str(), 0600), 0);
             ASSERT_EQ(::rename((m_dir + "/other").c_str(), path.c_str()), 0);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(path.c_str());
        // The unlink above clears what the previous case left, so this makes a new pipe. In the
        // first round there is nothing to remove, and that failure is ignored.
        util::NamedPipe a = util::open_named_pipe(path, ".note", m_temp);
        EXPECT_TRUE(util::pipe_is_at_its_path(a));
        c.act();
        EXPECT_EQ(util::pipe_is_at_its_path(a), c.still_there);
        // Opens the first pipe again if it is still there, and otherwise whatever now holds the
        // name, making a pipe if nothing does.
        util::NamedPipe b = util::open_named_pipe(path, ".note", m_temp);
        EXPECT_TRUE(util::pipe_is_at_its_path(b));
        // Only a pipe still there carries a byte to those who open the name now.
        ASSERT_EQ(::write(a.fd, "x", 1), 1);
        char byte;
        // If b is a different pipe it is empty, and its non-blocking read returns without a byte
        // instead of waiting.
        EXPECT_EQ(::read(b.fd, &byte, 1) == 1, c.still_there);
        ::close(a.fd);
        ::close(b.fd);
    }
}

TEST_F(NamedPipeTest, NoPipeIsReachedThroughALinkOrReplacedByAFile)
{
    const std::string path = m_dir + "/db.note";
    const std::string target = m_dir + "/elsewhere";
    // The link leads to a usable fifo of this user, so the link itself is the only reason left to
    // refuse it.
    ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    try {
        util::open_named_pipe(path, ".note", m_temp);
        ADD_FAILURE() << "followed a link";
    }
    catch (const std::system_error& e) {
        // ELOOP is what open reports when O_NOFOLLOW meets a symbolic link as the last part of the
        // path.
        EXPECT_EQ(e.code().value(), ELOOP);
    }
    ASSERT_EQ(::unlink(path.c_str()), 0);
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_NE(fd, -1);
    ::close(fd);
    // std::system_error derives from std::runtime_error, so its handler has to come first;
    // otherwise a failed system call would land in the message check.
    try {
        util::open_named_pipe(path, ".note", m_temp);
        ADD_FAILURE() << "used a regular file";
    }
    catch (const std::system_error&) {
        ADD_FAILURE() << "expected the check of the file type";
    }
    catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), path + " exists and it is not a fifo.");
    }
}

// A pipe that another user planted beside the file would let that user wake
// or starve this one's listeners: refused there as in the fallback directory.
TEST_F(NamedPipeTest, PipeOfAnotherUserBesideTheFileIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a pipe to another user";
    const std::string path = m_dir + "/db.note";
    ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    try {
        // Root may open the pipe whatever its owner and mode, so the refusal has to come from an
        // explicit owner check, not from the kernel.
        util::open_named_pipe(path, ".note", m_temp);
        ADD_FAILURE() << "accepted";
    }
    catch (const std::system_error& e) {
        ADD_FAILURE() << "expected the check, got " << e.what();
    }
    catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), path + " belongs to another user.");
    }
}

TEST_F(NamedPipeTest, FallbackPipeLivesInAPrivateDirectoryUnderTheTemporaryOne)
{
    const std::string path = refused_path(".cv");
    if (path.empty())
        GTEST_SKIP() << "no file system here refuses pipes as expected";
    util::NamedPipe a = util::open_named_pipe(path, ".cv", m_temp);
    const std::string prefix = m_private + "/ombix_";
    EXPECT_EQ(a.path.compare(0, prefix.size(), prefix), 0) << a.path;
    EXPECT_EQ(a.path.substr(a.path.size() - 3), ".cv");
    // Only digits may stand between the prefix and the ending: the first other character has to be
    // the '.' of ".cv", three from the end.
    EXPECT_EQ(a.path.find_first_not_of("0123456789", prefix.size()), a.path.size() - 3) << a.path;
    struct stat st;
    // lstat does not follow links, so a link in place of the directory would show up as itself.
    ASSERT_EQ(::lstat(m_private.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat(a.path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Every opener of the same path derives the same name; another path, another name.
    util::NamedPipe b = util::open_named_pipe(path, ".cv", m_dir);
    // m_dir lacks the trailing '/' that m_temp has, and the same pipe must come out of both
    // spellings.
    EXPECT_EQ(b.path, a.path);
    // Turns /sys/ombix_pipe_test_42.cv into /sys/ombix_pipe_test_42x.cv, so the ending stays and
    // only the name differs.
    const std::string other_path = path.substr(0, path.size() - 3) + "x.cv";
    util::NamedPipe c = util::open_named_pipe(other_path, ".cv", m_temp);
    EXPECT_NE(c.path, a.path);
    // One that makes nothing finds it there too.
    util::NamedPipe d = util::open_named_pipe(path, ".cv", m_temp, false);
    EXPECT_EQ(d.path, a.path);
    for (int fd : {a.fd, b.fd, c.fd, d.fd})
        ::close(fd);

    // A link planted at the name is not followed.
    ASSERT_EQ(::unlink(a.path.c_str()), 0);
    const std::string target = m_dir + "/target";
    ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(target.c_str(), a.path.c_str()), 0);
    // As in the test beside the file, the target is a good fifo, so following the link would
    // succeed.
    EXPECT_THROW(util::open_named_pipe(path, ".cv", m_temp), std::system_error);
}

TEST_F(NamedPipeTest, FallbackThatIsNotPrivateIsRefused)
{
    const std::string path = refused_path(".note");
    if (path.empty())
        GTEST_SKIP() << "no file system here refuses pipes as expected";
    // Where the pipe goes once the private directory is accepted.
    util::NamedPipe made = util::open_named_pipe(path, ".note", m_temp);
    ::close(made.fd);
    // A place outside the private directory where the link case can park the real one.
    const std::string elsewhere = m_dir + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    const std::string not_private = m_private + " is not a directory private to this user.";
    struct Case {
        const char* what;
        bool needs_root;
        std::function<void()> plant;
        // Compared in full, so a case passes only when the intended check did the refusing.
        std::string message;
    };
    const Case cases[] = {
        {"open to others", false, [&] { ASSERT_EQ(::chmod(m_private.c_str(), 0755), 0); }, not_private},
        {"a link to a directory of ours", false,
         [&] {
             // The moved directory keeps its owner and mode, so a check that followed the link
             // would find nothing wrong.
             ASSERT_EQ(::rename(m_private.c_str(), (elsewhere + "/d").c_str()), 0);
             ASSERT_EQ(::symlink((elsewhere + "/d").c_str(), m_private.c_str()), 0);
         },
         not_private},
        {"another user's directory", true, [&] { ASSERT_EQ(::chown(m_private.c_str(), 65534, 65534), 0); },
         not_private},
        {"another user's pipe", true, [&] { ASSERT_EQ(::chown(made.path.c_str(), 65534, 65534), 0); },
         made.path + " belongs to another user."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0)
            continue;
        // rm removes a link and not what it leads to, so the directory parked by the link case is
        // named separately. Without this the next case would start from the state planted by the
        // last.
        const std::string clean = "rm -rf " + m_private + " " + elsewhere + "/d";
        ASSERT_EQ(std::system(clean.c_str()), 0);
        // The name depends on the path alone, so the pipe made here is at made.path again and the
        // last case can change its owner.
        util::NamedPipe fresh = util::open_named_pipe(path, ".note", m_temp);
        ::close(fresh.fd);
        c.plant();
        try {
            util::open_named_pipe(path, ".note", m_temp);
            ADD_FAILURE() << "accepted";
        }
        catch (const std::system_error& e) {
            ADD_FAILURE() << "expected the check, got " << e.what();
        }
        catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

} // namespace
