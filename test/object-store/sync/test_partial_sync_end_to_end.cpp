// Partial sync end to end over loopback: one device writes a fully
// synchronised file, another opens a partial view of it and subscribes, and
// the sync test server answers the subscription from its copy of the file.

#include "object-store/src/sync/partial_sync.hpp"

#include "core/group/group_shared.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/event_loop.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/query_text.hpp"
#include "object-store/src/shared_ombix.hpp"
#include "object-store/src/sync/sync_config.hpp"
#include "object-store/src/sync/sync_manager.hpp"
#include "object-store/src/sync/sync_session.hpp"
#include "object-store/src/sync/sync_user.hpp"
#include "sync/client_history.hpp"
#include "sync/object.hpp"
#include "sync/test_server/test_server.hpp"
#include "test/support/sync_storage_test_util.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

using namespace ombix;
using namespace std::chrono_literals;
using partial_sync::Subscription;
using partial_sync::SubscriptionState;
using T = PropertyType;

namespace test_partial_sync_end_to_end {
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

class PartialSyncEndToEndConcurrent : public test::SyncManagerTest {
protected:
    void SetUp() override
    {
        disable_sync_to_disk();
        sync::TestServer::Config server;
        server.settings.tokens = {"token"};
        m_server = std::make_unique<sync::TestServer>(server);
        configure();
        manager().set_log_level(util::Logger::Level::warn);
        m_user = manager().get_user({"alice", "https://auth"}, "refresh");
    }
    void TearDown() override
    {
        for (SharedOmbix* ombix : {&m_writer, &m_reader}) {
            if (*ombix)
                (*ombix)->close();
            ombix->reset();
        }
        _impl::OmbixCoordinator::clear_all_caches();
        m_server->stop();
    }

    // The writer's file has no "nickname": the server's copy of it cannot
    // answer a query on that property.
    Ombix::Config config(const std::string& file, bool partial)
    {
        Ombix::Config config;
        config.path = m_dir / file;
        config.schema_version = 1;
        config.schema_mode = SchemaMode::AdditiveOnly;
        ObjectSchema person("Person", {{"name", T::String}, {"age", T::Int}});
        if (partial)
            person.persisted_properties.push_back({"nickname", T::String});
        config.schema = Schema{person};
        config.sync_config =
            std::make_shared<SyncConfig>(m_user, "ombix://127.0.0.1:" + std::to_string(m_server->port()) + "/people");
        config.sync_config->is_partial = partial;
        config.sync_config->bind_session_handler = [](const std::string&, const SyncConfig& config,
                                                      std::shared_ptr<SyncSession> session) {
            // As the binding's token refresher does: the session binds to the
            // URL it is given, for a partial view the view's own.
            session->refresh_access_token("token", config.effective_url());
        };
        return config;
    }

    // Polls (bounded) until the server holds every local changeset of the file.
    bool uploaded(const std::string& path, const std::string& server_path)
    {
        std::unique_ptr<sync::ClientHistory> history = sync::create_client_history(path);
        SharedGroup sg(*history);
        sync::ClientHistory::version_type begin = 0;
        const size_t local = history->find_uploadable_changesets(begin, sg.get_latest_version()).size();
        for (int i = 0; i < 3000; ++i) {
            size_t on_server = 0;
            for (const sync::ServerChangeset& c : m_server->history(server_path))
                on_server += c.origin_file_ident != 0;
            if (on_server >= local)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    bool wait_for(const std::function<bool()>& done)
    {
        return util::EventLoop::current()->run_until(done, 30s);
    }

    std::multiset<std::string> people(Ombix& ombix)
    {
        TableRef table = ObjectStore::table_for_object_type(ombix.read_group(), "Person");
        std::multiset<std::string> names;
        for (size_t row = 0; row < table->size(); ++row)
            names.insert(std::string(table->get_string(table->get_column_index("name"), row)) + ":" +
                         std::to_string(table->get_int(table->get_column_index("age"), row)));
        return names;
    }

    std::unique_ptr<sync::TestServer> m_server;
    std::shared_ptr<SyncUser> m_user;
    SharedOmbix m_writer;
    SharedOmbix m_reader;
};

TEST_F(PartialSyncEndToEndConcurrent, SubscriberReceivesExactlyTheMatchesAndTheServersVerdicts)
{
    // Device A writes the full file.
    m_writer = Ombix::get_shared_ombix(config("full.ombix", false));
    m_writer->begin_transaction();
    TableRef written = ObjectStore::table_for_object_type(m_writer->read_group(), "Person");
    sync::TableInfoCache cache(m_writer->read_group());
    const std::pair<const char*, int64_t> persons[] = {{"Ann", 20}, {"Bob", 31}, {"Cid", 45}, {"Dot", 30}, {"Eve", 64}};
    for (auto [name, age] : persons) {
        const size_t row = sync::create_object(cache, *written);
        written->set_string(written->get_column_index("name"), row, name);
        written->set_int(written->get_column_index("age"), row, age);
    }
    m_writer->commit_transaction();
    ASSERT_TRUE(uploaded(m_dir / "full.ombix", "/people"));

    // Device B opens a partial view, which starts empty, and subscribes.
    m_reader = Ombix::get_shared_ombix(config("partial.ombix", true));
    Results all(m_reader, *ObjectStore::table_for_object_type(m_reader->read_group(), "Person"));
    Subscription older = partial_sync::subscribe(filtered(all, "age > 30"), util::none);
    // Each callback notes the state its last call saw: a state that only a
    // read shows has not reached the callback.
    int older_seen = int(SubscriptionState::Registering);
    partial_sync::SubscriptionNotificationToken token =
        older.add_notification_callback([&] { older_seen = int(older.state()); });
    EXPECT_EQ(older.state(), SubscriptionState::Registering);

    // The registration job's commit alone tells the session: the row is
    // uploaded, the server answers, and the answer reaches the subscription.
    ASSERT_TRUE(wait_for([&] { return int(older.state()) == 1 && older_seen == 1; }))
        << int(older.state()) << ", the callback saw " << older_seen;
    EXPECT_EQ(message_of(older.error()), "no error");
    EXPECT_EQ(people(*m_reader), (std::multiset<std::string>{"Bob:31", "Cid:45", "Eve:64"}));
    ASSERT_TRUE(older.result_set_object());
    const Object row = *older.result_set_object();
    LinkViewRef matches =
        row.row().get_table()->get_linklist(row.row().get_table()->get_column_index("Person_matches"),
                                            row.row().get_index());
    EXPECT_EQ(matches->size(), 3u);

    // A query the server cannot answer: its error text and status reach the
    // subscription, while the first one keeps its objects.
    Subscription nick = partial_sync::subscribe(filtered(all, "nickname == 'x'"), std::string("nick"));
    size_t nick_calls = 0;
    SubscriptionState nick_seen = SubscriptionState::Registering;
    partial_sync::SubscriptionNotificationToken nick_token = nick.add_notification_callback([&] {
        ++nick_calls;
        nick_seen = nick.state();
    });
    // The registration, then the server's verdict: one delivery may bring
    // both, and the result set's own first call may come after it.
    ASSERT_TRUE(wait_for([&] {
        return nick.state() == SubscriptionState::Failed && nick_seen == SubscriptionState::Failed && nick_calls >= 2;
    })) << int(nick.state()) << ", the callback saw " << int(nick_seen) << " in " << nick_calls << " calls";
    const std::string error = message_of(nick.error());
    EXPECT_NE(error.find("nickname"), std::string::npos) << error;
    EXPECT_EQ(int(older.state()), 1);
    EXPECT_EQ(people(*m_reader).size(), 3u);
}

} // namespace
} // namespace test_partial_sync_end_to_end
