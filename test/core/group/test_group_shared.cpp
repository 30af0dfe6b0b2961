#include "core/group/group_shared.hpp"

#include "core/exceptions.hpp"
#include "core/group/group.hpp"
#include "core/group/group_shared_lock_file.hpp"
#include "core/group/group_writer.hpp"
#include "core/group/in_ombix_history.hpp"
#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/file.hpp"

#include "test/support/fork_test_util.hpp"
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <signal.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace ombix;
using namespace ombix::util;

namespace {

using test::fork_child;
using test::wait_child;

// Test data lives in the group's own top-level nodes (no tables needed): the
// names node holds K account names and the tables node K tagged balances. The
// first commit (version 2) opens every account with 1000; the commit that
// makes version v >= 3 moves an amount fixed by v between two accounts fixed
// by v. So the balances of every version are known, whoever committed it.
constexpr size_t K = 8;
using Balances = std::vector<int64_t>;

Balances model(uint64_t version)
{
    Balances b(K, 1000);
    for (uint64_t v = 3; v <= version; ++v) {
        size_t from = v % K, to = (v * 7 + 3) % K;
        int64_t amount = int64_t(v % 50);
        b[from] -= amount;
        b[to] += amount;
    }
    return b;
}

// The tables node may hold filler after the K balances (see write_next).
Balances read_balances(const Group& group)
{
    Group& g = const_cast<Group&>(group);
    Array& tables = _impl::GroupFriend::get_tables(g);
    Balances b;
    for (size_t i = 0; i < std::min(tables.size(), K); ++i)
        b.push_back((tables.get(i) - 1) / 2);
    return b;
}

// One write transaction of the scheme above; answers the version it makes.
// With `filler`, each commit also appends that many values after the
// balances, and empties the filler again once it passes 16384 values: commits
// of varied size that grow the file and reuse its free space.
uint64_t write_next(SharedGroup& sg, Group& g, size_t filler = 0)
{
    uint64_t v = sg.get_version_of_current_transaction().version + 1;
    Array& tables = _impl::GroupFriend::get_tables(g);
    ArrayString& names = _impl::GroupFriend::get_table_names(g);
    if (tables.size() == 0) {
        for (size_t i = 0; i < K; ++i) {
            names.add(StringData("account" + std::to_string(i)));
            tables.insert(i, 1000 * 2 + 1);
        }
        return v;
    }
    size_t from = v % K, to = (v * 7 + 3) % K;
    int64_t amount = int64_t(v % 50);
    tables.set(from, tables.get(from) - 2 * amount);
    tables.set(to, tables.get(to) + 2 * amount);
    if (filler != 0) {
        // A name for each filler value: a group refuses a directory whose names
        // and tables disagree.
        if (tables.size() > K + 16384) {
            tables.truncate(K);
            names.truncate(K);
        }
        for (size_t i = 0; i < filler; ++i) {
            tables.insert(tables.size(), int64_t(v << 1 | 1));
            names.add(StringData(""));
        }
    }
    return v;
}

uint64_t commit_one(SharedGroup& sg)
{
    Group& g = sg.begin_write();
    uint64_t v = write_next(sg, g);
    EXPECT_EQ(sg.commit(), v);
    return v;
}

// A read transaction's view, checked against the model.
bool snapshot_is_consistent(SharedGroup& sg, const Group& g)
{
    uint64_t v = sg.get_version_of_current_transaction().version;
    Balances b = read_balances(g);
    if (v < 2)
        return b.empty();
    return b == model(v);
}

struct Shared {
    std::atomic<int> errors;
    std::atomic<int> state;
    std::atomic<uint64_t> commits;
};

class SharedGroupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = test::make_temp_dir("ombix_sg_");
        m_path = m_dir + "/db.ombix";
        m_shared = test::map_shared<Shared>();
    }
    void TearDown() override
    {
        test::unmap_shared(m_shared);
        remove_dir_recursive(m_dir);
    }

    std::string m_dir, m_path;
    Shared* m_shared = nullptr;
};

TEST_F(SharedGroupTest, TransactionsAndStages)
{
    SharedGroup sg(m_path);
    SharedGroup other(m_path);
    EXPECT_EQ(sg.get_latest_version(), 1u);
    EXPECT_EQ(sg.get_transact_stage(), transact_Ready);

    EXPECT_EQ(commit_one(sg), 2u);
    EXPECT_FALSE(sg.has_changed());
    EXPECT_TRUE(other.has_changed());
    const Group& rg = other.begin_read();
    EXPECT_FALSE(other.has_changed());
    EXPECT_EQ(read_balances(rg), model(2));
    other.end_read();

    // Rollback leaves nothing behind.
    Group& g = sg.begin_write();
    write_next(sg, g);
    sg.rollback();
    EXPECT_EQ(sg.get_latest_version(), 2u);
    EXPECT_EQ(read_balances(sg.begin_read()), model(2));
    sg.end_read();

    // Continuing as a reader keeps the new version.
    Group& g2 = sg.begin_write();
    uint64_t v = write_next(sg, g2);
    EXPECT_EQ(sg.commit_and_continue_as_read(), v);
    EXPECT_EQ(sg.get_transact_stage(), transact_Reading);
    EXPECT_EQ(sg.get_version_of_current_transaction().version, v);
    EXPECT_EQ(read_balances(g2), model(v));
    sg.end_read();

    // Wrong stages.
    auto expect_stage_error = [](auto f) {
        try {
            f();
            ADD_FAILURE() << "no error";
        }
        catch (const LogicError& e) {
            EXPECT_EQ(e.kind(), LogicError::wrong_transact_state);
        }
    };
    expect_stage_error([&] { sg.commit(); });
    expect_stage_error([&] { sg.commit_and_continue_as_read(); });
    sg.rollback(); // nothing in ready
    sg.end_read();
    sg.begin_read();
    expect_stage_error([&] { sg.begin_read(); });
    expect_stage_error([&] { sg.begin_write(); });
    expect_stage_error([&] { sg.rollback(); });
    expect_stage_error([&] { sg.commit(); });
    sg.end_read();
    sg.begin_write();
    expect_stage_error([&] { sg.end_read(); });
    Group* gp = nullptr;
    expect_stage_error([&] { sg.try_begin_write(gp); });
    // Another session cannot write meanwhile.
    EXPECT_FALSE(other.try_begin_write(gp));
    sg.rollback();
    ASSERT_TRUE(other.try_begin_write(gp));
    write_next(other, *gp);
    EXPECT_EQ(other.commit(), 4u);
}

TEST_F(SharedGroupTest, CommitsSurviveReopenAndFileValidates)
{
    {
        SharedGroup sg(m_path);
        for (int i = 0; i < 20; ++i)
            commit_one(sg);
        EXPECT_EQ(sg.get_latest_version(), 21u);
    }
    {
        // A plain group reads the committed version from the header.
        Group g(m_path);
        EXPECT_EQ(read_balances(g), model(21));
    }
    SharedGroup sg(m_path, true);
    EXPECT_EQ(sg.get_latest_version(), 21u);
    EXPECT_EQ(read_balances(sg.begin_read()), model(21));
    sg.end_read();
    EXPECT_EQ(commit_one(sg), 22u);

    // Opening a missing file with no-create fails and leaves the session closed.
    EXPECT_THROW(SharedGroup(m_dir + "/missing.ombix", true), File::NotFound);
}

// Every commit flips the header's selection, whichever session wrote the one
// before, and also after compaction has put a new file in place.
TEST_F(SharedGroupTest, EveryCommitSwitchesTheHeader)
{
    auto selected = [&] {
        char h[24];
        File f(m_path);
        EXPECT_EQ(f.read(h, sizeof h), sizeof h);
        return h[23] & 1;
    };
    auto commit_and_check = [&](SharedGroup& sg) {
        const int before = selected();
        const uint64_t v = commit_one(sg);
        EXPECT_NE(selected(), before) << "version " << v;
        return v;
    };
    uint64_t v = 0;
    {
        SharedGroup a(m_path);
        commit_one(a);
        {
            SharedGroup b(m_path);
            for (char turn : std::string("aababbbaab"))
                v = commit_and_check(turn == 'a' ? a : b);
        }
        // The compacted file keeps the version number.
        ASSERT_TRUE(a.compact());
        for (int i = 0; i < 3; ++i)
            v = commit_and_check(a);
    }
    Group g(m_path);
    EXPECT_EQ(read_balances(g), model(v));
}

TEST_F(SharedGroupTest, MemoryOnlyPublishesWithoutHeaderChanges)
{
    auto read_header = [&] {
        std::string h(24, '\0');
        File f(m_path);
        f.read(&h[0], 24);
        return h;
    };
    SharedGroup::OpenOptions opt(Durability::mem_only);
    {
        SharedGroup a(m_path, false, opt);
        SharedGroup b(m_path, false, opt);
        commit_one(a);
        std::string header = read_header();
        for (int i = 0; i < 5; ++i)
            commit_one(i % 2 ? a : b);
        EXPECT_EQ(read_header(), header);
        EXPECT_EQ(read_balances(b.begin_read()), model(7));
        b.end_read();
        // A session with other durability cannot join.
        try {
            SharedGroup c(m_path);
            ADD_FAILURE();
        }
        catch (const LogicError& e) {
            EXPECT_EQ(e.kind(), LogicError::mixed_durability);
        }
    }
    EXPECT_FALSE(File::exists(m_path));
    EXPECT_TRUE(File::exists(m_path + ".lock"));
}

TEST_F(SharedGroupTest, PinnedReadKeepsItsVersionAndItsSpace)
{
    SharedGroup writer(m_path);
    SharedGroup reader(m_path);
    commit_one(writer);
    commit_one(writer);
    const Group& old = reader.begin_read();
    const uint64_t v0 = reader.get_version_of_current_transaction().version;
    VersionID pinned = reader.pin_version();

    for (int i = 0; i < 60; ++i)
        commit_one(writer);
    // The open read still sees its version through the same accessors.
    EXPECT_EQ(read_balances(old), model(v0));
    EXPECT_EQ(writer.get_number_of_versions(), 61u);
    reader.end_read();

    // The pin alone keeps the version readable.
    for (int i = 0; i < 5; ++i)
        commit_one(writer);
    EXPECT_EQ(read_balances(reader.begin_read(pinned)), model(v0));
    reader.end_read();
    reader.unpin_version(pinned);

    // Released: the next commit reclaims it and the writer reuses its space.
    commit_one(writer);
    EXPECT_LE(writer.get_number_of_versions(), 2u);
    // Refused, with a message that says why.
    try {
        reader.begin_read(pinned);
        ADD_FAILURE() << "a reclaimed version was read";
    }
    catch (const SharedGroup::BadVersion& e) {
        EXPECT_NE(std::string(e.what()).find("no longer held"), std::string::npos) << e.what();
    }
    EXPECT_EQ(reader.get_transact_stage(), transact_Ready);
    uint64_t size_after_release = File(m_path).get_size();
    for (int i = 0; i < 200; ++i)
        commit_one(writer);
    EXPECT_EQ(File(m_path).get_size(), size_after_release);
    EXPECT_EQ(read_balances(reader.begin_read()), model(writer.get_latest_version()));
}

// The free-space lists of the newest version, as chunk count.
size_t free_chunks(SharedGroup& sg)
{
    Group& g = const_cast<Group&>(sg.begin_read());
    Array& top = _impl::GroupFriend::get_top(g);
    Array positions(_impl::GroupFriend::get_alloc(g));
    positions.init_from_ref(NodeRef(top.get(top_slot::free_positions)));
    const size_t n = positions.size();
    sg.end_read();
    return n;
}

// A reader that stays on an old version keeps every node freed since, but
// not one free-list entry per node of every commit: those entries, written
// again by every commit, made the file grow as the square of the commits,
// and the first commit after the reader moved on merged them one by one.
TEST_F(SharedGroupTest, LongHeldVersionKeepsTheFreeListsShort)
{
    SharedGroup sg(m_path);
    constexpr size_t rows = 20000;
    {
        Group& g = sg.begin_write();
        TableRef t = g.add_table("t");
        t->add_column(type_Int, "x");
        t->insert_empty_row(0, rows);
        sg.commit();
    }
    std::mt19937 random{uint32_t(test::test_seed())};
    auto commit_scattered = [&](int commits) {
        for (int c = 0; c < commits; ++c) {
            Group& g = sg.begin_write();
            TableRef t = g.get_table_by_name("t");
            for (int i = 0; i < 20; ++i)
                t->set_int(0, random() % rows, int64_t(random()));
            sg.commit();
        }
    };
    commit_scattered(10);
    const size_t chunks_before = free_chunks(sg);

    SharedGroup reader(m_path);
    reader.begin_read();
    commit_scattered(400);
    // Each commit freed a node in most of the table's 20 leaves.
    EXPECT_LE(free_chunks(sg), chunks_before + 200);
    const uint64_t held_size = File(m_path).get_size();
    reader.end_read();

    commit_scattered(2);
    EXPECT_LE(free_chunks(sg), chunks_before + 100);
    commit_scattered(200);
    EXPECT_EQ(File(m_path).get_size(), held_size);
}

TEST_F(SharedGroupTest, CompactionRewritesOnlyWhenAlone)
{
    SharedGroup sg(m_path);
    // Filler that grows the file and is then let go: free space to compact.
    for (int i = 0; i < 30; ++i) {
        Group& g = sg.begin_write();
        write_next(sg, g, 1000);
        sg.commit();
    }
    {
        SharedGroup other(m_path);
        EXPECT_FALSE(sg.compact());
    }
    sg.begin_read();
    EXPECT_THROW(sg.compact(), std::runtime_error);
    sg.end_read();

    File(m_path + ".tmp_compaction_space", File::access_ReadWrite, File::create_Auto).write("stale", 5);
    uint64_t size_before = File(m_path).get_size();
    uint64_t version = sg.get_latest_version();
    EXPECT_TRUE(sg.compact());
    EXPECT_FALSE(File::exists(m_path + ".tmp_compaction_space"));
    EXPECT_LT(File(m_path).get_size(), size_before);
    EXPECT_EQ(sg.get_latest_version(), version);
    EXPECT_TRUE(snapshot_is_consistent(sg, sg.begin_read()));
    sg.end_read();
    EXPECT_EQ(commit_one(sg), version + 1);
    EXPECT_TRUE(snapshot_is_consistent(sg, sg.begin_read()));
}

// Removing a database file waits for no session: it is refused while a session
// of this process or of another one has the file open, and runs once the last
// has closed (or died). A session opening while the removal runs starts on the
// files the removal leaves, not on the lock file it deleted.
TEST_F(SharedGroupTest, RemovalIsRefusedWhileASessionHasTheFileOpen)
{
    bool removed = false;
    auto remove = [&] {
        removed = true;
        File::remove_if_exists(m_path);
        File::remove_if_exists(m_path + ".lock");
    };
    {
        SharedGroup sg(m_path);
        commit_one(sg);
        EXPECT_FALSE(SharedLockFile::remove_unless_open(m_path, remove));
        EXPECT_FALSE(removed);
        EXPECT_EQ(commit_one(sg), 3u);
    }

    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(from_child), 0);
    const pid_t child = fork_child([&] {
        SharedGroup sg(m_path);
        char c = 'o';
        if (::write(from_child[1], &c, 1) != 1 || ::read(to_child[0], &c, 1) != 1)
            return 3;
        return 0;
    });
    char c;
    ASSERT_EQ(::read(from_child[0], &c, 1), 1);
    EXPECT_FALSE(SharedLockFile::remove_unless_open(m_path, remove));
    EXPECT_FALSE(removed);
    ASSERT_EQ(::write(to_child[1], &c, 1), 1);
    EXPECT_EQ(wait_child(child), 0);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
        ::close(fd);
    EXPECT_EQ(SharedGroup(m_path).get_latest_version(), 3u);

    std::unique_ptr<SharedGroup> opened;
    std::thread opener;
    EXPECT_TRUE(SharedLockFile::remove_unless_open(m_path, [&] {
        opener = std::thread([&] { opened = std::make_unique<SharedGroup>(m_path); });
        // Long enough for the opener to reach the lock and wait there.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        remove();
    }));
    opener.join();
    EXPECT_TRUE(removed);
    EXPECT_EQ(opened->get_latest_version(), 1u);
    EXPECT_EQ(commit_one(*opened), 2u);
    EXPECT_FALSE(SharedLockFile::remove_unless_open(m_path, remove));
    opened.reset();

    // Nothing to remove where there is not even a folder.
    removed = false;
    EXPECT_TRUE(SharedLockFile::remove_unless_open(m_dir + "/no/such/db.ombix", [&] { removed = true; }));
    EXPECT_TRUE(removed);
}

class SharedGroupCompactionTest : public SharedGroupTest, public ::testing::WithParamInterface<Durability> {};

// Compaction closes and reopens the session: a memory-only file must survive
// that, neither removed as if the last session left nor cleared on the reopen.
TEST_P(SharedGroupCompactionTest, KeepsEveryRowAndTheSessionUsable)
{
    {
        SharedGroup sg(m_path, false, SharedGroup::OpenOptions(GetParam()));
        for (int i = 0; i < 30; ++i)
            commit_one(sg);
        const uint64_t version = sg.get_latest_version();
        ASSERT_TRUE(sg.compact());
        ASSERT_TRUE(sg.is_attached());
        EXPECT_EQ(read_balances(sg.begin_read()), model(version));
        sg.end_read();
        EXPECT_EQ(commit_one(sg), version + 1);
        EXPECT_EQ(read_balances(sg.begin_read()), model(version + 1));
    }
    EXPECT_EQ(File::exists(m_path), GetParam() != Durability::mem_only);
}

INSTANTIATE_TEST_SUITE_P(Durabilities, SharedGroupCompactionTest,
                         ::testing::Values(Durability::full, Durability::mem_only));

// Writer processes and threads commit while readers in processes and threads
// check that every snapshot they see is exactly the model's for its version.
TEST_F(SharedGroupTest, ConcurrentWritersAndReadersInSeveralProcesses)
{
    constexpr int commits_per_writer = 40;
    constexpr int writers = 3;
    auto writer = [&](int) {
        SharedGroup sg(m_path);
        for (int i = 0; i < commits_per_writer; ++i) {
            commit_one(sg);
            m_shared->commits.fetch_add(1);
        }
        return 0;
    };
    auto reader = [&](int seed) {
        SharedGroup sg(m_path);
        std::mt19937 rng(seed);
        uint64_t last = 0;
        while (m_shared->commits.load() < writers * commits_per_writer) {
            const Group& g = sg.begin_read();
            uint64_t v = sg.get_version_of_current_transaction().version;
            if (v < last || !snapshot_is_consistent(sg, g))
                m_shared->errors.fetch_add(1);
            last = v;
            if (rng() % 4 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
            if (!snapshot_is_consistent(sg, g)) // still the same after others committed
                m_shared->errors.fetch_add(1);
            sg.end_read();
        }
        return 0;
    };
    {
        SharedGroup sg(m_path);
        commit_one(sg);
    }
    std::vector<pid_t> children;
    children.push_back(fork_child([&] { return writer(1); }));
    children.push_back(fork_child([&] { return writer(2); }));
    children.push_back(fork_child([&] { return reader(3); }));
    std::vector<std::thread> threads;
    threads.emplace_back([&] { writer(4); });
    threads.emplace_back([&] { reader(5); });
    threads.emplace_back([&] { reader(6); });
    for (auto& t : threads)
        t.join();
    for (pid_t c : children)
        EXPECT_EQ(wait_child(c), 0);
    EXPECT_EQ(m_shared->errors.load(), 0);
    SharedGroup sg(m_path);
    EXPECT_EQ(sg.get_latest_version(), 2u + writers * commits_per_writer);
    EXPECT_TRUE(snapshot_is_consistent(sg, sg.begin_read()));
}

using SharedGroupOpenConcurrent = SharedGroupTest;

// Threads of one process open and close the same file over and over, so that
// now and then the last session closes while another one opens as the first:
// no open may fail because of a session that is on its way in or out, and
// every session reads the file's one commit.
TEST_F(SharedGroupOpenConcurrent, ThreadsOpeningAndClosingOneFileAllSucceed)
{
    {
        SharedGroup sg(m_path);
        commit_one(sg);
    }
    constexpr int threads = 8;
    constexpr int opens_per_thread = 150;
    std::atomic<int> failures{0};
    std::string first_failure;
    std::mutex failure_mutex;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < opens_per_thread; ++i) {
                try {
                    SharedGroup sg(m_path);
                    if (!snapshot_is_consistent(sg, sg.begin_read()))
                        failures.fetch_add(1);
                }
                catch (const std::exception& e) {
                    std::lock_guard<std::mutex> lock(failure_mutex);
                    if (failures.fetch_add(1) == 0)
                        first_failure = e.what();
                }
            }
        });
    }
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(failures.load(), 0) << first_failure;
}

// A child commits in a loop (commits of varied size, see write_next) and
// reports over a pipe the version it is about to commit and each version
// commit() returned; it is killed at a random moment. After each kill the file
// opens and holds every reported commit and nothing half-written: exactly the
// model's balances of its version. OMBIX_KILL_ROUNDS sets the number of kills
// (a few dozen by default; scripts/kill_commits.sh runs hundreds).
class SharedGroupKillTest : public SharedGroupTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SharedGroupKillTest, SurvivesKillsAtRandomMoments)
{
    const char* env = std::getenv("OMBIX_KILL_ROUNDS");
    const int rounds = env ? std::atoi(env) : 30;
    static const char key[64] = "a kill test key: sixty-four bytes of it, padded with zeros";
    SharedGroup::OpenOptions options;
    options.encryption_key = GetParam() ? key : nullptr;
    const uint32_t seed = uint32_t(ombix::test::test_seed());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    uint64_t committed = 1;
    for (int round = 0; round < rounds; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const size_t filler = rng() % 2048;
        pid_t child = fork_child([&] {
            ::close(fds[0]);
            SharedGroup sg(m_path, false, options);
            for (;;) {
                Group& g = sg.begin_write();
                uint64_t v = write_next(sg, g, filler);
                uint64_t msg[2] = {0, v};
                if (::write(fds[1], msg, sizeof msg) != sizeof msg)
                    return 3;
                msg[0] = 1;
                msg[1] = sg.commit();
                if (::write(fds[1], msg, sizeof msg) != sizeof msg)
                    return 3;
            }
        });
        ::close(fds[1]);
        // Killed only once it is committing: the first report is its first attempt.
        uint64_t msg[2];
        ASSERT_EQ(::read(fds[0], msg, sizeof msg), ssize_t(sizeof msg));
        uint64_t attempted = msg[1];
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
        ::kill(child, SIGKILL);
        EXPECT_EQ(wait_child(child), 128 + SIGKILL);
        while (::read(fds[0], msg, sizeof msg) == sizeof msg) {
            if (msg[0] == 0)
                attempted = msg[1];
            else
                committed = msg[1];
        }
        ::close(fds[0]);

        SharedGroup sg(m_path, true, options);
        uint64_t v = sg.get_latest_version();
        EXPECT_GE(v, committed) << "round " << round;
        EXPECT_LE(v, attempted) << "round " << round;
        EXPECT_TRUE(snapshot_is_consistent(sg, sg.begin_read())) << "round " << round;
        sg.end_read();
        committed = v;
    }
    EXPECT_GT(committed, 1u); // some rounds got commits through
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, SharedGroupKillTest, ::testing::Bool());

// Nodes larger than the commit's write buffer (1 MiB) reach the file apart
// from the buffered ones; blobs of such sizes, committed at varied offsets
// after small nodes, read back byte for byte in a new session, in plain and
// encrypted files.
class SharedGroupLargeNodeTest : public SharedGroupTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SharedGroupLargeNodeTest, LargeBlobsReadBackWhole)
{
    static const char key[64] = "a large node test key: sixty-four bytes, padded with zeros";
    SharedGroup::OpenOptions options;
    options.encryption_key = GetParam() ? key : nullptr;
    const size_t sizes[] = {(size_t(1) << 20) + 1, 3000001, size_t(1) << 21, 1500007};
    auto blob = [](size_t k, size_t size) {
        std::string bytes(size, '\0');
        std::mt19937 rng(uint32_t(k + 1));
        for (char& c : bytes)
            c = char(rng());
        return bytes;
    };
    {
        SharedGroup sg(m_path, false, options);
        Group& g = sg.begin_write();
        TableRef t = g.add_table("t");
        t->add_column(type_String, "s");
        t->add_column(type_Binary, "b");
        sg.commit();
        for (size_t k = 0; k < std::size(sizes); ++k) {
            Group& w = sg.begin_write();
            TableRef wt = w.get_table_by_name("t");
            // Small rows first, so the large node starts at another offset each time.
            for (size_t r = 0; r < 3 * k + 1; ++r) {
                wt->insert_empty_row(wt->size());
                wt->set_string(0, wt->size() - 1, std::string(5 + 7 * r, char('a' + k)));
            }
            const std::string bytes = blob(k, sizes[k]);
            wt->set_binary(1, wt->size() - 1, BinaryData(bytes.data(), bytes.size()));
            sg.commit();
        }
    }
    SharedGroup sg(m_path, true, options);
    ConstTableRef t = sg.begin_read().get_table_by_name("t");
    size_t row = 0;
    for (size_t k = 0; k < std::size(sizes); ++k) {
        row += 3 * k + 1;
        const BinaryData got = t->get_binary(1, row - 1);
        const std::string bytes = blob(k, sizes[k]);
        ASSERT_EQ(got.size(), bytes.size()) << k;
        EXPECT_EQ(std::memcmp(got.data(), bytes.data(), bytes.size()), 0) << k;
        EXPECT_EQ(t->get_string(0, row - 1), std::string(5 + 21 * k, char('a' + k))) << k;
    }
    sg.end_read();
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, SharedGroupLargeNodeTest, ::testing::Bool());

// A reader killed inside its read transaction gives its version back once a
// writer finds its space held, while a live reader of this very process (a
// session of its own, which a process id would not tell apart) keeps its.
TEST_F(SharedGroupTest, DeadReaderDoesNotHoldItsVersion)
{
    SharedGroup sg(m_path);
    commit_one(sg);
    auto commit_many = [&](int n) {
        for (int i = 0; i < n; ++i) {
            Group& g = sg.begin_write();
            write_next(sg, g, 1000);
            sg.commit();
        }
    };

    SharedGroup live(m_path);
    const Group& live_group = live.begin_read();
    commit_many(20);
    EXPECT_GE(sg.get_number_of_versions(), 21u);
    EXPECT_TRUE(snapshot_is_consistent(live, live_group));
    live.end_read();

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t reader = fork_child([&] {
        SharedGroup dying(m_path);
        dying.begin_read();
        char c = 'r';
        if (::write(fds[1], &c, 1) != 1)
            return 3;
        ::pause();
        return 0;
    });
    char c;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    ::kill(reader, SIGKILL);
    EXPECT_EQ(wait_child(reader), 128 + SIGKILL);
    ::close(fds[0]);
    ::close(fds[1]);

    const uint64_t size_before = File(m_path).get_size();
    commit_many(300);
    EXPECT_LE(sg.get_number_of_versions(), 3u);
    // Each commit frees a copy of the filler; held, 300 of them would pile up.
    EXPECT_LT(File(m_path).get_size(), size_before + 4 * 1024 * 1024);
    EXPECT_TRUE(snapshot_is_consistent(sg, sg.begin_read()));
}

// A reader that a writer has already found alive, while it commits a few
// times, and that dies afterwards changes nothing the writer watches: its
// version is given back all the same, within a few commits.
TEST_F(SharedGroupTest, ReaderDyingAfterWriterSawItAliveGivesBackItsVersion)
{
    SharedGroup sg(m_path);
    commit_one(sg);
    auto commit_many = [&](int n) {
        for (int i = 0; i < n; ++i) {
            Group& g = sg.begin_write();
            write_next(sg, g, 1000);
            sg.commit();
        }
    };
    for (const int commits_while_alive : {1, 5}) {
        SCOPED_TRACE("commits while alive " + std::to_string(commits_while_alive));
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t reader = fork_child([&] {
            SharedGroup dying(m_path);
            dying.begin_read();
            char c = 'r';
            if (::write(fds[1], &c, 1) != 1)
                return 3;
            ::pause();
            return 0;
        });
        char c;
        ASSERT_EQ(::read(fds[0], &c, 1), 1);
        commit_many(commits_while_alive);
        EXPECT_GE(sg.get_number_of_versions(), uint64_t(commits_while_alive) + 1);
        ::kill(reader, SIGKILL);
        EXPECT_EQ(wait_child(reader), 128 + SIGKILL);
        ::close(fds[0]);
        ::close(fds[1]);

        const uint64_t size_before = File(m_path).get_size();
        commit_many(100);
        EXPECT_LE(sg.get_number_of_versions(), 3u);
        // Held by the dead reader, the 100 versions would take some 20 MB.
        EXPECT_LT(File(m_path).get_size(), size_before + 8 * 1024 * 1024);
        EXPECT_TRUE(snapshot_is_consistent(sg, sg.begin_read()));
        sg.end_read();
    }
}

// A growth of the file that a full disk or a killed writer stopped part way
// leaves a size past a section boundary while sessions are open: a session of
// another process joins such a file (at once, never retrying for ever), reads
// it and commits, and the open session reads and commits after it. Every
// session is a child's: sessions of one process share their mapping.
TEST_F(SharedGroupTest, SessionJoinsAFileGrownPartWay)
{
    const uint64_t extras[] = {8, 1000, 4096 + 8, 3 * 4096 + 100};
    int to_holder[2], from_holder[2];
    ASSERT_EQ(::pipe(to_holder), 0);
    ASSERT_EQ(::pipe(from_holder), 0);
    const pid_t holder = fork_child([&] {
        SharedGroup sg(m_path);
        commit_one(sg);
        char c = 'r';
        for (size_t round = 0;; ++round) {
            if (::write(from_holder[1], &c, 1) != 1 || ::read(to_holder[0], &c, 1) != 1)
                return 3;
            if (c == 'q')
                return sg.get_latest_version() == 2 + 2 * round ? 0 : 5;
            if (!snapshot_is_consistent(sg, sg.begin_read()))
                return 4;
            sg.end_read();
            commit_one(sg);
        }
    });
    char c;
    ASSERT_EQ(::read(from_holder[0], &c, 1), 1);
    for (const uint64_t extra : extras) {
        SCOPED_TRACE("size " + std::to_string(extra) + " bytes past the file");
        {
            File f(m_path, File::access_ReadWrite);
            f.resize(f.get_size() + extra);
        }
        const pid_t joiner = fork_child([&] {
            ::alarm(10);
            SharedGroup other(m_path);
            if (!snapshot_is_consistent(other, other.begin_read()))
                return 4;
            other.end_read();
            commit_one(other);
            return 0;
        });
        EXPECT_EQ(wait_child(joiner), 0);
        c = 'c';
        ASSERT_EQ(::write(to_holder[1], &c, 1), 1);
        ASSERT_EQ(::read(from_holder[0], &c, 1), 1);
    }
    c = 'q';
    ASSERT_EQ(::write(to_holder[1], &c, 1), 1);
    EXPECT_EQ(wait_child(holder), 0);
    for (int fd : {to_holder[0], to_holder[1], from_holder[0], from_holder[1]})
        ::close(fd);
}

// An encrypted file opened without its key is told apart from a damaged one
// also while another process has it open, when the opener joins a session
// instead of checking the file itself: told "damaged", a user deletes it.
TEST_F(SharedGroupTest, EncryptedFileJoinedWithoutItsKeySaysSo)
{
    static const char key[64] = "a key for the joiner that has none, padded to sixty-four bytes";
    int from_holder[2], to_holder[2];
    ASSERT_EQ(::pipe(from_holder), 0);
    ASSERT_EQ(::pipe(to_holder), 0);
    const pid_t holder = fork_child([&] {
        SharedGroup::OpenOptions options;
        options.encryption_key = key;
        SharedGroup sg(m_path, false, options);
        commit_one(sg);
        char c = 'r';
        if (::write(from_holder[1], &c, 1) != 1 || ::read(to_holder[0], &c, 1) != 1)
            return 3;
        return 0;
    });
    char c;
    ASSERT_EQ(::read(from_holder[0], &c, 1), 1);
    const pid_t joiner = fork_child([&] {
        try {
            SharedGroup other(m_path);
        }
        catch (const InvalidDatabase& e) {
            return std::string(e.what()).find("Not an Ombix file, or an encrypted one opened without its key") !=
                           std::string::npos
                       ? 0
                       : 4;
        }
        return 5;
    });
    EXPECT_EQ(wait_child(joiner), 0);
    c = 'q';
    ASSERT_EQ(::write(to_holder[1], &c, 1), 1);
    EXPECT_EQ(wait_child(holder), 0);
    for (int fd : {to_holder[0], to_holder[1], from_holder[0], from_holder[1]})
        ::close(fd);
}

// The top node's logical file size, raised past the file (as damage may raise
// it), is refused by the commit instead of growing the file to match.
TEST_F(SharedGroupTest, CommitRefusesALogicalSizePastTheFile)
{
    SharedGroup sg(m_path);
    commit_one(sg);
    const uint64_t size = File(m_path).get_size();
    Group& g = sg.begin_write();
    write_next(sg, g);
    _impl::GroupFriend::get_top(g).set(2, int64_t((size + 64 * 1024 * 1024) << 1 | 1));
    EXPECT_THROW(sg.commit(), InvalidDatabase);
    sg.rollback();
    EXPECT_EQ(File(m_path).get_size(), size);
    EXPECT_EQ(sg.get_latest_version(), 2u);
}

// The sync calls a commit makes: two for a durable one (the nodes, then the
// header), also when it grows the file; none with memory-only durability or
// with sync to disk disabled. Each case runs in a child, since disabling sync
// lasts for the rest of the process.
TEST_F(SharedGroupTest, SyncCallsPerCommit)
{
    struct Case {
        Durability durability;
        bool disable_sync;
        uint64_t syncs_per_commit;
    };
    const Case cases[] = {{Durability::full, false, 2}, {Durability::mem_only, false, 0}, {Durability::full, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("durability " + std::to_string(int(c.durability)) + " disable_sync " +
                     std::to_string(c.disable_sync));
        File::remove_if_exists(m_path);
        pid_t child = fork_child([&] {
            if (c.disable_sync)
                disable_sync_to_disk();
            SharedGroup sg(m_path, false, SharedGroup::OpenOptions(c.durability));
            commit_one(sg);
            const uint64_t before = sync_call_count();
            constexpr int commits = 20;
            for (int i = 0; i < commits; ++i) {
                // Large enough that the file grows on the way.
                Group& g = sg.begin_write();
                write_next(sg, g, 20000);
                sg.commit();
            }
            return sync_call_count() - before == c.syncs_per_commit * commits ? 0 : 1;
        });
        EXPECT_EQ(wait_child(child), 0);
    }
}

// A writer that dies between switching the file header and publishing its
// version leaves the header naming a version no session saw, whose nodes lie
// in space the newest version counts as free. The next writer must make the
// header name its own starting version before it writes there: should it die
// too, after writing its nodes, the file still opens at the newest published
// version, whole. Both dying writers are played through the commit writer of
// a session that then rolls back. The next writer is the session that
// committed last (it learns of the dead writer through the lock file's mark)
// or another one (it sees a version it did not write).
TEST_F(SharedGroupTest, WriterAfterDeadHeaderSwitchKeepsFileWhole)
{
    // The second writer moves one more unit, so that its nodes, laid out like
    // the first one's over the same space, hold other balances.
    auto write_unpublished = [](SharedGroup& sg, bool dead_writer) {
        Group& g = sg.begin_write();
        const uint64_t v = write_next(sg, g, 3000);
        if (!dead_writer) {
            Array& tables = _impl::GroupFriend::get_tables(g);
            tables.set(0, tables.get(0) + 2);
        }
        {
            GroupWriter writer(g);
            writer.set_versions(v, v - 1);
            const NodeRef top_ref = writer.write_commit_data();
            if (dead_writer)
                writer.switch_header(top_ref);
        }
        sg.rollback();
    };
    for (bool next_writer_committed_last : {true, false}) {
        SCOPED_TRACE(next_writer_committed_last ? "the last committer writes next" : "another session writes next");
        File::remove_if_exists(m_path);
        uint64_t published;
        {
            SharedGroup last(m_path);
            SharedGroup other(m_path);
            // Freed space for the dead writers to reuse.
            for (int i = 0; i < 6; ++i) {
                Group& g = last.begin_write();
                write_next(last, g, 3000);
                published = last.commit();
            }
            SharedGroup dead(m_path);
            write_unpublished(dead, true);
            if (next_writer_committed_last) {
                // What the dead writer left in the lock file.
                File lock_file(m_path + ".lock", File::access_ReadWrite);
                lock_file.write_at(offsetof(SharedInfo, header_unpublished), "\1", 1);
            }
            write_unpublished(next_writer_committed_last ? last : other, false);
        }
        SharedGroup sg(m_path);
        EXPECT_EQ(sg.get_latest_version(), published);
        EXPECT_TRUE(snapshot_is_consistent(sg, sg.begin_read()));
        sg.end_read();
    }
}

} // unnamed namespace

namespace {

/// The in-file history under another history schema version, upgradable from
/// `oldest_upgradable` on; it records the stored versions it upgrades from.
class SchemaHistory : public InOmbixHistoryImpl {
public:
    SchemaHistory(const std::string& path, int schema, int oldest_upgradable)
        : InOmbixHistoryImpl(path)
        , m_schema(schema)
        , m_oldest_upgradable(oldest_upgradable)
    {
    }
    int get_history_schema_version() const noexcept override { return m_schema; }
    bool is_upgradable_history_schema(int stored) const noexcept override { return stored >= m_oldest_upgradable; }
    void upgrade_history_schema(int stored) override { upgraded_from.push_back(stored); }

    std::vector<int> upgraded_from;

private:
    const int m_schema;
    const int m_oldest_upgradable;
};

SharedGroupOptions upgrades(bool allowed, std::vector<std::pair<int, int>>& calls)
{
    SharedGroupOptions options;
    options.allow_file_format_upgrade = allowed;
    options.upgrade_callback = [&calls](int from, int to) { calls.emplace_back(from, to); };
    return options;
}

} // namespace

// A file of an older format is upgraded by the first session that needs the
// newer format, only when the options allow it, and the callback sees the two
// formats once; a session that needs no upgrade leaves the format alone.
TEST_F(SharedGroupTest, OldFileFormatIsUpgradedOnOpenWhenAllowed)
{
    auto write_file = [&](int format) {
        Group g(m_dir + "/source" + std::to_string(format) + ".ombix", nullptr, Group::mode_ReadWrite);
        TableRef t = g.add_table("t");
        t->add_column(type_OldDateTime, "when");
        t->insert_empty_row(0, 1);
        t->set_int(0, 0, 1000);
        g.set_file_format_version(format);
        File::remove_if_exists(m_path);
        g.write_to_file(m_path);
    };
    std::vector<std::pair<int, int>> calls;

    // Format 4 needs an upgrade with or without a history; old date-times
    // become timestamps.
    write_file(4);
    {
        auto history = make_in_ombix_history(m_path);
        EXPECT_THROW(SharedGroup(*history, upgrades(false, calls)), FileFormatUpgradeRequired);
        EXPECT_THROW(SharedGroup(m_path, true, upgrades(false, calls)), FileFormatUpgradeRequired);
    }
    EXPECT_TRUE(calls.empty());
    for (int open = 0; open < 2; ++open) {
        SharedGroup sg(m_path, true, upgrades(true, calls));
        const Group& g = sg.begin_read();
        EXPECT_EQ(g.get_file_format_version(), 9);
        ConstTableRef t = g.get_table_by_index(0);
        EXPECT_EQ(t->get_column_type(0), type_Timestamp);
        EXPECT_EQ(t->get_timestamp(0, 0), Timestamp(1000, 0));
        sg.end_read();
    }
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{4, 9}}));

    // Format 6 serves a session without history as it is; a session with the
    // in-file history needs format 9.
    calls.clear();
    write_file(6);
    {
        SharedGroup sg(m_path, true, upgrades(false, calls));
        const Group& g = sg.begin_read();
        EXPECT_EQ(g.get_file_format_version(), 6);
        sg.end_read();
    }
    {
        auto history = make_in_ombix_history(m_path);
        EXPECT_THROW(SharedGroup(*history, upgrades(false, calls)), FileFormatUpgradeRequired);
    }
    EXPECT_TRUE(calls.empty());
    {
        auto history = make_in_ombix_history(m_path);
        SharedGroup sg(*history, upgrades(true, calls));
        const Group& g = sg.begin_read();
        EXPECT_EQ(g.get_file_format_version(), 9);
        EXPECT_EQ(g.get_table_by_index(0)->get_column_type(0), type_OldDateTime);
        sg.end_read();
    }
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{6, 9}}));
}

// A history of a newer schema upgrades the file's history schema on open when
// allowed; a history older than the file's schema, or one that cannot upgrade
// it, is refused before anything changes.
TEST_F(SharedGroupTest, HistorySchemaIsUpgradedOnOpenWhenAllowed)
{
    {
        auto history = make_in_ombix_history(m_path);
        SharedGroup sg(*history);
        sg.begin_write().add_table("t");
        sg.commit();
    }
    auto stored_schema = [&] {
        Group g(m_path);
        return Group::get_version_and_history_info(_impl::GroupFriend::get_top(g)).history_schema_version;
    };
    std::vector<std::pair<int, int>> calls;
    {
        SchemaHistory history(m_path, 2, 0);
        EXPECT_THROW(SharedGroup(history, upgrades(false, calls)), FileFormatUpgradeRequired);
        EXPECT_TRUE(history.upgraded_from.empty());
    }
    EXPECT_EQ(stored_schema(), 0);
    {
        SchemaHistory history(m_path, 2, 0);
        SharedGroup sg(history, upgrades(true, calls));
        EXPECT_EQ(history.upgraded_from, std::vector<int>{0});
        const Group& g = sg.begin_read();
        EXPECT_EQ(g.get_table_by_index(0)->get_name(), "t");
        sg.end_read();
    }
    EXPECT_EQ(stored_schema(), 2);
    EXPECT_TRUE(calls.empty()); // the file format stayed

    struct Case {
        int schema, oldest_upgradable;
        const char* detail;
    };
    for (const Case& c : {Case{0, 0, "Unexpected future history schema version"},
                          Case{3, 3, "Nonupgradable history schema"}}) {
        SchemaHistory history(m_path, c.schema, c.oldest_upgradable);
        try {
            SharedGroup sg(history);
            ADD_FAILURE() << "opened with schema " << c.schema;
        }
        catch (const IncompatibleHistories& e) {
            EXPECT_NE(std::string(e.what()).find(c.detail), std::string::npos) << e.what();
        }
        EXPECT_TRUE(history.upgraded_from.empty());
    }
    EXPECT_EQ(stored_schema(), 2);
}
