// Removing a database beside sessions that open it: a removal either takes the
// whole database while no session has it or changes nothing, and every opener
// ends on the old files (the removal refused) or on new ones, never on files
// that were unlinked. The races are forced by the hook that pauses an opener
// or a remover between opening the lock file and locking it.

#include "core/group/group_shared.hpp"

#include "core/exceptions.hpp"
#include "core/group/group.hpp"
#include "core/group/group_session_file_lock.hpp"
#include "core/group/group_shared_lock_file.hpp"
#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/file.hpp"

#include "test/support/fork_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <memory>
#include <signal.h>
#include <string>
#include <thread>
#include <unistd.h>

using namespace ombix;
using namespace ombix::util;

namespace {

using test::fork_child;
using test::wait_child;

// In memory that forked children share: the first open or removal to reach
// the hook once it is armed waits there until it is let go.
struct Gate {
    std::atomic<bool> armed;
    std::atomic<bool> arrived;
    std::atomic<bool> go;
};
Gate* g_gate = nullptr;

void pause_at_gate()
{
    bool expected = true;
    if (!g_gate->armed.compare_exchange_strong(expected, false))
        return;
    g_gate->arrived = true;
    while (!g_gate->go)
        std::this_thread::yield();
}

void wait_for_arrival()
{
    while (!g_gate->arrived)
        std::this_thread::yield();
}

// As the binding's and the sync client's removals do: the lock file last.
void remove_database(const std::string& path)
{
    File::remove_if_exists(path);
    File::remove_if_exists(path + ".note");
    remove_dir_recursive(path + ".management");
    File::remove_if_exists(path + ".lock");
}

// The next version's commit: an empty write transaction makes a version too.
uint64_t commit(SharedGroup& sg)
{
    sg.begin_write();
    return sg.commit();
}

class SharedGroupRemoval : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = test::make_temp_dir("ombix_rm_");
        m_path = m_dir + "/db.ombix";
        g_gate = test::map_shared<Gate>();
        SharedLockFile::set_before_lock_hook(&pause_at_gate);
        // A database with a few versions, closed.
        SharedGroup sg(m_path);
        for (int i = 0; i < 3; ++i)
            commit(sg);
    }
    void TearDown() override
    {
        SharedLockFile::set_before_lock_hook(nullptr);
        test::unmap_shared(g_gate);
        g_gate = nullptr;
        remove_dir_recursive(m_dir);
    }

    std::string m_dir, m_path;
};

// An opener that opened the lock file before a removal unlinked it, and locks
// it after: it opens the new, empty database, and shares it with every session
// opened after it (their commits follow one another), whether it is a thread
// of this process or another process.
TEST_F(SharedGroupRemoval, AnOpenerPausedBeforeItsLockEndsOnTheNewFiles)
{
    // In this process.
    {
        g_gate->armed = true;
        std::unique_ptr<SharedGroup> opened;
        std::thread opener([&] { opened = std::make_unique<SharedGroup>(m_path); });
        wait_for_arrival();
        EXPECT_TRUE(SharedLockFile::remove_unless_open(m_path, [&] { remove_database(m_path); }));
        g_gate->go = true;
        opener.join();
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->get_latest_version(), 1u);
        SharedGroup later(m_path);
        EXPECT_TRUE(later.has_other_sessions());
        EXPECT_EQ(commit(*opened), 2u);
        EXPECT_EQ(commit(later), 3u);
        EXPECT_FALSE(SharedLockFile::remove_unless_open(m_path, [&] { remove_database(m_path); }));
    }

    // In a forked process.
    g_gate->armed = true;
    g_gate->arrived = false;
    g_gate->go = false;
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(from_child), 0);
    const pid_t child = fork_child([&] {
        SharedGroup sg(m_path);
        char c = char(sg.get_latest_version());
        if (::write(from_child[1], &c, 1) != 1 || ::read(to_child[0], &c, 1) != 1)
            return 3;
        c = char(commit(sg));
        return ::write(from_child[1], &c, 1) == 1 ? 0 : 3;
    });
    wait_for_arrival();
    EXPECT_TRUE(SharedLockFile::remove_unless_open(m_path, [&] { remove_database(m_path); }));
    g_gate->go = true;
    char version = 0;
    ASSERT_EQ(::read(from_child[0], &version, 1), 1);
    EXPECT_EQ(version, 1);
    {
        SharedGroup later(m_path);
        EXPECT_TRUE(later.has_other_sessions());
        EXPECT_EQ(commit(later), 2u);
        ASSERT_EQ(::write(to_child[1], &version, 1), 1);
        ASSERT_EQ(::read(from_child[0], &version, 1), 1);
        EXPECT_EQ(version, 3); // after this session's commit, not beside it
        EXPECT_EQ(later.get_latest_version(), 3u);
    }
    EXPECT_EQ(wait_child(child), 0);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
        ::close(fd);
}

// A remover that opened the lock file before another removal unlinked it, and
// locks it after a session opened the new database: it is refused, and the
// session's files stay.
TEST_F(SharedGroupRemoval, ARemoverPausedBeforeItsLockSparesTheNewSession)
{
    g_gate->armed = true;
    bool paused_removed = true;
    std::thread remover([&] {
        paused_removed = SharedLockFile::remove_unless_open(m_path, [&] { remove_database(m_path); });
    });
    wait_for_arrival();
    EXPECT_TRUE(SharedLockFile::remove_unless_open(m_path, [&] { remove_database(m_path); }));
    SharedGroup sg(m_path);
    EXPECT_EQ(commit(sg), 2u);
    g_gate->go = true;
    remover.join();
    EXPECT_FALSE(paused_removed);
    EXPECT_EQ(commit(sg), 3u);
    for (const char* suffix : {"", ".lock", ".management"})
        EXPECT_TRUE(File::exists(m_path + suffix)) << suffix;
    SharedGroup later(m_path);
    EXPECT_EQ(later.get_latest_version(), 3u);
}

// Processes opening the database over and over beside removals of it: every
// open succeeds, on files that a second session opened at once shares, and
// every removal either runs or is refused as "in use".
TEST_F(SharedGroupRemoval, OpensBesideRemovalsAlwaysShareOneLiveDatabase)
{
    SharedLockFile::set_before_lock_hook(nullptr);
    constexpr int removals = 1000;
    struct Counts {
        std::atomic<bool> done;
        std::atomic<int> opens;
        std::atomic<int> unshared;
    };
    Counts* counts = test::map_shared<Counts>();
    std::vector<pid_t> openers;
    for (int i = 0; i < 2; ++i) {
        openers.push_back(fork_child([&] {
            disable_sync_to_disk();
            while (!counts->done) {
                SharedGroup first(m_path);
                SharedGroup second(m_path);
                // The other process commits too: versions only grow.
                const uint64_t one = commit(first);
                const uint64_t two = commit(second);
                if (two <= one || first.get_latest_version() < two)
                    counts->unshared.fetch_add(1);
                counts->opens.fetch_add(1);
            }
            return 0;
        }));
    }
    int removed = 0, refused = 0;
    // On a loaded machine the openers may hold the file through a whole run of
    // removals, or not have started yet: go on until both sides have had a
    // turn, within a generous limit.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto both_had_a_turn = [&] { return removed > 0 && counts->opens.load() > 0; };
    for (int i = 0; i < removals || (!both_had_a_turn() && std::chrono::steady_clock::now() < limit); ++i) {
        try {
            (SharedLockFile::remove_unless_open(m_path, [&] { remove_database(m_path); }) ? removed : refused) += 1;
        }
        catch (const std::exception& e) {
            ADD_FAILURE() << "removal " << i << ": " << e.what();
        }
    }
    counts->done = true;
    for (pid_t opener : openers)
        EXPECT_EQ(wait_child(opener), 0); // 2: an open or commit threw
    EXPECT_EQ(counts->unshared.load(), 0);
    EXPECT_GT(counts->opens.load(), 0);
    EXPECT_GT(removed, 0);
    test::unmap_shared(counts);
}

// The bytes of the file at `path`.
std::string contents(const std::string& path)
{
    File file(path);
    std::string bytes(size_t(file.get_size()), '\0');
    bytes.resize(file.read(bytes.data(), bytes.size()));
    return bytes;
}

// A session opened while a session of another process, or of this one, has
// the database open under a lock file since deleted (by a cleaning script)
// would start versions of its own beside the live ones, and the two would
// write over each other's commits. It is refused before it changes anything
// the live session shares (its readers' record, a memory-only file's data),
// and the database opens as usual once the live session has closed. The
// refusal comes at once, also where another opener holds the new record
// (which once had it wait for a forked child that was not there).
TEST_F(SharedGroupRemoval, AnOpenBesideASessionWhoseLockFileWasDeletedIsRefused)
{
    SharedLockFile::set_before_lock_hook(nullptr);
    constexpr int refused = 0, not_refused = 4, other_error = 3, slow = 5;
    struct Case {
        Durability durability;
        bool other_process;
        bool another_opener;
    };
    const Case cases[] = {
        {Durability::full, true, false},     {Durability::full, false, false},
        {Durability::mem_only, true, false}, {Durability::mem_only, false, false},
        {Durability::full, true, true},      {Durability::mem_only, false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.durability == Durability::full ? "full" : "mem_only") +
                     (c.other_process ? ", another process" : ", this process") +
                     (c.another_opener ? ", another opener" : ""));
        const std::string path = m_dir + "/live" + std::to_string(n++) + ".ombix";
        const SharedGroup::OpenOptions options(c.durability);
        auto open_beside = [&] {
            const auto start = std::chrono::steady_clock::now();
            int result;
            try {
                SharedGroup beside(path, false, options);
                result = not_refused;
            }
            catch (const IncompatibleLockFile&) {
                result = refused;
            }
            catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
                result = other_error;
            }
            const auto elapsed = std::chrono::steady_clock::now() - start;
            if (result == refused &&
                elapsed > std::chrono::milliseconds(SessionFileLock::default_exclusive_wait_ms / 2))
                result = slow;
            return result;
        };
        {
            SharedGroup live(path, false, options);
            {
                TableRef t = live.begin_write().add_table("t");
                t->add_column(type_Int, "x");
                t->insert_empty_row(0, 100);
                live.commit();
            }
            SharedGroup reading(path, false, options);
            const Group& snapshot = reading.begin_read();
            const std::string readers = path + ".management/access_control.readers";
            const std::string readers_before = contents(readers);
            File::remove(path + ".lock");
            // Between its two locks, as a refused opener leaves the record.
            File other_opener;
            if (c.another_opener) {
                EXPECT_EQ(open_beside(), refused);
                other_opener.open_path(path + ".lock", File::access_ReadWrite);
                ASSERT_TRUE(other_opener.lock(false, true));
            }

            EXPECT_EQ(c.other_process ? test::wait_child_for(fork_child(open_beside), 20000) : open_beside(),
                      refused);
            other_opener.close();

            EXPECT_EQ(contents(readers), readers_before);
            EXPECT_EQ(snapshot.get_table_by_name("t")->size(), 100u);
            reading.end_read();
            live.begin_write().get_table_by_name("t")->insert_empty_row(0, 50);
            live.commit();
            EXPECT_EQ(reading.begin_read().get_table_by_name("t")->size(), 150u);
            reading.end_read();
        }
        // A memory-only file went with its last session.
        if (c.durability == Durability::full) {
            SharedGroup later(path, false, options);
            EXPECT_EQ(later.begin_read().get_table_by_name("t")->size(), 150u);
        }
    }
}

// What the processes of the test below share.
struct Writers {
    std::atomic<int> ready;
    std::atomic<bool> stop;
    std::atomic<uint64_t> commits[2];
};

// A management folder, or one file in it, deleted (by a cleaning script that
// deletes old files, and folders or not) while two processes write: an opener
// that made it anew would lock a write mutex, take a turn, wait on a pipe or
// use a readers file that the writers do not have, and its commits and theirs
// would overwrite one another, leaving the file damaged. It is refused, naming
// what was deleted, in another process or in the writers' parent; the writers
// lose nothing, and once every session has closed the file opens as usual.
TEST_F(SharedGroupRemoval, AnOpenBesideWritersWhoseFolderWasDeletedIsRefused)
{
    SharedLockFile::set_before_lock_hook(nullptr);
    constexpr int refused = 0, not_refused = 4, other_error = 3;
    struct Case {
        Durability durability;
        bool other_process;
        const char* deleted; ///< in the management folder; the folder itself when empty
    };
    const Case cases[] = {
        {Durability::full, true, ""},
        {Durability::full, false, ""},
        {Durability::mem_only, true, ""},
        {Durability::mem_only, false, ""},
        {Durability::full, true, "access_control.write.mx"},
        {Durability::mem_only, false, "access_control.write.mx"},
        {Durability::full, false, "access_control.control.mx"},
        {Durability::full, true, "access_control.readers"},
        {Durability::mem_only, true, "access_control.new_commit.cv"},
        {Durability::full, false, "access_control.pick_writer.cv"},
    };
    Writers* shared = test::map_shared<Writers>();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.durability == Durability::full ? "full" : "mem_only") +
                     (c.other_process ? ", another process, " : ", this process, ") +
                     (*c.deleted ? c.deleted : "the folder"));
        const std::string path = m_dir + "/writers" + std::to_string(n++) + ".ombix";
        const SharedGroup::OpenOptions options(c.durability);
        shared->ready = 0;
        shared->stop = false;
        auto open_beside = [&] {
            int result = other_error;
            try {
                SharedGroup beside(path, false, options);
                TableRef t = beside.begin_write().get_table_by_name("t");
                t->insert_empty_row(0, 20);
                beside.commit();
                result = not_refused;
            }
            catch (const IncompatibleLockFile& e) {
                const std::string deleted = path + ".management" + (*c.deleted ? "/" : "") + c.deleted;
                const bool named = std::string(e.what()).find(deleted + " ") != std::string::npos;
                result = named ? refused : other_error;
                if (!named)
                    fprintf(stderr, "%s\n", e.what());
            }
            catch (const std::exception& e) {
                fprintf(stderr, "%s\n", e.what());
            }
            return result;
        };
        auto write = [&](int w) {
            return [&, w] {
                SharedGroup sg(path, false, options);
                for (;;) {
                    TableRef t = sg.begin_write().get_table_by_name("t");
                    t->insert_empty_row(0);
                    sg.commit();
                    if (++shared->commits[w] == 1)
                        ++shared->ready;
                    if (shared->stop)
                        return 0;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            };
        };
        SharedGroup live(path, false, options);
        {
            TableRef t = live.begin_write().add_table("t");
            t->add_column(type_Int, "x");
            live.commit();
        }
        shared->commits[0] = 0;
        shared->commits[1] = 0;
        const pid_t writers[] = {fork_child(write(0)), fork_child(write(1))};
        while (shared->ready < 2)
            std::this_thread::yield();
        if (*c.deleted)
            File::remove(path + ".management/" + c.deleted);
        else
            remove_dir_recursive(path + ".management");

        EXPECT_EQ(c.other_process ? test::wait_child_for(fork_child(open_beside), 20000) : open_beside(), refused);

        // The writers go on, each for a few more commits.
        const uint64_t before[] = {shared->commits[0], shared->commits[1]};
        while (shared->commits[0] < before[0] + 10 || shared->commits[1] < before[1] + 10)
            std::this_thread::yield();
        shared->stop = true;
        for (pid_t w : writers)
            EXPECT_EQ(wait_child(w), 0);
        const uint64_t written = shared->commits[0] + shared->commits[1];
        EXPECT_EQ(live.begin_read().get_table_by_name("t")->size(), written);
        live.end_read();
        live.begin_write().get_table_by_name("t")->insert_empty_row(0);
        live.commit();
        EXPECT_EQ(live.begin_read().get_table_by_name("t")->size(), written + 1);
        live.end_read();
        live.close();

        // The last session gone, the next one makes the folder anew.
        SharedGroup later(path, false, options);
        if (c.durability == Durability::full)
            EXPECT_EQ(later.begin_read().get_table_by_name("t")->size(), written + 1);
        else
            EXPECT_FALSE(later.begin_read().has_table("t")); // gone with its last session
        later.end_read();
        later.begin_write().add_table("u");
        later.commit();
        EXPECT_TRUE(File::is_dir(path + ".management"));
    }
    test::unmap_shared(shared);
}

// Whether process `pid` waits for a flock (the system's list of locks shows
// its request blocked).
bool waits_for_a_lock(pid_t pid)
{
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line.substr(line.find(':') + 1));
        std::string arrow, kind, mode, access, owner;
        if (fields >> arrow >> kind >> mode >> access >> owner && arrow == "->" && owner == std::to_string(pid))
            return true;
    }
    return false;
}

// What the processes of the test below share.
struct Joiners {
    std::atomic<bool> live_opened;
    std::atomic<bool> newcomer_committed;
    std::atomic<bool> newcomer_may_close;
};

// A session that locked the lock file before it was deleted, and is held up
// before it locks the database file, while the record's only live session
// dies and a session of a new record opens the database and commits: the
// held-up session must not join the dead record (whose newest version lacks
// that commit, and whose writers are not the new record's) but the new one,
// and every commit stays.
TEST_F(SharedGroupRemoval, ASessionHeldUpWhileItsRecordDiesJoinsTheNewRecord)
{
    SharedLockFile::set_before_lock_hook(nullptr);
    {
        SharedGroup sg(m_path);
        sg.begin_write().add_table("t")->add_column(type_Int, "x");
        sg.commit();
    }
    Joiners* shared = test::map_shared<Joiners>();
    const std::string path = m_path;
    auto add_row = [&](SharedGroup& sg) {
        TableRef t = sg.begin_write().get_table_by_name("t");
        t->insert_empty_row(t->size());
        sg.commit();
    };
    const pid_t live = fork_child([&] {
        SharedGroup sg(path);
        shared->live_opened = true;
        ::pause();
        return 0;
    });
    while (!shared->live_opened)
        std::this_thread::yield();
    // Holds up the next opener at the control mutex, after it locked the
    // lock file.
    File control(path + ".management/access_control.control.mx", File::access_ReadWrite);
    control.lock(true, false);
    const pid_t held_up = fork_child([&] {
        SharedGroup sg(path);
        add_row(sg);
        return 0;
    });
    while (!waits_for_a_lock(held_up))
        std::this_thread::yield();
    // A cleaner deletes the lock file and the mutex file; the live session dies.
    File::remove(path + ".lock");
    File::remove(path + ".management/access_control.control.mx");
    ::kill(live, SIGKILL);
    EXPECT_EQ(wait_child(live), 128 + SIGKILL);
    const pid_t newcomer = fork_child([&] {
        SharedGroup sg(path);
        add_row(sg);
        shared->newcomer_committed = true;
        while (!shared->newcomer_may_close)
            std::this_thread::yield();
        return 0;
    });
    while (!shared->newcomer_committed)
        std::this_thread::yield();
    control.unlock();
    EXPECT_EQ(test::wait_child_for(held_up, 20000), 0);
    shared->newcomer_may_close = true;
    EXPECT_EQ(wait_child(newcomer), 0);

    SharedGroup later(m_path);
    EXPECT_EQ(later.begin_read().get_table_by_name("t")->size(), 2u);
    test::unmap_shared(shared);
}

} // namespace
