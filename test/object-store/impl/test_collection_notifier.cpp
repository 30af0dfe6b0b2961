#include "object-store/src/impl/collection_notifier.hpp"

#include "core/group/in_ombix_history.hpp"
#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/file.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/results.hpp"
#include "object-store/src/shared_ombix.hpp"
#include "object-store/src/util/event_loop_signal.hpp"
#include "test/support/fork_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

using namespace ombix;
using namespace std::chrono_literals;

namespace {

// Watches the row count of one table: each run reports the rows appended
// since the last one as insertions.
class RowCountNotifier : public _impl::CollectionNotifier {
public:
    RowCountNotifier(SharedOmbix ombix, const Table& table)
        : CollectionNotifier(std::move(ombix))
        , m_table_ndx(table.get_index_in_group())
        , m_size(table.size())
    {
        set_root_table(table);
    }
    // Feeds changes as if a run had computed them.
    void push(ChangeSetBuilder changes)
    {
        add_changes(std::move(changes));
    }
    size_t delivered_size = 0;
    // The insertions every run handed over, whoever heard of them.
    std::atomic<size_t> handed_over{0};
    int runs = 0;
    // The next run throws before it looks at anything.
    bool fail_next_run = false;
    // Called first in every run, on the listener's thread.
    std::function<void()> on_run;

private:
    size_t m_table_ndx;
    size_t m_size;
    // The size of the last run handed over, and of the handover last packaged
    // for delivery: both under the coordinator's notifier mutex, so that what
    // deliver reports on the handle's thread matches the changes packaged with
    // it, however far the listener has run since.
    size_t m_handed_over_size = 0;
    size_t m_packaged_size = 0;
    SharedGroup* m_sg = nullptr;
    ChangeSetBuilder m_changes;

    void run() override
    {
        ++runs;
        if (on_run)
            on_run();
        if (std::exchange(fail_next_run, false))
            throw std::runtime_error("run failed");
        const size_t size = m_sg->get_group().get_table_by_index(m_table_ndx)->size();
        if (size > m_size)
            m_changes.insert(m_size, size - m_size);
        m_size = size;
    }
    void release_data() noexcept override {}
    void do_attach_to(SharedGroup& sg) override
    {
        m_sg = &sg;
    }
    void do_detach(SharedGroup&) override
    {
        m_sg = nullptr;
    }
    void do_prepare_handover(SharedGroup&) override
    {
        handed_over += m_changes.insertions.count(0);
        add_changes(std::move(m_changes));
        m_changes = {};
        m_handed_over_size = m_size;
    }
    bool prepare_to_deliver() override
    {
        m_packaged_size = m_handed_over_size;
        return true;
    }
    bool do_add_required_change_info(_impl::TransactionChangeInfo&) override
    {
        return true;
    }
    void deliver(SharedGroup&) override
    {
        delivered_size = m_packaged_size;
    }
};

class NotifierTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        disable_sync_to_disk();
        m_dir = test::make_temp_dir("ombix_notifier_");
        m_path = m_dir + "/db.ombix";
    }
    void TearDown() override
    {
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
    static void add_rows(Ombix& ombix, size_t n)
    {
        ombix.begin_transaction();
        TableRef table = ObjectStore::table_for_object_type(ombix.read_group(), "Person");
        table->insert_empty_row(table->size(), n);
        ombix.commit_transaction();
    }
    // A notifier that fails its first run is told so before it is registered:
    // the listener may run it as soon as it is.
    std::shared_ptr<RowCountNotifier> make_notifier(const SharedOmbix& ombix, bool fail_first_run = false)
    {
        TableRef table = ObjectStore::table_for_object_type(ombix->read_group(), "Person");
        auto notifier = std::make_shared<RowCountNotifier>(ombix, *table);
        notifier->fail_next_run = fail_first_run;
        _impl::OmbixCoordinator::register_notifier(notifier);
        return notifier;
    }
    // What a test's callbacks heard: the insertions they were told of, and
    // each error by its text.
    struct Heard {
        std::vector<std::string> errors;
        size_t inserted_total = 0;
        auto callback()
        {
            return [this](const CollectionChangeSet& cs, std::exception_ptr e) {
                if (!e) {
                    inserted_total += cs.insertions.count(0);
                    return;
                }
                try {
                    std::rethrow_exception(e);
                }
                catch (const std::exception& x) {
                    errors.push_back(x.what());
                }
            };
        }
    };
    // Ends a round of a test that loops: the next starts from an empty directory.
    void start_afresh()
    {
        _impl::OmbixCoordinator::clear_all_caches();
        util::remove_dir_recursive(m_dir);
        ::mkdir(m_dir.c_str(), 0700);
    }
    // A change set with `n` insertions, as a run would hand over.
    static ChangeSetBuilder inserted(size_t n)
    {
        ChangeSetBuilder b;
        b.insert(0, n);
        return b;
    }

    std::string m_dir, m_path;
};
using NotifierConcurrent = NotifierTest;

// ---- the delivery loop of one notifier

TEST_F(NotifierTest, FirstDeliveryAlwaysThenOnlyChanges)
{
    SharedOmbix ombix = Ombix::get_shared_ombix(config());
    auto notifier = make_notifier(ombix);
    std::vector<size_t> seen;
    notifier->add_callback([&](const CollectionChangeSet& c, std::exception_ptr) { seen.push_back(c.insertions.count(0)); });
    for (size_t n : {0, 0, 3, 0, 2}) {
        if (n)
            notifier->push(inserted(n));
        ASSERT_TRUE(notifier->package_for_delivery());
        notifier->before_advance();
        notifier->after_advance();
    }
    EXPECT_EQ(seen, (std::vector<size_t>{0, 3, 2}));
}

// A batch packaged but never delivered (its handle had moved past it) is not
// lost: the next call carries its changes with the next step's.
TEST_F(NotifierTest, ChangesPackagedButNotDeliveredReachTheNextCall)
{
    SharedOmbix ombix = Ombix::get_shared_ombix(config());
    auto notifier = make_notifier(ombix);
    std::vector<size_t> seen;
    notifier->add_callback([&](const CollectionChangeSet& c, std::exception_ptr) { seen.push_back(c.insertions.count(0)); });
    ASSERT_TRUE(notifier->package_for_delivery());
    notifier->after_advance();
    notifier->push(inserted(2));
    ASSERT_TRUE(notifier->package_for_delivery()); // dropped undelivered
    notifier->push(inserted(3));
    ASSERT_TRUE(notifier->package_for_delivery());
    notifier->after_advance();
    EXPECT_EQ(seen, (std::vector<size_t>{0, 5}));
}

TEST_F(NotifierTest, CallbacksAddedOrRemovedDuringDelivery)
{
    SharedOmbix ombix = Ombix::get_shared_ombix(config());
    auto notifier = make_notifier(ombix);
    std::vector<std::string> calls;
    uint64_t a = 0, b = 0, c = 0;
    bool added = false;
    a = notifier->add_callback([&](const CollectionChangeSet&, std::exception_ptr) {
        calls.push_back("a");
        notifier->remove_callback(a); // itself: b still runs in this pass
    });
    b = notifier->add_callback([&](const CollectionChangeSet&, std::exception_ptr) {
        calls.push_back("b");
        notifier->remove_callback(c); // the next one: not called
        if (!added) {
            added = true; // served from the next pass on
            notifier->add_callback([&](const CollectionChangeSet&, std::exception_ptr) { calls.push_back("d"); });
        }
    });
    c = notifier->add_callback([&](const CollectionChangeSet&, std::exception_ptr) { calls.push_back("c"); });
    (void)b;
    for (int pass = 0; pass < 2; ++pass) {
        notifier->push(inserted(1));
        ASSERT_TRUE(notifier->package_for_delivery());
        notifier->after_advance();
        calls.push_back("|");
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "|", "b", "d", "|"}));
    notifier->remove_callback(12345); // unknown ids are ignored
}

// A callback added by a callback of the same collection, in its first call
// or a later one, gets its own first call from the event loop with nothing
// committed after it, as one added anywhere else does.
TEST_F(NotifierTest, ACallbackAddedDuringADeliveryGetsItsFirstCallWithoutACommit)
{
    for (const size_t adding_call : {1, 2}) {
        SCOPED_TRACE(adding_call);
        SharedOmbix ombix = Ombix::get_shared_ombix(config());
        add_rows(*ombix, 2);
        Results people(ombix, *ObjectStore::table_for_object_type(ombix->read_group(), "Person"));
        size_t calls = 0;
        std::optional<size_t> added_saw;
        CallbackToken added(nullptr, 0);
        CallbackToken adding = people.add_notification_callback([&](const CollectionChangeSet&, std::exception_ptr) {
            if (++calls == 1 && adding_call == 2)
                return add_rows(*ombix, 1);
            if (calls != adding_call)
                return;
            added = people.add_notification_callback(
                [&](const CollectionChangeSet&, std::exception_ptr) { added_saw = people.size(); });
        });
        EXPECT_TRUE(util::EventLoop::current()->run_until([&] { return bool(added_saw); }, 10s));
        EXPECT_EQ(added_saw, adding_call + 1);
        added = CallbackToken(nullptr, 0);
        adding = CallbackToken(nullptr, 0);
        ombix->close();
        start_afresh();
    }
}

TEST_F(NotifierTest, ThrowingCallbackLeavesLaterDeliveriesWhole)
{
    SharedOmbix ombix = Ombix::get_shared_ombix(config());
    auto notifier = make_notifier(ombix);
    int first = 0, second = 0;
    bool thrown = false;
    notifier->add_callback([&](const CollectionChangeSet&, std::exception_ptr) {
        ++first;
        if (!thrown) {
            thrown = true;
            throw std::runtime_error("binding failed");
        }
    });
    notifier->add_callback([&](const CollectionChangeSet&, std::exception_ptr) { ++second; });
    ASSERT_TRUE(notifier->package_for_delivery());
    EXPECT_THROW(notifier->after_advance(), std::runtime_error);
    EXPECT_EQ(second, 0);
    notifier->push(inserted(1));
    ASSERT_TRUE(notifier->package_for_delivery());
    notifier->after_advance();
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 1);
}

TEST_F(NotifierTest, ErrorReachesEveryCallbackOnceAndRemovesThem)
{
    SharedOmbix ombix = Ombix::get_shared_ombix(config());
    auto notifier = make_notifier(ombix);
    int errors = 0, changes = 0;
    for (int i = 0; i < 2; ++i)
        notifier->add_callback([&](const CollectionChangeSet&, std::exception_ptr e) { e ? ++errors : ++changes; });
    notifier->deliver_error(std::make_exception_ptr(std::runtime_error("x")));
    EXPECT_EQ(errors, 2);
    EXPECT_FALSE(notifier->has_callbacks());
    ASSERT_TRUE(notifier->package_for_delivery());
    notifier->after_advance();
    EXPECT_EQ(changes, 0);
}

TEST_F(NotifierTest, CallbackFromAnotherThreadIsRefused)
{
    SharedOmbix ombix = Ombix::get_shared_ombix(config());
    auto notifier = make_notifier(ombix);
    std::thread([&] {
        EXPECT_ANY_THROW(notifier->add_callback([](const CollectionChangeSet&, std::exception_ptr) {}));
    }).join();
    EXPECT_FALSE(notifier->has_callbacks());
}

// ---- through the coordinator

TEST_F(NotifierTest, RefreshWaitsForTheNotifiersAndDeliversEveryCommit)
{
    for (bool listener : {true, false}) {
        SCOPED_TRACE(listener);
        Ombix::Config c = config();
        c.automatic_change_notifications = listener;
        SharedOmbix ombix = Ombix::get_shared_ombix(c);
        add_rows(*ombix, 2);
        auto notifier = make_notifier(ombix);
        size_t inserted_total = 0;
        int calls = 0;
        notifier->add_callback([&](const CollectionChangeSet& cs, std::exception_ptr) {
            ++calls;
            inserted_total += cs.insertions.count(0);
        });
        ombix->refresh(); // first delivery
        EXPECT_EQ(calls, 1);
        std::thread([&] { add_rows(*Ombix::get_shared_ombix(c), 5); }).join();
        EXPECT_TRUE(ombix->refresh());
        EXPECT_EQ(inserted_total, 5u);
        EXPECT_EQ(notifier->delivered_size, 7u);
        // Its own commit too.
        add_rows(*ombix, 1);
        ombix->refresh();
        EXPECT_EQ(inserted_total, 6u);
        notifier->unregister();
        ombix->close();
        start_afresh();
    }
}

// A refresh that has to wait for the notifiers runs them on its own thread
// when no run is under way: waking the listener and waiting for it to wake the
// refresh in turn costs two thread switches per commit. The commits here come
// from a writer on the file without a handle, which wakes no listener; only
// the wake-up of the callback's arrival may have the listener run at first.
TEST_F(NotifierConcurrent, RefreshRunsTheNotifiersOnItsOwnThreadWhenNoRunIsUnderWay)
{
    SharedOmbix ombix = Ombix::get_shared_ombix(config());
    ASSERT_TRUE(ombix->coordinator()->has_running_listener());
    const std::thread::id refreshing = std::this_thread::get_id();
    std::atomic<bool> in_refresh{false};
    std::atomic<int> runs_in_refresh{0};
    TableRef table = ObjectStore::table_for_object_type(ombix->read_group(), "Person");
    auto notifier = std::make_shared<RowCountNotifier>(ombix, *table);
    notifier->on_run = [&] {
        if (in_refresh && std::this_thread::get_id() == refreshing)
            ++runs_in_refresh;
    };
    _impl::OmbixCoordinator::register_notifier(notifier);
    Heard heard;
    notifier->add_callback(heard.callback());
    ombix->refresh(); // first delivery

    std::unique_ptr<Replication> history = make_in_ombix_history(m_path);
    SharedGroup writer(*history);
    constexpr int rounds = 10;
    for (int round = 0; round < rounds; ++round) {
        ObjectStore::table_for_object_type(writer.begin_write(), "Person")->insert_empty_row(0);
        writer.commit();
        in_refresh = true;
        EXPECT_TRUE(ombix->refresh());
        in_refresh = false;
        ASSERT_EQ(heard.inserted_total, size_t(round + 1));
    }
    EXPECT_GE(runs_in_refresh, rounds / 2);
    notifier->unregister();
}

TEST_F(NotifierTest, NotifiersFromDifferentVersionsEachSeeTheirOwnChanges)
{
    // Without a listener the notifiers run only when a handle waits for them,
    // so both new notifiers are taken into one run.
    Ombix::Config c = config();
    c.automatic_change_notifications = false;
    SharedOmbix ombix = Ombix::get_shared_ombix(c);
    auto early = make_notifier(ombix);
    size_t early_inserted = 0;
    early->add_callback(
        [&](const CollectionChangeSet& cs, std::exception_ptr) { early_inserted += cs.insertions.count(0); });
    std::thread([&] { add_rows(*Ombix::get_shared_ombix(c), 2); }).join();

    std::mutex mutex;
    std::condition_variable cv;
    int stage = 0;
    size_t late_inserted = 0;
    std::shared_ptr<RowCountNotifier> late;
    std::thread late_thread([&] {
        SharedOmbix other = Ombix::get_shared_ombix(c);
        late = make_notifier(other);
        late->add_callback(
            [&](const CollectionChangeSet& cs, std::exception_ptr) { late_inserted += cs.insertions.count(0); });
        std::unique_lock<std::mutex> lock(mutex);
        stage = 1;
        cv.notify_all();
        cv.wait(lock, [&] { return stage == 2; });
        other->refresh();
        late->unregister();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return stage == 1; });
    }
    std::thread([&] { add_rows(*Ombix::get_shared_ombix(c), 3); }).join();
    EXPECT_TRUE(ombix->refresh());
    EXPECT_EQ(early->handed_over, 5u);
    // A first call shows the rows as they are, with nothing old in it.
    EXPECT_EQ(early_inserted, 0u);
    {
        std::lock_guard<std::mutex> lock(mutex);
        stage = 2;
    }
    cv.notify_all();
    late_thread.join();
    EXPECT_EQ(late->handed_over, 3u);
    EXPECT_EQ(late_inserted, 0u);
    early->unregister();
}

// ---- what a callback's first call shows

// What one callback of a Results heard: the row count at each call, and the
// insertions it was told of.
struct Call {
    size_t rows;
    std::vector<size_t> inserted;
    bool operator==(const Call& o) const
    {
        return rows == o.rows && inserted == o.inserted;
    }
};
std::ostream& operator<<(std::ostream& out, const Call& call)
{
    out << call.rows << " rows, inserted [";
    for (size_t i : call.inserted)
        out << i << ' ';
    return out << ']';
}
CallbackToken record_calls(Results& results, std::vector<Call>& calls)
{
    return results.add_notification_callback([&results, &calls](const CollectionChangeSet& cs, std::exception_ptr) {
        Call call{results.size(), {}};
        for (uint64_t i : cs.insertions.indexes())
            call.inserted.push_back(size_t(i));
        calls.push_back(std::move(call));
    });
}

// Another thread commits between the callback's registration and its first
// call: that call shows the rows with the commit in them and no changes, for
// the collection's first callback and for one added beside a callback that
// has already been called. With the listener the race with the notifier's
// first run is repeated; without it the run always spans the commit.
TEST_F(NotifierConcurrent, FirstCallShowsTheRowsAsTheyAreWhoeverCommittedSinceTheCallbackCame)
{
    for (bool listener : {true, false}) {
        for (bool beside_another : {false, true}) {
            SCOPED_TRACE(std::string(listener ? "listener" : "no listener") +
                         (beside_another ? ", beside another callback" : ", first callback"));
            for (int round = 0; round < (listener ? 20 : 1); ++round) {
                SCOPED_TRACE("round " + std::to_string(round));
                Ombix::Config c = config();
                c.automatic_change_notifications = listener;
                SharedOmbix ombix = Ombix::get_shared_ombix(c);
                add_rows(*ombix, 3);
                Results results(ombix, *ObjectStore::table_for_object_type(ombix->read_group(), "Person"));
                std::vector<Call> earlier, calls;
                std::optional<CallbackToken> earlier_token;
                if (beside_another) {
                    earlier_token.emplace(record_calls(results, earlier));
                    ombix->refresh();
                }
                CallbackToken token = record_calls(results, calls);
                std::thread([&] { add_rows(*Ombix::get_shared_ombix(c), 2); }).join();
                ombix->refresh();
                ASSERT_EQ(calls, (std::vector<Call>{{5, {}}}));
                std::thread([&] { add_rows(*Ombix::get_shared_ombix(c), 1); }).join();
                ombix->refresh();
                ASSERT_EQ(calls, (std::vector<Call>{{5, {}}, {6, {5}}}));
                if (beside_another) {
                    ASSERT_EQ(earlier, (std::vector<Call>{{3, {}}, {5, {3, 4}}, {6, {5}}}));
                }
                token = CallbackToken(nullptr, 0);
                earlier_token.reset();
                ombix->close();
                start_afresh();
            }
        }
    }
}

// The handle itself commits before the callback's first call: that call comes
// when the write begins, before the commit, and the next one has the commit.
TEST_F(NotifierTest, FirstCallBeforeTheHandlesOwnCommitAndTheCommitAfter)
{
    SharedOmbix ombix = Ombix::get_shared_ombix(config());
    add_rows(*ombix, 3);
    Results results(ombix, *ObjectStore::table_for_object_type(ombix->read_group(), "Person"));
    std::vector<Call> calls;
    CallbackToken token = record_calls(results, calls);
    add_rows(*ombix, 2);
    ombix->refresh();
    EXPECT_EQ(calls, (std::vector<Call>{{3, {}}, {5, {3, 4}}}));
}

TEST_F(NotifierTest, FailedRunReachesItsCallbacksAndLeavesTheHandleWhole)
{
    for (bool listener : {true, false}) {
        SCOPED_TRACE(listener);
        Ombix::Config c = config();
        c.automatic_change_notifications = listener;
        SharedOmbix ombix = Ombix::get_shared_ombix(c);
        auto failing = make_notifier(ombix, true);
        Heard heard;
        auto record = heard.callback();
        failing->add_callback(record);
        EXPECT_NO_THROW(ombix->refresh());
        EXPECT_EQ(heard.errors, (std::vector<std::string>{"run failed"}));
        EXPECT_FALSE(failing->has_callbacks());

        // Later transactions, the failed notifier and new ones go on as usual.
        auto fresh = make_notifier(ombix);
        fresh->add_callback(record);
        failing->add_callback(record);
        ombix->refresh();
        add_rows(*ombix, 2);
        std::thread([&] { add_rows(*Ombix::get_shared_ombix(c), 1); }).join();
        EXPECT_TRUE(ombix->refresh());
        EXPECT_EQ(heard.inserted_total, 6u); // three rows, for each of the two callbacks
        EXPECT_EQ(heard.errors.size(), 1u);
        failing->unregister();
        fresh->unregister();
        ombix->close();
        start_afresh();
    }
}

// Another writer drops a property: the notifiers that would have to follow
// the file across that change get its error, each callback once, whether they
// ran before it or wait for their first run. A notifier of a handle opened
// after it, run in the same pass, goes on as usual.
TEST_F(NotifierConcurrent, NotifiersThatCannotFollowADroppedPropertyGetTheErrorAndTheOthersGoOn)
{
    for (bool listener : {true, false}) {
        for (bool ran_before : {true, false}) {
            SCOPED_TRACE(std::string(listener ? "listener" : "no listener") +
                         (ran_before ? ", ran before the drop" : ", first run after the drop"));
            Ombix::Config c = config();
            c.schema = Schema{ObjectSchema("Person", {{"id", PropertyType::Int}, {"nick", PropertyType::String}})};
            c.automatic_change_notifications = listener;
            SharedOmbix stranded = Ombix::get_shared_ombix(c);
            auto stuck = make_notifier(stranded);
            Heard heard;
            auto record = heard.callback();
            if (ran_before) {
                stuck->add_callback(record);
                stranded->refresh();
            }
            {
                // A session of its own, without the coordinator.
                auto history = make_in_ombix_history(m_path);
                SharedGroup sg(*history);
                TableRef person = sg.begin_write().get_table_by_name("class_Person");
                person->remove_column(person->get_column_index("nick"));
                sg.commit();
            }
            if (!ran_before)
                stuck->add_callback(record);
            Ombix::Config later_config = c;
            later_config.schema = util::none;
            later_config.schema_version = ObjectStore::not_versioned;
            later_config.cache = false;
            SharedOmbix later = Ombix::get_shared_ombix(later_config);
            auto sound = make_notifier(later);
            int sound_calls = 0;
            sound->add_callback([&](const CollectionChangeSet& cs, std::exception_ptr e) {
                ++sound_calls;
                record(cs, e);
            });
            // The pass that fails the stranded notifier still runs this one.
            EXPECT_NO_THROW(later->refresh());
            EXPECT_EQ(sound_calls, 1);
            add_rows(*later, 2);
            std::thread([&] { add_rows(*Ombix::get_shared_ombix(later_config), 1); }).join();
            EXPECT_NO_THROW(later->refresh());
            EXPECT_EQ(heard.inserted_total, 3u);

            // The stranded handle cannot follow the file either, but its
            // callbacks hear why first; a callback added later too.
            EXPECT_ANY_THROW(stranded->refresh());
            const std::string message =
                "Schema mismatch detected: another process has modified the Ombix file's schema in an incompatible way";
            EXPECT_EQ(heard.errors, std::vector<std::string>{message});
            EXPECT_FALSE(stuck->has_callbacks());
            stuck->add_callback(record);
            EXPECT_ANY_THROW(stranded->refresh());
            EXPECT_EQ(heard.errors, (std::vector<std::string>{message, message}));
            EXPECT_EQ(heard.inserted_total, 3u);
            stuck->unregister();
            sound->unregister();
            stranded->close();
            later->close();
            start_afresh();
        }
    }
}

// A change callback that closes the handle from one of its two calls.
class ClosingCallback final : public CollectionChangeCallback::Base {
public:
    ClosingCallback(std::weak_ptr<Ombix> ombix, bool in_before)
        : m_ombix(std::move(ombix))
        , m_in_before(in_before)
    {
    }
    void before(const CollectionChangeSet&) override
    {
        if (m_in_before)
            close();
    }
    void after(const CollectionChangeSet& changes) override
    {
        if (!m_in_before && !changes.empty())
            close();
    }
    void error(std::exception_ptr) override {}

private:
    std::weak_ptr<Ombix> m_ombix;
    bool m_in_before;

    void close()
    {
        if (SharedOmbix ombix = m_ombix.lock())
            ombix->close();
    }
};

TEST_F(NotifierTest, CallbackMayCloseTheHandle)
{
    for (bool in_before : {true, false}) {
        for (bool by_write : {false, true}) {
            SCOPED_TRACE(std::string(in_before ? "before" : "after") + (by_write ? ", begin" : ", refresh"));
            SharedOmbix ombix = Ombix::get_shared_ombix(config());
            auto notifier = make_notifier(ombix);
            notifier->add_callback(CollectionChangeCallback(std::make_shared<ClosingCallback>(ombix, in_before)));
            ombix->refresh(); // first delivery, empty
            std::thread([&] { add_rows(*Ombix::get_shared_ombix(config()), 1); }).join();
            if (by_write)
                ombix->begin_transaction();
            else
                ombix->refresh();
            EXPECT_TRUE(ombix->is_closed());
            EXPECT_FALSE(ombix->is_in_transaction());
            // Nothing of the closed handle holds the file's write lock.
            std::thread([&] { add_rows(*Ombix::get_shared_ombix(config()), 1); }).join();
            notifier->unregister();
        }
    }
}

// The last handle goes while clear_cache waits for the listener, which is
// inside a notifier's run: the coordinator must outlive the listener.
TEST_F(NotifierConcurrent, ClearCacheKeepsTheCoordinatorUntilItsListenerStopped)
{
    SharedOmbix ombix = Ombix::get_shared_ombix(config());
    TableRef table = ObjectStore::table_for_object_type(ombix->read_group(), "Person");
    auto notifier = std::make_shared<RowCountNotifier>(ombix, *table);
    table.reset();
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false, released = false;
    notifier->on_run = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
    };
    _impl::OmbixCoordinator::register_notifier(notifier);
    notifier->add_callback([](const CollectionChangeSet&, std::exception_ptr) {});
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return entered; });
    }
    std::weak_ptr<_impl::OmbixCoordinator> coordinator = _impl::OmbixCoordinator::get_existing_coordinator(m_path);
    std::thread clearing([] { _impl::OmbixCoordinator::clear_cache(); });
    // Once the registry is empty, clear_cache is waiting for the listener.
    while (_impl::OmbixCoordinator::get_existing_coordinator(m_path))
        std::this_thread::sleep_for(1ms);
    notifier->unregister();
    ombix.reset();
    EXPECT_FALSE(coordinator.expired());
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
    }
    cv.notify_all();
    clearing.join();
    EXPECT_TRUE(coordinator.expired());
    EXPECT_GE(notifier->runs, 1);
}

TEST_F(NotifierConcurrent, EventLoopDeliversWritesOfAnotherThread)
{
    SharedOmbix ombix = Ombix::get_shared_ombix(config());
    auto notifier = make_notifier(ombix);
    // The rows the first call shows, and every insertion after them.
    std::optional<size_t> first_rows;
    size_t inserted_total = 0;
    notifier->add_callback([&](const CollectionChangeSet& cs, std::exception_ptr) {
        if (!first_rows)
            first_rows = notifier->delivered_size;
        inserted_total += cs.insertions.count(0);
    });
    constexpr size_t commits = 100;
    std::atomic<bool> done{false};
    std::thread writer([&, c = config()] {
        SharedOmbix other = Ombix::get_shared_ombix(c);
        for (size_t i = 0; i < commits; ++i)
            add_rows(*other, 1 + i % 3);
        done = true;
    });
    size_t expected = 0;
    for (size_t i = 0; i < commits; ++i)
        expected += 1 + i % 3;
    // Callbacks come and go on the handle's thread meanwhile.
    auto loop = util::EventLoop::current();
    std::vector<uint64_t> extra;
    EXPECT_TRUE(loop->run_until(
        [&] {
            if (extra.size() < 20)
                extra.push_back(notifier->add_callback([](const CollectionChangeSet&, std::exception_ptr) {}));
            else if (!extra.empty() && done)
                notifier->remove_callback(extra.back()), extra.pop_back();
            return first_rows && *first_rows + inserted_total == expected;
        },
        30s));
    writer.join();
    EXPECT_EQ(notifier->delivered_size, expected);
}

} // namespace
