#include "object-store/src/impl/external_commit_helper.hpp"

#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/event_loop.hpp"
#include "core/util/file.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/results.hpp"
#include "object-store/src/shared_ombix.hpp"
#include "test/support/fork_test_util.hpp"
#include "test/support/path_shapes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ombix;
using namespace std::chrono_literals;

namespace {

class CommitSignalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        disable_sync_to_disk();
        m_dir = test::make_temp_dir("ombix_signal_");
        m_path = m_dir + "/db.ombix";
    }
    void TearDown() override
    {
        _impl::OmbixCoordinator::clear_all_caches();
        util::remove_dir_recursive(m_dir);
    }
    Ombix::Config config() const
    {
        return config_at(m_path);
    }
    static Ombix::Config config_at(const std::string& path)
    {
        Ombix::Config c;
        c.path = path;
        c.schema = Schema{ObjectSchema("Person", {{"id", PropertyType::Int}})};
        c.schema_version = 1;
        return c;
    }
    static void add_row(Ombix& ombix)
    {
        ombix.begin_transaction();
        TableRef table = ObjectStore::table_for_object_type(ombix.read_group(), "Person");
        table->insert_empty_row(table->size());
        ombix.commit_transaction();
    }

    std::string m_dir, m_path;
};
using CommitSignalConcurrent = CommitSignalTest;

// A handle whose listener counts what it heard: the rows it read at its
// latest call.
struct ListenedHandle {
    explicit ListenedHandle(const Ombix::Config& c)
        : ombix(Ombix::get_shared_ombix(c))
        , persons(ombix, *ObjectStore::table_for_object_type(ombix->read_group(), "Person"))
        , token(persons.add_notification_callback([this](const CollectionChangeSet&, std::exception_ptr error) {
            heard = error ? size_t(-1) : persons.size();
        }))
    {
    }
    SharedOmbix ombix;
    Results persons;
    size_t heard = size_t(-1);
    CallbackToken token;
};

bool run_until_heard(std::initializer_list<const ListenedHandle*> handles, size_t rows)
{
    return util::EventLoop::current()->run_until(
        [&] {
            for (const ListenedHandle* h : handles) {
                if (h->heard != rows)
                    return false;
            }
            return true;
        },
        10s);
}

TEST_F(CommitSignalTest, PipeBesideTheFileIsAPrivateFifoThatOutlivesTheHandles)
{
    SharedOmbix ombix = Ombix::get_shared_ombix(config());
    struct stat st;
    ASSERT_EQ(::stat((m_path + ".note").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ombix->close();
    ombix.reset();
    _impl::OmbixCoordinator::clear_all_caches();
    EXPECT_EQ(::stat((m_path + ".note").c_str(), &st), 0);
    // An existing pipe is used again.
    EXPECT_NO_THROW(Ombix::get_shared_ombix(config()));
}

TEST_F(CommitSignalTest, NoPipeWithoutAutomaticNotifications)
{
    Ombix::Config c = config();
    c.automatic_change_notifications = false;
    SharedOmbix ombix = Ombix::get_shared_ombix(c);
    struct stat st;
    EXPECT_NE(::stat((m_path + ".note").c_str(), &st), 0);
}

TEST_F(CommitSignalTest, PlantedPipeNamesAreRefused)
{
    const std::string note = m_path + ".note";
    const std::string target = m_dir + "/elsewhere";
    ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    // A link to a pipe elsewhere, then a plain file: neither is followed or used.
    ASSERT_EQ(::symlink(target.c_str(), note.c_str()), 0);
    for (int round = 0; round < 2; ++round) {
        try {
            Ombix::get_shared_ombix(config());
            ADD_FAILURE() << "round " << round;
        }
        catch (const OmbixFileException& e) {
            EXPECT_EQ(e.kind(), OmbixFileException::Kind::AccessError);
            EXPECT_EQ(e.path(), m_path);
        }
        _impl::OmbixCoordinator::clear_all_caches();
        ::unlink(note.c_str());
        int fd = ::open(note.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_NE(fd, -1);
        ::close(fd);
    }
}

TEST_F(CommitSignalTest, FullPipeIsDrainedByTheWriter)
{
    SharedOmbix ombix = Ombix::get_shared_ombix(config());
    auto coordinator = _impl::OmbixCoordinator::get_existing_coordinator(m_path);
    ASSERT_TRUE(coordinator);
    // Far more bytes than a pipe holds; nobody reads them.
    for (int i = 0; i < 200000; ++i)
        coordinator->notify_others();
    // The pipe still carries commits to the listener.
    TableRef table = ObjectStore::table_for_object_type(ombix->read_group(), "Person");
    std::thread writer([c = config()] {
        SharedOmbix other = Ombix::get_shared_ombix(c);
        add_row(*other);
    });
    writer.join();
    EXPECT_TRUE(util::EventLoop::current()->run_until([&] { return table->size() == 1; }, 10s));
}

TEST_F(CommitSignalTest, EveryCommitOfAnotherProcessWakesThisOne)
{
    constexpr int commits = 2000;
    int go[2], ack[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(ack), 0);
    const Ombix::Config c = config();
    pid_t child = test::fork_child([&] {
        // Only the parent writes: once it gives up, reads end instead of waiting.
        ::close(go[1]);
        ::close(ack[1]);
        char byte;
        if (::read(go[0], &byte, 1) != 1)
            return 3;
        SharedOmbix other = Ombix::get_shared_ombix(c);
        for (int i = 0; i < commits; ++i) {
            // The watchdog bounds one step, not the whole run: a slow machine
            // takes well over a minute for all of them.
            ::alarm(60);
            add_row(*other);
            if (::read(ack[0], &byte, 1) != 1)
                return 4;
        }
        return 0;
    });
    SharedOmbix ombix = Ombix::get_shared_ombix(config());
    TableRef table = ObjectStore::table_for_object_type(ombix->read_group(), "Person");
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    auto loop = util::EventLoop::current();
    for (int i = 1; i <= commits; ++i) {
        // Nothing but the commit signal moves this handle.
        if (!loop->run_until([&] { return table->size() == size_t(i); }, 10s)) {
            ADD_FAILURE() << "commit " << i << " woke nothing";
            break;
        }
        ASSERT_EQ(::write(ack[1], "a", 1), 1);
    }
    for (int fd : {go[0], go[1], ack[0], ack[1]})
        ::close(fd);
    EXPECT_EQ(test::wait_child(child), 0);
}

// The pipe leaves its name while processes have the file open: those open
// already and one that opens it afterwards (and finds no pipe, or another)
// each hear every other one's commits.
TEST_F(CommitSignalTest, ProcessesFollowThePipeWhenItLeavesItsName)
{
    constexpr int processes = 3, late = 2;
    struct Shared {
        std::atomic<int> ready[processes];
        std::atomic<int> turn;
        std::atomic<int64_t> seen[processes];
        std::atomic<bool> stop;
    };
    const std::string note = m_path + ".note";
    struct Case {
        const char* what;
        std::function<void()> act;
    };
    const Case cases[] = {
        {"removed", [&] { ASSERT_EQ(::unlink(note.c_str()), 0); }},
        {"renamed away", [&] { ASSERT_EQ(::rename(note.c_str(), (m_dir + "/moved").c_str()), 0); }},
        {"another pipe renamed over it",
         [&] {
             ASSERT_EQ(::mkfifo((m_dir + "/other").c_str(), 0600), 0);
             ASSERT_EQ(::rename((m_dir + "/other").c_str(), note.c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        util::remove_dir_recursive(m_dir);
        ASSERT_EQ(::mkdir(m_dir.c_str(), 0700), 0);
        Shared& shared = *test::map_shared<Shared>();
        shared.turn = -1;
        const Ombix::Config conf = config();
        // Each process commits on its turn and otherwise only looks at what
        // the commit signal brought its handle to.
        auto take_part = [&](int slot) {
            SharedOmbix ombix = Ombix::get_shared_ombix(conf);
            TableRef table = ObjectStore::table_for_object_type(ombix->read_group(), "Person");
            shared.ready[slot] = 1;
            auto loop = util::EventLoop::current();
            bool committed = false;
            while (!shared.stop) {
                loop->run_once(5ms);
                if (shared.turn == slot && !committed) {
                    add_row(*ombix);
                    committed = true;
                }
                shared.seen[slot] = int64_t(table->size());
            }
            return 0;
        };
        auto start = [&](int slot) {
            const pid_t pid = test::fork_child([&] { return take_part(slot); });
            const auto end = std::chrono::steady_clock::now() + 20s;
            while (!shared.ready[slot] && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(1ms);
            EXPECT_TRUE(shared.ready[slot]) << "process " << slot << " did not open the file";
            return pid;
        };
        std::vector<pid_t> pids;
        for (int slot = 0; slot < late; ++slot)
            pids.push_back(start(slot));
        c.act();
        for (int slot = late; slot < processes; ++slot)
            pids.push_back(start(slot));

        // The late one first, then those open before.
        const int order[processes] = {2, 0, 1};
        for (int i = 0; i < processes; ++i) {
            shared.turn = order[i];
            const auto end = std::chrono::steady_clock::now() + 10s;
            auto all_heard = [&] {
                for (int slot = 0; slot < processes; ++slot) {
                    if (shared.seen[slot] != i + 1)
                        return false;
                }
                return true;
            };
            while (!all_heard() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(1ms);
            for (int slot = 0; slot < processes; ++slot)
                EXPECT_EQ(shared.seen[slot].load(), i + 1) << "process " << slot << " after the commit of " << order[i];
            if (!all_heard())
                break;
        }
        shared.stop = true;
        for (pid_t pid : pids)
            EXPECT_EQ(test::wait_child(pid), 0);
        test::unmap_shared(&shared);
        struct stat st;
        ASSERT_EQ(::lstat(note.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
}

// One file opened by two of its paths (test/support/path_shapes.hpp), links
// made before the file included: each handle hears the other's commits and
// reads the latest, in one process (one coordinator) and across two (one pipe).
TEST_F(CommitSignalConcurrent, HandlesOfOneFileByAnyTwoPathsHearEachOther)
{
    test::PathShapes::for_each_pair(m_dir, [&](const test::PathShapes& paths, const test::PathShapes::Pair& pair) {
        SCOPED_TRACE(pair.what);
        ListenedHandle first(config_at(paths.*pair.first));
        Ombix::Config second_config = config_at(paths.*pair.second);
        second_config.cache = false;
        ListenedHandle second(second_config);
        EXPECT_EQ(_impl::OmbixCoordinator::get_existing_coordinator(paths.*pair.first),
                  _impl::OmbixCoordinator::get_existing_coordinator(paths.*pair.second));
        // Another path to the file gives this thread's handle of it, which tells the path that opened it first;
        // one opened outside the cache tells its own.
        const SharedOmbix cached = Ombix::get_shared_ombix(config_at(paths.*pair.second));
        EXPECT_EQ(cached, first.ombix);
        EXPECT_EQ(cached->config().path, paths.*pair.first);
        EXPECT_EQ(second.ombix->config().path, paths.*pair.second);
        ASSERT_TRUE(run_until_heard({&first, &second}, 0));
        add_row(*second.ombix);
        EXPECT_TRUE(run_until_heard({&first, &second}, 1));
        add_row(*first.ombix);
        EXPECT_TRUE(run_until_heard({&first, &second}, 2));
    });
}

TEST_F(CommitSignalTest, ProcessesOfOneFileByAnyTwoPathsHearEachOther)
{
    test::PathShapes::for_each_pair(m_dir, [&](const test::PathShapes& paths, const test::PathShapes::Pair& pair) {
        SCOPED_TRACE(pair.what);
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        // Forked before this process starts any thread; it opens the file
        // after the first path made it.
        const pid_t child = test::fork_child([&] {
            ::close(go[1]);
            char byte;
            if (::read(go[0], &byte, 1) != 1)
                return 3;
            ListenedHandle second(config_at(paths.*pair.second));
            add_row(*second.ombix);
            return run_until_heard({&second}, 2) ? 0 : 4;
        });
        ::close(go[0]);
        {
            ListenedHandle first(config_at(paths.*pair.first));
            ASSERT_EQ(::write(go[1], "g", 1), 1);
            EXPECT_TRUE(run_until_heard({&first}, 1));
            add_row(*first.ombix);
            EXPECT_EQ(test::wait_child(child), 0);
        }
        ::close(go[1]);
    });
}

TEST_F(CommitSignalConcurrent, CommitsOfAnotherThreadWakeThisThreadsHandle)
{
    SharedOmbix ombix = Ombix::get_shared_ombix(config());
    TableRef table = ObjectStore::table_for_object_type(ombix->read_group(), "Person");
    constexpr int commits = 200;
    std::thread writer([c = config()] {
        SharedOmbix other = Ombix::get_shared_ombix(c);
        for (int i = 0; i < commits; ++i)
            add_row(*other);
    });
    EXPECT_TRUE(util::EventLoop::current()->run_until([&] { return table->size() == size_t(commits); }, 20s));
    writer.join();
    // A handle closed meanwhile on its own thread stops its signal: later
    // commits run the listener, which wakes nobody.
    ombix->close();
    std::thread([c = config()] { add_row(*Ombix::get_shared_ombix(c)); }).join();
    util::EventLoop::current()->run_once(20ms);
}

// The system tells the watchers of a removed pipe before its name stops giving
// it, and the more listeners watch it, the longer their telling takes: those
// told first look at the name while it still gives the removed pipe. Every
// listener must still end up on the pipe that the name gives afterwards.
TEST_F(CommitSignalConcurrent, EveryListenerFollowsAPipeRemovedWhileManyWatchIt)
{
    constexpr int listeners = 32, rounds = 3;
    std::vector<std::atomic<int>> calls(listeners);
    std::vector<std::unique_ptr<_impl::ExternalCommitHelper>> helpers;
    for (int i = 0; i < listeners; ++i)
        helpers.push_back(std::make_unique<_impl::ExternalCommitHelper>(m_path, [&calls, i] { ++calls[i]; }, [] {}));
    const std::string note = m_path + ".note";
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        std::vector<int> before(listeners);
        for (int i = 0; i < listeners; ++i)
            before[i] = calls[i];
        ASSERT_EQ(::unlink(note.c_str()), 0);
        // From here the name no longer gives the removed pipe: a byte written
        // through it reaches only the listeners that followed.
        auto all_heard = [&] {
            for (int i = 0; i < listeners; ++i) {
                if (calls[i] == before[i])
                    return false;
            }
            return true;
        };
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!all_heard() && std::chrono::steady_clock::now() < end) {
            _impl::ExternalCommitHelper::notify_path(m_path);
            std::this_thread::sleep_for(5ms);
        }
        for (int i = 0; i < listeners; ++i)
            EXPECT_NE(calls[i], before[i]) << "listener " << i << " stayed on the removed pipe";
        if (!all_heard())
            break;
    }
}

// The listener on its own, with callbacks standing in for the coordinator.
TEST_F(CommitSignalConcurrent, DestructionWaitsForTheCallInProgressAndEndsTheListener)
{
    std::atomic<int> calls{0}, ends{0};
    std::atomic<bool> in_call{false}, call_done{false};
    auto helper = std::make_unique<_impl::ExternalCommitHelper>(
        m_path,
        [&] {
            in_call = true;
            std::this_thread::sleep_for(50ms);
            call_done = true;
            ++calls;
        },
        [&] { ++ends; });
    // A burst of commits while nobody drains the pipe.
    for (int i = 0; i < 100; ++i)
        helper->notify_others();
    while (!in_call)
        std::this_thread::yield();
    helper.reset();
    EXPECT_TRUE(call_done);
    // No call starts once destruction has begun.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(ends.load(), 1);
}

TEST_F(CommitSignalConcurrent, ListenerEndedByAnExceptionStaysEnded)
{
    std::atomic<int> calls{0}, ends{0};
    std::atomic<bool> listening_at_end{true};
    std::atomic<_impl::ExternalCommitHelper*> self{nullptr};
    _impl::ExternalCommitHelper helper(
        m_path,
        [&] {
            ++calls;
            throw std::runtime_error("notifier failed");
        },
        [&] {
            listening_at_end = self.load()->is_listening();
            ++ends;
        });
    self = &helper;
    helper.notify_others();
    for (int i = 0; i < 2000 && ends == 0; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(ends.load(), 1);
    // Waiters woken by the end already see the listener gone.
    EXPECT_FALSE(listening_at_end);
    EXPECT_FALSE(helper.is_listening());
    helper.notify_others();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.load(), 1);
}

} // namespace
