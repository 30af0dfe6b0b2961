// Writer processes committing through the object store, and a process
// watching a result set, are killed at random moments while another process
// watches live results: after every kill the file opens (and takes a write
// transaction) promptly, every change set the lasting watcher gets turns the
// rows it saw before into the rows it sees now, and the versions dead
// processes held are given back, so the file stays small. OMBIX_KILL_ROUNDS
// sets the number of kills (scripts/kill_object_store.sh runs hundreds).

#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/event_loop.hpp"
#include "core/util/file.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/results.hpp"
#include "object-store/src/shared_ombix.hpp"
#include "test/support/change_set_check.hpp"
#include "test/support/fork_test_util.hpp"
#include "test/support/results_test_util.hpp"
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ombix;
using namespace std::chrono_literals;

namespace {

// Far more than any one step below takes on a loaded machine under a
// sanitizer (an open takes well under a second there); a hang goes past it.
constexpr auto step_limit = 60s;
constexpr int max_writers = 2;

// What the processes share: the next free id, each writer slot's commits (and
// after them the deliveries of the watcher that is killed), the lasting
// watcher's findings.
struct Shared {
    std::atomic<int64_t> next_id;
    std::atomic<int64_t> progress[max_writers + 1];
    // The versions the file held at each writer's last commit.
    std::atomic<uint64_t> versions[max_writers];
    std::atomic<bool> watching;
    std::atomic<bool> stop;
    std::atomic<int64_t> deliveries;
    std::atomic<int64_t> failures;
    char first_failure[2048];
};

Ombix::Config config_for(const std::string& path)
{
    Ombix::Config c;
    c.path = path;
    c.schema = Schema{ObjectSchema("Item", {{"id", PropertyType::Int}, {"value", PropertyType::Int}}),
                      ObjectSchema("Pad", {{"value", PropertyType::Data}})};
    c.schema_version = 1;
    return c;
}

/// Waits for `pid` at most `limit`; kills it when it takes longer. The exit
/// code as wait_child gives it, or -1 for a child that took too long.
int wait_child_for(pid_t pid, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(2ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Commits until killed: objects added, removed (in order or by moving the last
// over) and changed; a changed value always grows, so the watcher can tell a
// changed row from the values it saw. Each commit also rewrites a large value
// that nobody watches, so that a version held for long costs the file plainly.
int write_until_killed(const std::string& path, Shared& shared, int slot, uint64_t seed)
{
    std::mt19937_64 random(seed);
    SharedOmbix ombix = Ombix::get_shared_ombix(config_for(path));
    std::string pad(16 * 1024, 'a');
    for (;;) {
        ombix->begin_transaction();
        TableRef pads = ObjectStore::table_for_object_type(ombix->read_group(), "Pad");
        if (pads->size() == 0)
            pads->insert_empty_row(0);
        pad[0] = char('a' + random() % 26);
        pads->set_binary(0, 0, BinaryData(pad.data(), pad.size()));
        TableRef items = ObjectStore::table_for_object_type(ombix->read_group(), "Item");
        for (int op = int(random() % 4); op >= 0; --op) {
            const size_t size = items->size();
            switch (random() % 6) {
                case 0:
                case 1: {
                    items->insert_empty_row(size);
                    items->set_int(0, size, shared.next_id++);
                    items->set_int(1, size, int64_t(random() % 100));
                    break;
                }
                case 2:
                    if (size > 20)
                        items->move_last_over(random() % size);
                    break;
                case 3:
                    if (size > 20)
                        items->remove(random() % size);
                    break;
                default:
                    if (size) {
                        const size_t row = random() % size;
                        items->set_int(1, row, items->get_int(1, row) + 1 + int64_t(random() % 50));
                    }
            }
        }
        ombix->commit_transaction();
        shared.versions[slot] = ombix->shared_group()->get_number_of_versions();
        ++shared.progress[slot];
    }
}

// Watches the items of a large value until killed, counting its deliveries in
// `slot`: killed while its notifier follows commits as well as while it
// waits, its handle and notifier reading older versions than the newest.
int watch_until_killed(const std::string& path, Shared& shared, int slot)
{
    SharedOmbix ombix = Ombix::get_shared_ombix(config_for(path));
    TableRef items = ObjectStore::table_for_object_type(ombix->read_group(), "Item");
    Results results(ombix, Query(*items).greater(1, int64_t(30)));
    CallbackToken token = results.add_notification_callback(
        [&](const CollectionChangeSet&, std::exception_ptr) { ++shared.progress[slot]; });
    auto loop = util::EventLoop::current();
    for (;;)
        loop->run_once(1s);
}

// One watched result set: the rows and values of its last delivery.
struct Watched {
    const char* name;
    Results results;
    std::vector<uint64_t> ids;
    std::map<int64_t, int64_t> values;
    bool seen = false;

    void read(std::vector<uint64_t>& ids_out, std::map<int64_t, int64_t>& values_out)
    {
        ids_out.clear();
        values_out.clear();
        for (int64_t id : test::ids_of(results))
            ids_out.push_back(uint64_t(id));
        for (size_t i = 0; i < results.size(); ++i) {
            RowExpr row = results.get(i);
            values_out[row.get_table()->get_int(0, row.get_index())] = row.get_table()->get_int(1, row.get_index());
        }
    }
};

void record_failure(Shared& shared, const std::string& what)
{
    if (shared.failures++ == 0)
        std::strncpy(shared.first_failure, what.c_str(), sizeof(shared.first_failure) - 1);
}

// Watches every item sorted by id and the items of a small value in table
// order, until told to stop; then checks that the last delivery left each at
// the rows of the newest version.
int watch(const std::string& path, Shared& shared)
{
    SharedOmbix ombix = Ombix::get_shared_ombix(config_for(path));
    TableRef items = ObjectStore::table_for_object_type(ombix->read_group(), "Item");
    Watched watched[] = {
        {"sorted", Results(ombix, *items).sort({{"id", true}}), {}, {}},
        {"query", Results(ombix, Query(*items).less(1, int64_t(60))), {}, {}},
    };
    std::vector<CallbackToken> tokens;
    for (Watched& w : watched) {
        tokens.push_back(w.results.add_notification_callback([&](const CollectionChangeSet& cs, std::exception_ptr e) {
            if (e) {
                record_failure(shared, std::string(w.name) + ": an error was delivered");
                return;
            }
            std::vector<uint64_t> ids;
            std::map<int64_t, int64_t> values;
            w.read(ids, values);
            if (w.seen) {
                ++shared.deliveries;
                auto ok = test::turns_into(cs, w.ids, ids,
                                           [&](uint64_t id) { return w.values.at(int64_t(id)) != values.at(int64_t(id)); },
                                           false);
                if (!ok)
                    record_failure(shared, std::string(w.name) + ": " + ok.message());
            }
            w.seen = true;
            w.ids = std::move(ids);
            w.values = std::move(values);
        }));
    }
    auto loop = util::EventLoop::current();
    if (!loop->run_until([&] { return watched[0].seen && watched[1].seen; }, step_limit))
        return 3;
    shared.watching = true;
    while (!shared.stop)
        loop->run_once(20ms);
    ombix->refresh();
    for (Watched& w : watched) {
        std::vector<uint64_t> ids;
        std::map<int64_t, int64_t> values;
        w.read(ids, values);
        if (ids != w.ids || values != w.values)
            record_failure(shared, std::string(w.name) + ": the last delivery left " + test::show(w.ids) +
                                       ", the newest version has " + test::show(ids));
    }
    return 0;
}

class SharedOmbixKillTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        disable_sync_to_disk();
        m_dir = test::make_temp_dir("ombix_kill_os_");
        m_path = m_dir + "/db.ombix";
        m_shared = test::map_shared<Shared>();
        m_shared->next_id = 1;
    }
    void TearDown() override
    {
        test::unmap_shared(m_shared);
        util::remove_dir_recursive(m_dir);
    }

    // Slots below max_writers are writers, max_writers the watcher killed.
    pid_t start(int slot, uint64_t seed)
    {
        const std::string path = m_path;
        Shared& shared = *m_shared;
        if (slot == max_writers)
            return test::fork_child([&] { return watch_until_killed(path, shared, slot); });
        return test::fork_child([&] { return write_until_killed(path, shared, slot, seed); });
    }

    std::string m_dir, m_path;
    Shared* m_shared = nullptr;
};

// The test process itself never opens the file: every session is a forked
// child's, so none inherits another's coordinator or notifier thread.
TEST_P(SharedOmbixKillTest, KilledWritersAndWatchersLeaveOpeningQuickFileSmallAndChangeSetsRight)
{
    const int writers = GetParam();
    ASSERT_LE(writers, max_writers);
    const char* env = std::getenv("OMBIX_KILL_ROUNDS");
    const int rounds = env ? std::atoi(env) : 15;
    const uint64_t seed = test::test_seed();
    std::mt19937_64 random(seed);
    const std::string path = m_path;
    Shared& shared = *m_shared;

    ASSERT_EQ(test::wait_child(test::fork_child([&] {
                  SharedOmbix ombix = Ombix::get_shared_ombix(config_for(path));
                  ombix->begin_transaction();
                  TableRef items = ObjectStore::table_for_object_type(ombix->read_group(), "Item");
                  for (int i = 0; i < 40; ++i) {
                      items->insert_empty_row(size_t(i));
                      items->set_int(0, size_t(i), shared.next_id++);
                      items->set_int(1, size_t(i), i);
                  }
                  ombix->commit_transaction();
                  return 0;
              })),
              0);
    const pid_t watcher = test::fork_child([&] {
        ::alarm(0);
        return watch(path, shared);
    });
    while (!shared.watching && ::waitpid(watcher, nullptr, WNOHANG) == 0)
        std::this_thread::sleep_for(1ms);

    // The writers' slots, then the watcher that is killed.
    std::vector<int> slots;
    for (int i = 0; i < writers; ++i)
        slots.push_back(i);
    slots.push_back(max_writers);
    std::vector<pid_t> running;
    std::vector<int64_t> progress_at_start;
    for (int slot : slots) {
        progress_at_start.push_back(shared.progress[slot]);
        running.push_back(start(slot, random()));
    }
    int hangs = 0, failed_opens = 0, kills = 0, watcher_kills = 0;
    // On a loaded machine a writer may die before it commits at all: go on past
    // the rounds asked for while the watcher has checked no delivery (under a
    // sanitizer and load it may still see none; the reopen checks stand alone).
    const auto more_rounds = [&](int round) {
        return round < rounds || (shared.deliveries == 0 && round < 10 * rounds);
    };
    for (int round = 0; more_rounds(round) && shared.failures == 0; ++round, ++kills) {
        const size_t victim = random() % running.size();
        const int slot = slots[victim];
        // Every other kill lands while the victim commits (or its notifier
        // delivers) rather than while it opens the file, which under a
        // sanitizer can take longer than the sleep below.
        if (round % 2) {
            const auto end = std::chrono::steady_clock::now() + step_limit;
            while (shared.progress[slot] == progress_at_start[victim] && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 15000));
        ::kill(running[victim], SIGKILL);
        const int code = test::wait_child(running[victim]);
        if (code != 128 + SIGKILL) {
            ADD_FAILURE() << "round " << round << ": slot " << slot << " ended with " << code
                          << " before it was killed";
            break;
        }
        watcher_kills += slot == max_writers;
        const int opened = wait_child_for(test::fork_child([&] {
                                              SharedOmbix ombix = Ombix::get_shared_ombix(config_for(path));
                                              ombix->begin_transaction();
                                              ombix->cancel_transaction();
                                              return 0;
                                          }),
                                          step_limit);
        if (opened == -1)
            ++hangs;
        else if (opened != 0)
            ++failed_opens;
        if (opened != 0)
            ADD_FAILURE() << "round " << round << ": reopening " << (opened == -1 ? "hung" : "failed") << " after a kill";
        // One hang tells enough; waiting out more would outlast the test's time.
        if (opened == -1)
            break;
        progress_at_start[victim] = shared.progress[slot];
        running[victim] = start(slot, random());
    }
    // The writers go; the watcher that is killed stays for the end below.
    for (size_t i = 0; i < running.size(); ++i) {
        if (slots[i] != max_writers) {
            ::kill(running[i], SIGKILL);
            test::wait_child(running[i]);
        }
    }
    shared.stop = true;
    EXPECT_EQ(wait_child_for(watcher, step_limit), 0);

    // One writer that lives on sees the watcher alive, then the watcher is
    // killed at a random moment: the writer's later commits reuse the space
    // of the versions before rather than keep them all for the dead watcher.
    // Each commit costs a large value: kept, 400 of them grow the file by 6 MB.
    const int64_t commits_at_start = shared.progress[0];
    const int64_t deliveries_at_start = shared.progress[max_writers];
    const pid_t writer = start(0, random());
    // Each wait has its own limit: on a loaded machine the hundreds of
    // commits asked for take seconds, and one limit for all left the last
    // wait little.
    auto wait_until = [&](const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + step_limit;
        while (!done() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        return done();
    };
    EXPECT_TRUE(wait_until([&] {
        return shared.progress[0] > commits_at_start && shared.progress[max_writers] > deliveries_at_start;
    })) << "the watcher had no delivery of the writer's commits";
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
    ::kill(running.back(), SIGKILL);
    EXPECT_EQ(test::wait_child(running.back()), 128 + SIGKILL);
    const int64_t commits_at_kill = shared.progress[0];
    // Past the few commits a writer may take to find the dead.
    EXPECT_TRUE(wait_until([&] { return shared.progress[0] >= commits_at_kill + 40; }));
    const uint64_t size_before = util::File(path).get_size();
    EXPECT_TRUE(wait_until([&] { return shared.progress[0] >= commits_at_kill + 440; }));
    const uint64_t size_after = util::File(path).get_size();
    const uint64_t versions = shared.versions[0];
    ::kill(writer, SIGKILL);
    test::wait_child(writer);

    std::printf("%d writer(s): %d kills (%d of a watcher), %d reopens hung, %d failed, %lld change sets checked, "
                "file %llu KB, then %llu KB after 400 commits holding %llu versions\n",
                writers, kills, watcher_kills, hangs, failed_opens, (long long)shared.deliveries.load(),
                (unsigned long long)size_before / 1024, (unsigned long long)size_after / 1024,
                (unsigned long long)versions);
    EXPECT_EQ(hangs, 0);
    EXPECT_EQ(failed_opens, 0);
    EXPECT_EQ(shared.failures.load(), 0) << shared.first_failure << "\nseed " << seed;
    // Only the writer reads: a few versions, not every one since the kill.
    EXPECT_LT(versions, 40u);
    EXPECT_LT(size_after, size_before + 4 * 1024 * 1024);
}

INSTANTIATE_TEST_SUITE_P(Writers, SharedOmbixKillTest, ::testing::Values(1, 2));

// A process watching a result set, its handle still reading the version it
// opened at, is killed after a long-lived writer has seen it alive: the
// writer's later commits of large values reuse the space of the versions
// before, rather than keep every one of them for the dead watcher.
TEST(SharedOmbixKilledWatcher, GivesBackTheVersionItHeld)
{
    struct Stages {
        std::atomic<int> stage;
        std::atomic<uint64_t> size_before, size_after;
    };
    const std::string dir = test::make_temp_dir("ombix_watcher_");
    const std::string path = dir + "/db.ombix";
    Stages& shared = *test::map_shared<Stages>();
    auto config = [&] {
        Ombix::Config c;
        c.path = path;
        c.schema = Schema{ObjectSchema("Blob", {{"value", PropertyType::Data}})};
        c.schema_version = 1;
        return c;
    };
    auto wait_for = [&](int stage) {
        const auto end = std::chrono::steady_clock::now() + step_limit;
        while (shared.stage < stage && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        return shared.stage >= stage;
    };

    const pid_t writer = test::fork_child([&] {
        SharedOmbix ombix = Ombix::get_shared_ombix(config());
        std::string value(100 * 1000, 'a');
        auto put = [&] {
            ombix->begin_transaction();
            TableRef blobs = ObjectStore::table_for_object_type(ombix->read_group(), "Blob");
            if (blobs->size() == 0)
                blobs->insert_empty_row(0);
            ++value[0];
            blobs->set_binary(0, 0, BinaryData(value.data(), value.size()));
            ombix->commit_transaction();
        };
        put();
        shared.stage = 1;
        if (!wait_for(2))
            return 3;
        for (int i = 0; i < 5; ++i)
            put();
        shared.stage = 3;
        if (!wait_for(4))
            return 4;
        shared.size_before = util::File(path).get_size();
        for (int i = 0; i < 300; ++i)
            put();
        shared.size_after = util::File(path).get_size();
        return 0;
    });
    ASSERT_TRUE(wait_for(1));
    const pid_t watcher = test::fork_child([&] {
        SharedOmbix ombix = Ombix::get_shared_ombix(config());
        Results blobs(ombix, *ObjectStore::table_for_object_type(ombix->read_group(), "Blob"));
        bool delivered = false;
        CallbackToken token =
            blobs.add_notification_callback([&](const CollectionChangeSet&, std::exception_ptr) { delivered = true; });
        if (!util::EventLoop::current()->run_until([&] { return delivered; }, step_limit))
            return 3;
        // The handle keeps its read transaction; its notifier thread goes on.
        shared.stage = 2;
        ::pause();
        return 0;
    });
    EXPECT_TRUE(wait_for(3));
    ::kill(watcher, SIGKILL);
    EXPECT_EQ(test::wait_child(watcher), 128 + SIGKILL);
    shared.stage = 4;
    EXPECT_EQ(test::wait_child(writer), 0);
    EXPECT_LT(shared.size_after.load(), shared.size_before.load() + 4 * 1024 * 1024);
    test::unmap_shared(&shared);
    util::remove_dir_recursive(dir);
}

} // namespace
