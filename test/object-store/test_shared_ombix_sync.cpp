// Synchronised files opened through the object store's handle, end to end
// against the sync test server over loopback: two files of one server path,
// written through one handle and seen, with a change notification, through
// the other.

#include "object-store/src/shared_ombix.hpp"

#include "core/array/array.hpp"
#include "core/exceptions.hpp"
#include "core/group/group.hpp"
#include "core/group/group_shared.hpp"
#include "core/util/file.hpp"

#include "object-store/src/collection_change_set.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/results.hpp"
#include "object-store/src/sync/sync_config.hpp"
#include "object-store/src/sync/sync_manager.hpp"
#include "object-store/src/sync/sync_session.hpp"
#include "object-store/src/sync/sync_user.hpp"
#include "sync/client_history.hpp"
#include "sync/object.hpp"
#include "sync/test_server/test_server.hpp"
#include "test/support/change_set_check.hpp"
#include "test/support/fork_test_util.hpp"
#include "test/support/program_started_again.hpp"
#include "test/support/sync_storage_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

using namespace ombix;
using namespace std::chrono_literals;
using T = PropertyType;

namespace test_shared_ombix_sync {
namespace {

const std::string token = "handle-token";

class SyncedHandle : public test::SyncManagerTest {
protected:
    sync::TestServer m_server{server_config()};
    std::string m_url = "ombix://127.0.0.1:" + std::to_string(m_server.port()) + "/people";

    static sync::TestServer::Config server_config()
    {
        sync::TestServer::Config config;
        config.settings.tokens = {token};
        return config;
    }

    SyncedHandle()
    {
        configure(SyncManager::MetadataMode::Disabled);
    }

    Ombix::Config config_for(const std::string& file)
    {
        auto user = manager().get_user({"alice", m_url}, "refresh-token");
        auto sync_config = std::make_shared<SyncConfig>(user, m_url);
        sync_config->stop_policy = SyncSessionStopPolicy::CloseImmediately;
        sync_config->bind_session_handler = [url = m_url](const std::string&, const SyncConfig&,
                                                          std::shared_ptr<SyncSession> session) {
            session->refresh_access_token(token, url);
        };
        Ombix::Config config;
        config.path = m_dir / file;
        config.schema_mode = SchemaMode::AdditiveOnly;
        config.schema_version = 1;
        config.schema = Schema{ObjectSchema("Person", {{"name", T::String, true}, {"age", T::Int}})};
        config.sync_config = std::move(sync_config);
        return config;
    }
};

TEST_F(SyncedHandle, AnObjectWrittenInOneFileArrivesInTheOtherWithItsNotification)
{
    SharedOmbix a = Ombix::get_shared_ombix(config_for("a.ombix"));
    SharedOmbix b = Ombix::get_shared_ombix(config_for("b.ombix"));

    Results people_b(b, *ObjectStore::table_for_object_type(b->read_group(), "Person"));
    size_t calls = 0;
    size_t inserted = 0;
    CallbackToken token_b = people_b.add_notification_callback(
        [&](const CollectionChangeSet& changes, std::exception_ptr error) {
            ASSERT_FALSE(error);
            ++calls;
            inserted += changes.insertions.count(0);
        });
    b->refresh();

    a->begin_transaction();
    TableRef people_a = ObjectStore::table_for_object_type(a->read_group(), "Person");
    sync::TableInfoCache cache(a->read_group());
    const size_t row = sync::create_object_with_primary_key(cache, *people_a, StringData("Ada"));
    people_a->set_int(people_a->get_column_index("age"), row, 36);
    a->commit_transaction();

    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (inserted == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        b->refresh();
    }
    ASSERT_EQ(inserted, 1u);
    EXPECT_GE(calls, 2u); // the first call, then the insertion
    ASSERT_EQ(people_b.size(), 1u);
    TableRef table_b = ObjectStore::table_for_object_type(b->read_group(), "Person");
    EXPECT_EQ(table_b->get_string(table_b->get_column_index("name"), 0), "Ada");
    EXPECT_EQ(table_b->get_int(table_b->get_column_index("age"), 0), 36);

    // Both handles reach the same session of their own file.
    EXPECT_TRUE(SyncManager::shared().find_live_session(a->config().path));
    EXPECT_TRUE(SyncManager::shared().find_live_session(b->config().path));
}

// Sync writes the values of an object two devices created with one key as
// default sets: one that arrives from the other file moves its row in a held
// sorted result and into a held filtered one, as a plain set does, and the
// callbacks are told so.
TEST_F(SyncedHandle, ADefaultSetFromTheOtherFileReordersAndRefiltersHeldResults)
{
    SharedOmbix a = Ombix::get_shared_ombix(config_for("a.ombix"));
    SharedOmbix b = Ombix::get_shared_ombix(config_for("b.ombix"));
    auto wait_in_b = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            b->refresh();
        }
        return done();
    };

    TableRef people_a = ObjectStore::table_for_object_type(a->read_group(), "Person");
    const size_t age_a = people_a->get_column_index("age");
    a->begin_transaction();
    sync::TableInfoCache cache(a->read_group());
    const std::pair<const char*, int64_t> people[] = {{"Ada", 30}, {"Bob", 10}, {"Cy", 20}};
    for (const auto& [name, age] : people)
        people_a->set_int(age_a, sync::create_object_with_primary_key(cache, *people_a, StringData(name)), age);
    a->commit_transaction();
    TableRef people_b = ObjectStore::table_for_object_type(b->read_group(), "Person");
    ASSERT_TRUE(wait_in_b([&] { return people_b->size() == 3; }));

    const size_t age_b = people_b->get_column_index("age");
    Results sorted = Results(b, *people_b).sort({{"age", true}});
    Results adults(b, Query(*people_b).greater_equal(age_b, int64_t(25)));
    struct Watched {
        Results& results;
        std::vector<CollectionChangeSet> delivered;
    } watched[] = {{sorted, {}}, {adults, {}}};
    std::vector<CallbackToken> tokens;
    for (Watched& w : watched) {
        tokens.push_back(w.results.add_notification_callback([&w](const CollectionChangeSet& cs, std::exception_ptr e) {
            EXPECT_FALSE(e);
            w.delivered.push_back(cs);
        }));
    }
    ASSERT_TRUE(wait_in_b([&] { return !watched[0].delivered.empty() && !watched[1].delivered.empty(); }));
    auto rows_of = [](Results& results) {
        std::vector<uint64_t> rows;
        for (size_t i = 0; i < results.size(); ++i)
            rows.push_back(results.get(i).get_index());
        return rows;
    };
    std::vector<uint64_t> before[] = {rows_of(sorted), rows_of(adults)};

    a->begin_transaction();
    const size_t bob_a = people_a->find_first_string(people_a->get_column_index("name"), "Bob");
    people_a->set_int(age_a, bob_a, 40, true);
    a->commit_transaction();
    const size_t bob = people_b->find_first_string(people_b->get_column_index("name"), "Bob");
    // Refreshing waits for the notifiers' run at the version it reaches.
    ASSERT_TRUE(wait_in_b([&] { return people_b->get_int(age_b, bob) == 40; }));

    Results fresh_sorted = Results(b, *people_b).sort({{"age", true}});
    Results fresh_adults(b, Query(*people_b).greater_equal(age_b, int64_t(25)));
    EXPECT_EQ(rows_of(sorted), rows_of(fresh_sorted));
    EXPECT_EQ(rows_of(adults), rows_of(fresh_adults));
    for (size_t i = 0; i < 2; ++i) {
        Watched& w = watched[i];
        CollectionChangeSet all;
        for (size_t d = 1; d < w.delivered.size(); ++d) {
            ASSERT_EQ(d, 1u) << "one delivery after the first";
            all = w.delivered[d];
        }
        EXPECT_TRUE(test::turns_into(all, before[i], rows_of(w.results),
                                     [&](uint64_t row) { return row == bob; }, false))
            << i;
    }
}

// A child forked while the parent's handle of a synchronised file has its
// session connected: the handle it inherited refuses with WrongProcess and
// goes quietly. Once the parent has closed the file, the child opens it
// itself: its handle's session is its own, on a client of its own (the
// parent's runs on threads the child does not have), and uploads what the
// child writes. The parent's own session of the file works on afterwards.
TEST_F(SyncedHandle, AForkedChildSynchronisesTheFileItOpensItself)
{
    SharedOmbix a = Ombix::get_shared_ombix(config_for("a.ombix"));
    SharedOmbix b = Ombix::get_shared_ombix(config_for("b.ombix"));
    auto add_in = [](Ombix& ombix, const char* name) {
        ombix.begin_transaction();
        TableRef people = ObjectStore::table_for_object_type(ombix.read_group(), "Person");
        sync::TableInfoCache cache(ombix.read_group());
        sync::create_object_with_primary_key(cache, *people, StringData(name));
        ombix.commit_transaction();
    };
    auto wait_in_b_for = [&](const char* name) {
        TableRef people = ObjectStore::table_for_object_type(b->read_group(), "Person");
        const size_t col = people->get_column_index("name");
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (people->find_first_string(col, name) == Array::npos && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            b->refresh();
        }
        return people->find_first_string(col, name) != Array::npos;
    };
    add_in(*a, "Ada");
    ASSERT_TRUE(wait_in_b_for("Ada"));

    // The parent tells the child through `go` that it closed the file, and
    // through `done` that the child's object arrived.
    int go[2], done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = test::fork_child([&] {
        SharedOmbix inherited = std::move(a);
        try {
            inherited->refresh();
            return 3;
        }
        catch (const WrongProcess&) {
        }
        inherited.reset();
        char byte;
        if (::read(go[0], &byte, 1) != 1)
            return 4;
        SharedOmbix own = Ombix::get_shared_ombix(config_for("a.ombix"));
        add_in(*own, "Cy");
        if (::read(done[0], &byte, 1) != 1)
            return 5;
        own->close();
        return 0;
    });
    a->close();
    a.reset();
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    EXPECT_TRUE(wait_in_b_for("Cy"));
    ASSERT_EQ(::write(done[1], "x", 1), 1);
    EXPECT_EQ(test::wait_child_for(child, 20000), 0);
    for (int fd : {go[0], go[1], done[0], done[1]})
        ::close(fd);

    a = Ombix::get_shared_ombix(config_for("a.ombix"));
    add_in(*a, "Bob");
    EXPECT_TRUE(wait_in_b_for("Bob"));
}

// A forked child's copy of a user lists only the sessions of the child's own
// process: the parent's run on a client whose threads the child does not
// have. Asked for the parent's file it has no session; logging the user out
// and in again there ends and revives none of the parent's; a file the child
// opens itself is listed with its own session. The parent's session of its
// file stays logged in and uploads on.
TEST_F(SyncedHandle, AForkedChildsUserListsOnlyTheSessionsOfItsOwnProcess)
{
    SharedOmbix a = Ombix::get_shared_ombix(config_for("a.ombix"));
    SharedOmbix b = Ombix::get_shared_ombix(config_for("b.ombix"));
    std::shared_ptr<SyncUser> user = manager().get_user({"alice", m_url}, "refresh-token");
    const std::string a_path = a->config().path;
    ASSERT_TRUE(user->session_for_on_disk_path(a_path));

    const pid_t child = test::fork_child([&] {
        if (user->session_for_on_disk_path(a_path))
            return 3;
        user->log_out();
        user->update_refresh_token("refresh-token");
        if (user->session_for_on_disk_path(a_path))
            return 4;
        SharedOmbix own = Ombix::get_shared_ombix(config_for("c.ombix"));
        std::shared_ptr<SyncSession> session = user->session_for_on_disk_path(own->config().path);
        if (!session || session != SyncManager::shared().find_live_session(own->config().path))
            return 5;
        session.reset();
        own->close();
        return 0;
    });
    EXPECT_EQ(test::wait_child_for(child, 20000), 0);

    std::shared_ptr<SyncSession> session = user->session_for_on_disk_path(a_path);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->state(), SyncSession::PublicState::Active);
    a->begin_transaction();
    sync::TableInfoCache cache(a->read_group());
    sync::create_object_with_primary_key(cache, *ObjectStore::table_for_object_type(a->read_group(), "Person"),
                                         StringData("Ada"));
    a->commit_transaction();
    TableRef people = ObjectStore::table_for_object_type(b->read_group(), "Person");
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (people->size() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        b->refresh();
    }
    EXPECT_EQ(people->size(), 1u);
}

// A session that cannot be made fails the open, which leaves nothing held:
// the same file opens next time.
TEST_F(SyncedHandle, AFailureToMakeTheSessionFailsTheOpenAndTheNextOpenWorks)
{
    Ombix::Config failing = config_for("a.ombix");
    failing.sync_config->bind_session_handler = [](const std::string&, const SyncConfig&,
                                                   std::shared_ptr<SyncSession>) {
        throw std::runtime_error("no token today");
    };
    EXPECT_THROW(Ombix::get_shared_ombix(failing), std::runtime_error);
    SharedOmbix a = Ombix::get_shared_ombix(config_for("a.ombix"));
    EXPECT_TRUE(a->read_group().has_table("class_Person"));
}

// Logging out and in again, round after round, with the database closed in
// between while the application still holds the session of each round (a
// callback not yet called, say): that session has ended and a log-in revives
// it no more, so the process never competes with itself for its file. No
// error function hears "Multiple sync agents", and the file syncs on.
TEST_F(SyncedHandle, LoggingOutAndInAgainNeverRefusesTheProcessItsOwnFile)
{
    std::mutex mutex;
    std::vector<std::string> heard;
    std::vector<std::shared_ptr<SyncSession>> held; // each token request's session
    auto logged_in_config = [&] {
        Ombix::Config config = config_for("loop.ombix");
        config.sync_config->error_handler = [&](std::shared_ptr<SyncSession>, SyncError error) {
            std::lock_guard<std::mutex> lock(mutex);
            heard.push_back(std::to_string(error.error_code.value()) + " " + error.message);
        };
        config.sync_config->bind_session_handler = [&, url = m_url](const std::string&, const SyncConfig&,
                                                                    std::shared_ptr<SyncSession> session) {
            held.push_back(session);
            session->refresh_access_token(token, url);
        };
        return config;
    };
    const int rounds = 6;
    for (int round = 0; round < rounds; ++round) {
        Ombix::Config config = logged_in_config();
        SharedOmbix handle = Ombix::get_shared_ombix(config);
        handle->begin_transaction();
        TableRef people = ObjectStore::table_for_object_type(handle->read_group(), "Person");
        sync::TableInfoCache cache(handle->read_group());
        sync::create_object_with_primary_key(cache, *people, StringData("P" + std::to_string(round)));
        handle->commit_transaction();
        config.sync_config->user->log_out();
        handle->close();
        handle.reset();
        manager().get_user({"alice", m_url}, "refresh-token");
    }
    EXPECT_EQ(held.size(), size_t(rounds));
    for (const auto& session : held)
        EXPECT_EQ(session->state(), SyncSession::PublicState::Inactive);

    // Logged in, the file uploads every round's object; another file receives them.
    SharedOmbix again = Ombix::get_shared_ombix(logged_in_config());
    SharedOmbix other = Ombix::get_shared_ombix(config_for("other.ombix"));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    size_t received = 0;
    while (received < size_t(rounds) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        other->refresh();
        received = ObjectStore::table_for_object_type(other->read_group(), "Person")->size();
    }
    EXPECT_EQ(received, size_t(rounds));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(heard.empty()) << heard.size() << " errors, the first: " << heard.front();
}

// A second writer on the file, as another process would be, whose commits
// wake nobody here: the version of the file each leaves.
class SilentWriter {
public:
    explicit SilentWriter(const std::string& path)
        : m_history(sync::create_client_history(path))
        , m_sg(*m_history)
    {
    }
    uint64_t add_person(const std::string& name)
    {
        Group& group = m_sg.begin_write();
        sync::TableInfoCache cache(group);
        sync::create_object_with_primary_key(cache, *group.get_table_by_name("class_Person"), StringData(name));
        return m_sg.commit();
    }

private:
    std::unique_ptr<sync::ClientHistory> m_history;
    SharedGroup m_sg;
};

// Commits another writer made before an upload wait was registered, which the
// session has not heard of yet (this process's listener has not woken), are
// counted by the wait: the progress callback for the outstanding work reports
// it done only once the server has them, and the upload a closing handle
// leaves the session to finish carries them too.
TEST_F(SyncedHandle, AnUploadWaitCountsCommitsTheSessionHasNotHeardOf)
{
    Ombix::Config config = config_for("shared.ombix");
    config.sync_config->stop_policy = SyncSessionStopPolicy::CloseAfterUpload;
    SharedOmbix handle = Ombix::get_shared_ombix(config);
    handle->begin_transaction();
    sync::TableInfoCache cache(handle->read_group());
    sync::create_object_with_primary_key(cache, *ObjectStore::table_for_object_type(handle->read_group(), "Person"),
                                         StringData("Ada"));
    handle->commit_transaction();
    std::shared_ptr<SyncSession> session = manager().find_live_session(config.path);
    ASSERT_TRUE(session);
    ASSERT_TRUE(test::wait_for_outstanding_uploads(*session));

    SilentWriter other(config.path);
    auto newest_uploaded = [&] {
        const std::vector<sync::ServerChangeset> history = m_server.history("/people");
        return history.empty() ? 0 : history.back().origin_client_version;
    };
    const uint64_t bob = other.add_person("Bob");
    ASSERT_TRUE(test::wait_for_outstanding_uploads(*session));
    EXPECT_EQ(newest_uploaded(), bob);

    const uint64_t cy = other.add_person("Cy");
    session.reset();
    handle->close();
    handle.reset();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (newest_uploaded() < cy && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(newest_uploaded(), cy);
}

// Another writer commits while an upload wait is being counted, and nothing
// tells the session of that commit (the writer wakes no listener, and this
// process may take no change notifications at all). The report that fixes the
// wait's target counts every commit up to the file's newest version: the
// session uploads them all, and the wait ends once the server has them. The
// wait is registered, between two commits of the other writer, on the sync
// client's thread, in a report of the handle's own commit, so that the report
// fixing its target comes after both.
TEST_F(SyncedHandle, AnUploadWaitEndsWhenAnotherWriterCommitsAsItIsCounted)
{
    for (const bool notifications : {false, true}) {
        SCOPED_TRACE(notifications ? "notifications" : "no notifications");
        Ombix::Config config = config_for(notifications ? "listening.ombix" : "quiet.ombix");
        config.automatic_change_notifications = notifications;
        SharedOmbix handle = Ombix::get_shared_ombix(config);
        // Names of their own: an object the file has already downloaded is
        // not created again, and the commit has nothing to upload.
        const std::string prefix = notifications ? "L" : "Q";
        auto add_through_handle = [&](const char* name) {
            handle->begin_transaction();
            sync::TableInfoCache cache(handle->read_group());
            TableRef people = ObjectStore::table_for_object_type(handle->read_group(), "Person");
            sync::create_object_with_primary_key(cache, *people, StringData(prefix + name));
            handle->commit_transaction();
        };
        add_through_handle("Ada");
        std::shared_ptr<SyncSession> session = manager().find_live_session(config.path);
        ASSERT_TRUE(session);
        ASSERT_TRUE(test::wait_for_outstanding_uploads(*session));

        // Shared with the callbacks, which the sync client's thread may still be
        // running when this test has removed them.
        struct Shared {
            Shared(const std::string& path, const std::string& prefix)
                : other(path)
                , prefix(prefix)
            {
            }
            SilentWriter other;
            std::string prefix;
            std::weak_ptr<SyncSession> session;
            std::atomic<bool> armed{false};
            std::atomic<uint64_t> last_commit{0};
            std::promise<void> uploaded;
            std::atomic<bool> answered{false};
        };
        auto shared = std::make_shared<Shared>(config.path, prefix);
        shared->session = session;
        std::future<void> uploaded = shared->uploaded.get_future();
        const uint64_t token = session->add_progress_notification(
            [shared](uint64_t, uint64_t) {
                if (!shared->armed.exchange(false))
                    return;
                shared->other.add_person(shared->prefix + "Bob");
                if (auto session = shared->session.lock()) {
                    session->add_progress_notification(
                        [shared](uint64_t transferred, uint64_t transferable) {
                            if (transferred >= transferable && !shared->answered.exchange(true))
                                shared->uploaded.set_value();
                        },
                        ProgressDirection::Upload, false);
                }
                shared->last_commit = shared->other.add_person(shared->prefix + "Cy");
            },
            ProgressDirection::Upload, true);
        shared->armed = true;
        add_through_handle("Dee");
        const bool answered = uploaded.wait_for(20s) == std::future_status::ready;
        session->remove_progress_notification(token);
        ASSERT_TRUE(answered);
        const std::vector<sync::ServerChangeset> history = m_server.history("/people");
        ASSERT_FALSE(history.empty());
        EXPECT_EQ(history.back().origin_client_version, shared->last_commit.load());
        handle->close();
    }
}

// The last handle of a process that takes no change notifications closes with
// the stop policy that finishes uploads: the session uploads what the file
// holds at the close, the commits of another writer it was never told of too.
TEST_F(SyncedHandle, AFinishingCloseUploadsCommitsTheSessionHasNotHeardOf)
{
    Ombix::Config config = config_for("shared.ombix");
    config.automatic_change_notifications = false;
    config.sync_config->stop_policy = SyncSessionStopPolicy::CloseAfterUpload;
    SharedOmbix handle = Ombix::get_shared_ombix(config);
    handle->begin_transaction();
    sync::TableInfoCache cache(handle->read_group());
    sync::create_object_with_primary_key(cache, *ObjectStore::table_for_object_type(handle->read_group(), "Person"),
                                         StringData("Ada"));
    handle->commit_transaction();

    uint64_t last = 0;
    {
        SilentWriter other(config.path);
        for (const char* name : {"Bob", "Cy", "Dee"})
            last = other.add_person(name);
    }
    handle->close();
    handle.reset();
    auto newest_uploaded = [&] {
        const std::vector<sync::ServerChangeset> history = m_server.history("/people");
        return history.empty() ? 0 : history.back().origin_client_version;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (newest_uploaded() < last && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(newest_uploaded(), last);
}

// Writes a synchronised file as a client of an earlier history layout would:
// a sync history of schema version 0, which the client history cannot upgrade.
class EarlierSyncHistory final : public TrivialReplication {
public:
    explicit EarlierSyncHistory(const std::string& path)
        : TrivialReplication(path)
    {
    }
    void open_history_at(version_type) override {}
    void close_history() override {}
    HistoryType get_history_type() const noexcept override { return hist_SyncClient; }
    int get_history_schema_version() const noexcept override { return 0; }
    bool is_upgradable_history_schema(int) const noexcept override { return false; }
    void upgrade_history_schema(int) override {}
    _impl::History* get_history() override { return nullptr; }

protected:
    version_type prepare_changeset(const char*, size_t, version_type orig_version) override
    {
        return orig_version + 1;
    }
    void finalize_changeset() noexcept override {}
};

TEST_F(SyncedHandle, AFileOfAnEarlierHistoryIsMovedAsideAndMadeAnew)
{
    const std::string path = m_dir / "old.ombix";
    {
        EarlierSyncHistory history(path);
        SharedGroup sg(history);
        Group& group = sg.begin_write();
        group.add_table("class_Unsynced");
        Allocator& alloc = _impl::GroupFriend::get_alloc(group);
        Array root(alloc);
        root.init_from_ref(
            Array::create_node(Array::NodeType::has_refs, false, Array::WidthType::bit_count, 0, 0, alloc).m_ref);
        group.prepare_history_parent(root, hist_SyncClient, 0);
        _impl::GroupFriend::get_top(group).set(top_slot::history_root, int64_t(root.get_ref()));
        sg.commit();
    }

    std::string moved_to;
    try {
        Ombix::get_shared_ombix(config_for("old.ombix"));
        FAIL() << "the file was opened";
    }
    catch (const OmbixFileException& e) {
        EXPECT_EQ(e.kind(), OmbixFileException::Kind::IncompatibleSyncedFile);
        moved_to = e.path();
        EXPECT_NE(std::string(e.what()).find("moved aside"), std::string::npos) << e.what();
        EXPECT_EQ(e.underlying(), "Incompatible histories. Nonupgradable history schema");
    }
    const std::string recovery = manager().recovery_directory();
    ASSERT_EQ(moved_to.compare(0, recovery.size(), recovery), 0) << moved_to;
    EXPECT_NE(moved_to.find("synced-ombix-"), std::string::npos) << moved_to;
    EXPECT_TRUE(util::File::exists(moved_to));
    EXPECT_FALSE(util::File::exists(path));

    // The old file still opens read-only where it went; the next open makes a new file.
    {
        Ombix::Config old_config;
        old_config.path = moved_to;
        old_config.schema_mode = SchemaMode::Immutable;
        SharedOmbix old = Ombix::get_shared_ombix(old_config);
        EXPECT_TRUE(old->read_group().has_table("class_Unsynced"));
    }
    SharedOmbix fresh = Ombix::get_shared_ombix(config_for("old.ombix"));
    EXPECT_FALSE(fresh->read_group().has_table("class_Unsynced"));
    EXPECT_TRUE(fresh->read_group().has_table("class_Person"));
}

// A synchronised file opened by its path alone, as a second process or a
// backup tool would: the storage layer only sees histories of two kinds, and
// the message must say what the file is and how to open it, whether the file
// is closed or another session (the sync client's copy, another process's
// handle) has it open.
TEST(SynchronisedFileByPath, IsRefusedWithAMessageSayingHowToOpenIt)
{
    for (const bool held_open : {false, true}) {
        SCOPED_TRACE(held_open ? "held open" : "closed");
        test::TempDir dir;
        const std::string path = dir / "synced.ombix";
        auto history = sync::create_client_history(path);
        auto writer = std::make_unique<SharedGroup>(*history);
        writer->begin_write().add_table("class_Person");
        writer->commit();
        if (!held_open) {
            writer.reset();
            history.reset();
        }

        Ombix::Config config;
        config.path = path;
        try {
            Ombix::get_shared_ombix(config);
            ADD_FAILURE() << "opened";
        }
        catch (const OmbixFileException& e) {
            EXPECT_EQ(e.kind(), OmbixFileException::Kind::BadHistory);
            EXPECT_EQ(e.path(), path);
            EXPECT_EQ(std::string(e.what()),
                      "The Ombix file at path '" + path + "' is a synchronised file: open it with its sync "
                      "configuration (the user and the server URL it is kept in step with), not by its path alone.");
        }
        _impl::OmbixCoordinator::clear_all_caches();
    }
}

// A process whose descriptors run out while it opens a synchronised file: the
// open throws at whatever step finds none left, and the process goes on. Run
// in this program started again, with its descriptors taken but for a few,
// fewer and fewer; an open that waits for ever fails the test by its time
// limit.
TEST(OutOfDescriptors, OpeningASynchronisedFileThrowsAndTheProcessGoesOn)
{
    test::ChildProcess process = test::start_program_again("OutOfDescriptorsProcess.*", "opens");
    EXPECT_TRUE(test::passes(process));
}

// The process of the test above; skipped when run on its own.
using OutOfDescriptorsProcess = test::SyncManagerTest;

TEST_F(OutOfDescriptorsProcess, OpensASynchronisedFileWithFewerAndFewerDescriptors)
{
    if (!test::started_again_role())
        GTEST_SKIP() << "started only by OutOfDescriptors.OpeningASynchronisedFileThrowsAndTheProcessGoesOn";
    configure(SyncManager::MetadataMode::Disabled);
    auto user = manager().get_user({"alice", "ombix://127.0.0.1:1/people"}, "refresh-token");
    Ombix::Config config;
    config.path = m_dir / "synced.ombix";
    config.schema_version = 1;
    config.schema = Schema{ObjectSchema("Person", {{"name", T::String}})};
    config.sync_config = std::make_shared<SyncConfig>(user, "ombix://127.0.0.1:1/people");
    // Never answered: nothing connects.
    config.sync_config->bind_session_handler = [](const std::string&, const SyncConfig&,
                                                  std::shared_ptr<SyncSession>) {};
    // Made once with descriptors to spare: what a later open finds made already.
    Ombix::get_shared_ombix(config)->close();
    _impl::OmbixCoordinator::clear_all_caches();

    rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const int base = ::dup(0);
    ::close(base);
    // Room for the spare descriptors and no more, so that taking them all is quick.
    limit.rlim_cur = rlim_t(base + 64);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    bool opened = false, refused = false;
    for (int spare = 0; spare < 64 && !opened; ++spare) {
        std::vector<int> taken;
        for (int fd; (fd = ::dup(0)) >= 0;)
            taken.push_back(fd);
        for (int i = 0; i < spare && !taken.empty(); ++i) {
            ::close(taken.back());
            taken.pop_back();
        }
        try {
            SharedOmbix ombix = Ombix::get_shared_ombix(config);
            opened = ombix->read_group().has_table("class_Person");
            ombix->close();
        }
        catch (const std::exception& e) {
            refused = refused || std::string(e.what()).find("Too many open files") != std::string::npos;
        }
        for (int fd : taken)
            ::close(fd);
        _impl::OmbixCoordinator::clear_all_caches();
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(opened);
}

} // namespace
} // namespace test_shared_ombix_sync
