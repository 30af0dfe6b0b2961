// What the collections of a closed handle keep: nothing that runs, nothing
// that is delivered, nothing of the file; and the notifier of a list, whose
// callbacks all went, stops working.
#include "core/group/group_shared_lock_file.hpp"
#include "core/table/link_view.hpp"
#include "core/util/file.hpp"
#include "core/util/resolved_path.hpp"
#include "object-store/src/binding_context.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/list.hpp"
#include "object-store/src/object.hpp"
#include "object-store/src/query_text.hpp"
#include "object-store/src/results.hpp"
#include "test/support/results_test_util.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace ombix;

namespace test_closed_handles {

namespace {

class ClosedHandleTest : public test::ResultsFixture {
protected:
    /// A handle of its own on the test's thread, beside m_ombix.
    SharedOmbix open_another()
    {
        Ombix::Config c = config();
        c.cache = false;
        return Ombix::get_shared_ombix(c);
    }
    size_t notifiers_held()
    {
        return _impl::OmbixCoordinator::get_existing_coordinator(m_path)->notifier_count();
    }
    /// Commits a person on `ombix` and adds it to the friends of person 0.
    void add_friend(Ombix& ombix)
    {
        ombix.begin_transaction();
        add_persons({30}, int64_t(person(&ombix)->size()), &ombix);
        TableRef p = person(&ombix);
        LinkViewRef friends = p->get_linklist(col("friends"), 0);
        friends->insert(friends->size(), p->size() - 1);
        ombix.commit_transaction();
    }
    /// A callback that counts its calls with changes.
    CollectionChangeCallback counting(size_t& calls)
    {
        return [&calls](const CollectionChangeSet& changes, std::exception_ptr) {
            if (!changes.empty())
                ++calls;
        };
    }
};

// The closes race the listener thread's runs.
using ClosedHandleConcurrent = ClosedHandleTest;

// An application's main handle keeps the coordinator alive while other
// handles come and go, each having listened to a result set and a list and
// kept them (as a collector that has not run yet keeps them).
TEST_F(ClosedHandleConcurrent, ClosingReleasesTheNotifiersOfItsCollections)
{
    m_ombix->begin_transaction();
    add_persons({30});
    m_ombix->commit_transaction();

    std::vector<Results> results;
    std::vector<List> lists;
    std::vector<Object> objects;
    std::vector<CallbackToken> tokens_kept;
    size_t heard = 0;
    constexpr size_t cycles = 200;
    for (size_t i = 0; i < cycles; ++i) {
        SharedOmbix ombix = open_another();
        Results all(ombix, *person(ombix.get()));
        List friends(ombix, *person(ombix.get()), col("friends"), 0);
        CallbackToken on_all = all.add_notification_callback(counting(heard));
        CallbackToken on_friends = friends.add_notification_callback(counting(heard));
        ombix->refresh();
        add_friend(*ombix);
        ombix->refresh();
        objects.emplace_back(ombix, "Person", 0);
        // Half of the cycles keep their callbacks registered.
        if (i % 2) {
            tokens_kept.push_back(std::move(on_all));
            tokens_kept.push_back(std::move(on_friends));
        }
        ombix->close();
        results.push_back(std::move(all));
        lists.push_back(std::move(friends));
    }
    EXPECT_EQ(heard, 2 * cycles);

    // A notifier of the main handle: the refresh waits for a run after its
    // commit, which ends any run that the closes overlapped.
    Results main_all(m_ombix, *person());
    size_t main_heard = 0;
    CallbackToken main_token = main_all.add_notification_callback(counting(main_heard));
    m_ombix->refresh();
    add_friend(*m_ombix);
    m_ombix->refresh();
    EXPECT_EQ(main_heard, 1u);
    EXPECT_EQ(notifiers_held(), 1u);
    // Nothing of a closed handle heard that commit.
    EXPECT_EQ(heard, 2 * cycles);

    for (size_t i : {size_t(0), cycles - 1}) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(results[i].is_valid());
        EXPECT_THROW(results[i].size(), Results::InvalidatedException);
        EXPECT_THROW(results[i].add_notification_callback(counting(heard)), ClosedOmbixException);
        EXPECT_FALSE(lists[i].is_valid());
        EXPECT_THROW(lists[i].size(), List::InvalidatedException);
        EXPECT_THROW(lists[i].add_notification_callback(counting(heard)), List::InvalidatedException);
        EXPECT_FALSE(objects[i].is_valid());
        EXPECT_THROW(objects[i].verify_attached(), InvalidatedObjectException);
    }

    // They may go after the coordinator, and on another thread.
    main_token = CallbackToken(nullptr, 0);
    main_all = Results();
    m_ombix.reset();
    _impl::OmbixCoordinator::clear_all_caches();
    std::thread([&] {
        tokens_kept.clear();
        results.clear();
        lists.clear();
        objects.clear();
    }).join();
}

TEST_F(ClosedHandleTest, CallbacksAfterOneThatClosedTheHandleAreNotCalled)
{
    m_ombix->begin_transaction();
    add_persons({30});
    m_ombix->commit_transaction();

    SharedOmbix ombix = open_another();
    Results first(ombix, *person(ombix.get()));
    Results second(ombix, *person(ombix.get()));
    List friends(ombix, *person(ombix.get()), col("friends"), 0);
    // Whichever is called first closes the handle.
    size_t calls = 0;
    auto closing = [&](const CollectionChangeSet& changes, std::exception_ptr) {
        if (changes.empty())
            return;
        ++calls;
        ombix->close();
    };
    std::vector<CallbackToken> tokens;
    tokens.push_back(first.add_notification_callback(closing));
    tokens.push_back(first.add_notification_callback(closing));
    tokens.push_back(second.add_notification_callback(closing));
    tokens.push_back(friends.add_notification_callback(closing));
    ombix->refresh();
    add_friend(*m_ombix);
    ombix->refresh();
    EXPECT_TRUE(ombix->is_closed());
    EXPECT_EQ(calls, 1u);
}

// A callback that closes the handle (signing out) and reads on: the handle
// keeps its group until the callback returns, but every collection and
// object of it is invalidated at the close, not when the group goes.
TEST_F(ClosedHandleConcurrent, ReadsAfterACloseInsideACallbackRaiseInvalidated)
{
    m_ombix->begin_transaction();
    add_persons({30, 10, 50});
    LinkViewRef friends_of_0 = person()->get_linklist(col("friends"), 0);
    friends_of_0->insert(0, 2);
    friends_of_0->insert(1, 1);
    m_ombix->commit_transaction();

    SharedOmbix ombix = open_another();
    Results all(ombix, *person(ombix.get()));
    Results young = filtered(all, "age < 40");
    Results by_age = all.sort({{"age", true}});
    List friends(ombix, *person(ombix.get()), col("friends"), 0);
    Object first(ombix, "Person", 0);
    const size_t age = col("age");
    const RowExpr row_1(person(ombix.get()).get(), 1);

    using Read = std::function<void(Results&)>;
    const std::vector<std::pair<const char*, Read>> reads = {
        {"size", [](Results& r) { r.size(); }},
        {"get", [](Results& r) { r.get(0); }},
        {"first", [](Results& r) { r.first(); }},
        {"index_of", [&](Results& r) { r.index_of(row_1); }},
        {"get_query", [](Results& r) { r.get_query(); }},
        {"filter", [&](Results& r) { filtered(r, "age > 0"); }},
        {"sort", [](Results& r) { r.sort({{"name", false}}); }},
        {"snapshot", [](Results& r) { r.snapshot(); }},
        {"max", [&](Results& r) { r.max(age); }},
        {"min", [&](Results& r) { r.min(age); }},
        {"sum", [&](Results& r) { r.sum(age); }},
        {"average", [&](Results& r) { r.average(age); }},
    };
    using ListRead = std::function<void(List&)>;
    const std::vector<std::pair<const char*, ListRead>> list_reads = {
        {"size", [](List& l) { l.size(); }},
        {"get", [](List& l) { l.get<RowExpr>(0); }},
        {"find", [&](List& l) { l.find(row_1); }},
        {"as_results", [](List& l) { l.as_results(); }},
        {"sort", [](List& l) { l.sort({{"age", true}}); }},
        {"snapshot", [](List& l) { l.snapshot(); }},
        {"max", [&](List& l) { l.max(age); }},
    };

    // What each read did after the close: "invalidated" is the only right answer.
    std::vector<std::string> outcomes;
    auto outcome = [&](const std::string& what, auto&& read) {
        try {
            read();
            outcomes.push_back(what + ": no error");
        }
        catch (const Results::InvalidatedException&) {
        }
        catch (const List::InvalidatedException&) {
        }
        catch (const InvalidatedObjectException&) {
        }
        catch (const std::exception& e) {
            outcomes.push_back(what + ": " + e.what());
        }
    };
    size_t calls = 0;
    auto closing = [&](const CollectionChangeSet& changes, std::exception_ptr) {
        if (changes.empty())
            return;
        ++calls;
        ombix->close();
        for (auto* r : {&all, &young, &by_age}) {
            if (r->is_valid())
                outcomes.push_back("a result set is valid");
            for (const auto& read : reads)
                outcome(read.first, [&] { read.second(*r); });
        }
        if (friends.is_valid())
            outcomes.push_back("the list is valid");
        for (const auto& read : list_reads)
            outcome(std::string("list ") + read.first, [&] { read.second(friends); });
        if (first.is_valid())
            outcomes.push_back("the object is valid");
        outcome("object", [&] { first.verify_attached(); });
    };
    // The evaluated views are what the close empties.
    EXPECT_EQ(young.size(), 2u);
    EXPECT_EQ(by_age.size(), 3u);
    EXPECT_EQ(friends.size(), 2u);
    CallbackToken token = young.add_notification_callback(closing);
    ombix->refresh();
    write_elsewhere([&](Ombix& other) { add_persons({20}, 3, &other); });
    ombix->refresh();
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(outcomes, std::vector<std::string>());
    EXPECT_TRUE(ombix->is_closed());
}

// A callback that closes its handle and deletes the file (signing out): the
// handle's session, the notifiers' sessions and the commit signal leave the
// file when asked, while the delivery that called the callback still stands
// on the handle, so that the delete goes through at once and nothing of the
// file is made again; the delivery then ends as after any close.
TEST_F(ClosedHandleConcurrent, ACallbackThatClosesItsHandleMayDeleteTheFileAtOnce)
{
    m_ombix->close();
    const std::string file = util::resolved_path(m_path);
    {
        SharedOmbix ombix = open_another();
        Results all(ombix, *person(ombix.get()));
        size_t calls = 0;
        bool deleted = false;
        CallbackToken token =
            all.add_notification_callback([&](const CollectionChangeSet& changes, std::exception_ptr) {
                if (changes.empty())
                    return;
                ++calls;
                ombix->close();
                Ombix::leave_files_closed_in_callbacks(file);
                deleted = SharedLockFile::remove_unless_open(file, [&] {
                    util::File::remove_if_exists(file);
                    util::File::remove_if_exists(file + ".note");
                    SharedLockFile::remove_session_files(file);
                });
                EXPECT_THROW(all.size(), Results::InvalidatedException);
            });
        ombix->refresh();
        // The fixture's handle, which would name the columns, is closed.
        write_elsewhere([&](Ombix& other) { person(&other)->insert_empty_row(0); });
        ombix->refresh();
        EXPECT_EQ(calls, 1u);
        EXPECT_TRUE(deleted);
        EXPECT_TRUE(ombix->is_closed());
    }
    // The listener thread would follow the deleted ".note" pipe with a new one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const char* companion : {"", ".note", ".lock", ".management"})
        EXPECT_FALSE(util::File::exists(file + companion)) << companion;
}

// A handle closed while its thread runs one of its callbacks, by that thread
// or from another (an app's sign-out thread; the coordinator, which closes
// every thread's handles as an app shell's reload does): the callback's
// thread deletes the file at once, and its call returns as after any close.
// A delete on the closing thread, while the call may still be using the
// session, is refused. Each row leaves the thread ready for the next: the
// last closes on its own thread after the others closed from elsewhere.
TEST_F(ClosedHandleConcurrent, AHandleClosedFromAnyThreadInsideItsCallbackMayHaveItsFileDeleted)
{
    m_ombix->close();
    struct Row {
        const char* closer;
        bool other_thread, by_coordinator;
    };
    const Row rows[] = {
        {"another thread", true, false},
        {"the coordinator, on another thread", true, true},
        {"its own thread", false, false},
    };
    auto delete_file = [](const std::string& file) {
        Ombix::leave_files_closed_in_callbacks(file);
        return SharedLockFile::remove_unless_open(file, [&] {
            util::File::remove_if_exists(file);
            util::File::remove_if_exists(file + ".note");
            SharedLockFile::remove_session_files(file);
        });
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.closer);
        m_path = m_dir + "/" + std::to_string(&row - rows) + ".ombix";
        const std::string file = util::resolved_path(m_path);
        SharedOmbix ombix = open_another();
        Results all(ombix, *person(ombix.get()));
        size_t calls = 0;
        bool deleted = false, deleted_by_closer = false;
        CallbackToken token = all.add_notification_callback([&](const CollectionChangeSet& changes, std::exception_ptr) {
            if (changes.empty())
                return;
            ++calls;
            auto close = [&] {
                if (row.by_coordinator)
                    _impl::OmbixCoordinator::clear_all_caches();
                else
                    ombix->close();
                if (row.other_thread)
                    deleted_by_closer = delete_file(file);
            };
            if (row.other_thread)
                std::thread(close).join();
            else
                close();
            deleted = delete_file(file);
        });
        ombix->refresh();
        write_elsewhere([&](Ombix& other) { person(&other)->insert_empty_row(0); });
        ombix->refresh();
        EXPECT_EQ(calls, 1u);
        EXPECT_FALSE(deleted_by_closer);
        EXPECT_TRUE(deleted);
        EXPECT_TRUE(ombix->is_closed());
        EXPECT_FALSE(util::File::exists(file));
    }
}

// The binding hears of a delivery of results that were ready, and closes the
// handle: the delivery ends there.
TEST_F(ClosedHandleTest, BindingMayCloseTheHandleBeforeReadyResultsAreDelivered)
{
    struct ClosingBinding : BindingContext {
        void will_send_notifications() override
        {
            if (SharedOmbix handle = ombix.lock())
                handle->close();
        }
    };
    SharedOmbix ombix = open_another();
    Results all(ombix, *person(ombix.get()));
    size_t calls = 0;
    CallbackToken token = all.add_notification_callback([&](const CollectionChangeSet&, std::exception_ptr) {
        ++calls;
    });
    ombix->refresh();
    EXPECT_EQ(calls, 1u);
    ombix->set_binding_context(std::make_unique<ClosingBinding>());
    // No newer version: the results the notifiers hold are delivered as they are.
    ombix->notify();
    EXPECT_TRUE(ombix->is_closed());
    EXPECT_EQ(calls, 1u);
}

// A list makes a new notifier for a callback added after its callbacks all
// went; the old one has nothing left to do.
TEST_F(ClosedHandleTest, AListsNotifierStopsWithItsLastCallback)
{
    m_ombix->begin_transaction();
    add_persons({30});
    m_ombix->commit_transaction();

    List friends(m_ombix, *person(), col("friends"), 0);
    Results all(m_ombix, *person());
    size_t heard = 0, all_heard = 0;
    // Its refreshes wait for a run after each commit.
    CallbackToken on_all = all.add_notification_callback(counting(all_heard));
    {
        CallbackToken first = friends.add_notification_callback(counting(heard));
        CallbackToken second = friends.add_notification_callback(counting(heard));
        m_ombix->refresh();
        EXPECT_EQ(notifiers_held(), 2u);
        first = CallbackToken(nullptr, 0);
        add_friend(*m_ombix);
        m_ombix->refresh();
        EXPECT_EQ(heard, 1u);
        EXPECT_EQ(notifiers_held(), 2u);
    }
    add_friend(*m_ombix);
    m_ombix->refresh();
    EXPECT_EQ(heard, 1u);
    EXPECT_EQ(notifiers_held(), 1u);

    CallbackToken again = friends.add_notification_callback(counting(heard));
    m_ombix->refresh();
    EXPECT_EQ(notifiers_held(), 2u);
    add_friend(*m_ombix);
    m_ombix->refresh();
    EXPECT_EQ(heard, 2u);
    EXPECT_EQ(all_heard, 3u);
}

} // namespace

} // namespace test_closed_handles
