#include "core/group/group_session_file_lock.hpp"
#include "core/group/group_shared_lock_file.hpp"
#include "core/group/group_shared_readers.hpp"

#include "core/exceptions.hpp"

#include "test/support/fork_test_util.hpp"
#include "test/support/small_tmpfs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <ctime>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ombix;
using namespace ombix::util;

namespace {

using test::fork_child;
using test::wait_child;

// The database file of the fixture's sessions.
std::string g_db_path;

// Stands in for the database: attach makes the file, and reports a fixed
// snapshot of it.
struct FakeDb : SharedLockFile::Handler {
    SharedLockFile::Attached result{9, 1, 0, 0};
    int attached = 0;
    int attach_calls = 0;
    int last_closed = 0;
    SharedLockFile::Attached attach(bool) override
    {
        result.file_id = File(g_db_path, File::access_ReadWrite, File::create_Auto).device_and_inode();
        ++attached;
        ++attach_calls;
        return result;
    }
    void detach() noexcept override
    {
        --attached;
    }
    void last_session_closed() noexcept override
    {
        ++last_closed;
    }
};

// Snapshots in a shared slot table: version v lives in a slot (top ref = slot
// offset) holding (v, a, b) with a + b == 1000. A writer reuses only the slots
// of versions older than the oldest one the ring still holds, so a reader that
// finds another version, or a broken sum, in its slot has been let down by the
// ring's reclamation.
constexpr int num_slots = 512;
struct Slot {
    std::atomic<uint64_t> version;
    std::atomic<int64_t> a;
    std::atomic<int64_t> b;
    uint64_t pad;
};
struct SlotTable {
    Slot slots[num_slots];
    std::atomic<int> errors;
    std::atomic<int> state;
    std::atomic<uint64_t> commits;
};

class SharedLockFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = test::make_temp_dir("ombix_lf_");
        m_db = m_dir + "/db.ombix";
        g_db_path = m_db;
        m_table = test::map_shared<SlotTable>();
    }
    void TearDown() override
    {
        test::unmap_shared(m_table);
        remove_dir_recursive(m_dir);
    }

    // One commit of the slot protocol; the write lock must be held.
    void commit_slot(SharedLockFile& lf, int64_t a)
    {
        // Every slot is held only while a reader that was descheduled for a
        // long time (a loaded machine) keeps an old snapshot: wait for it, as
        // a real writer would grow the file instead of overwriting.
        int slot = -1;
        while (slot < 0) {
            const uint64_t oldest = lf.reclaim();
            for (int i = 0; i < num_slots && slot < 0; ++i) {
                if (m_table->slots[i].version.load() < oldest)
                    slot = i;
            }
            if (slot < 0)
                std::this_thread::yield();
        }
        const uint64_t version = lf.newest_version() + 1;
        Slot& s = m_table->slots[slot];
        s.version = version;
        s.a = a;
        s.b = 1000 - a;
        lf.publish(version, version * 3, NodeRef(slot) * sizeof(Slot) + 8);
        m_table->commits.fetch_add(1);
    }

    // Checks the snapshot a read lock holds against the slot table.
    void check_snapshot(const SnapshotLock& lock)
    {
        if (lock.version == 1)
            return; // the initial snapshot has no slot
        const Slot& s = m_table->slots[(lock.top_ref - 8) / sizeof(Slot)];
        if (s.version.load() != lock.version || s.a.load() + s.b.load() != 1000 || lock.file_size != lock.version * 3)
            m_table->errors.fetch_add(1);
    }

    std::string m_dir, m_db;
    SlotTable* m_table = nullptr;
};

TEST_F(SharedLockFileTest, FirstSessionInitialisesAndOthersJoin)
{
    FakeDb db1, db2;
    db1.result.version = 7;
    db1.result.top_ref = 4096;
    db1.result.file_size = 8192;
    SharedLockFile s1, s2;
    SharedLockFile::Config config;
    config.history_type = 2;
    s1.open(m_db, config, db1);
    s2.open(m_db, config, db2);
    EXPECT_EQ(s1.num_participants(), 2u);
    EXPECT_EQ(db1.attached, 1);

    // The record as other processes read it.
    File f(m_db + ".lock");
    EXPECT_EQ(f.get_size(), 1280u);
    char rec[1280];
    ASSERT_EQ(f.read(rec, sizeof rec), sizeof rec);
    auto u16 = [&](size_t at) { uint16_t v; std::memcpy(&v, rec + at, 2); return v; };
    auto u32 = [&](size_t at) { uint32_t v; std::memcpy(&v, rec + at, 4); return v; };
    auto u64 = [&](size_t at) { uint64_t v; std::memcpy(&v, rec + at, 8); return v; };
    EXPECT_EQ(rec[0], 1);
    EXPECT_EQ(rec[1], 1);
    EXPECT_EQ(rec[2], 16);
    EXPECT_EQ(rec[4], 9);
    EXPECT_EQ(rec[5], 2);
    EXPECT_EQ(u16(6), 13);
    EXPECT_EQ(u32(12), 2u);
    // The device and inode of the management folder, of the files in it and of the database file.
    std::string prefix = m_db + ".management/access_control";
    const std::pair<size_t, std::string> files[] = {
        {80, m_db + ".management"},         {160, prefix + ".write.mx"},       {176, prefix + ".control.mx"},
        {192, prefix + ".readers"},         {208, prefix + ".new_commit.cv"}, {224, prefix + ".pick_writer.cv"},
        {240, m_db},
    };
    for (const auto& [at, path] : files) {
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(u64(at), uint64_t(st.st_dev)) << path;
        EXPECT_EQ(u64(at + 8), uint64_t(st.st_ino)) << path;
    }
    EXPECT_EQ(u64(16), 7u);
    EXPECT_EQ(u64(32), 1u);
    EXPECT_EQ(u32(144), 32u);
    EXPECT_EQ(u32(148), 0u);
    // Entry 0: the initiator's snapshot, live; entry 1: free; entry 31 links back to 0.
    EXPECT_EQ(u64(256), 7u);
    EXPECT_EQ(u64(264), 8192u);
    EXPECT_EQ(u64(272), 4096u);
    EXPECT_EQ(u32(280), 0u);
    EXPECT_EQ(u32(284), 1u);
    EXPECT_EQ(u32(256 + 32 + 24), 1u);
    EXPECT_EQ(u32(256 + 31 * 32 + 28), 0u);

    s2.close(db2);
    EXPECT_EQ(s1.num_participants(), 1u);
    EXPECT_EQ(db2.last_closed, 0);
    s1.close(db1);
    EXPECT_EQ(db1.last_closed, 1);
    EXPECT_EQ(db1.attached, 0);
    EXPECT_FALSE(s1.is_open());
}

TEST_F(SharedLockFileTest, JoinMismatchesLeaveNoTrace)
{
    struct Case {
        const char* what;
        std::function<void(SharedLockFile::Config&, FakeDb&)> change;
        std::function<bool(const std::exception&)> expected;
        /// Another process may be writing a file this one could not decrypt:
        /// reading it first could end in a decryption error instead.
        bool before_attach = false;
    };
    auto logic = [](LogicError::ErrorKind k) {
        return [k](const std::exception& e) {
            auto* l = dynamic_cast<const LogicError*>(&e);
            return l && l->kind() == k;
        };
    };
    std::vector<Case> cases = {
        {"durability", [](auto& c, auto&) { c.durability = Durability::mem_only; }, logic(LogicError::mixed_durability)},
        // The first session's type is told, so that a caller can say what the file is.
        {"history type", [](auto& c, auto&) { c.history_type = 2; },
         [](const std::exception& e) {
             auto* m = dynamic_cast<const MixedHistoryType*>(&e);
             return m && m->kind() == LogicError::mixed_history_type && m->session_history_type() == 0;
         }},
        {"schema", [](auto& c, auto&) { c.history_schema_version = 1; },
         logic(LogicError::mixed_history_schema_version)},
        {"format", [](auto&, auto& db) { db.result.target_format = 8; },
         [](const std::exception& e) {
             return dynamic_cast<const IncompatibleLockFile*>(&e) &&
                    std::string(e.what()) == "Incompatible lock file. File format version deosn't match: 9 8.";
         }},
        {"sync agent", [](auto& c, auto&) { c.sync_agent = true; },
         [](const std::exception& e) { return dynamic_cast<const MultipleSyncAgents*>(&e) != nullptr; }},
        {"encryption", [](auto& c, auto&) { c.encrypted = true; },
         [](const std::exception& e) {
             return std::string(e.what()).find(": Encrypted interprocess sharing is currently unsupported."
                                               "SharedGroup has been opened by pid: 0. Current pid is ") !=
                    std::string::npos;
         },
         true},
    };
    SharedLockFile::Config base;
    base.sync_agent = false;
    FakeDb db0;
    SharedLockFile s0;
    SharedLockFile::Config first = base;
    first.sync_agent = true;
    s0.open(m_db, first, db0);
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        SharedLockFile::Config config = base;
        FakeDb db;
        c.change(config, db);
        SharedLockFile s;
        try {
            s.open(m_db, config, db);
            ADD_FAILURE() << "joined";
        }
        catch (const std::exception& e) {
            EXPECT_TRUE(c.expected(e)) << e.what();
        }
        EXPECT_FALSE(s.is_open());
        EXPECT_EQ(db.attached, 0);
        if (c.before_attach)
            EXPECT_EQ(db.attach_calls, 0);
        EXPECT_EQ(s0.num_participants(), 1u);
        // The control mutex was released.
        EXPECT_TRUE(s0.control_mutex().try_lock());
        s0.control_mutex().unlock();
    }
    s0.close(db0);
}

TEST_F(SharedLockFileTest, AsyncIsRefusedBeforeAnyFileIsTouched)
{
    FakeDb db;
    SharedLockFile s;
    SharedLockFile::Config config;
    config.durability = Durability::async;
    EXPECT_THROW(s.open(m_db, config, db), std::runtime_error);
    EXPECT_FALSE(File::exists(m_db + ".lock"));
    EXPECT_FALSE(File::exists(m_db + ".management"));
}

TEST_F(SharedLockFileTest, ForeignLockFileIsRetriedThenRejected)
{
    struct Case {
        size_t size;
        size_t at;
        uint8_t value;
        const char* message;
    };
    const Case cases[] = {
        {1000, 1, 1,
         "Incompatible lock file. A process of another release of Ombix has the database file open (its lock "
         "file's record is 1000 bytes, this release's 1280): close the file in that process first."},
        // The record before the management folder's files were in it.
        {1184, 6, 11,
         "Incompatible lock file. A process of another release of Ombix has the database file open (its lock "
         "file's record is 1184 bytes, this release's 1280): close the file in that process first."},
        // The record before the database file's identity was in it.
        {1264, 6, 12,
         "Incompatible lock file. A process of another release of Ombix has the database file open (its lock "
         "file's record is 1264 bytes, this release's 1280): close the file in that process first."},
        {1280, 6, 12,
         "Incompatible lock file. A process of another release of Ombix has the database file open (its lock "
         "file's record is version 12, this release's 13): close the file in that process first."},
        {1280, 1, 8, "Incompatible lock file. Mutex size doesn't match: 8 1."},
        {1280, 2, 40, "Incompatible lock file. Condtion var size doesn't match: 40 16."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        File::remove_if_exists(m_db + ".lock");
        // A record of another kind, held by a live session of it.
        File holder(m_db + ".lock", File::access_ReadWrite, File::create_Auto);
        std::vector<char> rec(c.size, 0);
        rec[0] = 1;
        rec[1] = 1;
        rec[2] = 16;
        rec[6] = 13;
        rec[c.at] = char(c.value);
        holder.write(rec.data(), rec.size());
        ASSERT_TRUE(holder.lock(false, true));

        FakeDb db;
        SharedLockFile s;
        auto start = std::chrono::steady_clock::now();
        try {
            s.open(m_db, SharedLockFile::Config(), db);
            ADD_FAILURE() << "opened";
        }
        catch (const IncompatibleLockFile& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // Ten back-offs of at most 9, 19, ..., 99 ms.
        EXPECT_LE(ms.count(), 540 + 500);
        EXPECT_FALSE(s.is_open());
        EXPECT_EQ(db.attached, 0);
    }
}

TEST_F(SharedLockFileTest, PinnedVersionSurvivesAndRingGrows)
{
    FakeDb db1, db2;
    SharedLockFile w, r;
    w.open(m_db, SharedLockFile::Config(), db1);
    r.open(m_db, SharedLockFile::Config(), db2);

    w.acquire_write_lock();
    commit_slot(w, 10);
    w.release_write_lock();
    SnapshotLock pinned;
    r.grab_read_lock(pinned);
    EXPECT_EQ(pinned.version, 2u);

    // Each commit with every earlier version held uses a new entry: 31 held
    // versions fill the ring, the next commit grows it.
    std::vector<SnapshotLock> held;
    for (int i = 0; i < 40; ++i) {
        w.acquire_write_lock();
        commit_slot(w, i);
        w.release_write_lock();
        held.emplace_back();
        w.grab_read_lock(held.back());
    }
    EXPECT_EQ(w.info().ring_entries.load(), 64u);
    EXPECT_EQ(File(m_db + ".lock").get_size(), 1280u + 32 * 32);
    EXPECT_EQ(w.num_versions(), 41u);
    // The reader mapped 32 entries; it remaps before touching entry 32 and up.
    SnapshotLock newest;
    r.grab_read_lock(newest);
    EXPECT_EQ(newest.version, 42u);
    EXPECT_GE(newest.index, 32u);
    check_snapshot(newest);
    r.release_read_lock(newest);

    check_snapshot(pinned);
    for (auto& h : held)
        w.release_read_lock(h);
    w.acquire_write_lock();
    commit_slot(w, 5);
    w.release_write_lock();
    EXPECT_EQ(w.num_versions(), 42u); // still held from version 2
    check_snapshot(pinned);
    EXPECT_EQ(m_table->errors.load(), 0);

    // Once released, version 2 is reclaimed by the next commit.
    r.release_read_lock(pinned);
    w.acquire_write_lock();
    commit_slot(w, 6);
    w.release_write_lock();
    EXPECT_EQ(w.num_versions(), 2u); // the previous newest stays until the next commit
    SnapshotLock again;
    EXPECT_THROW(r.grab_read_lock(again, VersionID(pinned.version, pinned.index)), SharedLockFile::BadVersion);
    EXPECT_THROW(r.grab_read_lock(again, VersionID(2, 9999)), SharedLockFile::BadVersion);
    SnapshotLock current;
    r.grab_read_lock(current);
    r.grab_read_lock(again, VersionID(current.version, current.index));
    EXPECT_EQ(again.top_ref, current.top_ref);
    r.release_read_lock(again);
    r.release_read_lock(current);

    r.close(db2);
    w.close(db1);
}

TEST_F(SharedLockFileTest, WriteTurnsAreOrderedAndBounded)
{
    FakeDb db1, db2;
    SharedLockFile s1, s2;
    s1.open(m_db, SharedLockFile::Config(), db1);
    s2.open(m_db, SharedLockFile::Config(), db2);

    s1.acquire_write_lock();
    EXPECT_FALSE(s2.try_acquire_write_lock());
    std::atomic<bool> in{false};
    std::thread t([&] {
        s2.acquire_write_lock();
        in = true;
        s2.release_write_lock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(in.load());
    s1.release_write_lock();
    t.join();
    EXPECT_TRUE(in.load());

    // A turn drawn by a writer that never came, and that no session marks:
    // passed on at once.
    s1.info().next_ticket.fetch_add(1);
    auto start = std::chrono::steady_clock::now();
    s2.acquire_write_lock();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    s2.release_write_lock();
    // The counters are in step again: no more waiting.
    start = std::chrono::steady_clock::now();
    s1.acquire_write_lock();
    s1.release_write_lock();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));

    s2.close(db2);
    s1.close(db1);
}

// The ranges of write turns marked in the readers file at `readers_path`, as
// the kernel lists its locks: mark n locks byte 2^40 + n.
static std::vector<std::pair<uint64_t, uint64_t>> marked_turn_ranges(const std::string& readers_path)
{
    struct stat st;
    if (::stat(readers_path.c_str(), &st) != 0)
        throw std::runtime_error("no readers file");
    std::ifstream locks("/proc/locks");
    constexpr uint64_t marks_offset = uint64_t(1) << 40;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (std::string line; std::getline(locks, line);) {
        if (line.find("->") != std::string::npos)
            continue; // a waiter, not a holder
        std::istringstream fields(line);
        std::string number, kind, advisory, mode, pid, file;
        uint64_t start, end;
        if (!(fields >> number >> kind >> advisory >> mode >> pid >> file >> start >> end))
            continue;
        // "major:minor:inode", the device's numbers in hex: the machine's
        // locks are all listed, those of files on other devices among them.
        unsigned dev_major, dev_minor;
        unsigned long long inode;
        if (std::sscanf(file.c_str(), "%x:%x:%llu", &dev_major, &dev_minor, &inode) != 3 ||
            dev_major != major(st.st_dev) || dev_minor != minor(st.st_dev) || inode != uint64_t(st.st_ino) ||
            start < marks_offset)
            continue;
        ranges.emplace_back(start - marks_offset, end - marks_offset);
    }
    return ranges;
}

// Two writers that find the write mutex held draw their turns by marking a
// number and then claiming it. One that loses the number to another writer
// must take back the mark on the number it lost: the mark it kept made the
// writer holding that number wait on its own mark, with the write mutex held,
// for good (threads of one process hung so).
TEST_F(SharedLockFileTest, AWriterThatLosesTheNumberItMarkedTakesTheMarkBack)
{
    if (!std::ifstream("/proc/locks"))
        GTEST_SKIP() << "the kernel's list of locks cannot be read here";
    FakeDb db1, db2;
    SharedLockFile s1, s2;
    s1.open(m_db, SharedLockFile::Config(), db1);
    s2.open(m_db, SharedLockFile::Config(), db2);
    const std::string readers_path = m_db + ".management/access_control.readers";
    s1.acquire_write_lock();
    const uint32_t lost = s1.info().next_ticket.load();

    // Holds the first writer that marked a number until the number is drawn.
    static std::atomic<int> stage;
    stage = 0;
    SharedLockFile::set_turn_marked_hook(+[] {
        int first = 0;
        if (!stage.compare_exchange_strong(first, 1))
            return;
        while (stage.load() != 2)
            std::this_thread::yield();
    });
    std::thread writer([&] {
        s2.acquire_write_lock();
        s2.release_write_lock();
    });
    while (stage.load() != 1)
        std::this_thread::yield();
    s1.info().next_ticket.fetch_add(1); // drawn by a writer that never came
    stage = 2;
    while (s1.info().next_ticket.load() != lost + 2)
        std::this_thread::yield();
    SharedLockFile::set_turn_marked_hook(nullptr);
    // The waiting writer marks the number it drew and no other.
    const std::vector<std::pair<uint64_t, uint64_t>> only_its_own{{lost + 1, lost + 1}};
    EXPECT_EQ(marked_turn_ranges(readers_path), only_its_own);

    s1.release_write_lock();
    writer.join();
    EXPECT_TRUE(marked_turn_ranges(readers_path).empty());
    s2.close(db2);
    s1.close(db1);
}

// A writer process killed after drawing its turn, before the turn came or in
// it: the writers after it go on as soon as they find the turn unmarked, where
// they once waited half a second for a turn that never came. The bound is
// generous for a loaded machine, and still well below that wait.
TEST_F(SharedLockFileTest, ADeadWritersTurnIsPassedOnAtOnce)
{
    enum class Death { waiting_for_its_turn, in_its_turn };
    for (Death death : {Death::waiting_for_its_turn, Death::in_its_turn}) {
        SCOPED_TRACE(death == Death::in_its_turn ? "in its turn" : "waiting for its turn");
        FakeDb db;
        SharedLockFile w;
        w.open(m_db, SharedLockFile::Config(), db);
        const uint32_t drawn = w.info().next_ticket.load();
        if (death == Death::waiting_for_its_turn)
            w.acquire_write_lock();
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = fork_child([&] {
            FakeDb cdb;
            SharedLockFile c;
            c.open(m_db, SharedLockFile::Config(), cdb);
            c.acquire_write_lock();
            char ok = 1;
            if (::write(fds[1], &ok, 1) != 1)
                return 3;
            ::pause();
            return 0;
        });
        if (death == Death::in_its_turn) {
            char ok;
            ASSERT_EQ(::read(fds[0], &ok, 1), 1);
        }
        else {
            // Its turn drawn behind this session's.
            while (w.info().next_ticket.load() != drawn + 2)
                std::this_thread::yield();
        }
        ::close(fds[0]);
        ::close(fds[1]);
        ::kill(child, SIGKILL);
        EXPECT_EQ(wait_child(child), 128 + SIGKILL);
        if (death == Death::waiting_for_its_turn)
            w.release_write_lock();
        for (int i = 0; i < 3; ++i) {
            const auto start = std::chrono::steady_clock::now();
            w.acquire_write_lock();
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250)) << "commit " << i;
            commit_slot(w, i);
            w.release_write_lock();
        }
        EXPECT_EQ(m_table->errors.load(), 0);
        w.close(db);
    }
}

// A writer process that forked a worker (no exec) and was then killed, while
// it waited for its turn or in it: the worker's copies of the session's
// descriptors hold neither the turn's mark nor the write mutex, so the next
// writer goes on at once rather than for as long as the worker lives. The
// worker sleeps two seconds, far past the bound, and is killed after.
TEST_F(SharedLockFileTest, ADeadWritersForkedWorkerHoldsNoneOfItsLocks)
{
    enum class Death { waiting_for_its_turn, in_its_turn };
    for (Death death : {Death::waiting_for_its_turn, Death::in_its_turn}) {
        SCOPED_TRACE(death == Death::in_its_turn ? "in its turn" : "waiting for its turn");
        FakeDb db;
        SharedLockFile w;
        w.open(m_db, SharedLockFile::Config(), db);
        const uint32_t drawn = w.info().next_ticket.load();
        if (death == Death::waiting_for_its_turn)
            w.acquire_write_lock();
        static int worker_fds[2];
        ASSERT_EQ(::pipe(worker_fds), 0);
        // Sends the worker's id up the pipe.
        static auto fork_worker = +[] {
            const pid_t worker = ::fork();
            if (worker == 0) {
                ::sleep(2);
                ::_exit(0);
            }
            if (::write(worker_fds[1], &worker, sizeof worker) != sizeof worker)
                ::_exit(3);
        };
        const pid_t child = fork_child([&] {
            FakeDb cdb;
            SharedLockFile c;
            c.open(m_db, SharedLockFile::Config(), cdb);
            if (death == Death::waiting_for_its_turn) {
                // Forked with the turn's number marked, before it is drawn.
                SharedLockFile::set_turn_marked_hook(fork_worker);
                c.acquire_write_lock();
                return 3; // its turn never comes: it is killed first
            }
            c.acquire_write_lock();
            fork_worker();
            ::pause();
            return 0;
        });
        pid_t worker = 0;
        ASSERT_EQ(::read(worker_fds[0], &worker, sizeof worker), ssize_t(sizeof worker));
        if (death == Death::waiting_for_its_turn) {
            while (w.info().next_ticket.load() != drawn + 2)
                std::this_thread::yield();
        }
        ::close(worker_fds[0]);
        ::close(worker_fds[1]);
        ::kill(child, SIGKILL);
        EXPECT_EQ(wait_child(child), 128 + SIGKILL);
        if (death == Death::waiting_for_its_turn)
            w.release_write_lock();
        const auto start = std::chrono::steady_clock::now();
        w.acquire_write_lock();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
        commit_slot(w, 1);
        w.release_write_lock();
        ::kill(worker, SIGKILL);
        EXPECT_EQ(m_table->errors.load(), 0);
        w.close(db);
    }
}

// A session closed while a worker it forked lives on, and the file opened
// again at once, by this process and by another: the worker kept no reader
// slot locked. A slot locked through a description that outlived its session
// (here one of this process) is passed over, not refused.
TEST_F(SharedLockFileTest, ASessionReopensWhileAProcessForkedFromItLives)
{
    const std::string readers_path = m_db + ".management/access_control.readers";
    enum class Keeper { forked_worker, leftover_description };
    for (Keeper keeper : {Keeper::forked_worker, Keeper::leftover_description}) {
        SCOPED_TRACE(keeper == Keeper::forked_worker ? "forked worker" : "leftover description");
        pid_t worker = -1;
        File leftover;
        {
            FakeDb db;
            SharedLockFile s;
            s.open(m_db, SharedLockFile::Config(), db);
            s.acquire_write_lock();
            commit_slot(s, 1);
            s.release_write_lock();
            if (keeper == Keeper::forked_worker) {
                worker = fork_child([] {
                    ::pause();
                    return 0;
                });
            }
            else {
                leftover.open_path(readers_path, File::access_ReadWrite);
            }
            s.close(db);
            if (keeper == Keeper::leftover_description) {
                ASSERT_TRUE(leftover.try_lock_range(0, 1));
            }
        }
        FakeDb db;
        SharedLockFile again;
        EXPECT_NO_THROW(again.open(m_db, SharedLockFile::Config(), db));
        const pid_t other = fork_child([&] {
            FakeDb odb;
            SharedLockFile o;
            o.open(m_db, SharedLockFile::Config(), odb);
            o.close(odb);
            return 0;
        });
        EXPECT_EQ(wait_child(other), 0);
        again.close(db);
        if (worker > 0) {
            ::kill(worker, SIGKILL);
            EXPECT_EQ(wait_child(worker), 128 + SIGKILL);
        }
    }
}

// A writer killed inside publish, at each step of it, stops no later writer:
// the next one puts the ring right, and the version counts as committed only
// once the put position had moved to it.
TEST_F(SharedLockFileTest, WriterDeadInCriticalPhaseIsPutRight)
{
    struct Case {
        const char* stage;
        bool made_live;
        bool made_newest;
    } cases[] = {
        {"entry written, still free", false, false},
        {"entry live, put position not moved", true, false},
        {"put position moved, flag not cleared", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage);
        for (Slot& slot : m_table->slots)
            slot.version = 0; // the versions start again with the record
        FakeDb db;
        SharedLockFile s;
        s.open(m_db, SharedLockFile::Config(), db);
        s.acquire_write_lock();
        commit_slot(s, 1);
        s.release_write_lock();
        const uint64_t before = s.newest_version();
        pid_t child = fork_child([&] {
            FakeDb cdb;
            SharedLockFile w;
            w.open(m_db, SharedLockFile::Config(), cdb);
            w.acquire_write_lock();
            // publish's steps, as far as the case goes, then a crash.
            SharedInfo& info = w.info();
            info.commit_in_critical_phase.store(1);
            const uint32_t next = info.ring[info.put_pos.load()].next;
            VersionRingEntry& e = info.ring[next];
            e.version = before + 1;
            e.file_size = (before + 1) * 3;
            e.top_ref = 8;
            if (c.made_live)
                e.count.fetch_sub(1);
            if (c.made_newest)
                info.put_pos.store(next);
            ::kill(::getpid(), SIGKILL);
            return 0;
        });
        ASSERT_EQ(wait_child(child), 128 + SIGKILL);
        const uint64_t committed = c.made_newest ? before + 1 : before;

        ASSERT_TRUE(s.try_acquire_write_lock());
        EXPECT_EQ(s.info().commit_in_critical_phase.load(), 0);
        EXPECT_EQ(s.info().latest_version_number.load(), committed);
        EXPECT_EQ(s.newest_version(), committed);
        commit_slot(s, 2);
        s.release_write_lock();
        // The next commit's entry is live: a reader gets it rather than back off for ever.
        EXPECT_EQ(s.info().ring[s.info().put_pos.load()].count.load() & 1, 0u);
        SnapshotLock lock;
        s.grab_read_lock(lock);
        EXPECT_EQ(lock.version, committed + 1);
        check_snapshot(lock);
        s.release_read_lock(lock);
        s.acquire_write_lock();
        commit_slot(s, 3);
        s.release_write_lock();
        EXPECT_EQ(s.newest_version(), committed + 2);
        EXPECT_EQ(m_table->errors.load(), 0);
        s.close(db);
    }
}

// The holds of a session killed while it read are given back by the next
// commit that finds them in its way (a pinned version too, and twice the same
// entry), while those of live sessions stay, also one of this process.
TEST_F(SharedLockFileTest, DeadReadersAreReleased)
{
    FakeDb db, live_db;
    SharedLockFile w, live;
    w.open(m_db, SharedLockFile::Config(), db);
    live.open(m_db, SharedLockFile::Config(), live_db);
    w.acquire_write_lock();
    commit_slot(w, 10);
    w.release_write_lock();

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = fork_child([&] {
        FakeDb cdb;
        SharedLockFile c;
        c.open(m_db, SharedLockFile::Config(), cdb);
        SnapshotLock a, b;
        c.grab_read_lock(a);
        c.grab_read_lock(b, VersionID(a.version, a.index));
        char ok = 1;
        if (::write(fds[1], &ok, 1) != 1)
            return 3;
        ::pause();
        return 0;
    });
    char ok;
    ASSERT_EQ(::read(fds[0], &ok, 1), 1);
    SnapshotLock live_lock;
    live.grab_read_lock(live_lock); // the same version 2 as the dead reader
    ::kill(child, SIGKILL);
    EXPECT_EQ(wait_child(child), 128 + SIGKILL);
    ::close(fds[0]);
    ::close(fds[1]);

    for (int i = 0; i < 3; ++i) {
        w.acquire_write_lock();
        commit_slot(w, i);
        w.release_write_lock();
    }
    EXPECT_EQ(w.num_versions(), 4u); // version 2 still held by the live reader
    check_snapshot(live_lock);
    live.release_read_lock(live_lock);
    w.acquire_write_lock();
    commit_slot(w, 4);
    w.release_write_lock();
    EXPECT_EQ(w.num_versions(), 2u);
    EXPECT_EQ(m_table->errors.load(), 0);

    // A session that opens later takes the dead session's slot.
    FakeDb later_db;
    SharedLockFile later;
    later.open(m_db, SharedLockFile::Config(), later_db);
    EXPECT_EQ(File(m_db + ".management/access_control.readers").get_size(), 3u * 64);
    later.close(later_db);
    live.close(live_db);
    w.close(db);
}

// A session killed in the middle of changing a count and its record together
// leaves a count that no record holds: counted but not yet noted (as a reader
// killed between the two steps of taking a version, or of giving one back),
// or counted on a free entry it was backing off from, which holds that entry
// once it is published again. The next commits take the count back, so the
// space of later versions is freed again; a live session in the same moment
// keeps its count.
TEST_F(SharedLockFileTest, CountsOfSessionsKilledMidChangeAreSettled)
{
    const std::string readers_path = m_db + ".management/access_control.readers";
    // The readers file's slots, as another process sees them.
    auto with_slots = [&](const std::function<void(ReaderSlot*, size_t)>& f) {
        File file(readers_path, File::access_ReadWrite);
        const size_t n = size_t(file.get_size() / sizeof(ReaderSlot));
        File::Map<ReaderSlot> map(file, File::access_ReadWrite, n * sizeof(ReaderSlot));
        f(map.get_addr(), n);
    };
    auto slot_holding = [](ReaderSlot* slots, size_t n, uint32_t index) -> ReaderSlot::Hold* {
        for (size_t i = 0; i < n; ++i) {
            for (ReaderSlot::Hold& h : slots[i].holds) {
                if (h.readers.load() != 0 && h.index.load() == index)
                    return &h;
            }
        }
        return nullptr;
    };
    auto commit = [&](SharedLockFile& w, int times) {
        for (int i = 0; i < times; ++i) {
            w.acquire_write_lock();
            commit_slot(w, i);
            w.release_write_lock();
        }
    };

    enum class Death { counted_not_noted, backing_off_a_free_entry };
    for (Death death : {Death::counted_not_noted, Death::backing_off_a_free_entry}) {
        SCOPED_TRACE(death == Death::counted_not_noted ? "counted, not noted" : "backing off a free entry");
        for (Slot& slot : m_table->slots)
            slot.version = 0; // the versions start again with the record
        FakeDb db;
        SharedLockFile w;
        w.open(m_db, SharedLockFile::Config(), db);
        commit(w, 1);
        pid_t child = fork_child([&] {
            FakeDb cdb;
            SharedLockFile c;
            c.open(m_db, SharedLockFile::Config(), cdb);
            SharedInfo& info = c.info();
            if (death == Death::counted_not_noted) {
                SnapshotLock lock;
                c.grab_read_lock(lock);
                with_slots([&](ReaderSlot* slots, size_t n) {
                    ReaderSlot::Hold* h = slot_holding(slots, n, lock.index);
                    ReaderSlot& mine = slots[(reinterpret_cast<char*>(h) - reinterpret_cast<char*>(slots)) /
                                             sizeof(ReaderSlot)];
                    mine.changes.fetch_add(1);
                    h->readers.store(0);
                });
            }
            else {
                // The entry the next commit publishes is free: a reader that
                // met it there counted itself and was to back off.
                with_slots([&](ReaderSlot* slots, size_t n) {
                    if (n == 2)
                        slots[1].changes.fetch_add(1); // after this session's, the first
                });
                info.ring[info.ring[info.put_pos.load()].next].count.fetch_add(2);
            }
            ::kill(::getpid(), SIGKILL);
            return 0;
        });
        ASSERT_EQ(wait_child(child), 128 + SIGKILL);
        // The file kept open meanwhile by this session, so the record stays.
        commit(w, 12);
        EXPECT_LE(w.num_versions(), 2u);
        SnapshotLock lock;
        w.grab_read_lock(lock);
        check_snapshot(lock);
        w.release_read_lock(lock);
        EXPECT_EQ(m_table->errors.load(), 0);
        w.close(db);
    }
}

// A live session caught between counting and noting keeps its count, however
// many commits look at it meanwhile.
TEST_F(SharedLockFileTest, ALiveSessionMidChangeKeepsItsCount)
{
    const std::string readers_path = m_db + ".management/access_control.readers";
    FakeDb db, live_db;
    SharedLockFile w, live;
    w.open(m_db, SharedLockFile::Config(), db);
    live.open(m_db, SharedLockFile::Config(), live_db);
    w.acquire_write_lock();
    commit_slot(w, 1);
    w.release_write_lock();
    SnapshotLock held;
    live.grab_read_lock(held);
    File file(readers_path, File::access_ReadWrite);
    File::Map<ReaderSlot> map(file, File::access_ReadWrite, 2 * sizeof(ReaderSlot));
    ReaderSlot& slot = map.get_addr()[1];
    ASSERT_EQ(slot.holds[0].index.load(), held.index);
    // As between the count and the note.
    slot.changes.fetch_add(1);
    slot.holds[0].readers.store(0);
    for (int i = 0; i < 20; ++i) {
        w.acquire_write_lock();
        commit_slot(w, i);
        w.release_write_lock();
    }
    EXPECT_EQ(w.info().ring[w.info().old_pos.load()].version, held.version);
    check_snapshot(held);
    slot.holds[0].readers.store(1);
    slot.changes.fetch_add(1);
    live.release_read_lock(held);
    w.acquire_write_lock();
    commit_slot(w, 0);
    w.release_write_lock();
    EXPECT_EQ(w.num_versions(), 2u);
    EXPECT_EQ(m_table->errors.load(), 0);
    live.close(live_db);
    w.close(db);
}

// The sync agent's role ends with its process, however it ends: while an
// agent of another process lives, a second agent is refused; once it is
// killed (the file kept open by a session that is no agent, so the record is
// never initialised anew), the next agent takes the role, and an agent that
// closed in order gives it up at once.
TEST_F(SharedLockFileTest, TheSyncAgentRoleDiesWithItsProcess)
{
    SharedLockFile::Config agent_config;
    agent_config.sync_agent = true;
    FakeDb keeper_db;
    SharedLockFile keeper;
    keeper.open(m_db, SharedLockFile::Config(), keeper_db);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = fork_child([&] {
        FakeDb cdb;
        SharedLockFile c;
        c.open(m_db, agent_config, cdb);
        char ok = 1;
        if (::write(fds[1], &ok, 1) != 1)
            return 3;
        ::pause();
        return 0;
    });
    char ok;
    ASSERT_EQ(::read(fds[0], &ok, 1), 1);
    EXPECT_EQ(keeper.info().sync_agent_present, 1);
    {
        FakeDb db;
        SharedLockFile second;
        EXPECT_THROW(second.open(m_db, agent_config, db), MultipleSyncAgents);
        EXPECT_FALSE(second.is_open());
    }
    ::kill(child, SIGKILL);
    EXPECT_EQ(wait_child(child), 128 + SIGKILL);
    ::close(fds[0]);
    ::close(fds[1]);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        FakeDb db;
        SharedLockFile next;
        next.open(m_db, agent_config, db);
        EXPECT_TRUE(next.is_open());
        EXPECT_EQ(keeper.info().sync_agent_present, 1);
        // One process, two agents: refused as well.
        FakeDb other_db;
        SharedLockFile other;
        EXPECT_THROW(other.open(m_db, agent_config, other_db), MultipleSyncAgents);
        next.close(db);
        EXPECT_EQ(keeper.info().sync_agent_present, 0);
    }
    keeper.close(keeper_db);
}

// A process forked from the agent without exec does not hold the role: once
// the agent's session closes, or its process is killed, the next agent takes
// the role while the forked process lives on. (A session of this process
// keeps the file open, as in the test above.)
TEST_F(SharedLockFileTest, AForkedProcessDoesNotKeepTheSyncAgentRole)
{
    SharedLockFile::Config agent_config;
    agent_config.sync_agent = true;
    FakeDb keeper_db;
    SharedLockFile keeper;
    keeper.open(m_db, SharedLockFile::Config(), keeper_db);
    for (bool agent_killed : {false, true}) {
        SCOPED_TRACE(agent_killed ? "agent killed" : "agent closed");
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t agent = fork_child([&] {
            FakeDb db;
            SharedLockFile s;
            s.open(m_db, agent_config, db);
            int up_fds[2];
            if (::pipe(up_fds) != 0)
                return 3;
            pid_t forked = ::fork();
            if (forked == 0) {
                ::alarm(60);
                char up = 1;
                if (::write(up_fds[1], &up, 1) != 1)
                    ::_exit(3);
                ::pause();
                ::_exit(0);
            }
            // The forked process lets go of the role once it runs: until it
            // is up, its copy of the descriptor is there.
            char up;
            if (::read(up_fds[0], &up, 1) != 1)
                return 3;
            if (!agent_killed)
                s.close(db);
            if (::write(fds[1], &forked, sizeof forked) != sizeof forked)
                return 3;
            if (agent_killed)
                ::pause();
            return 0;
        });
        pid_t forked = 0;
        ASSERT_EQ(::read(fds[0], &forked, sizeof forked), ssize_t(sizeof forked));
        if (agent_killed) {
            ::kill(agent, SIGKILL);
            EXPECT_EQ(wait_child(agent), 128 + SIGKILL);
        }
        else {
            EXPECT_EQ(wait_child(agent), 0);
        }
        {
            FakeDb db;
            SharedLockFile next;
            EXPECT_NO_THROW(next.open(m_db, agent_config, db));
            EXPECT_TRUE(next.is_open());
            next.close(db);
        }
        ::kill(forked, SIGKILL);
        ::close(fds[0]);
        ::close(fds[1]);
    }
    keeper.close(keeper_db);
}

// The coordination folder removed under a live agent (its role file unlinked
// with it): a second agent, of another process or of the agent's, is refused
// while the agent lives, and takes the role once the agent's process is gone.
TEST_F(SharedLockFileTest, TheSyncAgentRoleSurvivesItsFolderRemoved)
{
    SharedLockFile::Config agent_config;
    agent_config.sync_agent = true;
    const std::string folder = m_db + ".management";
    // The folder, or one file in it: the role's own, which only agents use,
    // or one every session uses.
    for (const char* deleted : {"", "/access_control.sync_agent", "/access_control.write.mx"}) {
        SCOPED_TRACE(*deleted ? deleted : "the folder");
        FakeDb db;
        SharedLockFile agent;
        agent.open(m_db, agent_config, db);
        if (*deleted)
            File::remove(folder + deleted);
        else
            remove_dir_recursive(folder);
        FakeDb second_db;
        SharedLockFile second;
        EXPECT_THROW(second.open(m_db, agent_config, second_db), MultipleSyncAgents);
        EXPECT_FALSE(second.is_open());
        agent.close(db);
    }

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t agent = fork_child([&] {
        FakeDb db;
        SharedLockFile s;
        s.open(m_db, agent_config, db);
        char ok = 1;
        if (::write(fds[1], &ok, 1) != 1)
            return 3;
        ::pause();
        return 0;
    });
    char ok;
    ASSERT_EQ(::read(fds[0], &ok, 1), 1);
    remove_dir_recursive(folder);
    {
        FakeDb db;
        SharedLockFile second;
        EXPECT_THROW(second.open(m_db, agent_config, db), MultipleSyncAgents);
        EXPECT_FALSE(second.is_open());
    }
    ::kill(agent, SIGKILL);
    EXPECT_EQ(wait_child(agent), 128 + SIGKILL);
    ::close(fds[0]);
    ::close(fds[1]);
    FakeDb db;
    SharedLockFile next;
    EXPECT_NO_THROW(next.open(m_db, agent_config, db));
    EXPECT_TRUE(next.is_open());
    next.close(db);
}

// A database file reached through another path than its own. Through a
// symbolic link, to the file or to its folder, the sessions share one record,
// whichever way the first one came. Through a hard link the record would be
// another one, with writers of its own beside the first record's: that
// opener is refused at once (no forked child of the first record's sessions
// can be what holds the file, as it would hold the first lock file too),
// told of both causes it may have and of the path it came by, and leaves no
// trace.
TEST_F(SharedLockFileTest, ASessionThroughALinkSharesTheRecordOrIsRefusedAtOnce)
{
    const std::string folder_link = m_dir + "/folder_link";
    ASSERT_EQ(::symlink(m_dir.c_str(), folder_link.c_str()), 0);
    const std::string file_link = m_dir + "/file_link";
    ASSERT_EQ(::symlink("db.ombix", file_link.c_str()), 0);
    const std::string hard_link = m_dir + "/hard_link";
    struct Case {
        const char* what;
        std::string first, second;
        bool shares;
        std::string refusal_names; // besides the causes
    };
    const Case cases[] = {
        {"symbolic link to the file", m_db, file_link, true, ""},
        {"by its path after a symbolic link", file_link, m_db, true, ""},
        {"symbolic link to the folder", m_db, folder_link + "/db.ombix", true, ""},
        {"hard link", m_db, hard_link, false, "(a hard link to it)"},
        {"symbolic link after a hard link", hard_link, file_link, false,
         "The database file " + m_db + ", opened by the path " + file_link + ", is in use"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDb db1, db2;
        SharedLockFile first;
        first.open(c.first, SharedLockFile::Config(), db1);
        if (!File::exists(hard_link))
            ASSERT_EQ(::link(m_db.c_str(), hard_link.c_str()), 0);
        SharedLockFile second;
        const auto start = std::chrono::steady_clock::now();
        if (c.shares) {
            second.open(c.second, SharedLockFile::Config(), db2);
            EXPECT_EQ(first.num_participants(), 2u);
            EXPECT_EQ(second.record_id(), first.record_id());
            second.close(db2);
        }
        else {
            try {
                second.open(c.second, SharedLockFile::Config(), db2);
                ADD_FAILURE() << "opened";
            }
            catch (const IncompatibleLockFile& e) {
                const std::string text = e.what();
                EXPECT_NE(text.find("under another path"), std::string::npos) << text;
                EXPECT_NE(text.find("lock file was deleted"), std::string::npos) << text;
                EXPECT_NE(text.find(c.refusal_names), std::string::npos) << text;
                if (c.second == file_link)
                    EXPECT_EQ(text.find("hard link"), std::string::npos) << text;
            }
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  start);
            EXPECT_LT(ms.count(), SessionFileLock::default_exclusive_wait_ms / 2);
            EXPECT_FALSE(second.is_open());
            EXPECT_EQ(db2.attached, 0);
            EXPECT_EQ(first.num_participants(), 1u);
        }
        first.close(db1);
        EXPECT_FALSE(File::exists(file_link + ".lock"));
        EXPECT_FALSE(File::exists(file_link + ".management"));
    }
}

// A committer killed between freeing the oldest entry and moving the old
// position on: a reader asking for that version is told at once that it is
// gone, and the next commit moves past the entry.
TEST_F(SharedLockFileTest, CommitterDeadWhileReclaimingLeavesNoWaiting)
{
    FakeDb db;
    SharedLockFile s;
    s.open(m_db, SharedLockFile::Config(), db);
    s.acquire_write_lock();
    commit_slot(s, 1);
    s.release_write_lock();
    SnapshotLock old;
    s.grab_read_lock(old);
    s.release_read_lock(old);
    s.acquire_write_lock();
    commit_slot(s, 2);
    s.release_write_lock();
    s.acquire_write_lock();
    s.reclaim();
    s.release_write_lock();
    // Version 3 is the oldest; freed as a dying committer would, the old
    // position left on it.
    SnapshotLock oldest;
    s.grab_read_lock(oldest);
    s.release_read_lock(oldest);
    s.acquire_write_lock();
    commit_slot(s, 3);
    s.release_write_lock();
    const uint32_t old_pos = s.info().old_pos.load();
    ASSERT_EQ(old_pos, oldest.index);
    uint32_t zero = 0;
    ASSERT_TRUE(s.info().ring[old_pos].count.compare_exchange_strong(zero, 1));

    pid_t child = fork_child([&] {
        ::alarm(5);
        FakeDb cdb;
        SharedLockFile c;
        c.open(m_db, SharedLockFile::Config(), cdb);
        SnapshotLock l;
        try {
            c.grab_read_lock(l, VersionID(oldest.version, oldest.index));
            return 3;
        }
        catch (const SharedLockFile::BadVersion&) {
        }
        c.close(cdb);
        return 0;
    });
    EXPECT_EQ(wait_child(child), 0);
    s.acquire_write_lock();
    EXPECT_GT(s.reclaim(), oldest.version);
    s.release_write_lock();
    s.close(db);
}

// A lock file that cannot grow (here: a file size limit) fails the commit
// that needs a bigger ring, without marking the record as crashed.
TEST_F(SharedLockFileTest, FailedRingGrowthLeavesWritersWorking)
{
    pid_t child = fork_child([&] {
        FakeDb db;
        SharedLockFile s;
        s.open(m_db, SharedLockFile::Config(), db);
        // Every entry held: the next commit needs a bigger ring.
        std::vector<SnapshotLock> held(32);
        s.grab_read_lock(held[0]);
        for (size_t i = 1; i < held.size(); ++i) {
            SnapshotLock& h = held[i];
            s.acquire_write_lock();
            commit_slot(s, 1);
            s.release_write_lock();
            s.grab_read_lock(h);
        }
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{sizeof(SharedInfo), sizeof(SharedInfo)};
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0)
            return 3;
        s.acquire_write_lock();
        try {
            commit_slot(s, 1);
            s.release_write_lock();
            return 4;
        }
        catch (const std::exception&) {
        }
        s.release_write_lock();
        if (s.info().commit_in_critical_phase.load() != 0)
            return 5;
        for (auto& h : held)
            s.release_read_lock(h);
        s.acquire_write_lock(); // not refused as after a crash
        commit_slot(s, 1);
        s.release_write_lock();
        return s.newest_version() == 33 ? 0 : 6;
    });
    EXPECT_EQ(wait_child(child), 0);
}

// On a full disk the lock file's ring and the readers' slots cannot grow: the
// commit or the open that needs them fails with OutOfDiskSpace (where the map
// of space that was never reserved once ended the process with SIGBUS), no
// snapshot is lost, and once there is space again both go through.
TEST_F(SharedLockFileTest, AFullDiskFailsRingAndSlotGrowthCleanly)
{
    const std::string filler = m_dir + "/filler";
    const int ring = test::with_small_tmpfs(m_dir, "256k", [&] {
        FakeDb db;
        SharedLockFile s;
        s.open(m_db, SharedLockFile::Config(), db);
        test::fill_disk(filler);
        // Every version held: the ring grows by 32 entries at a time, and its
        // fourth block of entries needs a page of its own.
        std::vector<SnapshotLock> held;
        int failed_at = 0;
        for (int i = 0; i < 200 && failed_at == 0; ++i) {
            held.emplace_back();
            s.grab_read_lock(held.back());
            s.acquire_write_lock();
            try {
                commit_slot(s, i);
            }
            catch (const OutOfDiskSpace&) {
                failed_at = i;
            }
            s.release_write_lock();
        }
        if (failed_at == 0)
            return 3;
        for (const SnapshotLock& h : held)
            check_snapshot(h);
        File::remove(filler);
        const uint64_t before = s.newest_version();
        s.acquire_write_lock();
        commit_slot(s, 1);
        s.release_write_lock();
        if (s.newest_version() != before + 1 || m_table->errors.load() != 0)
            return 4;
        for (const SnapshotLock& h : held)
            s.release_read_lock(h);
        s.close(db);
        return 0;
    });
    if (ring == test::no_tmpfs)
        GTEST_SKIP() << "no tmpfs can be mounted here (needs CAP_SYS_ADMIN, or user namespaces)";
    EXPECT_EQ(ring, 0) << "128 + 7: SIGBUS";

    const int slots = test::with_small_tmpfs(m_dir, "256k", [&] {
        // 64 sessions fill the readers file's first page.
        std::vector<FakeDb> dbs(66);
        std::vector<SharedLockFile> sessions(66);
        for (size_t i = 0; i < 64; ++i)
            sessions[i].open(m_db, SharedLockFile::Config(), dbs[i]);
        test::fill_disk(filler);
        try {
            sessions[64].open(m_db, SharedLockFile::Config(), dbs[64]);
            return 3;
        }
        catch (const OutOfDiskSpace&) {
        }
        if (sessions[64].is_open() || dbs[64].attached != 0 || sessions[0].num_participants() != 64)
            return 4;
        File::remove(filler);
        sessions[64].open(m_db, SharedLockFile::Config(), dbs[64]);
        sessions[65].open(m_db, SharedLockFile::Config(), dbs[65]);
        if (sessions[0].num_participants() != 66)
            return 5;
        for (size_t i = 0; i < sessions.size(); ++i)
            sessions[i].close(dbs[i]);
        return 0;
    });
    EXPECT_EQ(slots, 0) << "128 + 7: SIGBUS";
}

// A commit takes the control mutex only to wake a counted waiter: it goes
// through while another session holds that mutex, and it wakes one that waits.
TEST_F(SharedLockFileTest, CommitsWakeNewVersionWaitersOnly)
{
    FakeDb db1, db2;
    SharedLockFile s1, s2;
    s1.open(m_db, SharedLockFile::Config(), db1);
    s2.open(m_db, SharedLockFile::Config(), db2);

    std::atomic<bool> committed{false};
    s2.control_mutex().lock();
    std::thread writer([&] {
        s1.acquire_write_lock();
        commit_slot(s1, 1);
        s1.release_write_lock();
        committed = true;
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!committed && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(committed.load()) << "the commit waited for the control mutex";
    s2.control_mutex().unlock();
    writer.join();

    const uint64_t seen = s2.newest_version();
    std::atomic<bool> woken{false};
    std::thread waiter([&] {
        timespec deadline;
        ::clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 10;
        s2.control_mutex().lock();
        while (s2.newest_version() == seen) {
            timespec now;
            ::clock_gettime(CLOCK_REALTIME, &now);
            if (now.tv_sec >= deadline.tv_sec)
                break;
            s2.new_commit_condvar().wait(s2.control_mutex(), &deadline);
        }
        woken = s2.newest_version() != seen;
        s2.control_mutex().unlock();
    });
    const auto no_waiter = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!s2.new_commit_condvar().has_waiters() && std::chrono::steady_clock::now() < no_waiter)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = std::chrono::steady_clock::now();
    s1.acquire_write_lock();
    commit_slot(s1, 2);
    s1.release_write_lock();
    waiter.join();
    EXPECT_TRUE(woken.load());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    s2.close(db2);
    s1.close(db1);
}

// Two writer processes, a reader process and reader threads; readers hold
// snapshots for a while and check them while the writers reuse reclaimed slots.
TEST_F(SharedLockFileTest, ConcurrentProcessesSeeConsistentSnapshots)
{
    constexpr int commits_per_writer = 300;
    auto writer = [&](int seed) {
        FakeDb db;
        SharedLockFile s;
        s.open(m_db, SharedLockFile::Config(), db);
        std::mt19937 rng(seed);
        for (int i = 0; i < commits_per_writer; ++i) {
            s.acquire_write_lock();
            commit_slot(s, int64_t(rng() % 1000));
            s.release_write_lock();
        }
        s.close(db);
        return 0;
    };
    auto reader = [&](int seed) {
        FakeDb db;
        SharedLockFile s;
        s.open(m_db, SharedLockFile::Config(), db);
        std::mt19937 rng(seed);
        std::vector<SnapshotLock> held;
        while (m_table->commits.load() < 2 * commits_per_writer) {
            held.emplace_back();
            s.grab_read_lock(held.back());
            for (auto& h : held)
                check_snapshot(h);
            if (held.size() > 5 || rng() % 3 == 0) {
                size_t k = rng() % held.size();
                s.release_read_lock(held[k]);
                held.erase(held.begin() + long(k));
            }
        }
        for (auto& h : held)
            s.release_read_lock(h);
        s.close(db);
        return 0;
    };
    FakeDb db;
    SharedLockFile keeper; // keeps the record alive between the children's opens
    keeper.open(m_db, SharedLockFile::Config(), db);
    std::vector<pid_t> children;
    children.push_back(fork_child([&] { return writer(1); }));
    children.push_back(fork_child([&] { return writer(2); }));
    children.push_back(fork_child([&] { return reader(3); }));
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] { reader(10 + i); });
    for (auto& t : threads)
        t.join();
    for (pid_t c : children)
        EXPECT_EQ(wait_child(c), 0);
    EXPECT_EQ(m_table->errors.load(), 0);
    EXPECT_EQ(keeper.newest_version(), 1u + 2 * commits_per_writer);
    keeper.close(db);
}

} // unnamed namespace
