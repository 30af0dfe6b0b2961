// A path opened again on a thread gives the thread's handle of the file the
// path leads to now: by a link, by the file's own path, after the link was
// turned to another file, and by one relative name in two working folders;
// by a link left where the file was moved from, and by the file's own path,
// before and after the handle compacts it, also where its open replaced it
// (a launch compaction, a reset); a path whose file was deleted and made anew
// does not lead to the deleted file's handle. The empty path names no file.

#include "object-store/src/shared_ombix.hpp"

#include "core/group/group.hpp"
#include "core/group/group_shared_lock_file.hpp"
#include "core/group/in_ombix_history.hpp"
#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/file.hpp"
#include "object-store/src/impl/external_commit_helper.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/results.hpp"
#include "core/util/event_loop.hpp"
#include "test/support/fork_test_util.hpp"
#include "test/support/working_folder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ombix;

namespace test_shared_ombix_paths {

namespace {

Ombix::Config config_at(const std::string& path, uint64_t version = 1)
{
    Ombix::Config c;
    c.path = path;
    c.schema = Schema{ObjectSchema("Task", {{"n", PropertyType::Int}})};
    c.schema_version = version;
    return c;
}

size_t tasks(Ombix& ombix)
{
    ombix.refresh();
    return ObjectStore::table_for_object_type(ombix.read_group(), "Task")->size();
}

void add_task(Ombix& ombix)
{
    ombix.begin_transaction();
    TableRef table = ObjectStore::table_for_object_type(ombix.read_group(), "Task");
    table->insert_empty_row(table->size());
    ombix.commit_transaction();
}

// What `path` gives on this thread, beside `first`.
std::string handle_at(const std::string& path, const SharedOmbix& first)
{
    try {
        return Ombix::get_shared_ombix(config_at(path)) == first ? "the same handle" : "another handle";
    }
    catch (const std::exception& e) {
        return std::string("refused: ") + e.what();
    }
}

class SharedOmbixPathsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        disable_sync_to_disk();
        m_dir = test::make_temp_dir("ombix_handle_paths_");
    }
    void TearDown() override
    {
        _impl::OmbixCoordinator::clear_all_caches();
        util::remove_dir_recursive(m_dir);
    }
    std::string path(const char* name) const
    {
        return m_dir + "/" + name;
    }
    void point_link(const char* target)
    {
        const std::string link = path("data.ombix"), made = path("data.ombix.new");
        ASSERT_EQ(::symlink(target, made.c_str()), 0);
        ASSERT_EQ(::rename(made.c_str(), link.c_str()), 0);
    }

    std::string m_dir;
};

// one.ombix holds no task at version 1, two.ombix one task at version 2.
TEST_F(SharedOmbixPathsTest, APathGivesTheHandleOfTheFileItLeadsToNow)
{
    const std::string link = path("data.ombix"), one = path("one.ombix"), two = path("two.ombix");
    add_task(*Ombix::get_shared_ombix(config_at(two, 2)));
    _impl::OmbixCoordinator::clear_all_caches();
    point_link("one.ombix");

    const SharedOmbix first = Ombix::get_shared_ombix(config_at(link));
    EXPECT_EQ(Ombix::get_shared_ombix(config_at(link)), first);
    EXPECT_EQ(Ombix::get_shared_ombix(config_at(one)), first);

    point_link("two.ombix");
    EXPECT_EQ(Ombix::get_schema_version(config_at(link)), 2u);
    const SharedOmbix second = Ombix::get_shared_ombix(config_at(link, 2));
    ASSERT_NE(second, first);
    add_task(*second);
    EXPECT_EQ(tasks(*second), 2u);
    EXPECT_EQ(tasks(*first), 0u);
    // Each file's handle from either of its paths, as long as they lead to it.
    EXPECT_EQ(Ombix::get_shared_ombix(config_at(link, 2)), second);
    EXPECT_EQ(Ombix::get_shared_ombix(config_at(two, 2)), second);
    EXPECT_EQ(Ombix::get_shared_ombix(config_at(one)), first);
    EXPECT_EQ(Ombix::get_schema_version(config_at(one)), 1u);

    point_link("one.ombix");
    EXPECT_EQ(Ombix::get_shared_ombix(config_at(link)), first);
    EXPECT_EQ(Ombix::get_schema_version(config_at(link)), 1u);
}

// A data folder moved to another disk, with a link left at its old path, while
// a handle has a file in it open: that file's handle is the one its old path
// (now the link) and its own path give on the thread, whether the handle's
// open made the file or not, before and after the handle compacts it; a
// handle of this thread that is not the cached one, and another process that
// opens the file by its own path, join its sessions, and the first handle
// hears their commits.
TEST_F(SharedOmbixPathsTest, AFileMovedBehindALinkKeepsItsHandleAndHearsEveryCommit)
{
    for (const bool made_by_open : {true, false}) {
        SCOPED_TRACE(made_by_open ? "made by the open" : "there before");
        const std::string top = path(made_by_open ? "made" : "there");
        const std::string data = top + "/data", disk = top + "/disk";
        ASSERT_TRUE(util::make_dir(top) && util::make_dir(data) && util::make_dir(disk));
        const std::string opened = data + "/a.ombix", moved = disk + "/a.ombix";
        if (!made_by_open) {
            add_task(*Ombix::get_shared_ombix(config_at(opened)));
            _impl::OmbixCoordinator::clear_all_caches();
        }
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        // Forked before this process opens the file: it opens it by its own path
        // once the first handle compacted it.
        const pid_t other = test::fork_child([&] {
            ::close(go[1]);
            char byte;
            if (::read(go[0], &byte, 1) != 1)
                return 3;
            add_task(*Ombix::get_shared_ombix(config_at(moved)));
            return 0;
        });
        ::close(go[0]);
        const size_t there = made_by_open ? 0 : 1;
        {
            const SharedOmbix first = Ombix::get_shared_ombix(config_at(opened));
            add_task(*first);
            ASSERT_EQ(::rename(opened.c_str(), moved.c_str()), 0);
            ASSERT_EQ(::symlink(moved.c_str(), opened.c_str()), 0);
            EXPECT_EQ(handle_at(opened, first), "the same handle");
            EXPECT_EQ(handle_at(moved, first), "the same handle");

            EXPECT_TRUE(first->compact());
            EXPECT_EQ(handle_at(opened, first), "the same handle");
            EXPECT_EQ(handle_at(moved, first), "the same handle");

            Results tasks_heard(first, *ObjectStore::table_for_object_type(first->read_group(), "Task"));
            size_t heard = 0;
            CallbackToken token = tasks_heard.add_notification_callback(
                [&](const CollectionChangeSet&, std::exception_ptr) { heard = tasks_heard.size(); });
            const auto hears = [&](size_t tasks) {
                return util::EventLoop::current()->run_until([&] { return heard == tasks; },
                                                              std::chrono::seconds(5));
            };
            EXPECT_TRUE(hears(there + 1));
            for (const std::string& by : {opened, moved}) {
                Ombix::Config uncached = config_at(by);
                uncached.cache = false;
                try {
                    add_task(*Ombix::get_shared_ombix(uncached));
                }
                catch (const std::exception& e) {
                    ADD_FAILURE() << "another handle by " << by << ": " << e.what();
                }
            }
            EXPECT_TRUE(hears(there + 3)) << "heard " << heard;
            ASSERT_EQ(::write(go[1], "g", 1), 1);
            EXPECT_EQ(test::wait_child(other), 0);
            EXPECT_TRUE(hears(there + 4)) << "heard " << heard;
        }
        ::close(go[1]);
        _impl::OmbixCoordinator::clear_all_caches();
    }
}

util::File::DeviceInode file_at(const std::string& path)
{
    util::File::DeviceInode file;
    EXPECT_TRUE(util::File::device_and_inode_of_path(path, file)) << path;
    return file;
}

// A handle whose open replaced its file (a launch compaction, a reset to a new
// schema) is found by the file it has now, not by the number the earlier file
// had, which the next file made takes: a copy written after it and opened is a
// file of its own, whose schema version is its own; and the file moved behind
// a link keeps its handle by either path.
TEST_F(SharedOmbixPathsTest, AFileReplacedByItsOpenIsFoundByTheFileItHasNow)
{
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset to a new schema" : "compacted on launch");
        const std::string top = path(reset ? "reset" : "launch");
        const std::string data = top + "/data", disk = top + "/disk";
        ASSERT_TRUE(util::make_dir(top) && util::make_dir(data) && util::make_dir(disk));
        const std::string main = data + "/main.ombix", backup = data + "/backup.ombix", copy = data + "/copy.ombix";
        {
            const SharedOmbix made = Ombix::get_shared_ombix(config_at(main));
            for (int i = 0; i < 100; ++i)
                add_task(*made);
            const SharedOmbix other = Ombix::get_shared_ombix(config_at(top + "/other.ombix", 5));
            other->write_copy(copy, BinaryData());
        }
        _impl::OmbixCoordinator::clear_all_caches();
        ASSERT_TRUE(util::File::remove_if_exists(copy)); // made again below, after the open

        Ombix::Config opened = config_at(main, reset ? 2 : 1);
        if (reset) {
            opened.schema_mode = SchemaMode::ResetFile;
            opened.schema = Schema{ObjectSchema("Task", {{"n", PropertyType::Int}, {"m", PropertyType::Int}})};
        }
        else {
            opened.should_compact_on_launch = [](uint64_t, uint64_t) { return true; };
        }
        const util::File::DeviceInode before = file_at(main);
        const SharedOmbix first = Ombix::get_shared_ombix(opened);
        const util::File::DeviceInode after = file_at(main);
        // A reset's file made anew may take the number its compaction freed.
        if (!reset)
            ASSERT_NE(after, before);
        EXPECT_TRUE(_impl::OmbixCoordinator::get_existing_coordinator(main)->has_file_open(after));
        const size_t in_main = tasks(*first);

        first->write_copy(backup, BinaryData());
        {
            Ombix::Config of_backup = opened;
            of_backup.path = backup;
            of_backup.should_compact_on_launch = nullptr;
            const SharedOmbix second = Ombix::get_shared_ombix(of_backup);
            EXPECT_NE(second, first);
            EXPECT_EQ(second->config().path, backup);
            add_task(*second);
            EXPECT_EQ(tasks(*second), in_main + 1);
            EXPECT_EQ(tasks(*first), in_main);
        }
        {
            Group five(top + "/other.ombix", nullptr, Group::mode_ReadOnly);
            five.write_to_file(copy);
        }
        EXPECT_EQ(Ombix::get_schema_version(config_at(copy)), 5u);
        EXPECT_NE(Ombix::get_shared_ombix(config_at(copy, 5)), first);

        const std::string moved = disk + "/main.ombix";
        ASSERT_EQ(::rename(main.c_str(), moved.c_str()), 0);
        ASSERT_EQ(::symlink(moved.c_str(), main.c_str()), 0);
        Ombix::Config again = opened;
        again.should_compact_on_launch = nullptr;
        for (const std::string& by : {main, moved}) {
            again.path = by;
            try {
                EXPECT_EQ(Ombix::get_shared_ombix(again), first) << by;
            }
            catch (const std::exception& e) {
                ADD_FAILURE() << by << ": " << e.what();
            }
        }
        _impl::OmbixCoordinator::clear_all_caches();
    }
}

// The tests that start threads, also run under ThreadSanitizer.
using SharedOmbixPathsConcurrent = SharedOmbixPathsTest;

// What another thread met in the gap of a compaction, after its session let go
// of the file and before it opens the compacted copy: the file let go (kept
// by a link) moved to a path of its own and given schema version 7, then that
// path's schema version asked and the path opened.
struct GapProbe {
    std::string kept, moved_to;
    bool ran = false;
    uint64_t version = 0;
    std::string opened;
};
std::atomic<GapProbe*> g_gap_probe{nullptr};

// The before-lock hook of every open of a lock file; the first open once a
// probe is set is the compaction's own, of the compacted copy.
void probe_the_gap()
{
    GapProbe* probe = g_gap_probe.exchange(nullptr);
    if (!probe)
        return;
    std::thread([probe] {
        probe->ran = true;
        try {
            if (::rename(probe->kept.c_str(), probe->moved_to.c_str()) != 0)
                throw std::runtime_error("not moved");
            {
                std::unique_ptr<Replication> history = make_in_ombix_history(probe->moved_to);
                SharedGroup sg(*history);
                ObjectStore::set_schema_version(sg.begin_write(), 7);
                sg.commit();
            }
            probe->version = Ombix::get_schema_version(config_at(probe->moved_to));
            probe->opened = "reads " + std::to_string(tasks(*Ombix::get_shared_ombix(config_at(probe->moved_to, 7))));
        }
        catch (const std::exception& e) {
            probe->opened = std::string("refused: ") + e.what();
        }
    }).join();
}

// The number of the file a compaction lets go names the next file made, in
// this process too (another file's compacted copy, made on another thread),
// while the compaction opens its copy: in that gap the number is neither the
// compacting handle's file nor its file moved elsewhere, and another file that
// has it is a file of its own, opened and asked about as such. So in a
// compact(), a launch compaction and a reset.
TEST_F(SharedOmbixPathsConcurrent, TheNumberOfTheFileACompactionLetsGoOfNamesAnotherFileAtOnce)
{
    struct Unhook {
        ~Unhook()
        {
            SharedLockFile::set_before_lock_hook(nullptr);
        }
    } unhook;
    for (const char* by : {"compact", "launch", "reset"}) {
        SCOPED_TRACE(by);
        const std::string main = path(by) + std::string(".ombix");
        GapProbe probe;
        probe.kept = main + ".kept";
        probe.moved_to = path(by) + std::string("-other.ombix");
        {
            const SharedOmbix made = Ombix::get_shared_ombix(config_at(main));
            for (int i = 0; i < 100; ++i)
                add_task(*made);
        }
        _impl::OmbixCoordinator::clear_all_caches();
        ASSERT_EQ(::link(main.c_str(), probe.kept.c_str()), 0);
        SharedLockFile::set_before_lock_hook(&probe_the_gap);

        Ombix::Config c = config_at(main);
        const bool reset = std::string(by) == "reset", launch = std::string(by) == "launch";
        if (reset) {
            c.schema_mode = SchemaMode::ResetFile;
            c.schema = Schema{ObjectSchema("Task", {{"n", PropertyType::Int}, {"m", PropertyType::Int}})};
            c.schema_version = 2;
        }
        // Asked before the schema update, which resets the file.
        if (launch || reset)
            c.should_compact_on_launch = [&](uint64_t, uint64_t) {
                g_gap_probe = &probe;
                return launch;
            };
        const SharedOmbix handle = Ombix::get_shared_ombix(c);
        if (!launch && !reset) {
            g_gap_probe = &probe;
            EXPECT_TRUE(handle->compact());
        }
        SharedLockFile::set_before_lock_hook(nullptr);
        EXPECT_TRUE(probe.ran);
        EXPECT_EQ(probe.version, 7u);
        EXPECT_EQ(probe.opened, "reads 100");
        EXPECT_EQ(tasks(*handle), reset ? 0u : 100u);
        EXPECT_TRUE(_impl::OmbixCoordinator::get_existing_coordinator(main)->has_file_open(file_at(main)));
        _impl::OmbixCoordinator::clear_all_caches();
    }
}

// Another thread's open of a path while a compaction of its file lets go of
// the record and opens its copy: what that thread's handle did, once there.
struct GapOpener {
    std::string path;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::string outcome;
    std::thread thread;
};
std::atomic<GapOpener*> g_gap_opener{nullptr};

// The before-lock hook, as probe_the_gap: starts the opener, and gives it
// half a second to open and compact before the compaction goes on.
void let_an_opener_into_the_gap()
{
    GapOpener* opener = g_gap_opener.exchange(nullptr);
    if (!opener)
        return;
    opener->thread = std::thread([opener] {
        std::string outcome;
        try {
            const SharedOmbix other = Ombix::get_shared_ombix(config_at(opener->path));
            outcome = std::string(other->compact() ? "compacted" : "not compacted") + ", reads " +
                      std::to_string(tasks(*other));
        }
        catch (const std::exception& e) {
            outcome = std::string("refused: ") + e.what();
        }
        std::lock_guard<std::mutex> lock(opener->mutex);
        opener->outcome = outcome;
        opener->done = true;
        opener->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(opener->mutex);
    opener->cv.wait_for(lock, std::chrono::milliseconds(500), [opener] { return opener->done; });
}

// A handle opened on another thread while a compaction of its file opens the
// compacted copy is made once the compaction is done: made in between, it
// would be the file's only session, compact the file itself and leave the
// first compaction another file to open.
TEST_F(SharedOmbixPathsConcurrent, AnOpenBesideACompactionComesAfterIt)
{
    struct Unhook {
        ~Unhook()
        {
            SharedLockFile::set_before_lock_hook(nullptr);
        }
    } unhook;
    GapOpener opener;
    opener.path = path("data.ombix");
    const SharedOmbix first = Ombix::get_shared_ombix(config_at(opener.path));
    for (int i = 0; i < 100; ++i)
        add_task(*first);
    SharedLockFile::set_before_lock_hook(&let_an_opener_into_the_gap);
    g_gap_opener = &opener;
    try {
        EXPECT_TRUE(first->compact());
    }
    catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    SharedLockFile::set_before_lock_hook(nullptr);
    ASSERT_TRUE(opener.thread.joinable());
    opener.thread.join();
    EXPECT_EQ(opener.outcome, "not compacted, reads 100");
    EXPECT_EQ(tasks(*first), 100u);
}

// A file deleted (with its companions) while a handle of this thread keeps it,
// then made anew at its path by another process, or not: the path does not
// lead to the deleted file's handle, which would read and write a file nobody
// else sees. The thread's open is refused, as another thread's is; a Group of
// the path and the schema version read the new file; once the handle is gone
// the path opens the new file.
TEST_F(SharedOmbixPathsTest, AHeldFileDeletedAndMadeAnewIsNotReachedByItsPath)
{
    for (const bool made_anew : {true, false}) {
        SCOPED_TRACE(made_anew ? "made anew by another process" : "deleted only");
        const std::string a = path(made_anew ? "anew.ombix" : "deleted.ombix");
        SharedOmbix held = Ombix::get_shared_ombix(config_at(a));
        add_task(*held);
        for (const char* suffix : {"", ".lock", ".note"})
            ASSERT_TRUE(util::File::remove_if_exists(a + suffix));
        util::remove_dir_recursive(a + ".management");
        if (made_anew) {
            EXPECT_EQ(test::wait_child(test::fork_child([&] {
                          const SharedOmbix made = Ombix::get_shared_ombix(config_at(a, 3));
                          add_task(*made);
                          add_task(*made);
                          return 0;
                      })),
                      0);
        }
        const std::string refused = handle_at(a, held);
        EXPECT_NE(refused.find("was deleted and made anew"), std::string::npos) << refused;
        if (made_anew) {
            Group g(a, nullptr, Group::mode_ReadOnly);
            EXPECT_EQ(g.get_table_by_name("class_Task")->size(), 2u);
            EXPECT_EQ(Ombix::get_schema_version(config_at(a)), 3u);
        }
        EXPECT_EQ(tasks(*held), 1u);
        held->close();
        held.reset();
        const SharedOmbix now = Ombix::get_shared_ombix(config_at(a, 3));
        EXPECT_EQ(tasks(*now), made_anew ? 2u : 0u);
    }
}

// A held file replaced with its lock file, note and folder left beside it:
// another database renamed over it, or the file deleted and a copy written
// in its place (a restore). An open of the path, on another thread or the
// holding one, joins no session with the earlier file's record, which names
// versions the new file does not have, and gets no handle of the earlier
// file: it is refused, and so is a look at the schema version, which would
// read the new file at the earlier one's version. The holder reads and
// commits its own file, and once it is closed the path opens the new file.
TEST_F(SharedOmbixPathsTest, AHeldFileReplacedBesideItsLockFileIsRefusedUntilItsHandleCloses)
{
    struct Row {
        const char* name;
        bool renamed_over;
        bool other_thread;
    };
    const Row rows[] = {
        {"renamed over, opened on another thread", true, true},
        {"deleted and copied anew, opened on another thread", false, true},
        {"renamed over, opened on the holding thread", true, false},
        {"deleted and copied anew, opened on the holding thread", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string n = std::to_string(&row - rows);
        const std::string a = path(("a" + n + ".ombix").c_str()), backup = path(("backup" + n + ".ombix").c_str()),
                          earlier = path(("earlier" + n + ".ombix").c_str());
        // Made by another process: this one has never opened it.
        EXPECT_EQ(test::wait_child(test::fork_child([&] {
                      const SharedOmbix made = Ombix::get_shared_ombix(config_at(backup));
                      for (int i = 0; i < 3; ++i)
                          add_task(*made);
                      return 0;
                  })),
                  0);
        SharedOmbix held = Ombix::get_shared_ombix(config_at(a));
        add_task(*held);
        ASSERT_EQ(::link(a.c_str(), earlier.c_str()), 0);
        if (row.renamed_over) {
            ASSERT_EQ(::rename(backup.c_str(), a.c_str()), 0);
        }
        else {
            ASSERT_EQ(::unlink(a.c_str()), 0);
            util::File in(backup);
            std::vector<char> bytes(size_t(in.get_size()));
            ASSERT_EQ(in.read(bytes.data(), bytes.size()), bytes.size());
            util::File(a, util::File::access_ReadWrite, util::File::create_Must).write(bytes.data(), bytes.size());
        }

        const auto expect_refused = [](const std::string& met) {
            EXPECT_EQ(met.rfind("refused: ", 0), 0u) << met;
            EXPECT_NE(met.find("was deleted or replaced and made anew while a session of this or another process "
                               "still has the earlier one open: close those sessions first."),
                      std::string::npos)
                << met;
        };
        std::string met;
        if (row.other_thread)
            std::thread([&] { met = handle_at(a, held); }).join();
        else
            met = handle_at(a, held);
        expect_refused(met);
        // Not the new file's version read at the earlier file's record.
        try {
            met = "read version " + std::to_string(Ombix::get_schema_version(config_at(a)));
        }
        catch (const std::exception& e) {
            met = std::string("refused: ") + e.what();
        }
        expect_refused(met);

        EXPECT_EQ(tasks(*held), 1u);
        add_task(*held);
        EXPECT_EQ(tasks(*held), 2u);
        {
            Group g(earlier, nullptr, Group::mode_ReadOnly);
            EXPECT_EQ(g.get_table_by_name("class_Task")->size(), 2u);
        }
        held->close();
        held.reset();
        const SharedOmbix now = Ombix::get_shared_ombix(config_at(a));
        EXPECT_EQ(tasks(*now), 3u);
    }
}

// A handle of "" would take the working folder's ".lock", ".management" and
// ".note" for its own: it is refused, and so is the commit signal of "", with
// the folder left as it was.
TEST_F(SharedOmbixPathsTest, AnEmptyPathIsRefusedAndLeavesTheWorkingFolderAsItWas)
{
    test::InWorkingFolder in_dir(m_dir);
    for (const char* name : {".lock", ".note", ".management/keep.txt"}) {
        if (std::strchr(name, '/'))
            util::make_dir(".management");
        util::File f(name, util::File::access_ReadWrite, util::File::create_Auto);
        f.write(name, std::strlen(name));
    }
    const std::map<std::string, std::string> before = test::folder_contents(m_dir);
    const std::string refused = "Unable to open the Ombix file at path '': an empty path names no database file.";
    Ombix::Config in_memory = config_at("");
    in_memory.in_memory = true;
    for (const Ombix::Config& config : {config_at(""), in_memory}) {
        SCOPED_TRACE(config.in_memory ? "in memory" : "on disk");
        try {
            Ombix::get_shared_ombix(config);
            ADD_FAILURE() << "opened";
        }
        catch (const OmbixFileException& e) {
            EXPECT_EQ(std::string(e.what()), refused);
            EXPECT_EQ(e.path(), "");
        }
        EXPECT_EQ(test::folder_contents(m_dir), before);
    }
    // Where the folder has no ".note", none is made.
    const std::string bare = m_dir + "/bare";
    util::make_dir(bare);
    test::InWorkingFolder in_bare(bare);
    EXPECT_THROW(_impl::ExternalCommitHelper::notify_path(""), std::system_error);
    EXPECT_EQ(test::folder_contents(bare), (std::map<std::string, std::string>{}));
}

// Leaves the working folder at the deepest of folders named `name` under
// `top`, whose path is longer than PATH_MAX.
bool dive(const std::string& top, const std::string& name)
{
    if (::mkdir(top.c_str(), 0700) != 0 || ::chdir(top.c_str()) != 0)
        return false;
    for (size_t length = top.size(); length <= PATH_MAX; length += name.size() + 1) {
        if (::mkdir(name.c_str(), 0700) != 0 || ::chdir(name.c_str()) != 0)
            return false;
    }
    return true;
}

// Removes what the working folder holds, then climbs out of the folders named
// `name` above it, removing them: their paths are too long to name.
bool surface(const std::string& name)
{
    // Listed first: a folder read while its entries go may skip some.
    std::vector<std::string> files;
    DIR* folder = ::opendir(".");
    if (!folder)
        return false;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string file = entry->d_name;
        if (file != "." && file != "..")
            files.push_back(file);
    }
    ::closedir(folder);
    for (const std::string& file : files) {
        if (::unlink(file.c_str()) != 0)
            util::remove_dir_recursive(file);
    }
    while (::chdir("..") == 0 && ::rmdir(name.c_str()) == 0) {
    }
    return ::access(name.c_str(), F_OK) != 0;
}

// Working folders whose paths are longer than PATH_MAX: the kernel finds a
// relative path's file from the folder itself, whose path cannot be named.
TEST_F(SharedOmbixPathsTest, OneRelativeNameInTwoWorkingFoldersDeeperThanPathMaxNamesTwoFiles)
{
    const std::string top_a = path("a"), top_b = path("b"), name(200, 'd');
    // No listener: it would follow its pipe by the relative name from
    // whichever folder the process is in by then.
    Ombix::Config relative = config_at("db.ombix");
    relative.automatic_change_notifications = false;
    const pid_t child = test::fork_child([&] {
        int failed = 0;
        try {
            if (!dive(top_a, name))
                return 3;
            const int a_folder = ::open(".", O_RDONLY | O_DIRECTORY);
            const SharedOmbix in_a = Ombix::get_shared_ombix(relative);
            add_task(*in_a);
            if (!dive(top_b, name))
                return 3;
            const SharedOmbix in_b = Ombix::get_shared_ombix(relative);
            if (in_b == in_a || tasks(*in_b) != 0) {
                std::fprintf(stderr, "the second folder's name gave the first folder's handle\n");
                failed = 1;
            }
            add_task(*in_b);
            if (::fchdir(a_folder) != 0)
                return 3;
            const SharedOmbix again_a = Ombix::get_shared_ombix(relative);
            if (again_a != in_a || tasks(*in_a) != 1) {
                std::fprintf(stderr, "the first folder's name no longer gives its handle\n");
                failed = 1;
            }
        }
        catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            failed = 1;
        }
        _impl::OmbixCoordinator::clear_all_caches();
        if (!surface(name))
            return 3;
        if (::chdir(top_b.c_str()) != 0)
            return 3;
        while (::chdir(name.c_str()) == 0) {
        }
        return surface(name) ? failed : 3;
    });
    EXPECT_EQ(test::wait_child(child), 0);
}

} // namespace

} // namespace test_shared_ombix_paths
