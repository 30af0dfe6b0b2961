// Query subscriptions on a local partially synchronised file: the result-set
// table, the rows the background jobs write, the notifier's phases, and the
// server's status and error text, written here into the file as the sync
// client would after a download.

#include "object-store/src/sync/partial_sync.hpp"

#include "core/group/group_shared.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/event_loop.hpp"
#include "core/util/file.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/query_text.hpp"
#include "object-store/src/shared_ombix.hpp"
#include "object-store/src/sync/sync_config.hpp"
#include "object-store/src/sync/sync_session.hpp"
#include "object-store/src/sync/sync_user.hpp"
#include "sync/client_history.hpp"
#include "sync/object.hpp"
#include "sync/permissions.hpp"
#include "test/support/fork_test_util.hpp"
#include "test/support/object_store_test_util.hpp"
#include "test/support/sync_storage_test_util.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace ombix;
using namespace std::chrono_literals;
using partial_sync::Subscription;
using partial_sync::SubscriptionState;
using T = PropertyType;

namespace {

std::string message_of(std::exception_ptr error)
{
    if (!error)
        return "no error";
    try {
        std::rethrow_exception(error);
    }
    catch (const std::exception& e) {
        return e.what();
    }
}

// A partially synchronised file whose session never gets a token, so nothing
// leaves the device: the server's side is written into the file directly.
class PartialSyncTest : public test::SyncManagerTest {
protected:
    void SetUp() override
    {
        disable_sync_to_disk();
        configure();
        m_ombix = Ombix::get_shared_ombix(config());
        m_ombix->begin_transaction();
        TableRef people = table("Person");
        sync::TableInfoCache cache(m_ombix->read_group());
        for (int64_t age : {20, 35, 50}) {
            const size_t row = sync::create_object(cache, *people);
            people->set_int(people->get_column_index("age"), row, age);
        }
        m_ombix->commit_transaction();
    }
    void TearDown() override
    {
        test::drain_background_jobs(m_ombix->config().path);
        m_ombix->close();
        m_ombix.reset();
        _impl::OmbixCoordinator::clear_all_caches();
    }

    Ombix::Config config(bool partial = true)
    {
        Ombix::Config config;
        config.path = m_dir / m_file_name;
        config.schema_version = 1;
        config.schema = Schema{ObjectSchema("Person", {{"name", T::String}, {"age", T::Int}}),
                               ObjectSchema("Dog", {{"name", T::String}, {"age", T::Int}})};
        config.sync_config = std::make_shared<SyncConfig>(m_user, "ombix://127.0.0.1:1/db");
        config.sync_config->is_partial = partial;
        // Never answered: the session waits for a token and uploads nothing.
        config.sync_config->bind_session_handler = [](const std::string&, const SyncConfig&,
                                                      std::shared_ptr<SyncSession>) {};
        return config;
    }

    TableRef table(StringData type)
    {
        return ObjectStore::table_for_object_type(m_ombix->read_group(), type);
    }
    Results where(StringData type, const std::string& predicate)
    {
        return filtered(Results(m_ombix, *table(type)), predicate);
    }

    // Delivers on this thread until `done`; false on a timeout.
    bool wait_for(const std::function<bool()>& done)
    {
        return util::EventLoop::current()->run_until(done, 20s);
    }
    bool wait_until_not(const Subscription& s, SubscriptionState state)
    {
        return wait_for([&] { return s.state() != state; });
    }

    // The file opened without a handle, as the sync client and the listener
    // open it.
    struct Storage {
        std::unique_ptr<Replication> history;
        std::unique_ptr<SharedGroup> sg;
        std::unique_ptr<Group> read_only;
    };
    Storage open_storage()
    {
        Storage storage;
        Ombix::open_with_config(config(), storage.history, storage.sg, storage.read_only, nullptr);
        return storage;
    }

    // Writes `fn` into the file through a storage of its own, as the sync
    // client integrating a download would, and wakes the file's notifiers.
    void write_as_server(const std::function<void(Group&)>& fn)
    {
        Storage storage = open_storage();
        fn(storage.sg->begin_write());
        storage.sg->commit();
        storage.sg.reset();
        m_ombix->coordinator()->notify_others();
    }

    // The coordinator's delivery steps, which are those of any notifier:
    // false when there was nothing to deliver.
    static bool deliver(_impl::CollectionNotifier& steps, SharedGroup& sg)
    {
        if (!steps.package_for_delivery())
            return false;
        steps.deliver(sg);
        steps.after_advance();
        return true;
    }
    void set_row(const std::string& name, int64_t status, const std::string& error = "")
    {
        write_as_server([&](Group& group) {
            TableRef sets = ObjectStore::existing_table_for_object_type(group, "__ResultSets");
            const size_t row = sets->find_first_string(sets->get_column_index("name"), name);
            ASSERT_NE(row, Table::npos);
            sets->set_int(sets->get_column_index("status"), row, status);
            sets->set_string(sets->get_column_index("error_message"), row, error);
        });
    }

    // "name|query|matches_property" of each row, in row order.
    std::string rows()
    {
        m_ombix->refresh();
        TableRef sets = table("__ResultSets");
        std::string text;
        for (size_t row = 0; row < sets->size(); ++row) {
            for (const char* column : {"name", "query", "matches_property"}) {
                text += sets->get_string(sets->get_column_index(column), row);
                text += column[0] == 'm' ? ";" : "|";
            }
        }
        return text;
    }

    // The number of local changesets waiting for upload: what the jobs wrote.
    size_t uploadable_changesets()
    {
        std::unique_ptr<sync::ClientHistory> history = sync::create_client_history(config().path);
        SharedGroup sg(*history);
        sync::ClientHistory::version_type begin = 0;
        return history->find_uploadable_changesets(begin, sg.get_latest_version()).size();
    }

    std::string m_file_name = "db.ombix";
    std::shared_ptr<SyncUser> m_user = std::make_shared<SyncUser>("token", "user-1", std::string("ombix://127.0.0.1:1"),
                                                                  std::string("local-1"));
    SharedOmbix m_ombix;
};

// The tests whose handle works while the worker and the listener do.
using PartialSyncConcurrent = PartialSyncTest;

TEST(ResultSetsTable, CreatedWithItsColumnsAndNameAddedToAnOlderTable)
{
    const std::string columns = "query string, matches_property string, status int, error_message string, "
                                "query_parse_counter int, name string idx";
    test::TempSharedGroup db;
    db.write([&](Group& group) {
        partial_sync::ensure_result_sets_table(group);
        TableRef sets = group.get_table_by_name("class___ResultSets");
        ASSERT_TRUE(sets);
        EXPECT_EQ(test::columns_of(*sets), columns);
        partial_sync::ensure_result_sets_table(group);
        EXPECT_EQ(test::columns_of(*sets), columns);
    });

    // A table without the name column (an older file) or without others (made
    // from a schema that names only some): the missing columns are added.
    test::TempSharedGroup old;
    old.write([&](Group& group) {
        TableRef sets = group.add_table("class___ResultSets");
        sets->add_column(type_String, "query");
        sets->add_column(type_String, "matches_property");
        partial_sync::ensure_result_sets_table(group);
        EXPECT_EQ(test::columns_of(*sets), columns);
    });

    Group detached;
    EXPECT_THROW(partial_sync::ensure_result_sets_table(detached), LogicError);
}

TEST_F(PartialSyncTest, PartialFileGetsTheTableAndOthersAreRefused)
{
    EXPECT_TRUE(table("__ResultSets"));
    m_ombix->close();
    _impl::OmbixCoordinator::clear_all_caches();

    // The same file opened as a fully synchronised one.
    SharedOmbix full = Ombix::get_shared_ombix(config(false));
    Results people(full, *ObjectStore::table_for_object_type(full->read_group(), "Person"));
    try {
        partial_sync::subscribe(people, std::string("all"));
        ADD_FAILURE() << "no error";
    }
    catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "A partial sync query can only be registered in a partially synced Ombix");
    }
    full->close();
    m_ombix = Ombix::get_shared_ombix(config());
}

// A schema may name the result-set table itself, with some of its columns: the
// first open makes each column once, in either schema mode.
TEST_F(PartialSyncTest, ASchemaNamingTheResultSetTableMakesEachColumnOnce)
{
    m_ombix->close();
    _impl::OmbixCoordinator::clear_all_caches();
    for (SchemaMode mode : {SchemaMode::Automatic, SchemaMode::AdditiveOnly}) {
        m_file_name = mode == SchemaMode::Automatic ? "declared.ombix" : "declared-additive.ombix";
        Ombix::Config declared = config();
        declared.schema_mode = mode;
        declared.schema = Schema{ObjectSchema("Person", {{"name", T::String}, {"age", T::Int}}),
                                 ObjectSchema("__ResultSets", {{"query", T::String}, {"status", T::Int}})};
        SharedOmbix ombix = Ombix::get_shared_ombix(declared);
        TableRef sets = ObjectStore::table_for_object_type(ombix->read_group(), "__ResultSets");
        ASSERT_TRUE(sets);
        EXPECT_EQ(test::columns_of(*sets), "!OID int idx, query string, status int, matches_property string, "
                                           "error_message string, query_parse_counter int, name string idx")
            << int(mode);
        ombix->close();
        _impl::OmbixCoordinator::clear_all_caches();
    }
    m_file_name = "db.ombix";
    m_ombix = Ombix::get_shared_ombix(config());
}

TEST_F(PartialSyncTest, SubscribeWritesOneRowAndRepeatingItWritesNothing)
{
    Subscription first = partial_sync::subscribe(where("Person", "age > 30"), util::none);
    EXPECT_EQ(first.state(), SubscriptionState::Registering);
    EXPECT_FALSE(first.result_set_object());
    ASSERT_TRUE(wait_until_not(first, SubscriptionState::Registering));
    EXPECT_EQ(first.state(), SubscriptionState::Waiting);
    EXPECT_EQ(message_of(first.error()), "no error");
    ASSERT_TRUE(first.result_set_object());

    // The default name: the type in brackets, the query and its (empty) ordering.
    EXPECT_EQ(rows(), "[Person] age > 30 |age > 30 |Person_matches;");
    const std::string columns = test::columns_of(*table("__ResultSets"));
    EXPECT_NE(columns.find("Person_matches [->class_Person]"), std::string::npos) << columns;
    EXPECT_EQ(columns.find("Person_matches [->class_Person] strong"), std::string::npos) << columns;
    const size_t written = uploadable_changesets();

    Subscription again = partial_sync::subscribe(where("Person", "age > 30"), util::none);
    ASSERT_TRUE(wait_until_not(again, SubscriptionState::Registering));
    EXPECT_EQ(again.state(), SubscriptionState::Waiting);
    EXPECT_EQ(rows(), "[Person] age > 30 |age > 30 |Person_matches;");
    EXPECT_EQ(uploadable_changesets(), written);

    // A second query of the same type shares the matches column.
    Subscription older = partial_sync::subscribe(where("Person", "age > 40").sort({{"age", false}}),
                                                 std::string("older"));
    ASSERT_TRUE(wait_until_not(older, SubscriptionState::Registering));
    EXPECT_EQ(test::columns_of(*table("__ResultSets")), columns);
    EXPECT_EQ(rows(), "[Person] age > 30 |age > 30 |Person_matches;older|age > 40 SORT(age DESC)|Person_matches;");

    // Both subscriptions of one row see the server's status.
    set_row("[Person] age > 30 ", 1);
    ASSERT_TRUE(wait_for([&] { return first.state() != SubscriptionState::Waiting; }));
    EXPECT_EQ(int(first.state()), 1);
    EXPECT_EQ(int(again.state()), 1);
}

TEST_F(PartialSyncTest, NameClashesFailWithTheirMessages)
{
    Subscription adults = partial_sync::subscribe(where("Person", "age > 30"), std::string("mine"));
    ASSERT_TRUE(wait_until_not(adults, SubscriptionState::Registering));
    const size_t written = uploadable_changesets();

    struct Case {
        const char* type;
        const char* query;
        const char* message;
    } cases[] = {
        {"Person", "age > 40",
         "An existing subscription exists with the same name, but a different query ('age > 30 ' vs 'age > 40 ')."},
        {"Dog", "age > 30",
         "An existing subscription exists with the same name, but a different result type ('Person_matches' vs "
         "'Dog_matches')."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Subscription clash = partial_sync::subscribe(where(c.type, c.query), std::string("mine"));
        ASSERT_TRUE(wait_until_not(clash, SubscriptionState::Registering));
        EXPECT_EQ(clash.state(), SubscriptionState::Failed);
        EXPECT_EQ(message_of(clash.error()), c.message);
        EXPECT_FALSE(clash.result_set_object());
    }
    // Nothing was written, not even the Dog's matches column.
    EXPECT_EQ(uploadable_changesets(), written);
    EXPECT_EQ(test::columns_of(*table("__ResultSets")).find("Dog_matches"), std::string::npos);
    EXPECT_EQ(adults.state(), SubscriptionState::Waiting);
}

TEST_F(PartialSyncTest, ServerStatusAndErrorReachStateErrorAndCallbacks)
{
    Subscription s = partial_sync::subscribe(where("Person", "age > 30"), std::string("s"));
    size_t calls = 0;
    partial_sync::SubscriptionNotificationToken token = s.add_notification_callback([&] { ++calls; });
    ASSERT_TRUE(wait_until_not(s, SubscriptionState::Registering));
    EXPECT_GE(calls, 1u);

    struct Case {
        int64_t status;
        const char* error;
        int state;
    } cases[] = {
        {1, "", 1},
        {-1, "The query was rejected", -1},
        // Server values pass through cut to eight bits.
        {300, "", 44},
        {0, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const size_t before = calls;
        set_row("s", c.status, c.error);
        // A callback of the registration's own commit may still come first.
        ASSERT_TRUE(wait_for([&] { return calls > before && int(s.state()) == c.state; })) << int(s.state());
        EXPECT_EQ(message_of(s.error()), *c.error ? c.error : "no error");
    }
}

TEST_F(PartialSyncTest, UnsubscribeRemovesTheRowWhateverThePhase)
{
    // Registered: the row goes.
    Subscription done = partial_sync::subscribe(where("Person", "age > 30"), std::string("done"));
    ASSERT_TRUE(wait_until_not(done, SubscriptionState::Registering));
    // Still registering: removed once the registration has ended.
    Subscription pending = partial_sync::subscribe(where("Person", "age > 40"), std::string("pending"));
    partial_sync::unsubscribe(pending);
    partial_sync::unsubscribe(done);
    ASSERT_TRUE(wait_for([&] {
        return done.state() == SubscriptionState::Removed && pending.state() == SubscriptionState::Removed;
    }));
    EXPECT_EQ(rows(), "");

    // Failed: removed at once, the file untouched.
    Subscription first = partial_sync::subscribe(where("Person", "age > 30"), std::string("taken"));
    ASSERT_TRUE(wait_until_not(first, SubscriptionState::Registering));
    Subscription failed = partial_sync::subscribe(where("Person", "age > 40"), std::string("taken"));
    ASSERT_TRUE(wait_until_not(failed, SubscriptionState::Registering));
    ASSERT_EQ(failed.state(), SubscriptionState::Failed);
    const size_t written = uploadable_changesets();
    partial_sync::unsubscribe(failed);
    ASSERT_TRUE(wait_until_not(failed, SubscriptionState::Failed));
    EXPECT_EQ(failed.state(), SubscriptionState::Removed);
    EXPECT_EQ(message_of(failed.error()), "no error");
    EXPECT_EQ(uploadable_changesets(), written);
    EXPECT_EQ(rows(), "taken|age > 30 |Person_matches;");

    // Another device removes the row between the call and the job: nothing
    // to write, and the subscription is removed all the same.
    std::promise<void> release;
    m_ombix->coordinator()->work_queue().push([wait = release.get_future().share()] { wait.wait(); });
    partial_sync::unsubscribe(first);
    write_as_server([](Group& group) {
        ObjectStore::existing_table_for_object_type(group, "__ResultSets")->clear();
    });
    const size_t cleared = uploadable_changesets();
    release.set_value();
    ASSERT_TRUE(wait_for([&] { return first.state() == SubscriptionState::Removed; }));
    EXPECT_EQ(uploadable_changesets(), cleared);
}

// The handle's own write cannot hand the row over: the removal waits for the
// write to end, whether it commits or is cancelled, registered or not.
TEST_F(PartialSyncTest, UnsubscribeInsideAWriteOfTheSameHandleRemovesTheRow)
{
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "committed" : "cancelled");
        Subscription done = partial_sync::subscribe(where("Person", "age > 30"), std::string("done"));
        ASSERT_TRUE(wait_until_not(done, SubscriptionState::Registering));
        Subscription pending = partial_sync::subscribe(where("Person", "age > 40"), std::string("pending"));
        m_ombix->begin_transaction();
        ASSERT_EQ(pending.state(), SubscriptionState::Registering);
        partial_sync::unsubscribe(done);
        partial_sync::unsubscribe(pending);
        if (commit)
            m_ombix->commit_transaction();
        else
            m_ombix->cancel_transaction();
        ASSERT_TRUE(wait_for([&] {
            return done.state() == SubscriptionState::Removed && pending.state() == SubscriptionState::Removed;
        }));
        EXPECT_EQ(rows(), "");
    }
}

// The coordinator's steps in the order of a registration that ends while
// the notifier runs: the phase waits for the run after it, which hands its
// change over, so that the callbacks hear of it.
TEST_F(PartialSyncTest, APhaseFinishedDuringARunIsDeliveredByTheNextRun)
{
    auto notifier = std::make_shared<Subscription::Notifier>(m_ombix);
    size_t calls = 0;
    notifier->add_callback([&](const CollectionChangeSet&, std::exception_ptr) { ++calls; });
    Storage storage = open_storage();
    SharedGroup& sg = *storage.sg;
    sg.begin_read();
    notifier->attach_to(sg);

    notifier->run_keeping_error();
    notifier->finished_subscribing(std::make_exception_ptr(std::runtime_error("failed")), 0);
    notifier->prepare_handover();
    EXPECT_FALSE(deliver(*notifier, sg));
    EXPECT_EQ(notifier->phase(), Subscription::Notifier::Registering);

    notifier->run_keeping_error();
    notifier->prepare_handover();
    ASSERT_TRUE(deliver(*notifier, sg));
    EXPECT_EQ(notifier->phase(), Subscription::Notifier::Registered);
    EXPECT_EQ(message_of(notifier->error()), "failed");
    EXPECT_EQ(calls, 1u);
    notifier->detach();
}

// The coordinator's steps in orders that a handle's thread and the listener
// can take: the handle packages its notifiers between a run and its handover
// (it takes the coordinator's mutex only for that), and a write calls the
// callbacks without delivering; a cancelled write is followed by no run.
// Whatever the order, each phase the handle reaches is told to the callbacks
// after it got there; a phase moved silently leaves a listener waiting for it
// waiting for ever.
TEST_F(PartialSyncTest, EveryDeliveredPhaseIsToldWhateverTheOrderOfTheSteps)
{
    using Phase = Subscription::Notifier::Phase;
    // f: the next phase finishes; r: a run; h: its handover; d: a delivery;
    // w: a write's packaging, which calls the callbacks without delivering.
    // The first callback call comes whatever the changes, so an order that
    // delivers the first phase plainly tries its steps on the second.
    const char* const orders[] = {
        "frhd" "frdhd",
        "frhd" "frhwrhd",
        "frhd" "frhwd",
        "frhwd" "frhwwd",
    };
    Storage storage = open_storage();
    SharedGroup& sg = *storage.sg;
    sg.begin_read();
    for (const char* order : orders) {
        SCOPED_TRACE(order);
        auto notifier = std::make_shared<Subscription::Notifier>(m_ombix);
        std::vector<uint32_t> heard;
        notifier->add_callback([&](const CollectionChangeSet&, std::exception_ptr) {
            if (notifier->phase() != (heard.empty() ? uint32_t(Phase::Registering) : heard.back()))
                heard.push_back(notifier->phase());
        });
        notifier->attach_to(sg);
        _impl::CollectionNotifier& steps = *notifier;
        size_t finished = 0;
        for (const char* step = order; *step; ++step) {
            switch (*step) {
                case 'f':
                    if (finished++ == 0)
                        notifier->finished_subscribing(std::make_exception_ptr(std::runtime_error("failed")), 0);
                    else
                        notifier->finished_unsubscribing(0);
                    break;
                case 'r':
                    notifier->run_keeping_error();
                    break;
                case 'h':
                    notifier->prepare_handover();
                    break;
                case 'd':
                    deliver(steps, sg);
                    break;
                default:
                    if (steps.package_for_delivery())
                        steps.after_advance();
            }
        }
        notifier->detach();
        EXPECT_EQ(heard, (std::vector<uint32_t>{Phase::Registered, Phase::Removed}));
        EXPECT_EQ(notifier->phase(), Phase::Removed);
        EXPECT_EQ(message_of(notifier->error()), "no error");
    }
}

// A run that began before a job's commit may see the job end: the phase
// waits for a run of the commit, or the handle would hear of a registration
// whose row it cannot see, or of a removal while it still sees the row.
TEST_F(PartialSyncTest, APhaseWaitsForARunThatSeesTheJobsCommit)
{
    auto notifier = std::make_shared<Subscription::Notifier>(m_ombix);
    std::vector<uint32_t> heard;
    notifier->add_callback(
        [&](const CollectionChangeSet&, std::exception_ptr) { heard.push_back(notifier->phase()); });
    Storage storage = open_storage();
    SharedGroup& sg = *storage.sg;
    sg.begin_read();
    notifier->attach_to(sg);
    auto run_and_deliver = [&] {
        notifier->run_keeping_error();
        notifier->prepare_handover();
        deliver(*notifier, sg);
    };
    using Phase = Subscription::Notifier::Phase;

    // The job's commit, made after the run's version was read.
    write_as_server([](Group& group) { ObjectStore::existing_table_for_object_type(group, "Person")->clear(); });
    const uint64_t committed = sg.get_latest_version();
    ASSERT_GT(committed, sg.get_version_of_current_transaction().version);

    notifier->finished_subscribing(nullptr, committed);
    run_and_deliver();
    EXPECT_EQ(notifier->phase(), Phase::Registering);
    sg.end_read();
    sg.begin_read();
    run_and_deliver();
    EXPECT_EQ(notifier->phase(), Phase::Registered);

    // A job with nothing to show moves the phase at the next run.
    notifier->finished_unsubscribing(0);
    run_and_deliver();
    notifier->detach();
    EXPECT_EQ(heard, (std::vector<uint32_t>{Phase::Registered, Phase::Removed}));
}

// A handle beginning a write calls the callbacks with what its notifiers
// handed over but moves no phase, and a cancelled write starts no run: the
// next delivery, by a refresh or by the wake-up, moves the phase and tells
// the callbacks of it. Without a listener every run is this thread's, so the
// steps come in this order alone.
TEST_F(PartialSyncTest, APhaseHandedOverBeforeACancelledWriteIsToldAtItsDelivery)
{
    using Phase = Subscription::Notifier::Phase;
    for (const bool by_wake_up : {false, true}) {
        SCOPED_TRACE(by_wake_up ? "wake-up" : "refresh");
        Ombix::Config quiet = config();
        quiet.path = m_dir / (by_wake_up ? "woken.ombix" : "refreshed.ombix");
        quiet.sync_config = nullptr;
        quiet.automatic_change_notifications = false;
        SharedOmbix ombix = Ombix::get_shared_ombix(quiet);
        auto notifier = std::make_shared<Subscription::Notifier>(ombix);
        _impl::OmbixCoordinator::register_notifier(notifier);
        // Each phase and error the callback found changed, from registering.
        using Told = std::pair<uint32_t, std::string>;
        std::vector<Told> heard;
        const auto told = [&] { return heard.empty() ? Told{Phase::Registering, "no error"} : heard.back(); };
        notifier->add_callback([&](const CollectionChangeSet&, std::exception_ptr) {
            const Told now{notifier->phase(), message_of(notifier->error())};
            if (now != told())
                heard.push_back(now);
        });
        const auto run_cancel_and_deliver = [&] {
            ombix->coordinator()->run_async_notifiers();
            ombix->begin_transaction();
            EXPECT_EQ(notifier->phase(), told().first);
            ombix->cancel_transaction();
            if (by_wake_up)
                ombix->notify();
            else
                ombix->refresh();
            EXPECT_EQ(notifier->phase(), told().first);
        };

        notifier->finished_subscribing(std::make_exception_ptr(std::runtime_error("failed")), 0);
        run_cancel_and_deliver();
        notifier->finished_unsubscribing(0);
        run_cancel_and_deliver();
        EXPECT_EQ(heard, (std::vector<Told>{{Phase::Registered, "failed"}, {Phase::Removed, "no error"}}));
        EXPECT_EQ(notifier->phase(), Phase::Removed);
        notifier->unregister();
        ombix->close();
    }
}

// A handle writing every millisecond, a third of its writes cancelled, while
// the jobs register and remove a subscription: each phase reaches the
// callback promptly, though every write calls it without delivering.
TEST_F(PartialSyncConcurrent, PhasesArriveWhileTheHandleWritesWithoutPause)
{
    Subscription subscription = partial_sync::subscribe(where("Person", "age > 40"), std::string("busy"));
    std::vector<SubscriptionState> heard;
    partial_sync::SubscriptionNotificationToken token = subscription.add_notification_callback([&] {
        const SubscriptionState now = subscription.state();
        if (now != (heard.empty() ? SubscriptionState::Registering : heard.back()))
            heard.push_back(now);
    });
    size_t writes = 0;
    const auto write_until = [&](SubscriptionState state) {
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (heard.empty() || heard.back() != state) {
            if (std::chrono::steady_clock::now() > give_up)
                return false;
            m_ombix->begin_transaction();
            TableRef people = table("Person");
            people->set_int(people->get_column_index("age"), 0, int64_t(writes));
            if (++writes % 3 == 0)
                m_ombix->cancel_transaction();
            else
                m_ombix->commit_transaction();
            util::EventLoop::current()->run_once(1ms);
        }
        return true;
    };
    ASSERT_TRUE(write_until(SubscriptionState::Waiting));
    partial_sync::unsubscribe(subscription);
    ASSERT_TRUE(write_until(SubscriptionState::Removed));
    EXPECT_EQ(subscription.state(), SubscriptionState::Removed);
}

// A partial file answers from its permissions, read afresh after each commit;
// other files, and admin users, get the full sets.
TEST_F(PartialSyncTest, PrivilegesComeFromTheFilesPermissions)
{
    // "user-1" reads and queries Person; Dog is not granted at all (the
    // schema's opening granted everyone both classes).
    const auto write = [&](const std::function<void(Group&)>& fn) {
        m_ombix->begin_transaction();
        fn(m_ombix->read_group());
        m_ombix->commit_transaction();
    };
    write([](Group& group) {
        sync::create_default_permissions(group, true);
        sync::add_role_member(group, "user-1", "everyone");
        sync::grant_class_privileges(group, "Person", "everyone", sync::CanRead | sync::CanQuery);
        sync::grant_class_privileges(group, "Dog", "everyone", 0);
    });
    const size_t people = table("Person")->get_index_in_group();
    const size_t dogs = table("Dog")->get_index_in_group();
    m_ombix->begin_transaction();
    sync::TableInfoCache cache(m_ombix->read_group());
    sync::create_object(cache, *table("Dog"));
    m_ombix->commit_transaction();

    struct Expected {
        int file, person, dog, person_row, dog_row;
    };
    const auto check = [&](Ombix& ombix, Expected e) {
        EXPECT_EQ(int(ombix.get_privileges()), e.file);
        EXPECT_EQ(int(ombix.get_class_privileges("Person")), e.person);
        EXPECT_EQ(int(ombix.get_class_privileges("Dog")), e.dog);
        EXPECT_EQ(int(ombix.get_object_privileges(people, 0)), e.person_row);
        EXPECT_EQ(int(ombix.get_object_privileges(dogs, 0)), e.dog_row);
    };
    {
        SCOPED_TRACE("permissive file");
        check(*m_ombix, {75, 17, 0, 1, 0});
    }

    // The file itself readable only: classes at most read and query, objects
    // at most read; without read, nothing.
    const auto file_grant = [&](uint32_t mask) {
        write([&](Group& group) {
            TableRef file = group.get_table_by_name("class___Ombix");
            LinkViewRef permissions = file->get_linklist(sync::find_permissions_column(group, *file), 0);
            sync::set_role_privileges(group, *permissions, "everyone", mask);
        });
    };
    write([](Group& group) {
        sync::grant_class_privileges(group, "Dog", "everyone", 127);
    });
    {
        SCOPED_TRACE("Dog granted everything");
        check(*m_ombix, {75, 17, 59, 1, 15});
    }
    // Inside a write transaction the answers follow the uncommitted grants,
    // and a cancel brings the committed ones back.
    m_ombix->begin_transaction();
    sync::grant_class_privileges(m_ombix->read_group(), "Person", "everyone", 0);
    EXPECT_EQ(int(m_ombix->get_class_privileges("Person")), 0);
    m_ombix->cancel_transaction();
    EXPECT_EQ(int(m_ombix->get_class_privileges("Person")), 17);
    file_grant(sync::CanRead);
    {
        SCOPED_TRACE("file read only");
        check(*m_ombix, {1, 17, 17, 1, 1});
    }
    file_grant(sync::CanUpdate);
    {
        SCOPED_TRACE("file without read");
        check(*m_ombix, {2, 0, 0, 0, 0});
    }


    // Not partially synchronised, or an admin user: the full sets.
    m_ombix->close();
    _impl::OmbixCoordinator::clear_all_caches();
    {
        SCOPED_TRACE("full sync");
        SharedOmbix full = Ombix::get_shared_ombix(config(false));
        check(*full, {75, 59, 59, 15, 15});
        full->close();
        _impl::OmbixCoordinator::clear_all_caches();
    }
    {
        SCOPED_TRACE("admin");
        m_user = std::make_shared<SyncUser>("token", "admin-1", std::string("ombix://127.0.0.1:1"),
                                            std::string("local-2"), SyncUser::TokenType::Admin);
        SharedOmbix admin = Ombix::get_shared_ombix(config());
        check(*admin, {75, 59, 59, 15, 15});
        admin->close();
        _impl::OmbixCoordinator::clear_all_caches();
    }
    m_ombix = Ombix::get_shared_ombix(config());
}

TEST_F(PartialSyncTest, AdditiveModeGrantsEveryoneTheNewClasses)
{
    m_ombix->close();
    _impl::OmbixCoordinator::clear_all_caches();
    m_file_name = "additive.ombix";
    Ombix::Config additive = config();
    additive.schema_mode = SchemaMode::AdditiveOnly;
    m_ombix = Ombix::get_shared_ombix(additive);

    Group& group = m_ombix->read_group();
    TableRef roles = table("__Role");
    TableRef users = table("__User");
    ASSERT_TRUE(roles && users);
    const size_t everyone = roles->find_first_string(roles->get_column_index("name"), "everyone");
    const size_t own = roles->find_first_string(roles->get_column_index("name"), "__User:user-1");
    const size_t user = users->find_first_string(users->get_column_index("id"), "user-1");
    ASSERT_NE(everyone, Table::npos);
    ASSERT_NE(own, Table::npos);
    ASSERT_NE(user, Table::npos);
    EXPECT_EQ(users->get_link(users->get_column_index("role"), user), own);
    LinkViewRef members = roles->get_linklist(roles->get_column_index("members"), everyone);
    EXPECT_NE(members->find(user), LinkView::npos);
    TableRef classes = table("__Class");
    ASSERT_TRUE(classes);
    for (const char* type : {"Person", "Dog"})
        EXPECT_NE(classes->find_first_string(classes->get_column_index("name"), type), Table::npos) << type;
    EXPECT_TRUE(group.has_table("class___ResultSets"));
}

} // namespace
