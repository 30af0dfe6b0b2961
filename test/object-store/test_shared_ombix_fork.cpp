// A process that forks without exec after it opened a file through the object
// store, as prefork servers and worker pools do: the child ends whatever way a
// program ends with the handle it inherited, every call of that handle is
// refused with an error that says what to do, and the child opens the path
// itself and works, also while a thread of the parent writes.
//
// Not run under ThreadSanitizer (their suites do not end in "Concurrent"): it
// refuses a child of a threaded process that starts threads of its own, which
// every handle with change notifications does.

#include "core/exceptions.hpp"
#include "core/query/query.hpp"
#include "core/table/row.hpp"
#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/event_loop.hpp"
#include "core/util/file.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/list.hpp"
#include "object-store/src/object.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/results.hpp"
#include "object-store/src/shared_ombix.hpp"
#include "test/support/fork_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace ombix;

namespace {

using test::fork_child;
using test::fork_child_that_exits;
using test::wait_child_for;

// Far above what a child here takes on a loaded machine under a sanitizer.
constexpr int child_limit_ms = 20000;

// Ended by exit() in a child: its destructor runs there.
SharedOmbix g_handle;

enum class Stage { idle, reading, writing };

const char* name_of(Stage stage)
{
    return stage == Stage::idle ? "idle" : stage == Stage::reading ? "reading" : "writing";
}

class SharedOmbixForkedChild : public ::testing::Test {
protected:
    void SetUp() override
    {
        disable_sync_to_disk();
        m_dir = test::make_temp_dir("ombix_fork_");
        m_path = m_dir + "/db.ombix";
    }
    void TearDown() override
    {
        g_handle.reset();
        _impl::OmbixCoordinator::clear_all_caches();
        util::remove_dir_recursive(m_dir);
    }

    Ombix::Config config() const
    {
        Ombix::Config c;
        c.path = m_path;
        c.schema = Schema{ObjectSchema("Person", {{"id", PropertyType::Int}})};
        c.schema_version = 1;
        return c;
    }

    static void add_person(Ombix& ombix)
    {
        ombix.begin_transaction();
        TableRef table = ObjectStore::table_for_object_type(ombix.read_group(), "Person");
        table->insert_empty_row(table->size());
        ombix.commit_transaction();
    }
    static size_t persons(Ombix& ombix)
    {
        return ObjectStore::table_for_object_type(ombix.read_group(), "Person")->size();
    }

    // A handle of the path in the given stage.
    SharedOmbix open_in(Stage stage)
    {
        SharedOmbix ombix = Ombix::get_shared_ombix(config());
        if (stage == Stage::reading)
            persons(*ombix);
        if (stage == Stage::writing)
            ombix->begin_transaction();
        return ombix;
    }

    // Ends the handle's transaction, commits one more person and reads the
    // count: the parent's handle works on, whatever its child did.
    static void check_parent_goes_on(Ombix& ombix)
    {
        if (ombix.is_in_transaction())
            ombix.commit_transaction();
        ombix.refresh();
        const size_t before = persons(ombix);
        add_person(ombix);
        EXPECT_EQ(persons(ombix), before + 1);
    }

    std::string m_dir, m_path;
};

// A child that ends as a program does with a handle it inherited: it returns
// from main (the handle on its stack goes, then exit() runs the destructors of
// static objects), unwinds a scope that held the handle, or calls exit() while
// a global holds it. Each ends at once, whatever the parent's handle was doing.
TEST_F(SharedOmbixForkedChild, AChildEndsWithTheHandleItInherited)
{
    enum class End { returns_from_main, unwinds, exit_with_global };
    const struct {
        End end;
        const char* name;
    } ends[] = {{End::returns_from_main, "returns from main"},
                {End::unwinds, "unwinds"},
                {End::exit_with_global, "exit() with a global handle"}};
    for (Stage stage : {Stage::idle, Stage::reading, Stage::writing}) {
        for (const auto& end : ends) {
            SCOPED_TRACE(std::string(end.name) + ", the parent " + name_of(stage));
            SharedOmbix handle = open_in(stage);
            if (end.end == End::exit_with_global)
                g_handle = handle;
            const pid_t child = fork_child_that_exits([&]() -> int {
                // The child's only holds of the handle are the ones it ends.
                SharedOmbix mine = std::move(handle);
                switch (end.end) {
                    case End::returns_from_main:
                        return 0;
                    case End::unwinds:
                        try {
                            SharedOmbix held = std::move(mine);
                            throw std::runtime_error("unwinding");
                        }
                        catch (const std::runtime_error&) {
                        }
                        return 0;
                    case End::exit_with_global:
                        mine.reset();
                        std::exit(0);
                }
                return 1;
            });
            EXPECT_EQ(wait_child_for(child, child_limit_ms), 0);
            g_handle.reset();
            check_parent_goes_on(*handle);
        }
    }
}

// Every call of an inherited handle is refused with an error that names the
// opener and says what a forked child does; none ends the child with a signal
// or stalls it. The child then lets the handle go.
TEST_F(SharedOmbixForkedChild, AnInheritedHandleRefusesEveryCall)
{
    const struct {
        const char* name;
        void (*call)(Ombix&);
    } calls[] = {
        {"read_group", [](Ombix& o) { o.read_group(); }},
        {"refresh", [](Ombix& o) { o.refresh(); }},
        {"begin_transaction", [](Ombix& o) { o.begin_transaction(); }},
        {"commit_transaction", [](Ombix& o) { o.commit_transaction(); }},
        {"close", [](Ombix& o) { o.close(); }},
    };
    for (Stage stage : {Stage::idle, Stage::reading, Stage::writing}) {
        for (const auto& call : calls) {
            SCOPED_TRACE(std::string(call.name) + ", the parent " + name_of(stage));
            SharedOmbix handle = open_in(stage);
            const pid_t child = fork_child([&] {
                SharedOmbix mine = std::move(handle);
                try {
                    call.call(*mine);
                }
                catch (const WrongProcess& e) {
                    const std::string text = e.what();
                    const bool says_it = text.find("belongs to the process that opened it") != std::string::npos &&
                                         text.find("a forked child opens the file itself") != std::string::npos &&
                                         text.find(m_path) != std::string::npos;
                    if (!says_it)
                        fprintf(stderr, "child: %s\n", e.what());
                    return says_it ? 0 : 3;
                }
                return 4; // not refused
            });
            EXPECT_EQ(wait_child_for(child, child_limit_ms), 0);
            check_parent_goes_on(*handle);
        }
    }
}

// A child opens the path its parent holds through the object store: it gets a
// handle of its own, not one of the parent's, and reads and writes.
TEST_F(SharedOmbixForkedChild, AChildOpensThePathItself)
{
    for (Stage stage : {Stage::idle, Stage::reading, Stage::writing}) {
        SCOPED_TRACE(std::string("the parent ") + name_of(stage));
        SharedOmbix handle = open_in(stage);
        const size_t before = persons(*Ombix::get_shared_ombix(config()));
        const pid_t child = fork_child([&] {
            SharedOmbix own = Ombix::get_shared_ombix(config());
            if (own == handle)
                return 3;
            // The parent's write would keep the child's waiting.
            if (stage == Stage::writing)
                return 0;
            add_person(*own);
            own->refresh();
            return persons(*own) == before + 1 ? 0 : 4;
        });
        EXPECT_EQ(wait_child_for(child, child_limit_ms), 0);
        const size_t by_child = stage == Stage::writing ? 0 : 1;
        if (handle->is_in_transaction())
            handle->commit_transaction();
        handle->refresh();
        SharedOmbix fresh = Ombix::get_shared_ombix(config());
        EXPECT_EQ(persons(*handle), persons(*fresh));
        EXPECT_EQ(persons(*handle), before + by_child);
    }
}

// A child forked while a wake-up of its parent's handle is pending opens the
// path itself and runs its thread's loop until its own handle delivers its
// change: that loop is the child's own, so the parent's wake-up neither runs
// there (where the parent's handle refuses every call) nor goes astray.
TEST_F(SharedOmbixForkedChild, AChildRunsALoopOfItsOwnForItsHandle)
{
    auto listen = [](SharedOmbix& ombix, Results& results, size_t& seen) {
        results = Results(ombix, *ObjectStore::table_for_object_type(ombix->read_group(), "Person"));
        return results.add_notification_callback(
            [&](const CollectionChangeSet&, std::exception_ptr error) { seen = error ? 0 : results.size(); });
    };
    SharedOmbix handle = Ombix::get_shared_ombix(config());
    Results all;
    size_t seen = size_t(-1);
    CallbackToken token = listen(handle, all, seen);
    std::shared_ptr<util::EventLoop> loop = util::EventLoop::current();
    ASSERT_TRUE(loop->run_until([&] { return seen == 0; }, std::chrono::seconds(10)));
    handle->coordinator()->wake_handle(*handle);
    const pid_t child = fork_child([&] {
        SharedOmbix own = Ombix::get_shared_ombix(config());
        Results mine;
        size_t mine_seen = size_t(-1);
        CallbackToken own_token = listen(own, mine, mine_seen);
        add_person(*own);
        try {
            return util::EventLoop::current()->run_until([&] { return mine_seen == 1; }, std::chrono::seconds(10))
                       ? 0
                       : 3;
        }
        catch (const WrongProcess& e) {
            fprintf(stderr, "child: %s\n", e.what());
            return 4;
        }
    });
    EXPECT_EQ(wait_child_for(child, child_limit_ms), 0);
    EXPECT_TRUE(loop->run_until([&] { return seen == 1; }, std::chrono::seconds(10)));
}

// A pool of workers forked while the parent holds a handle and a thread of it
// writes in a loop: each worker opens the path, reads and writes, and returns
// from main; every one ends within the limit.
TEST_F(SharedOmbixForkedChild, APoolForkedBesideAWritingThread)
{
    SharedOmbix held = Ombix::get_shared_ombix(config());
    std::atomic<bool> stop{false};
    std::atomic<size_t> thread_commits{0};
    std::thread writer([&] {
        SharedOmbix own = Ombix::get_shared_ombix(config());
        while (!stop.load()) {
            add_person(*own);
            ++thread_commits;
        }
    });
    // The workers fork while it writes, not while it (and its handle's
    // notifier thread) still starts.
    while (thread_commits.load() == 0)
        std::this_thread::yield();
    constexpr int waves = 6;
    constexpr int per_wave = 6;
    size_t worker_commits = 0;
    for (int wave = 0; wave < waves; ++wave) {
        std::vector<pid_t> workers;
        for (int i = 0; i < per_wave; ++i) {
            workers.push_back(fork_child([&] {
                SharedOmbix own = Ombix::get_shared_ombix(config());
                persons(*own);
                add_person(*own);
                return 0;
            }));
        }
        for (pid_t worker : workers) {
            const int rc = wait_child_for(worker, child_limit_ms);
            EXPECT_EQ(rc, 0) << "wave " << wave << (rc == -1 ? ": the worker hung" : "");
            worker_commits += rc == 0;
        }
    }
    stop = true;
    writer.join();
    held->refresh();
    EXPECT_EQ(persons(*held), thread_commits.load() + worker_commits);
}

// Children forked while a thread of the parent writes through its handle and
// has that handle's notifications delivered (the listener runs the notifiers,
// the thread takes their changes in) let go of the result sets, lists,
// objects and callback tokens of that handle they inherited, and end: none
// waits for a mutex that a thread it does not have held at the fork.
TEST_F(SharedOmbixForkedChild, AChildLetsGoOfCollectionsWhileTheParentDelivers)
{
    Ombix::Config c = config();
    c.schema = Schema{ObjectSchema(
        "Person", {{"id", PropertyType::Int}, Property("friends", PropertyType::Object | PropertyType::Array, "Person")})};
    struct Inherited {
        std::unique_ptr<Results> sorted;
        std::unique_ptr<Results> all;
        std::unique_ptr<List> friends;
        std::unique_ptr<Object> person;
        std::vector<CallbackToken> tokens;
    } inherited;
    // Enough rows that handing a run's view over takes a while.
    constexpr size_t rows = 20000;
    std::atomic<bool> ready{false}, stop{false};
    std::atomic<size_t> deliveries{0};
    std::thread deliverer([&] {
        SharedOmbix own = Ombix::get_shared_ombix(c);
        TableRef table = ObjectStore::table_for_object_type(own->read_group(), "Person");
        const size_t friends_col = table->get_column_index("friends");
        own->begin_transaction();
        table->insert_empty_row(0, rows);
        for (size_t i = 0; i < rows; ++i)
            table->set_int(0, i, int64_t(rows - i));
        LinkViewRef links = table->get_linklist(friends_col, 0);
        for (size_t i = 0; i < 2000; ++i)
            links->insert(i, i);
        own->commit_transaction();
        auto count = [&](const CollectionChangeSet&, std::exception_ptr) { ++deliveries; };
        inherited.all = std::make_unique<Results>(own, *table);
        inherited.sorted = std::make_unique<Results>(inherited.all->sort({{"id", true}}));
        inherited.friends = std::make_unique<List>(own, *table, friends_col, 0);
        inherited.person = std::make_unique<Object>(own, "Person", 1);
        inherited.tokens.push_back(inherited.sorted->add_notification_callback(count));
        inherited.tokens.push_back(inherited.all->add_notification_callback(count));
        inherited.tokens.push_back(inherited.friends->add_notification_callback(count));
        ready = true;
        for (int64_t round = 0; !stop.load(); ++round) {
            own->begin_transaction();
            table->set_int(0, size_t(round) % rows, round);
            own->commit_transaction();
            own->refresh();
        }
        inherited = {};
    });
    while (!ready.load())
        std::this_thread::yield();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int forks = 0;
    while (std::chrono::steady_clock::now() < until) {
        const pid_t child = fork_child([&] {
            inherited.tokens.clear();
            inherited.sorted.reset();
            inherited.all.reset();
            inherited.friends.reset();
            inherited.person.reset();
            return 0;
        });
        const int rc = wait_child_for(child, 5000);
        ++forks;
        if (rc != 0) {
            ADD_FAILURE() << "fork " << forks << (rc == -1 ? ": the child hung" : ": the child failed");
            break;
        }
    }
    stop = true;
    deliverer.join();
    EXPECT_GT(deliveries.load(), 0u);
}


// Children forked while a thread of the parent works on a table through its
// handle, holding that table's accessor registry lock much of the time (it
// takes row accessors and moves rows under a listed view), let go of the
// result sets, list, object and callback tokens of that handle they
// inherited, one token the last holder of its notifier, and end: none waits
// for the registry lock that the thread it does not have held at the fork.
TEST_F(SharedOmbixForkedChild, AChildLetsGoOfAccessorsOfATableAParentThreadWorksOn)
{
    Ombix::Config c = config();
    c.schema = Schema{ObjectSchema(
        "Person", {{"id", PropertyType::Int}, Property("friends", PropertyType::Object | PropertyType::Array, "Person")})};
    struct Inherited {
        std::unique_ptr<Results> all;
        std::unique_ptr<Results> filtered;
        std::unique_ptr<List> friends;
        std::unique_ptr<Object> person;
        std::vector<CallbackToken> tokens;
        // Its result set is gone, and the coordinator let go of its notifier.
        CallbackToken last_holder{nullptr, 0};
    } inherited;
    constexpr size_t rows = 200;
    std::atomic<bool> ready{false}, stop{false};
    std::thread worker([&] {
        SharedOmbix own = Ombix::get_shared_ombix(c);
        TableRef table = ObjectStore::table_for_object_type(own->read_group(), "Person");
        const size_t friends_col = table->get_column_index("friends");
        own->begin_transaction();
        table->insert_empty_row(0, rows);
        for (size_t i = 0; i < rows; ++i)
            table->set_int(0, i, int64_t(i));
        LinkViewRef links = table->get_linklist(friends_col, 0);
        for (size_t i = 0; i < rows; ++i)
            links->insert(i, i);
        own->commit_transaction();
        auto ignore = [](const CollectionChangeSet&, std::exception_ptr) {};
        {
            Results gone(own, *table);
            inherited.last_holder = gone.add_notification_callback(ignore);
            own->refresh();
        }
        // The listener lets go of the notifier at its next run.
        while (own->coordinator()->notifier_count() != 0) {
            add_person(*own);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        inherited.all = std::make_unique<Results>(own, *table);
        inherited.filtered = std::make_unique<Results>(own, Query(*table).greater(0, int64_t(rows / 2)));
        inherited.friends = std::make_unique<List>(own, *table, friends_col, 0);
        inherited.person = std::make_unique<Object>(own, "Person", 1);
        inherited.tokens.push_back(inherited.filtered->add_notification_callback(ignore));
        inherited.tokens.push_back(inherited.friends->add_notification_callback(ignore));
        // Their views are listed with the table.
        inherited.all->size();
        inherited.filtered->size();
        ready = true;
        while (!stop.load()) {
            for (int round = 0; round < 100; ++round) {
                for (size_t i = 0; i < rows; ++i)
                    RowAccessor row(*table, i);
            }
            own->begin_transaction();
            table->insert_empty_row(rows / 2, 10);
            for (int i = 0; i < 10; ++i)
                table->move_last_over(rows / 2);
            own->commit_transaction();
        }
        inherited = {};
    });
    while (!ready.load())
        std::this_thread::yield();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int forks = 0;
    while (std::chrono::steady_clock::now() < until) {
        const pid_t child = fork_child([&] {
            inherited.last_holder = CallbackToken(nullptr, 0);
            inherited.tokens.clear();
            inherited.all.reset();
            inherited.filtered.reset();
            inherited.friends.reset();
            inherited.person.reset();
            return 0;
        });
        const int rc = wait_child_for(child, 5000);
        ++forks;
        if (rc != 0) {
            ADD_FAILURE() << "fork " << forks << (rc == -1 ? ": the child hung" : ": the child failed");
            break;
        }
    }
    stop = true;
    worker.join();
}

} // unnamed namespace
