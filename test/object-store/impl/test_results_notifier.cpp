// Result sets kept up to date in the background: the change sets their
// callbacks get, checked against the rows read before and after, for writes
// of another thread and of another process.

#include "object-store/src/impl/results_notifier.hpp"

#include "core/group/in_ombix_history.hpp"
#include "core/query/query_expression.hpp"
#include "core/table/link_view.hpp"
#include "object-store/src/binding_context.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/list.hpp"
#include "object-store/src/util/event_loop_signal.hpp"
#include "test/support/change_set_check.hpp"
#include "test/support/results_test_util.hpp"
#include "test/support/test_seed.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

using namespace ombix;
using namespace std::chrono_literals;

namespace test_results_notifier {

namespace {

// A callback that keeps every change set delivered.
struct Recorder {
    std::vector<CollectionChangeSet> delivered;
    CallbackToken watch(Results& results)
    {
        return results.add_notification_callback([this](const CollectionChangeSet& cs, std::exception_ptr e) {
            EXPECT_FALSE(e);
            delivered.push_back(cs);
        });
    }
};

std::vector<uint64_t> as_rows(const std::vector<int64_t>& ids)
{
    return std::vector<uint64_t>(ids.begin(), ids.end());
}

class ResultsNotifierTest : public test::ResultsFixture {
protected:
    void SetUp() override
    {
        ResultsFixture::SetUp();
        m_ombix->begin_transaction();
        add_persons({30, 10, 50, 20, 40, 60});
        table("Counter")->insert_empty_row(0);
        m_ombix->commit_transaction();
    }

    Results adults()
    {
        return Results(m_ombix, Query(*person()).greater_equal(col("age"), int64_t(30)));
    }
};
using ResultsNotifierConcurrent = ResultsNotifierTest;

TEST_F(ResultsNotifierTest, ChangeSetsTurnTheDeliveredRowsIntoTheRowsRead)
{
    Results r = adults();
    Recorder recorder;
    CallbackToken token = recorder.watch(r);
    m_ombix->refresh();
    ASSERT_EQ(recorder.delivered.size(), 1u);
    EXPECT_TRUE(recorder.delivered[0].empty()); // the first delivery

    struct Step {
        const char* what;
        std::function<void(Table&)> write;
        std::set<int64_t> modified; // ids of kept rows that changed
        size_t deliveries;          // 0: the result set did not change
    } steps[] = {
        {"a matching row is added", [&](Table&) { add_persons({70}, 6); }, {}, 1},
        {"a row is changed", [&](Table& p) { p.set_string(col("name"), 2, "x"); }, {2}, 1},
        {"a row stops matching", [&](Table& p) { p.set_int(col("age"), 0, 5); }, {}, 1},
        {"a row is deleted, the last moves into its place", [&](Table& p) { p.move_last_over(2); }, {}, 1},
        {"a row is deleted in order", [&](Table& p) { p.remove(2); }, {}, 1},
        {"a row is moved over, then one below it deleted in order",
         [&](Table& p) {
             p.move_last_over(1);
             p.remove(0);
             add_persons({35}, 7);
         },
         {},
         1},
        {"a non-matching row changes",
         [&](Table& p) { p.set_int(col("age"), p.find_first_int(col("age"), 20), 21); },
         {},
         0},
        {"another table changes", [&](Table&) { table("Dog")->insert_empty_row(0); }, {}, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const std::vector<int64_t> before = ids(r);
        recorder.delivered.clear();
        // Written on this handle; the notifier runs on the listener thread.
        m_ombix->begin_transaction();
        step.write(*person());
        m_ombix->commit_transaction();
        m_ombix->refresh();
        const std::vector<int64_t> after = ids(r);
        ASSERT_EQ(recorder.delivered.size(), step.deliveries);
        const CollectionChangeSet cs = step.deliveries ? recorder.delivered[0] : CollectionChangeSet();
        EXPECT_TRUE(test::turns_into(cs, as_rows(before), as_rows(after),
                                     [&](uint64_t id) { return step.modified.count(int64_t(id)) != 0; }, false));
    }
}

TEST_F(ResultsNotifierTest, DeliveriesFollowAMovedResultSetAndStopForADestroyedOne)
{
    Results r = adults();
    Recorder recorder;
    CallbackToken token = recorder.watch(r);
    m_ombix->refresh();
    Results moved = std::move(r);
    write_elsewhere([&](Ombix& other) { add_persons({80}, 6, &other); });
    m_ombix->refresh();
    ASSERT_EQ(recorder.delivered.size(), 2u);
    EXPECT_EQ(test::show(recorder.delivered[1].insertions), "{ [4, 5) }");
    EXPECT_EQ(moved.get_mode(), Results::Mode::TableView);
    EXPECT_EQ(ids(moved), (std::vector<int64_t>{0, 2, 4, 5, 6}));

    // A copy has no notifier of its own yet, but reads the same rows.
    Results copy = moved;
    EXPECT_EQ(ids(copy), ids(moved));

    // The token keeps the notifier, but the result set that made it is gone.
    { Results gone = std::move(moved); }
    write_elsewhere([&](Ombix& other) { add_persons({90}, 7, &other); });
    m_ombix->refresh();
    EXPECT_EQ(recorder.delivered.size(), 2u);
    EXPECT_EQ(ids(copy), (std::vector<int64_t>{0, 2, 4, 5, 6, 7}));
}

TEST_F(ResultsNotifierTest, UnreadResultsStopBeingRerunAndStillReadTheNewestRows)
{
    // A probe with a callback: refreshing waits for the notifiers' run at the
    // newest version, which runs this test's notifier too.
    Results probe(m_ombix, *table("Counter"));
    Recorder probe_recorder;
    CallbackToken probe_token = probe_recorder.watch(probe);
    auto expected = [&] {
        std::vector<int64_t> out;
        TableRef p = person();
        for (size_t row = 0; row < p->size(); ++row)
            if (p->get_int(col("age"), row) >= 30)
                out.push_back(p->get_int(col("id"), row));
        return out;
    };
    auto commit_elsewhere = [&](int64_t id) { write_elsewhere([&](Ombix& other) { add_persons({40}, id, &other); }); };

    Results r = adults();
    Recorder recorder;
    std::unique_ptr<CallbackToken> token = std::make_unique<CallbackToken>(recorder.watch(r));
    m_ombix->refresh();
    commit_elsewhere(10);
    m_ombix->refresh(); // a view nobody reads is handed over
    commit_elsewhere(11);
    // The listener re-runs the query (a callback is registered) and keeps the
    // view for a delivery that comes only after the next commit, which
    // nobody wants re-run any more: that view is stale by then.
    std::this_thread::sleep_for(200ms);
    token.reset();
    commit_elsewhere(12);
    m_ombix->refresh();
    EXPECT_EQ(ids(r), expected());

    // Watched again: the first delivery, which reports nothing, waits for the
    // query to run; the next reports the change.
    recorder.delivered.clear();
    CallbackToken again = recorder.watch(r);
    ASSERT_TRUE(util::EventLoop::current()->run_until([&] { return !recorder.delivered.empty(); }, 20s));
    commit_elsewhere(13);
    const std::vector<int64_t> before = ids(r);
    m_ombix->refresh();
    ASSERT_EQ(recorder.delivered.size(), 2u);
    EXPECT_TRUE(recorder.delivered[0].empty());
    EXPECT_TRUE(test::turns_into(recorder.delivered[1], as_rows(before), as_rows(ids(r)),
                                 [](uint64_t) { return false; }, false));
    EXPECT_EQ(ids(r), expected());
}

// Runs beside the other notifiers and, once armed, holds the listener in
// the run of the first version at or past the armed one, between the
// gathering of that run's changes and their hand-over, until released.
class GateNotifier : public _impl::CollectionNotifier {
public:
    using CollectionNotifier::CollectionNotifier;

    void arm(uint64_t version)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_armed = version;
    }
    void wait_until_held()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_held; });
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_armed = 0;
        }
        m_cv.notify_all();
    }
    size_t handovers()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_handovers;
    }
    void wait_for_handovers(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_handovers >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint64_t m_armed = 0;
    bool m_held = false;
    size_t m_handovers = 0;
    SharedGroup* m_sg = nullptr;

    void run() override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_armed == 0 || m_sg->get_version_of_current_transaction().version < m_armed)
            return;
        m_held = true;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_armed == 0; });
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
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_handovers;
        }
        m_cv.notify_all();
    }
    bool prepare_to_deliver() override
    {
        return true;
    }
    bool do_add_required_change_info(_impl::TransactionChangeInfo&) override
    {
        return false;
    }
    void deliver(SharedGroup&) override {}
};

// A result set read without a callback is kept up to date in the
// background. A callback added while a run is under way, after the run
// gathered the commit's changes, gets its first call from the rows handed
// over before: the run's changes, handed over next, must lead from those.
TEST_F(ResultsNotifierConcurrent, ACallbackAddedDuringARunGetsTheChangesOfThatRun)
{
    auto gate = std::make_shared<GateNotifier>(m_ombix);
    _impl::OmbixCoordinator::register_notifier(gate);
    Results r = adults();
    const std::vector<int64_t> before = ids(r); // read: the result set wants updates
    // A probe with a callback, registered after the result set: refreshing
    // waits for the run of both at the newest version.
    Results probe(m_ombix, *table("Counter"));
    Recorder probe_recorder;
    CallbackToken probe_token = probe_recorder.watch(probe);
    m_ombix->refresh();
    ASSERT_EQ(ids(r), before);

    gate->arm(m_ombix->shared_group()->get_version_of_current_transaction().version + 1);
    write_elsewhere([&](Ombix& other) {
        TableRef p = person(&other);
        p->move_last_over(0);                      // the last row, a match, moves into a match's place
        p->set_string(col("name"), 2, "renamed"); // a kept match changes
        p->set_int(col("age"), 4, 5);             // a match leaves
    });
    gate->wait_until_held();
    Recorder recorder;
    CallbackToken token = recorder.watch(r);
    // The rows handed over before the commit: the first call.
    m_ombix->notify();
    ASSERT_EQ(recorder.delivered.size(), 1u);
    EXPECT_TRUE(recorder.delivered[0].empty());
    ASSERT_EQ(ids(r), before);
    gate->release();

    m_ombix->refresh();
    ASSERT_EQ(recorder.delivered.size(), 2u);
    const std::vector<int64_t> after = ids(r);
    EXPECT_EQ(after, std::vector<int64_t>({5, 2}));
    EXPECT_TRUE(test::turns_into(recorder.delivered[1], as_rows(before), as_rows(after),
                                 [](uint64_t id) { return id == 2; }, false));
    gate->unregister();
}

// A result set that nobody read since its last delivery, and that has no
// callback, is not run: the run that passes it over forgets its rows. A
// callback added while that run is under way gets its first call from rows
// its changes lead on from, not from those handed over before the run.
TEST_F(ResultsNotifierConcurrent, ACallbackAddedDuringARunThatPassedTheResultSetOverGetsChangesFromItsRows)
{
    Results r = adults();
    ids(r);
    Results probe(m_ombix, *table("Counter"));
    Recorder probe_recorder;
    CallbackToken probe_token = probe_recorder.watch(probe);
    m_ombix->refresh(); // a view read before it came: still wanted
    auto gate = std::make_shared<GateNotifier>(m_ombix);
    // Registered after the result set's notifier, so it runs after it.
    _impl::OmbixCoordinator::register_notifier(gate);
    write_elsewhere([&](Ombix& other) { person(&other)->set_string(col("name"), 1, "x"); }); // not a match
    m_ombix->refresh(); // a view nobody reads: not wanted any more

    gate->arm(m_ombix->shared_group()->get_version_of_current_transaction().version + 1);
    write_elsewhere([&](Ombix& other) { person(&other)->set_int(col("age"), 4, 5); }); // a match leaves
    gate->wait_until_held();
    std::vector<CollectionChangeSet> delivered;
    std::vector<std::vector<int64_t>> seen;
    CallbackToken token = r.add_notification_callback([&](const CollectionChangeSet& cs, std::exception_ptr e) {
        EXPECT_FALSE(e);
        delivered.push_back(cs);
        seen.push_back(ids(r));
    });
    m_ombix->notify();
    gate->release();
    ASSERT_TRUE(util::EventLoop::current()->run_until([&] { return !delivered.empty(); }, 20s));
    EXPECT_TRUE(delivered[0].empty());

    write_elsewhere([&](Ombix& other) { add_persons({70}, 6, &other); });
    m_ombix->refresh();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(seen[1], std::vector<int64_t>({0, 2, 5, 6}));
    EXPECT_TRUE(test::turns_into(delivered[1], as_rows(seen[0]), as_rows(seen[1]), [](uint64_t) { return false; },
                                 false));
    gate->unregister();
}

// A list's notifier ends with its last callback; once the coordinator drops
// it, it stays at the version of its last run while the others run on. A
// batch of its handle made before that delivers at the version of the
// notifiers that run on: the promotion to a write tells the result set's
// callback of the commit it reads.
TEST_F(ResultsNotifierConcurrent, ABatchDeliversAtTheVersionOfTheNotifiersThatRunOn)
{
    m_ombix->begin_transaction();
    person()->get_linklist(col("friends"), 0)->insert(0, 1);
    m_ombix->commit_transaction();
    Results r = adults();
    Recorder recorder;
    CallbackToken token = recorder.watch(r);
    auto gate = std::make_shared<GateNotifier>(m_ombix);
    _impl::OmbixCoordinator::register_notifier(gate);
    // Last in the handle's batch.
    List friends(m_ombix, *person(), col("friends"), 0);
    auto list_token = std::make_unique<CallbackToken>(
        friends.add_notification_callback([](const CollectionChangeSet&, std::exception_ptr) {}));
    m_ombix->refresh();
    ASSERT_EQ(recorder.delivered.size(), 1u);
    const std::vector<int64_t> before = ids(r);

    // The list's last callback goes after the handle's batch is made, while
    // a run without a new commit holds the listener, which then drops the
    // list's notifier and runs the others for the commit below.
    struct Context : BindingContext {
        std::function<void()> once;
        void will_send_notifications() override
        {
            if (once)
                std::exchange(once, nullptr)();
        }
    };
    auto context = std::make_unique<Context>();
    context->once = [&] {
        list_token.reset();
        gate->release();
    };
    m_ombix->set_binding_context(std::move(context));
    gate->arm(m_ombix->shared_group()->get_version_of_current_transaction().version);
    m_ombix->coordinator()->notify_others();
    gate->wait_until_held();
    write_elsewhere([&](Ombix& other) { person(&other)->set_int(col("age"), 4, 5); }); // a match leaves

    m_ombix->begin_transaction();
    ASSERT_EQ(recorder.delivered.size(), 2u);
    EXPECT_TRUE(test::turns_into(recorder.delivered[1], as_rows(before), as_rows(ids(r)),
                                 [](uint64_t) { return false; }, false));
    EXPECT_EQ(ids(r), std::vector<int64_t>({0, 2, 5}));
    m_ombix->cancel_transaction();
    gate->unregister();
}

// A callback added inside a write (its collection has callbacks already)
// has its first call once the notifiers ran for it. When their wake-up comes
// while the write is still open and the write is then cancelled, no commit
// wakes the handle again: the cancel does.
TEST_F(ResultsNotifierConcurrent, ACallbackAddedInACancelledWriteHasItsFirstCall)
{
    Results r = adults();
    Recorder first;
    CallbackToken first_token = first.watch(r);
    // Registered after the result set's notifier: it hands over after it.
    auto gate = std::make_shared<GateNotifier>(m_ombix);
    _impl::OmbixCoordinator::register_notifier(gate);
    m_ombix->refresh();
    ASSERT_EQ(first.delivered.size(), 1u);

    m_ombix->begin_transaction();
    const size_t handovers = gate->handovers();
    Recorder added;
    CallbackToken added_token = added.watch(r);
    gate->wait_for_handovers(handovers + 1);
    // The wake-up of that run comes while the write is open.
    util::EventLoop::current()->run_until([] { return false; }, 100ms);
    m_ombix->cancel_transaction();
    ASSERT_TRUE(util::EventLoop::current()->run_until([&] { return !added.delivered.empty(); }, 10s));
    EXPECT_TRUE(added.delivered[0].empty());
    EXPECT_EQ(first.delivered.size(), 1u);
    gate->unregister();
}

// Another writer puts a type in front of this handle's types, which moves
// every table up by one, before the first run of notifiers made at two
// versions: a result set, whose first run only learns its rows, and a list
// made before the second notifier's version. Both go on reporting a change
// that reaches their rows through a link.
TEST_F(ResultsNotifierConcurrent, ChangesThroughLinksAfterAnotherWriterPutATableInFront)
{
    m_ombix->begin_transaction();
    table("Dog")->insert_empty_row(0);
    person()->set_link(col("dog"), 2, 0); // person 2, a match
    person()->get_linklist(col("friends"), 0)->insert(0, 2);
    m_ombix->commit_transaction();
    auto gate = std::make_shared<GateNotifier>(m_ombix);
    _impl::OmbixCoordinator::register_notifier(gate);
    m_ombix->refresh();
    gate->arm(m_ombix->shared_group()->get_version_of_current_transaction().version);
    m_ombix->coordinator()->notify_others();
    gate->wait_until_held();

    Results r = adults();
    Recorder recorder;
    CallbackToken token = recorder.watch(r);
    List friends(m_ombix, *person(), col("friends"), 0);
    std::vector<CollectionChangeSet> list_delivered;
    CallbackToken list_token = friends.add_notification_callback([&](const CollectionChangeSet& cs, std::exception_ptr e) {
        EXPECT_FALSE(e);
        list_delivered.push_back(cs);
    });
    write_elsewhere([&](Ombix& other) { person(&other)->set_int(col("age"), 1, 11); });
    // A handle of its own, at the newer version, with a notifier there.
    Ombix::Config c = config();
    c.cache = false;
    SharedOmbix later = Ombix::get_shared_ombix(c);
    Results counters(later, *table("Counter", later.get()));
    CallbackToken counters_token = counters.add_notification_callback([](const CollectionChangeSet&, std::exception_ptr) {});
    write_elsewhere([&](Ombix& other) { other.read_group().insert_table(0, "class_Old")->add_column(type_Int, "x"); });
    gate->release();
    m_ombix->refresh();
    ASSERT_EQ(recorder.delivered.size(), 1u);
    ASSERT_EQ(list_delivered.size(), 1u);

    const std::vector<int64_t> before = ids(r);
    write_elsewhere([&](Ombix& other) { table("Dog", &other)->set_string(0, 0, "rex"); });
    m_ombix->refresh();
    EXPECT_EQ(recorder.delivered.size(), 2u);
    if (recorder.delivered.size() == 2) {
        EXPECT_TRUE(test::turns_into(recorder.delivered[1], as_rows(before), as_rows(ids(r)),
                                     [](uint64_t id) { return id == 2 || id == 0; }, false)); // 0 lists 2
    }
    EXPECT_EQ(list_delivered.size(), 2u);
    if (list_delivered.size() == 2) {
        EXPECT_EQ(test::show(list_delivered[1].modifications), "{ [0, 1) }");
    }
    gate->unregister();
}

// The same for a result set alone: its first run's advance records nothing
// (it knows no rows yet), yet must tell it that the tables moved.
TEST_F(ResultsNotifierConcurrent, AResultSetAloneHearsOfChangesThroughLinksAfterATableWasPutInFront)
{
    m_ombix->begin_transaction();
    table("Dog")->insert_empty_row(0);
    person()->set_link(col("dog"), 2, 0); // person 2, a match
    m_ombix->commit_transaction();
    auto gate = std::make_shared<GateNotifier>(m_ombix);
    _impl::OmbixCoordinator::register_notifier(gate);
    m_ombix->refresh();
    gate->arm(m_ombix->shared_group()->get_version_of_current_transaction().version);
    m_ombix->coordinator()->notify_others();
    gate->wait_until_held();
    Results r = adults();
    Recorder recorder;
    CallbackToken token = recorder.watch(r);
    write_elsewhere([&](Ombix& other) { other.read_group().insert_table(0, "class_Old")->add_column(type_Int, "x"); });
    gate->release();
    m_ombix->refresh();
    ASSERT_EQ(recorder.delivered.size(), 1u);

    const std::vector<int64_t> before = ids(r);
    write_elsewhere([&](Ombix& other) { table("Dog", &other)->set_string(0, 0, "rex"); });
    m_ombix->refresh();
    ASSERT_EQ(recorder.delivered.size(), 2u);
    EXPECT_TRUE(test::turns_into(recorder.delivered[1], as_rows(before), as_rows(ids(r)),
                                 [](uint64_t id) { return id == 2; }, false));
    gate->unregister();
}

// A condition that matches every row, and throws in the search after it is
// told to: a query whose run fails on the listener thread.
class FailingCondition : public Expression {
public:
    explicit FailingCondition(std::shared_ptr<std::atomic<bool>> fail)
        : m_fail(std::move(fail))
    {
    }
    size_t find_first(size_t start, size_t end) override
    {
        if (m_fail->exchange(false))
            throw std::runtime_error("the query failed");
        return start < end ? start : not_found;
    }
    std::string describe(SerialisationState&) const override
    {
        return "TRUEPREDICATE";
    }
    std::unique_ptr<Expression> clone(QueryNodeHandoverPatches*) const override
    {
        return std::make_unique<FailingCondition>(m_fail);
    }

private:
    std::shared_ptr<std::atomic<bool>> m_fail;
};

// A run that fails is reported to the callbacks, and the refresh that reports
// it goes on: a view packaged before and never delivered (the write that began
// at its version delivers no view) is of an older version and must not be
// handed to the result set.
TEST_F(ResultsNotifierTest, AFailedRunAfterAViewPackagedForAWriteIsReportedAndTheRefreshGoesOn)
{
    auto fail = std::make_shared<std::atomic<bool>>(false);
    Query query(*person());
    query.add_expression_node(std::make_unique<FailingCondition>(fail));
    Results r(m_ombix, std::move(query));
    std::vector<std::string> errors;
    size_t calls = 0;
    CallbackToken token = r.add_notification_callback([&](const CollectionChangeSet&, std::exception_ptr e) {
        ++calls;
        if (!e)
            return;
        try {
            std::rethrow_exception(e);
        }
        catch (const std::exception& x) {
            errors.push_back(x.what());
        }
    });
    m_ombix->refresh();
    ASSERT_EQ(calls, 1u);

    write_elsewhere([&](Ombix& other) { add_persons({70}, 6, &other); });
    m_ombix->begin_transaction(); // packages the view of that commit, delivers none
    add_persons({80}, 7);
    fail->store(true);
    m_ombix->commit_transaction();
    EXPECT_NO_THROW(m_ombix->refresh());
    EXPECT_EQ(errors, std::vector<std::string>({"the query failed"}));
    EXPECT_EQ(ids(r), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(ResultsNotifierTest, AListOfValuesReportsItsOwnChanges)
{
    m_ombix->begin_transaction();
    TableRef tags = person()->get_subtable(col("tags"), 1);
    tags->insert_empty_row(0, 3);
    for (size_t i = 0; i < 3; ++i)
        tags->set_int(0, i, int64_t(i));
    m_ombix->commit_transaction();
    Results values(m_ombix, *tags);
    Recorder recorder;
    CallbackToken token = recorder.watch(values);
    m_ombix->refresh();
    recorder.delivered.clear();

    write_elsewhere([&](Ombix& other) {
        TableRef t = person(&other)->get_subtable(col("tags"), 1);
        t->insert_empty_row(1);
        t->set_int(0, 1, 9);
        t->set_int(0, 3, 7); // the old position 2
    });
    m_ombix->refresh();
    ASSERT_EQ(recorder.delivered.size(), 1u);
    EXPECT_EQ(test::show(recorder.delivered[0].insertions), "{ [1, 2) }");
    EXPECT_EQ(test::show(recorder.delivered[0].modifications), "{ [2, 3) }");
    EXPECT_EQ(values.get<int64_t>(1), 9);
    EXPECT_EQ(values.size(), 4u);
}

// One commit of random changes to the persons: rows added, removed in order
// or by moving the last row over, and values set. The ids of the rows whose values were set are added to `modified`.
void random_commit(Table& p, std::mt19937_64& random, int64_t& next_id, std::set<int64_t>& modified)
{
    const size_t id_col = p.get_column_index("id"), age_col = p.get_column_index("age"),
                 name_col = p.get_column_index("name");
    for (int op = int(random() % 4); op >= 0; --op) {
        const size_t size = p.size();
        switch (random() % 6) {
            case 0:
            case 1: {
                // Appended, as objects are.
                const size_t row = size;
                p.insert_empty_row(row);
                p.set_int(id_col, row, next_id++);
                p.set_int(age_col, row, int64_t(random() % 100));
                break;
            }
            case 2:
                if (size)
                    p.move_last_over(random() % size);
                break;
            case 3:
                if (size)
                    p.remove(random() % size);
                break;
            default:
                if (size) {
                    const size_t row = random() % size;
                    if (random() % 2)
                        p.set_int(age_col, row, int64_t(random() % 100));
                    else
                        p.set_string(name_col, row, "n" + std::to_string(random()));
                    modified.insert(p.get_int(id_col, row));
                }
        }
    }
}

// The result sets watched by the randomised tests, each with a callback.
class Watchers {
public:
    void watch(const char* name, Results results)
    {
        m_watched.push_back(std::make_unique<Watched>(Watched{name, std::move(results), {}, {nullptr, 0}, {}}));
        m_watched.back()->token = m_watched.back()->recorder.watch(m_watched.back()->results);
    }
    /// Before a commit: the rows as last delivered.
    void read_before()
    {
        for (auto& w : m_watched) {
            w->before = test::ids_of(w->results);
            w->recorder.delivered.clear();
        }
    }
    /// After it: at most one delivery, which turns the rows before into the
    /// rows now read; `modified` holds the ids whose values were set.
    ::testing::AssertionResult check(const std::set<int64_t>& modified)
    {
        for (auto& w : m_watched) {
            if (w->recorder.delivered.size() > 1)
                return ::testing::AssertionFailure() << w->name << ": " << w->recorder.delivered.size()
                                                     << " deliveries";
            const CollectionChangeSet cs =
                w->recorder.delivered.empty() ? CollectionChangeSet() : w->recorder.delivered.back();
            auto changed = [&](uint64_t id) { return modified.count(int64_t(id)) != 0; };
            ::testing::AssertionResult ok = test::turns_into(cs, as_rows(w->before),
                                                             as_rows(test::ids_of(w->results)), changed, false);
            if (!ok)
                return ok << " (" << w->name << ")";
        }
        return ::testing::AssertionSuccess();
    }

    Results& results(size_t i)
    {
        return m_watched[i]->results;
    }

private:
    struct Watched {
        const char* name;
        Results results;
        Recorder recorder;
        CallbackToken token;
        std::vector<int64_t> before;
    };
    std::vector<std::unique_ptr<Watched>> m_watched;
};

// Default sets (sync's object creation) and unique sets (the primary key's
// writes) change a cell as a plain set does: the results sorted or filtered
// by it must read what a fresh run reads, and say which rows changed.
TEST_F(ResultsNotifierTest, DefaultAndUniqueSetsOfSortKeysAndFilteredColumns)
{
    m_ombix->begin_transaction();
    person()->add_search_index(col("age"));
    person()->add_search_index(col("name"));
    m_ombix->commit_transaction();

    const std::function<Results()> make[] = {
        [&] { return Results(m_ombix, Query(*person()).greater_equal(col("age"), int64_t(30))); },
        [&] { return Results(m_ombix, *person()).sort({{"age", true}, {"id", true}}); },
        [&] { return Results(m_ombix, Query(*person()).begins_with(col("name"), "q")); },
        [&] { return Results(m_ombix, *person()).sort({{"name", true}}); },
    };
    const char* names[] = {"filtered by age", "sorted by age", "filtered by name", "sorted by name"};
    struct Case {
        const char* what;
        std::function<void(Table&)> write;
        int64_t id; // of the row written
    };
    // Persons 0..5 aged 30, 10, 50, 20, 40, 60 and named p0..p5; each case
    // moves its row in a sorted result and into or out of a filtered one.
    const Case cases[] = {
        {"a default set of an int", [&](Table& p) { p.set_int(col("age"), 1, 70, true); }, 1},
        {"a unique set of an int", [&](Table& p) { p.set_int_unique(col("age"), 3, 80); }, 3},
        {"a default set of a string", [&](Table& p) { p.set_string(col("name"), 0, "q0", true); }, 0},
        {"a unique set of a string", [&](Table& p) { p.set_string_unique(col("name"), 2, "q2"); }, 2},
        {"a default set of an int, out of the filter", [&](Table& p) { p.set_int(col("age"), 4, 5, true); }, 4},
    };
    Watchers watchers;
    for (size_t i = 0; i < std::size(make); ++i)
        watchers.watch(names[i], make[i]());
    m_ombix->refresh();
    // Written beside the handles, whose schema would drop the indexes.
    std::unique_ptr<Replication> history = make_in_ombix_history(m_path);
    SharedGroup writer(*history);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        watchers.read_before();
        c.write(*writer.begin_write().get_table_by_name("class_Person"));
        writer.commit();
        m_ombix->refresh();
        EXPECT_TRUE(watchers.check({c.id}));
        for (size_t i = 0; i < std::size(make); ++i) {
            Results fresh = make[i]();
            EXPECT_EQ(ids(watchers.results(i)), ids(fresh)) << names[i];
        }
    }
}

TEST_F(ResultsNotifierConcurrent, RandomWritesOfAnotherThread)
{
    const uint64_t seed = test::test_seed();
    Results all(m_ombix, *person());
    Watchers watchers;
    watchers.watch("query", all.filter(Query(Query(*person()).greater_equal(col("age"), int64_t(50)))));
    watchers.watch("sorted", all.filter(Query(Query(*person()).greater_equal(col("age"), int64_t(30))))
                                 .sort({{"age", true}, {"id", true}}));
    watchers.watch("table", Results(m_ombix, *person()));
    m_ombix->refresh();
    TableRef counter = table("Counter");

    constexpr int64_t steps = 120;
    std::mutex mutex;
    std::condition_variable cv;
    int64_t turn = 0;
    bool stop = false;
    std::set<int64_t> modified;
    std::thread writer([&, c = config()] {
        std::mt19937_64 random(seed);
        int64_t next_id = 100;
        SharedOmbix other = Ombix::get_shared_ombix(c);
        for (int64_t step = 1; step <= steps; ++step) {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [&] { return turn == step || stop; });
            if (stop)
                return;
            other->begin_transaction();
            random_commit(*person(other.get()), random, next_id, modified);
            table("Counter", other.get())->set_int(0, 0, step);
            other->commit_transaction();
        }
    });
    // A failed assertion returns early: the writer stops rather than wait.
    struct Join {
        std::thread& writer;
        std::mutex& mutex;
        std::condition_variable& cv;
        bool& stop;
        ~Join()
        {
            {
                std::lock_guard<std::mutex> lock(mutex);
                stop = true;
            }
            cv.notify_all();
            writer.join();
        }
    } join{writer, mutex, cv, stop};
    auto loop = util::EventLoop::current();
    for (int64_t step = 1; step <= steps; ++step) {
        watchers.read_before();
        {
            std::lock_guard<std::mutex> lock(mutex);
            modified.clear();
            turn = step;
        }
        cv.notify_all();
        ASSERT_TRUE(loop->run_until([&] { return counter->get_int(0, 0) == step; }, 20s)) << "step " << step;
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_TRUE(watchers.check(modified)) << "step " << step << " seed " << seed;
    }
}

// Handles of two threads refresh at once while a third thread commits: each
// refresh may run the notifiers itself or wait for the listener's or the
// other thread's run. Each thread's sorted result set, read after each
// refresh, lists what the table says, its callback's change sets turn the
// rows before into the rows after, and result sets with callbacks come and go
// on both threads meanwhile.
TEST_F(ResultsNotifierConcurrent, TwoThreadsRefreshingAtOnceWhileAThirdCommits)
{
    const uint64_t seed = test::test_seed();
    constexpr int64_t commits = 150;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    // The rows a change set keeps are the same, in the same order, before and after.
    auto turns = [](const CollectionChangeSet& cs, const std::vector<int64_t>& before,
                    const std::vector<int64_t>& after) {
        std::vector<int64_t> kept_before, kept_after;
        for (size_t i = 0; i < before.size(); ++i)
            if (!cs.deletions.contains(i))
                kept_before.push_back(before[i]);
        for (size_t i = 0; i < after.size(); ++i)
            if (!cs.insertions.contains(i))
                kept_after.push_back(after[i]);
        return kept_before == kept_after && cs.deletions.count(before.size()) == 0 &&
               cs.insertions.count(after.size()) == 0;
    };
    auto reader = [&](uint64_t reader_seed) {
        std::mt19937_64 random(reader_seed);
        SharedOmbix ombix = Ombix::get_shared_ombix(config());
        TableRef p = person(ombix.get());
        const size_t id_col = p->get_column_index("id"), age_col = p->get_column_index("age");
        auto expected = [&] {
            std::vector<std::pair<int64_t, int64_t>> rows;
            for (size_t row = 0; row < p->size(); ++row)
                if (p->get_int(age_col, row) >= 30)
                    rows.emplace_back(p->get_int(age_col, row), p->get_int(id_col, row));
            std::sort(rows.begin(), rows.end());
            std::vector<int64_t> out;
            for (auto& row : rows)
                out.push_back(row.second);
            return out;
        };
        auto sorted = [&] {
            return Results(ombix, Query(*p).greater_equal(age_col, int64_t(30))).sort({{"age", true}, {"id", true}});
        };
        Results kept = sorted();
        std::vector<CollectionChangeSet> delivered;
        CallbackToken token = kept.add_notification_callback([&](const CollectionChangeSet& cs, std::exception_ptr e) {
            if (e)
                ++failures;
            delivered.push_back(cs);
        });
        std::vector<std::pair<Results, CallbackToken>> passing;
        ombix->refresh();
        std::vector<int64_t> before = ids(kept);
        bool last = false;
        while (!last) {
            last = done.load();
            delivered.clear();
            ombix->refresh();
            const std::vector<int64_t> after = ids(kept);
            if (after != expected())
                ++failures;
            if (delivered.size() > 1 || (delivered.empty() ? before != after : !turns(delivered[0], before, after)))
                ++failures;
            before = after;
            // Result sets with callbacks made and dropped between refreshes.
            if (random() % 3 == 0) {
                Results r = sorted();
                CallbackToken t = r.add_notification_callback([](const CollectionChangeSet&, std::exception_ptr) {});
                passing.emplace_back(std::move(r), std::move(t));
            }
            if (passing.size() > 3 || (!passing.empty() && random() % 3 == 0))
                passing.erase(passing.begin() + std::ptrdiff_t(random() % passing.size()));
        }
    };
    std::thread first(reader, seed + 1), second(reader, seed + 2);
    {
        std::mt19937_64 random(seed);
        SharedOmbix writer = Ombix::get_shared_ombix(config());
        int64_t next_id = 100;
        std::set<int64_t> modified;
        for (int64_t step = 0; step < commits; ++step) {
            writer->begin_transaction();
            random_commit(*person(writer.get()), random, next_id, modified);
            writer->commit_transaction();
        }
    }
    done = true;
    first.join();
    second.join();
    EXPECT_EQ(failures.load(), 0) << "seed " << seed;
}

TEST_F(ResultsNotifierTest, RandomWritesOfAnotherProcess)
{
    const uint64_t seed = test::test_seed();
    Results all(m_ombix, *person());
    Watchers watchers;
    watchers.watch("query", all.filter(Query(Query(*person()).less(col("age"), int64_t(50)))));
    watchers.watch("sorted", all.sort({{"age", false}, {"id", true}}));
    m_ombix->refresh();

    struct Shared {
        std::atomic<int64_t> turn;
        std::atomic<int64_t> done;
        int64_t modified[64];
        std::atomic<int> modified_count;
    };
    Shared* shared = test::map_shared<Shared>();
    constexpr int64_t steps = 40;
    const std::string path = m_path;
    pid_t child = test::fork_child([&] {
        std::mt19937_64 random(seed);
        int64_t next_id = 100;
        auto history = make_in_ombix_history(path);
        SharedGroup sg(*history);
        for (int64_t step = 1; step <= steps; ++step) {
            while (shared->turn.load() != step)
                std::this_thread::sleep_for(1ms);
            Group& g = sg.begin_write();
            std::set<int64_t> modified;
            random_commit(*g.get_table_by_name("class_Person"), random, next_id, modified);
            sg.commit();
            int n = 0;
            for (int64_t id : modified)
                if (n < 64)
                    shared->modified[n++] = id;
            shared->modified_count.store(n);
            shared->done.store(step);
        }
        return 0;
    });

    for (int64_t step = 1; step <= steps; ++step) {
        watchers.read_before();
        shared->turn.store(step);
        while (shared->done.load() != step)
            std::this_thread::sleep_for(1ms);
        m_ombix->refresh();
        const std::set<int64_t> modified(shared->modified, shared->modified + shared->modified_count.load());
        ASSERT_TRUE(watchers.check(modified)) << "step " << step << " seed " << seed;
    }
    EXPECT_EQ(test::wait_child(child), 0);
}

} // namespace

} // namespace test_results_notifier
