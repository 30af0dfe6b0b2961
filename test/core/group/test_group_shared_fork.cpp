// A process forked without exec after it opened a file: the sessions it
// inherited refuse every call and free only the child's memory when closed or
// destroyed there, whatever the parent was doing with them; a session the
// child opens itself works, also while the parent's threads open, write and
// close beside the fork.
//
// Not run under ThreadSanitizer (the suite's name does not end in
// "Concurrent"): a child forked from a threaded process is outside what it
// follows, and the object store's twin of these tests starts threads there,
// which it refuses.

#include "core/group/group_shared.hpp"

#include "core/exceptions.hpp"
#include "core/group/group.hpp"
#include "core/group/group_shared_lock_file.hpp"
#include "core/query/query.hpp"
#include "core/query/table_view.hpp"
#include "core/table/descriptor.hpp"
#include "core/table/row.hpp"
#include "core/table/table.hpp"
#include "core/util/file.hpp"
#include "core/util/interprocess_mutex.hpp"

#include "test/support/fork_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace ombix;

namespace {

using test::fork_child;
using test::wait_child_for;

// Far above what a child here takes on a loaded machine under a sanitizer.
constexpr int child_limit_ms = 20000;

// Exit codes of the children below.
constexpr int refused = 0;
constexpr int other_error = 3;
constexpr int not_refused = 4;

class SharedGroupForkedChild : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = test::make_temp_dir("ombix_fork_");
        m_db = m_dir + "/db.ombix";
        SharedGroup sg(m_db);
        Group& g = sg.begin_write();
        TableRef t = g.add_table("t");
        t->add_column(type_Int, "x");
        t->insert_empty_row(0);
        sg.commit();
    }
    void TearDown() override
    {
        std::system(("rm -rf " + m_dir).c_str());
    }

    // The rows of table "t" as a new session of this process reads them.
    size_t rows()
    {
        SharedGroup sg(m_db);
        const size_t n = sg.begin_read().get_table_by_name("t")->size();
        sg.end_read();
        return n;
    }

    std::string m_db;

private:
    std::string m_dir;
};

// What the child does with the session it inherited; each must be refused
// with the error that names the opener, or (close, destroy) end quietly.
enum class Use { begin_read, has_changed, begin_write, end_transaction, close_then_read, destroy };

const char* name_of(Use use)
{
    switch (use) {
        case Use::begin_read:
            return "begin_read";
        case Use::has_changed:
            return "has_changed";
        case Use::begin_write:
            return "begin_write";
        case Use::end_transaction:
            return "end_read / rollback";
        case Use::close_then_read:
            return "close, then begin_read";
        case Use::destroy:
            return "destroy";
    }
    return "";
}

int use_inherited(std::unique_ptr<SharedGroup>& sg, Use use)
{
    try {
        switch (use) {
            case Use::begin_read:
                sg->begin_read();
                break;
            case Use::has_changed:
                sg->has_changed();
                break;
            case Use::begin_write:
                sg->begin_write();
                break;
            case Use::end_transaction:
                if (sg->get_transact_stage() == transact_Writing)
                    sg->rollback();
                else
                    sg->end_read();
                break;
            case Use::close_then_read:
                sg->close();
                sg->begin_read();
                break;
            case Use::destroy:
                sg.reset();
                return refused;
        }
    }
    catch (const WrongProcess& e) {
        const std::string text = e.what();
        if (text.find("belongs to the process that opened it") == std::string::npos ||
            text.find("a forked child opens the file itself") == std::string::npos) {
            fprintf(stderr, "child: unexpected text: %s\n", e.what());
            return other_error;
        }
        sg.reset(); // and the child's memory of it goes too
        return refused;
    }
    catch (const std::exception& e) {
        fprintf(stderr, "child: %s\n", e.what());
        return other_error;
    }
    return not_refused;
}

TEST_F(SharedGroupForkedChild, AnInheritedSessionRefusesEveryCall)
{
    const Use uses[] = {Use::begin_read,      Use::has_changed,     Use::begin_write,
                        Use::end_transaction, Use::close_then_read, Use::destroy};
    const TransactStage stages[] = {transact_Ready, transact_Reading, transact_Writing};
    for (TransactStage stage : stages) {
        for (Use use : uses) {
            SCOPED_TRACE(std::string(name_of(use)) + ", the parent " +
                         (stage == transact_Ready ? "idle" : stage == transact_Reading ? "reading" : "writing"));
            auto sg = std::make_unique<SharedGroup>(m_db);
            if (stage == transact_Reading)
                sg->begin_read();
            if (stage == transact_Writing)
                sg->begin_write().get_table_by_name("t")->insert_empty_row(0);
            const pid_t child = fork_child([&] {
                return use_inherited(sg, use);
            });
            EXPECT_EQ(wait_child_for(child, child_limit_ms), refused);
            // The parent's transaction, locks and slot are as they were.
            if (stage == transact_Writing)
                sg->commit();
            else if (stage == transact_Reading)
                sg->end_read();
            const size_t before = rows();
            sg->begin_write().get_table_by_name("t")->insert_empty_row(0);
            sg->commit();
            EXPECT_EQ(rows(), before + 1);
        }
    }
}

// Workers forked while a thread of the parent opens the file, writes and
// closes it in a loop (so that it holds the registries' and the file's
// mutexes much of the time) each open the file themselves, read and write.
// Two more threads bind lock files' mutexes and let them go again in loops,
// so that one of them holds the registry of those mutexes, which every open
// takes, nearly all the time: about every fork lands while a thread of the
// parent holds it, where a child that took over the parent's registry would
// wait for it for ever.
TEST_F(SharedGroupForkedChild, WorkersForkedBesideAWritingThreadOpenTheFile)
{
    SharedGroup held(m_db);
    std::atomic<bool> stop{false};
    std::atomic<int> thread_commits{0};
    std::atomic<int> binders_bound{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (!stop.load()) {
            SharedGroup sg(m_db);
            sg.begin_write().get_table_by_name("t")->insert_empty_row(0);
            sg.commit();
            ++thread_commits;
        }
    });
    constexpr int binders = 2;
    for (int b = 0; b < binders; ++b) {
        threads.emplace_back([&] {
            util::InterprocessMutex mutex;
            mutex.attach_shared_part(nullptr, m_db, "binder");
            ++binders_bound;
            while (!stop.load()) {
                mutex.release_lock_info();
                mutex.attach_shared_part(nullptr, m_db, "binder");
            }
        });
    }
    // The workers fork while the threads run, not while they still start.
    while (thread_commits.load() == 0 || binders_bound.load() < binders)
        std::this_thread::yield();
    constexpr int waves = 12;
    constexpr int per_wave = 6;
    int worker_commits = 0;
    for (int wave = 0; wave < waves; ++wave) {
        std::vector<pid_t> workers;
        for (int i = 0; i < per_wave; ++i) {
            workers.push_back(fork_child([&] {
                SharedGroup own(m_db);
                const size_t n = own.begin_read().get_table_by_name("t")->size();
                own.end_read();
                own.begin_write().get_table_by_name("t")->insert_empty_row(0);
                own.commit();
                return n >= 1 ? 0 : 5;
            }));
        }
        for (pid_t worker : workers) {
            const int rc = wait_child_for(worker, child_limit_ms);
            EXPECT_EQ(rc, 0) << "wave " << wave << (rc == -1 ? ": the worker hung" : "");
            worker_commits += rc == 0;
        }
    }
    stop = true;
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(rows(), size_t(1 + thread_commits.load() + worker_commits));
}

// Children forked while a thread of the parent takes subtable accessors of a
// table and lets them go again in a loop (so that it holds the subtable
// column's lock over its cached subtables nearly all the time) let go of what
// they inherited of that thread's session: a subtable, a row and a view of it,
// a row of the parent table, and the session, in either order. None waits for
// the lock that the thread it does not have held at the fork.
TEST_F(SharedGroupForkedChild, AChildLetsGoOfSubtablesThatAParentThreadTakes)
{
    constexpr size_t rows = 50;
    {
        SharedGroup sg(m_db);
        Group& g = sg.begin_write();
        TableRef t = g.add_table("s");
        DescriptorRef sub;
        t->add_column(type_Table, "sub", &sub);
        sub->add_column(type_Int, "v");
        t->insert_empty_row(0, rows);
        for (size_t i = 0; i < rows; ++i) {
            TableRef s = t->get_subtable(0, i);
            s->insert_empty_row(0, 3);
            s->set_int(0, 1, int64_t(i));
        }
        sg.commit();
    }
    struct Inherited {
        std::unique_ptr<TableView> view;
        std::unique_ptr<RowAccessor> sub_row;
        std::unique_ptr<RowAccessor> row;
        TableRef sub;
        std::unique_ptr<SharedGroup> sg;
    } inherited;
    std::atomic<bool> ready{false}, stop{false};
    std::thread taker([&] {
        inherited.sg = std::make_unique<SharedGroup>(m_db);
        TableRef t = inherited.sg->begin_write().get_table_by_name("s");
        inherited.sub = t->get_subtable(0, 0);
        inherited.sub_row = std::make_unique<RowAccessor>(*inherited.sub, 1);
        inherited.row = std::make_unique<RowAccessor>(*t, 1);
        inherited.view = std::make_unique<TableView>(Query(*inherited.sub));
        ready = true;
        for (size_t i = 1; !stop.load(); ++i) {
            TableRef s = t->get_subtable(0, i % rows);
            s->size();
        }
        t.reset();
        inherited.sg->rollback();
        inherited = {};
    });
    while (!ready.load())
        std::this_thread::yield();
    for (bool session_first : {false, true}) {
        SCOPED_TRACE(session_first ? "the session first" : "the session last");
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        for (int forks = 1; std::chrono::steady_clock::now() < until; ++forks) {
            const pid_t child = fork_child([&] {
                if (session_first)
                    inherited.sg.reset();
                inherited.view.reset();
                inherited.sub_row.reset();
                inherited.row.reset();
                inherited.sub.reset();
                inherited.sg.reset();
                return 0;
            });
            const int rc = wait_child_for(child, 5000);
            if (rc != 0) {
                ADD_FAILURE() << "fork " << forks << (rc == -1 ? ": the child hung" : ": the child failed");
                break;
            }
        }
    }
    stop = true;
    taker.join();
}

} // unnamed namespace

// A child forked while the parent had an encrypted file open opens that file
// itself once the parent has closed it and written it again: it reads what
// the parent wrote, not through what the parent had read of the file before
// the fork (its cache of the blocks' IVs, which the later commits changed).
TEST_F(SharedGroupForkedChild, AChildReadsAnEncryptedFileThatItsParentWroteSinceTheFork)
{
    static const char key[64] = "a forked child's key: sixty-four bytes of it, padded with zeros";
    SharedGroup::OpenOptions options;
    options.encryption_key = key;
    const std::string path = m_db + ".encrypted";
    auto sg = std::make_unique<SharedGroup>(path, false, options);
    {
        Group& g = sg->begin_write();
        g.add_table("t")->add_column(type_Int, "x");
        sg->commit();
        sg->begin_read();
        sg->end_read();
    }
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = fork_child([&] {
        ::close(go[1]);
        char byte;
        if (::read(go[0], &byte, 1) != 1)
            return 5;
        SharedGroup own(path, false, options);
        const size_t n = own.begin_read().get_table_by_name("t")->size();
        return n == 3 ? 0 : 6;
    });
    ::close(go[0]);
    // The parent's commits rewrite the blocks the fork's session had read,
    // the header among them, more than once.
    sg.reset();
    {
        SharedGroup writer(path, false, options);
        for (int i = 0; i < 3; ++i) {
            writer.begin_write().get_table_by_name("t")->insert_empty_row(0);
            writer.commit();
        }
    }
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    ::close(go[1]);
    EXPECT_EQ(wait_child_for(child, child_limit_ms), 0);
}

// A child forked while the parent had an encrypted file open, which lives on
// with the session it inherited as a worker does, holds nothing that outlasts
// the parent's session: the parent removes the file once it closed it, the
// child still alive. A program the child runs in its place (exec) holds none
// of the descriptors of the file's folder either, the file mapper's own
// descriptor of the encrypted file among them.
TEST_F(SharedGroupForkedChild, AChildKeepingAnEncryptedFileLeavesItRemovableAndExecsWithoutIt)
{
    static const char key[64] = "a key that a forked child keeps: sixty-four bytes, zero padded.";
    SharedGroup::OpenOptions options;
    options.encryption_key = key;
    const std::string path = m_db + ".encrypted";
    auto sg = std::make_unique<SharedGroup>(path, false, options);
    {
        Group& g = sg->begin_write();
        g.add_table("t")->add_column(type_Int, "x");
        sg->commit();
        sg->begin_read();
    }
    const std::string dir = m_db.substr(0, m_db.rfind('/'));

    // The exec'd shell writes the target of each descriptor it has.
    int listing[2];
    ASSERT_EQ(::pipe(listing), 0);
    const pid_t lister = fork_child([&] {
        ::close(listing[0]);
        if (::dup2(listing[1], 1) < 0)
            return 5;
        ::execl("/bin/sh", "sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done; true", static_cast<char*>(nullptr));
        return 6;
    });
    ::close(listing[1]);
    std::string targets;
    char buffer[512];
    for (ssize_t n; (n = ::read(listing[0], buffer, sizeof buffer)) > 0;)
        targets.append(buffer, size_t(n));
    ::close(listing[0]);
    EXPECT_EQ(wait_child_for(lister, child_limit_ms), 0);
    EXPECT_NE(targets.find("pipe:"), std::string::npos) << "the shell listed nothing";
    EXPECT_EQ(targets.find(dir), std::string::npos) << "the exec'd program holds:\n" << targets;

    // The worker keeps the inherited session until the parent has removed the
    // file. It says when it runs: until fork()'s handlers have run in it, it
    // shares the lock file's description, and with it the parent's lock.
    int go[2], running[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(running), 0);
    const pid_t worker = fork_child([&] {
        ::close(go[1]);
        if (::write(running[1], "r", 1) != 1)
            return 6;
        char byte;
        return ::read(go[0], &byte, 1) == 0 ? 0 : 5;
    });
    ::close(go[0]);
    ::close(running[1]);
    char byte;
    ASSERT_EQ(::read(running[0], &byte, 1), 1);
    ::close(running[0]);
    sg.reset();
    bool removed = false;
    EXPECT_TRUE(SharedLockFile::remove_unless_open(path, [&] { removed = true; }));
    EXPECT_TRUE(removed);
    ::close(go[1]);
    EXPECT_EQ(wait_child_for(worker, child_limit_ms), 0);
}
