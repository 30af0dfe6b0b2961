/*
 * Checks the file layer against a real file system: open modes, path operations, copying, locks,
 * leases, reserved space and how failures are reported. The FileTest cases share a fixture that
 * gives each one a fresh directory under /tmp. Operations expected to fail run through kind_of,
 * which turns the exception into an enum value, a message and a path that tables of cases compare.
 * LeaseHolder puts a second process next to the test and reports over a pipe, so its words must be
 * read in order around the open. Some cases skip themselves where the system or the user does not
 * allow them.
 */
#include "core/util/file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pthread.h>
#include <random>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ombix;
using namespace ombix::util;

namespace {

class FileTest : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        // mkdtemp overwrites the six X in place, so the template has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/ombix_file_XXXXXX";
        // A fatal failure in SetUp keeps the test body from running, so no test builds its paths
        // on an empty dir.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    // Runs after a failed assertion too. The mode is set first because entries cannot be unlinked
    // from a directory that lacks write and search permission.
    void TearDown() override
    {
        ::chmod(dir.c_str(), 0755);
        remove_dir_recursive(dir);
    }
    std::string path(const std::string& name) const
    {
        return dir + "/" + name;
    }
    // Replaces the content of a file that is already there. The handle lives only for this call,
    // which the lease test relies on: a write lease is refused while the file is open anywhere
    // else.
    void write_file(const std::string& p, const std::string& content) const
    {
        File f(p, File::access_ReadWrite, File::create_Auto, File::flag_Trunc);
        f.write(content.data(), content.size());
    }
    // Sizes the string from the handle and expects one read to fill it. An empty file works too:
    // &s[0] then points at the string's terminator and nothing is read.
    std::string read_file(const std::string& p) const
    {
        File f(p);
        std::string s(size_t(f.get_size()), '\0');
        EXPECT_EQ(f.read(&s[0], s.size()), s.size());
        return s;
    }
};

// None stands for an operation that threw nothing. The values are compared as int, so a failed
// check prints plain numbers.
enum class Kind { NotFound, PermissionDenied, Exists, AccessError, None };

// Runs op and reports which exception ended it. AccessError comes last, since a handler for a base
// class placed earlier would also take the classes derived from it. Exceptions of other types pass
// through to the test framework. When nothing is thrown, msg and path keep what the caller put in.
Kind kind_of(const std::function<void()>& op, std::string& msg, std::string& path)
{
    try {
        op();
    }
    catch (const File::NotFound& e) {
        msg = e.what(), path = e.get_path();
        return Kind::NotFound;
    }
    catch (const File::PermissionDenied& e) {
        msg = e.what(), path = e.get_path();
        return Kind::PermissionDenied;
    }
    catch (const File::Exists& e) {
        msg = e.what(), path = e.get_path();
        return Kind::Exists;
    }
    catch (const File::AccessError& e) {
        msg = e.what(), path = e.get_path();
        return Kind::AccessError;
    }
    return Kind::None;
}

} // anonymous namespace

// With a success pointer, a missing file under create_Never and an existing one under create_Must
// are answered through the flag instead of an exception, and the handle stays detached.
TEST_F(FileTest, OpenModesAndSuccessFlag)
{
    std::string missing = path("missing");
    File f;
    // Starts as true so that the first check shows that the failed open itself cleared it.
    bool ok = true;
    f.open_path(missing, File::access_ReadOnly, File::create_Never, 0, &ok);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(f.is_attached());

    write_file(path("there"), "x");
    f.open_path(path("there"), File::access_ReadWrite, File::create_Must, 0, &ok);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(f.is_attached());

    // The same object is used again: a failed open leaves it detached and ready for another. The
    // flag was false before, so this call has to set it.
    f.open_path(path("new"), File::access_ReadWrite, File::create_Must, 0, &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(f.is_attached());
    f.close();
    EXPECT_FALSE(f.is_attached());

    // Mode 0644 under the umask.
    mode_t old_mask = ::umask(022);
    // The umask belongs to the whole process. It is fixed for this one open, so the result does
    // not depend on the caller's environment, and put back at once for the files created later.
    File created(path("mode"), File::access_ReadWrite, File::create_Auto);
    ::umask(old_mask);
    struct stat st;
    ASSERT_EQ(::stat(path("mode").c_str(), &st), 0);
    // st_mode also carries the file type, so only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(FileTest, FailuresByKindMessageAndPath)
{
    write_file(path("file"), "abc");
    make_dir(path("full"));
    write_file(path("full/x"), "x");
    make_dir(path("other"));
    write_file(path("other/y"), "y");

    // One failing operation. The expected message is prefix followed by the system's text for err,
    // and path is what the exception must name; for a rename that is the origin, not the target.
    struct Case {
        const char* what;
        std::function<void()> op;
        Kind kind;
        std::string prefix;
        std::string path;
        int err;
    };
    // The lambdas below capture this by reference, so it must outlive the loop that runs them.
    std::string missing = path("missing");
    // The kind depends on the operation as well as on the error number. ENOENT is NotFound for
    // open, remove, rename and opendir, but AccessError for make_dir, where it is the parent that
    // is missing. ENOTEMPTY counts as PermissionDenied. EISDIR from unlink is Linux's answer;
    // POSIX names EPERM there. A copy without an origin fails in the open of that origin, so it
    // carries the open message with the path in it.
    const Case cases[] = {
        {"open never missing", [&] { File f(missing); }, Kind::NotFound, "open(\"" + missing + "\") failed: ",
         missing, ENOENT},
        {"open must existing",
         [&] { File f(path("file"), File::access_ReadWrite, File::create_Must); }, Kind::Exists,
         "open(\"" + path("file") + "\") failed: ", path("file"), EEXIST},
        {"open dir for writing", [&] { File f(dir, File::access_ReadWrite); }, Kind::AccessError,
         "open(\"" + dir + "\") failed: ", dir, EISDIR},
        {"remove missing", [&] { File::remove(missing); }, Kind::NotFound, "remove() failed: ", missing, ENOENT},
        {"unlink directory", [&] { File::remove_if_exists(path("full")); }, Kind::AccessError,
         "unlink() failed: ", path("full"), EISDIR},
        {"rename missing", [&] { File::move(missing, path("to")); }, Kind::NotFound, "rename() failed: ", missing,
         ENOENT},
        {"rename onto non-empty dir", [&] { File::move(path("other"), path("full")); }, Kind::PermissionDenied,
         "rename() failed: ", path("other"), ENOTEMPTY},
        {"rmdir non-empty", [&] { remove_dir(path("full")); }, Kind::PermissionDenied, "remove_dir() failed: ",
         path("full"), ENOTEMPTY},
        {"rmdir of a file", [&] { remove_dir(path("file")); }, Kind::AccessError, "remove_dir() failed: ",
         path("file"), ENOTDIR},
        {"mkdir under missing parent", [&] { make_dir(missing + "/sub"); }, Kind::AccessError,
         "make_dir() failed: ", missing + "/sub", ENOENT},
        {"opendir missing", [&] { DirReader r(missing, false); }, Kind::NotFound, "opendir() failed: ", missing,
         ENOENT},
        {"opendir of a file", [&] { DirReader r(path("file"), false); }, Kind::AccessError, "opendir() failed: ",
         path("file"), ENOTDIR},
        {"copy missing origin", [&] { File::copy(missing, path("c")); }, Kind::NotFound,
         "open(\"" + missing + "\") failed: ", missing, ENOENT},
    };
    for (const Case& c : cases) {
        // Fresh strings for each case: an operation that throws nothing leaves them empty and
        // fails the comparisons below, instead of passing with the text of the case before.
        std::string msg, p;
        Kind k = kind_of(c.op, msg, p);
        EXPECT_EQ(int(k), int(c.kind)) << c.what;
        EXPECT_EQ(msg, c.prefix + std::strerror(c.err)) << c.what;
        EXPECT_EQ(p, c.path) << c.what;
    }
}

TEST_F(FileTest, PermissionDenied)
{
    // Root passes the permission checks, so none of the operations below would fail.
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not apply to root";
    // Mode 0 stops the file from being opened, not from being removed: unlink asks for permission
    // on the directory, so the clean-up still works.
    write_file(path("secret"), "s");
    ::chmod(path("secret").c_str(), 0);
    make_dir(path("ro"));
    ::chmod(path("ro").c_str(), 0555);
    struct Case {
        std::function<void()> op;
        std::string path;
    };
    // In a directory of mode 0555 names can be looked up but not added. The path reported is that
    // of the entry that could not be made, not that of the directory refusing it.
    const Case cases[] = {
        {[&] { File f(path("secret")); }, path("secret")},
        {[&] { make_dir(path("ro/sub")); }, path("ro/sub")},
        {[&] { File f(path("ro/new"), File::access_ReadWrite, File::create_Auto); }, path("ro/new")},
    };
    for (const Case& c : cases) {
        std::string msg, p;
        EXPECT_EQ(int(kind_of(c.op, msg, p)), int(Kind::PermissionDenied)) << c.path;
        EXPECT_EQ(p, c.path);
    }
    ::chmod(path("ro").c_str(), 0755);
}

// The bool results tell whether anything changed: making a directory that exists, or removing an
// entry that does not, gives false and no exception. Other failures of these calls throw, as the
// table of failures above shows.
TEST_F(FileTest, PathOperationResults)
{
    EXPECT_TRUE(make_dir(path("d")));
    EXPECT_FALSE(make_dir(path("d")));
    EXPECT_TRUE(File::is_dir(path("d")));
    EXPECT_TRUE(remove_dir(path("d")));
    EXPECT_FALSE(remove_dir(path("d")));

    write_file(path("f"), "1");
    EXPECT_TRUE(File::exists(path("f")));
    EXPECT_FALSE(File::is_dir(path("f")));
    EXPECT_FALSE(File::exists(path("f/below"))); // ENOTDIR
    EXPECT_FALSE(File::is_dir(path("f/below")));
    EXPECT_FALSE(File::exists(path("none")));

    // The content is read back under the new name, so this checks that the file moved and was not
    // merely unlinked.
    File::move(path("f"), path("g"));
    EXPECT_FALSE(File::exists(path("f")));
    EXPECT_EQ(read_file(path("g")), "1");
    EXPECT_TRUE(File::remove_if_exists(path("g")));
    EXPECT_FALSE(File::remove_if_exists(path("g")));

    write_file(path("h"), "2");
    // One identity is taken from the path and the other from an open handle; both must name the
    // same file.
    File::DeviceInode a, b;
    EXPECT_TRUE(File::device_and_inode_of_path(path("h"), a));
    File h(path("h"));
    b = h.device_and_inode();
    EXPECT_EQ(a, b);
    EXPECT_FALSE(File::device_and_inode_of_path(path("none"), a));

    // With true as the second argument a missing directory reads as an empty one. With false the
    // constructor throws NotFound.
    DirReader reader(path("none"), true);
    std::string name;
    EXPECT_FALSE(reader.next(name));
}

// The entry itself is looked at, not the file a link there leads to: renamed
// over, the link would be replaced, not that file.
TEST_F(FileTest, FileEntryIdentityIsThatOfARegularFileNamedItself)
{
    write_file(path("f"), "1");
    // A relative target is resolved from the directory of the link, so this one leads to the f
    // beside it.
    ASSERT_EQ(::symlink("f", path("link").c_str()), 0);
    ASSERT_EQ(::mkdir(path("d").c_str(), 0700), 0);
    File::DeviceInode of_file, seen;
    ASSERT_TRUE(File::device_and_inode_of_path(path("f"), of_file));
    EXPECT_TRUE(File::device_and_inode_of_file_entry(path("f"), seen));
    EXPECT_EQ(seen, of_file);
    // A lookup that followed links would find f through "link" and answer true. The others are a
    // directory, a missing name and a path that runs through a regular file; all of them are
    // answered with false, not with an exception.
    for (const char* name : {"link", "d", "none", "f/below"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(File::device_and_inode_of_file_entry(path(name), seen));
    }
}

// An absolute path ignores the base. An empty path names the base itself, written as "d/.". A
// slash is put between the two only where the base does not end in one, and an empty base adds
// none, which would turn a relative path into an absolute one.
TEST_F(FileTest, JoinPath)
{
    struct Case {
        const char* path;
        const char* base;
        const char* expected;
    };
    const Case cases[] = {
        {"/abs", "d", "/abs"}, {"", "d", "d/."}, {"x", "d/", "d/x"}, {"x", "", "x"}, {"x", "d", "d/x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(File::join_path(c.path, c.base), c.expected) << c.path << " " << c.base;
}

// Links inside the tree are removed as entries and never followed, whether they lead to a
// directory, to a file or nowhere.
TEST_F(FileTest, RemoveDirRecursiveKeepsLinkTargets)
{
    EXPECT_FALSE(remove_dir_recursive(path("missing")));

    make_dir(path("outside"));
    write_file(path("outside/keep"), "keep");
    make_dir(path("tree"));
    make_dir(path("tree/a"));
    make_dir(path("tree/a/b"));
    write_file(path("tree/f"), "f");
    write_file(path("tree/a/b/g"), "g");
    // The decisive entry: a walk that took this link for a directory would go into "outside" and
    // delete "keep".
    ASSERT_EQ(::symlink(path("outside").c_str(), path("tree/a/link_dir").c_str()), 0);
    ASSERT_EQ(::symlink(path("outside/keep").c_str(), path("tree/link_file").c_str()), 0);
    // Nothing exists at the target, so a check that follows links would report this entry as
    // missing and leave it behind. The rmdir of "tree" would then fail with ENOTEMPTY.
    ASSERT_EQ(::symlink(path("nowhere").c_str(), path("tree/dangling").c_str()), 0);

    EXPECT_TRUE(remove_dir_recursive(path("tree")));
    EXPECT_FALSE(File::exists(path("tree")));
    EXPECT_EQ(read_file(path("outside/keep")), "keep");
}

TEST_F(FileTest, Copy)
{
    // A fixed seed gives the same bytes in every run, so a failure can be repeated.
    std::mt19937 rng(7);
    // Covers no data, a single byte, whole multiples of 4096 and a size with a remainder: 10000 is
    // 2 * 4096 + 1808.
    for (size_t size : {size_t(0), size_t(1), size_t(4096), size_t(8192), size_t(10000)}) {
        std::string content(size, '\0');
        for (char& c : content)
            c = char(rng());
        write_file(path("from"), content);
        // Longer than any of the contents, so bytes left over from the old file would show up in
        // the comparison.
        write_file(path("to"), std::string(20000, 'z')); // truncated by the copy
        File::copy(path("from"), path("to"));
        EXPECT_EQ(read_file(path("to")), content) << size;
    }

    // A link at the target is refused and its target left alone.
    write_file(path("victim"), "victim");
    // "from" still holds the 10000 bytes of the last round. A copy that followed this link would
    // put them in place of "victim".
    ASSERT_EQ(::symlink(path("victim").c_str(), path("link").c_str()), 0);
    std::string msg, p;
    EXPECT_EQ(int(kind_of([&] { File::copy(path("from"), path("link")); }, msg, p)), int(Kind::AccessError));
    EXPECT_EQ(p, path("link"));
    EXPECT_EQ(read_file(path("victim")), "victim");
}

TEST_F(FileTest, ReadWriteSeekResize)
{
    File f(path("rw"), File::access_ReadWrite, File::create_Auto);
    const char data[] = "0123456789";
    // Reads and writes share one position. It stands at 10 after this write, so the read that
    // follows finds nothing until the seek.
    f.write(data, 10);
    EXPECT_EQ(f.get_size(), 10u);
    char buf[16] = {};
    EXPECT_EQ(f.read(buf, 4), 0u); // at the end
    f.seek(6);
    // From position 6 only 10 - 6 = 4 bytes are left. A short count at the end of the file is a
    // normal result, not an error.
    EXPECT_EQ(f.read(buf, 16), 4u); // across the end
    EXPECT_EQ(std::string(buf, 4), "6789");

    f.resize(4);
    EXPECT_EQ(f.get_size(), 4u);
    f.resize(100);
    EXPECT_EQ(f.get_size(), 100u);
    f.sync();

    f.prealloc(50); // not above: no change
    EXPECT_EQ(f.get_size(), 100u);
    f.prealloc(1 << 20);
    EXPECT_EQ(f.get_size(), uint64_t(1) << 20);
    struct stat st;
    ASSERT_EQ(::stat(path("rw").c_str(), &st), 0);
    // st_blocks counts units of 512 bytes whatever the block size of the file system, so 1 MiB
    // needs at least 2048 of them. A file merely extended by resize could have the size without
    // the blocks.
    EXPECT_GE(uint64_t(st.st_blocks) * 512, uint64_t(1) << 20); // space reserved, not a hole

    File g(path("append"), File::access_ReadWrite, File::create_Auto, File::flag_Append);
    g.write("ab", 2);
    // In append mode a write goes to the end wherever the position is. Without it "cd" would
    // replace "ab".
    g.seek(0);
    g.write("cd", 2);
    EXPECT_EQ(read_file(path("append")), "abcd");
}

// Pieces from many places land one after another, also more of them than one
// system call takes at a time and with empty ones among them, in a plain and
// an encrypted file alike.
TEST_F(FileTest, WritePiecesAtJoinsThePieces)
{
    // Complete before the first piece is made: adding to the string later could move its buffer
    // and leave the pointers in the pieces dangling. Neighbouring letters differ, so a shift by
    // one byte is noticed.
    std::string source;
    for (size_t i = 0; i < 5000; ++i)
        source += char('a' + i * 7 % 26);
    std::vector<File::Piece> pieces;
    std::string expected;
    size_t from = 0;
    for (size_t i = 0; i < 40; ++i) {
        // Every fifth piece is empty, from i = 3 on. The others have 1 to 211 bytes: i = 2 gives 1
        // + 106 = 107, and i = 4 gives 1 + 212 % 211 = 2.
        const size_t size = i % 5 == 3 ? 0 : 1 + i * 53 % 211;
        pieces.push_back({source.data() + from, size});
        expected.append(source, from, size);
        // The gap of three bytes keeps the pieces apart in memory, so writing one long run from
        // the first pointer would give the wrong text. The sizes add up to 2718 and the gaps to
        // 120, which stays within the 5000 bytes of source.
        from += size + 3;
    }
    char key[64] = {};
    // A null key leaves the file plain, so both rounds run the same steps and differ only in the
    // key.
    for (const char* k : {static_cast<const char*>(nullptr), static_cast<const char*>(key)}) {
        SCOPED_TRACE(k ? "encrypted" : "plain");
        File f(path(k ? "pieces_encrypted" : "pieces"), File::access_ReadWrite, File::create_Auto);
        f.set_encryption_key(k);
        f.resize(16384);
        // The pieces fill 4000 to 6717 and so cross the page boundary at 4096, inside the 16384
        // bytes laid out before.
        constexpr uint64_t at = 4000;
        f.write_pieces_at(at, pieces.data(), pieces.size());
        // Four bytes more on either side, to show that the write touched nothing beyond its range.
        std::string back(expected.size() + 8, '\0');
        ASSERT_EQ(f.read_at(at - 4, &back[0], back.size()), back.size());
        EXPECT_EQ(back.substr(0, 4), std::string(4, '\0'));
        EXPECT_EQ(back.substr(4, expected.size()), expected);
        EXPECT_EQ(back.substr(4 + expected.size()), std::string(4, '\0'));
    }
}

// A reservation the system refuses for another reason than space (here a
// handle opened for reading) is reported as that reason, not as a full disk.
TEST_F(FileTest, PreallocReportsWhatFailed)
{
    write_file(path("ro"), "abc");
    File f(path("ro"));
    // OutOfDiskSpace is caught before the general runtime_error, so that the wrong report is told
    // apart from the right one. The system refuses to reserve space through a descriptor not open
    // for writing with EBADF.
    try {
        f.prealloc(1 << 20);
        FAIL() << "prealloc on a read-only handle succeeded";
    }
    catch (const OutOfDiskSpace& e) {
        FAIL() << "reported as a full disk: " << e.what();
    }
    catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(std::strerror(EBADF)), std::string::npos) << e.what();
    }
    // The refused reservation must not have changed the size.
    EXPECT_EQ(f.get_size(), 3u);
}

// A lock belongs to the handle, not to the process: two handles on one file exclude each other
// here, which fcntl record locks within one process would not. The first argument asks for an
// exclusive lock, the second for an answer at once instead of waiting.
TEST_F(FileTest, Locks)
{
    write_file(path("lock"), "");
    File a(path("lock")), b(path("lock"));
    EXPECT_TRUE(a.lock(true, true));
    EXPECT_FALSE(b.lock(true, true));
    EXPECT_FALSE(b.lock(false, true));
    a.unlock();
    EXPECT_TRUE(a.lock(false, true));
    EXPECT_TRUE(b.lock(false, true));
    // A third handle gets no exclusive lock while the other two hold shared ones.
    EXPECT_FALSE(File(path("lock")).lock(true, true));
    a.unlock();
    b.unlock();
    // The waiting form. It returns at once because both handles have let go; with b still locked
    // it would hang.
    EXPECT_TRUE(a.lock(true, false));
    a.unlock();
}

// A pipe opened to be read waits for a writer: what opens a database file
// is refused there at once, as a folder is, and nothing of it stays open.
TEST_F(FileTest, RegularOnlyRefusesAnythingElseWithoutWaiting)
{
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("pipe", path("link").c_str()), 0);
    make_dir(path("folder"));
    write_file(path("file"), "abc");
    // A fault waits forever: ended here, it fails the test at once.
    ::alarm(20);
    struct Case {
        const char* name;
        File::AccessMode access;
        File::CreateMode create;
        const char* refusal; // nullptr: opened
    };
    const char* const special = "the path leads to a pipe, a device or a socket, not to a regular file";
    // The type is judged at the end of the links, so a link to the pipe is refused like the pipe
    // itself. Opening a pipe for reading and writing does not block on Linux, yet it is refused
    // too.
    const Case cases[] = {
        {"pipe", File::access_ReadOnly, File::create_Never, special},
        {"pipe", File::access_ReadWrite, File::create_Auto, special},
        {"link", File::access_ReadOnly, File::create_Never, special},
        {"folder", File::access_ReadOnly, File::create_Never,
         "the path leads to a directory, not to a regular file"},
        {"file", File::access_ReadOnly, File::create_Never, nullptr},
        {"file", File::access_ReadWrite, File::create_Never, nullptr},
        {"new", File::access_ReadWrite, File::create_Auto, nullptr},
    };
    // The alarm has to be cancelled after this loop: SIGALRM ends the whole process, and would
    // otherwise strike during a later test.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.access == File::access_ReadOnly ? ", read-only" : ", read-write"));
        File f;
        std::string msg, p;
        EXPECT_EQ(int(kind_of([&] { f.open_path(path(c.name), c.access, c.create, File::flag_RegularOnly); },
                              msg, p)),
                  int(c.refusal ? Kind::AccessError : Kind::None));
        // A refusal must leave the object detached, although the type may only be known once a
        // descriptor is open.
        EXPECT_EQ(f.is_attached(), !c.refusal);
        if (c.refusal) {
            EXPECT_EQ(msg, c.refusal);
            EXPECT_EQ(p, path(c.name));
            continue;
        }
        if (c.access == File::access_ReadOnly) {
            char data[3];
            EXPECT_EQ(f.read(data, 3), 3u);
        }
    }
    ::alarm(0);
}

namespace {

// Set by the signal handler, hence a type that a handler may write. After the fork the child has
// its own copy, and the one in the test process stays 0.
volatile sig_atomic_t g_lease_broken = 0;

// Another process holding a lease on a file, as a file server or a sync tool
// does to learn of other opens: told by the kernel's signal that an open
// breaks it, it lets the lease go `hold_ms` later.
class LeaseHolder {
public:
    // Returns once the child is started, before the lease is known to be held. Call first_word()
    // before opening the file, or the open may come too early.
    LeaseHolder(const std::string& path, int lease, int hold_ms)
    {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2() failed");
        m_pid = ::fork();
        if (m_pid < 0)
            throw std::runtime_error("fork() failed");
        // The child leaves through _exit, so it runs no exit handlers and does not write out
        // buffered output copied from the parent.
        if (m_pid == 0) {
            ::close(report[0]);
            ::_exit(hold(path, lease, hold_ms, report[1]));
        }
        ::close(report[1]);
        // The parent has closed its write end, so when the child dies the reader sees the end of
        // the pipe instead of waiting for more.
        m_report = report[0];
    }
    ~LeaseHolder()
    {
        // Zero means that last_word() has already reaped the child. kill(0, ...) would hit the
        // whole process group, this process included. Otherwise the child may still be waiting for
        // a signal, after a skipped test for example, and is ended and reaped here.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_report);
    }
    /// "leased", or why the lease could not be taken.
    std::string first_word()
    {
        return read_line();
    }
    /// Once the holder let the lease go: whether the kernel had told it.
    std::string last_word()
    {
        // Read before waiting for the child: the line is the last thing it writes before it exits.
        std::string line = read_line();
        ::waitpid(m_pid, nullptr, 0);
        m_pid = 0;
        return line;
    }

private:
    // Zero once the child has been reaped.
    pid_t m_pid;
    int m_report;

    // Runs in the child and returns its exit status. It takes the lease, reports, waits for the
    // signal, holds on for hold_ms, releases the lease and reports again.
    static int hold(const std::string& path, int lease, int hold_ms, int report)
    {
        struct sigaction action = {};
        // Installed before the lease is taken, because the default action of SIGIO would end the
        // child when the lease is broken.
        action.sa_handler = [](int) { g_lease_broken = 1; };
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGIO, &action, nullptr);
        // A write lease needs a descriptor that may write.
        const int fd = ::open(path.c_str(), lease == F_WRLCK ? O_RDWR : O_RDONLY);
        if (fd < 0 || ::fcntl(fd, F_SETLEASE, lease) != 0) {
            // Saved first, since building the string may change errno.
            const int err = errno;
            const std::string why = std::string("no lease: ") + std::strerror(err) + "\n";
            (void)!::write(report, why.data(), why.size());
            return 1;
        }
        (void)!::write(report, "leased\n", 7);
        // Waits about ten seconds at most. A signal that arrives between the check and the sleep
        // costs no more than one millisecond.
        for (int i = 0; !g_lease_broken && i < 10000; ++i)
            ::usleep(1000);
        ::usleep(useconds_t(hold_ms) * 1000);
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        // Sent after the release, so whoever reads this line knows that the lease is gone.
        const char* told = g_lease_broken ? "told\n" : "never told\n";
        (void)!::write(report, told, std::strlen(told));
        return 0;
    }

    // Reads one byte at a time so that nothing of the following line is swallowed. Stops at a
    // newline, at the end of the pipe or after 20 seconds of silence, and returns what it has.
    // That is longer than the child's own wait, so a child that was never told can still say so.
    std::string read_line()
    {
        std::string line;
        char c;
        pollfd p = {m_report, POLLIN, 0};
        while (::poll(&p, 1, 20000) == 1 && ::read(m_report, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
};

} // anonymous namespace

// A file server or a sync tool that holds a lease on a database file, or on
// a session's lock file, lets it go when told that someone opens the file:
// the open waits for that, as a blocking open does, and opens the file.
TEST_F(FileTest, RegularOnlyWaitsForALeaseToBeLetGo)
{
    constexpr int hold_ms = 200;
    struct Case {
        const char* name;
        int lease;
        File::AccessMode access;
        int flags;
    };
    // A read lease is broken only by an open for writing or a truncation, a write lease by an open
    // for reading as well. Hence the access mode paired with each.
    const Case cases[] = {
        {"a read lease, opened to write (a database file)", F_RDLCK, File::access_ReadWrite, 0},
        {"a write lease, opened to read (a lock file)", F_WRLCK, File::access_ReadOnly, File::flag_ForkPrivate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string leased = path("leased");
        write_file(leased, "abc");
        LeaseHolder holder(leased, c.lease, hold_ms);
        // Waits until the lease is in place. Where the system grants none, the reason given by the
        // child goes into the skip message.
        const std::string said = holder.first_word();
        if (said != "leased")
            GTEST_SKIP() << "another process cannot take a lease on a file in " << dir << " (" << said << ")";
        const auto start = std::chrono::steady_clock::now();
        File f;
        std::string msg, p;
        const auto open = [&] { f.open_path(leased, c.access, File::create_Never, c.flags | File::flag_RegularOnly); };
        EXPECT_EQ(int(kind_of(open, msg, p)), int(Kind::None)) << msg;
        // With hold_ms at 200 the wait must be at least 100 and below 2000 ms. A shorter one means
        // that the open did not wait for the holder, a much longer one that the kernel took the
        // lease away after its own time limit.
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(holder.last_word(), "told");
        if (!f.is_attached())
            continue;
        // Let go by its holder, not broken by the system's time-out.
        EXPECT_GE(waited, hold_ms / 2);
        EXPECT_LT(waited, 10 * hold_ms);
        char data[3];
        EXPECT_EQ(f.read(data, 3), 3u);
        EXPECT_EQ(std::string(data, 3), "abc");
        // Closed and removed so that the next case starts with a new file: a write lease is not
        // granted while another descriptor is open.
        f.close();
        File::remove(leased);
    }
}

TEST_F(FileTest, OutOfDiskSpace)
{
    if (!File::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    // Every write to this device fails with ENOSPC, which gives a full disk without filling one.
    File f("/dev/full", File::access_ReadWrite, File::create_Never);
    char data[100] = {};
    try {
        f.write(data, sizeof data);
        FAIL() << "write to /dev/full succeeded";
    }
    catch (const OutOfDiskSpace& e) {
        EXPECT_EQ(std::string(e.what()), std::string("write(): failed: ") + std::strerror(ENOSPC));
    }
    // fsync's result is checked (a character device cannot be synced).
    try {
        f.sync();
        // Records the failure and goes on, so the check further down still runs; FAIL() would
        // return from the test.
        ADD_FAILURE() << "fsync of /dev/full succeeded";
    }
    catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), std::string("fsync() failed: ") + std::strerror(EINVAL));
    }
    // Failures name the call that failed.
    File::DeviceInode id;
    try {
        // Here ENOTDIR throws, whereas a path that simply does not exist is answered with false.
        File::device_and_inode_of_path("/dev/full/x", id);
        ADD_FAILURE() << "stat of a path through a device succeeded";
    }
    catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), std::string("stat() failed: ") + std::strerror(ENOTDIR));
    }
}

// A signal that interrupts a blocked read or write is no failure: the call is
// retried. The handler is installed without SA_RESTART, so the kernel returns
// EINTR instead of restarting the call itself.
TEST(File, ReadsAndWritesRetryWhenInterruptedBySignals)
{
    // The old action is kept and put back at the end. Without a handler SIGUSR1 would end the
    // process.
    struct sigaction action = {}, old_action;
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old_action), 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const size_t pipe_size = size_t(::fcntl(fds[1], F_GETPIPE_SZ));
    // Four bytes more than the pipe holds, so the write cannot finish before the reader starts to
    // drain it.
    std::string text(pipe_size + 4, 'x'), got(text.size(), '\0');
    std::atomic<int> finished{0};
    // An exception that leaves a thread's function ends the process, so each thread stores its
    // text here. The strings are looked at only after the joins and need no lock.
    std::string write_error, read_error;
    std::thread writer([&] {
        try {
            File::write_fd(fds[1], text.data(), text.size()); // blocks on the full pipe
        }
        catch (const std::exception& e) {
            write_error = e.what();
        }
        ++finished;
    });
    std::thread reader([&] {
        try {
            // Blocks until the writer is interrupted a few times and let go.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            File::read_fd(fds[0], &got[0], got.size());
        }
        catch (const std::exception& e) {
            read_error = e.what();
        }
        ++finished;
    });
    // Up to 20 rounds, 10 ms apart, cover about 200 ms. The reader starts after 150 ms, so the
    // writer is hit while it is blocked. Neither thread is joined yet, which keeps the handles
    // valid even if one has finished.
    for (int i = 0; i < 20 && finished < 2; ++i) {
        ::pthread_kill(writer.native_handle(), SIGUSR1);
        ::pthread_kill(reader.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    writer.join();
    reader.join();
    ::close(fds[0]);
    ::close(fds[1]);
    ::sigaction(SIGUSR1, &old_action, nullptr);
    EXPECT_EQ(write_error, "");
    EXPECT_EQ(read_error, "");
    EXPECT_EQ(got, text);
}

TEST_F(FileTest, EncryptionKeyIsCopied)
{
    File f;
    EXPECT_EQ(f.get_encryption_key(), nullptr);
    char key[64];
    for (int i = 0; i < 64; ++i)
        key[i] = char(i);
    f.set_encryption_key(key);
    // The caller's buffer changes from 0 to 99, but the key in the file object must still begin
    // with 0. A null key removes it again.
    key[0] = 99;
    ASSERT_NE(f.get_encryption_key(), nullptr);
    EXPECT_EQ(f.get_encryption_key()[0], 0);
    EXPECT_EQ(f.get_encryption_key()[63], 63);
    f.set_encryption_key(nullptr);
    EXPECT_EQ(f.get_encryption_key(), nullptr);
}

TEST(PageSize, MatchesSystem)
{
    // Compared with the system's own value, as the page size differs between machines.
    EXPECT_EQ(page_size(), size_t(::sysconf(_SC_PAGESIZE)));
}
