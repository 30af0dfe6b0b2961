// Schemas of several app versions on one synchronised path, end to end: each
// client opens its file through the object store with its own schema, against
// the sync test server over loopback.

#include "core/util/disable_sync_to_disk.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/shared_ombix.hpp"
#include "object-store/src/sync/sync_config.hpp"
#include "object-store/src/sync/sync_manager.hpp"
#include "object-store/src/sync/sync_session.hpp"
#include "object-store/src/sync/sync_user.hpp"
#include "sync/client/client.hpp"
#include "sync/object.hpp"
#include "sync/test_server/test_server.hpp"
#include "test/support/sync_storage_test_util.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>

using namespace ombix;
using namespace std::chrono_literals;
using T = PropertyType;

namespace test_sync_schema_end_to_end {
namespace {

ObjectSchema bulk_v1()
{
    return ObjectSchema("Bulk", {{"id", T::Int, true}, {"value", T::Int}});
}

ObjectSchema bulk_v2()
{
    ObjectSchema bulk = bulk_v1();
    bulk.persisted_properties.push_back({"newer", T::String | T::Nullable});
    return bulk;
}

// The "newer" text of each object by id; "-" for a null, and no entries at
// all when the file has no such column.
using NewerValues = std::map<int64_t, std::string>;

class SyncSchemaEndToEnd : public test::SyncManagerTest {
public:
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
        _impl::OmbixCoordinator::clear_all_caches();
        m_server->stop();
    }

    /// A client's configuration in the default schema mode; without a
    /// schema when `bulk` is none.
    Ombix::Config config(const std::string& file, const std::string& server_path, util::Optional<ObjectSchema> bulk)
    {
        Ombix::Config config;
        config.path = m_dir / file;
        config.cache = false;
        if (bulk) {
            config.schema = Schema{*bulk};
            config.schema_version = bulk->persisted_properties.size() == 3 ? 2 : 1;
        }
        config.sync_config = std::make_shared<SyncConfig>(
            m_user, "ombix://127.0.0.1:" + std::to_string(m_server->port()) + server_path);
        config.sync_config->bind_session_handler = [](const std::string&, const SyncConfig& config,
                                                      std::shared_ptr<SyncSession> session) {
            session->refresh_access_token("token", config.effective_url());
        };
        return config;
    }

    /// Waits (bounded) until the server holds every commit of the open file.
    bool uploaded(const std::string& path)
    {
        std::shared_ptr<SyncSession> session = manager().find_live_session(path);
        return session && test::wait_for_outstanding_uploads(*session, 30s);
    }

    /// Waits (bounded) until the open file has everything of the server.
    bool downloaded(const std::string& path)
    {
        std::shared_ptr<SyncSession> session = manager().find_live_session(path);
        if (!session)
            return false;
        auto done = std::make_shared<std::promise<std::error_code>>();
        std::future<std::error_code> result = done->get_future();
        session->wait_for_download_completion([done](std::error_code ec) { done->set_value(ec); });
        return result.wait_for(30s) == std::future_status::ready && !result.get();
    }

    static void write(Ombix& ombix, int64_t id, const char* newer = nullptr)
    {
        ombix.begin_transaction();
        TableRef bulk = ObjectStore::table_for_object_type(ombix.read_group(), "Bulk");
        sync::TableInfoCache cache(ombix.read_group());
        const size_t row = sync::create_object_with_primary_key(cache, *bulk, id);
        bulk->set_int(bulk->get_column_index("value"), row, id * 10);
        if (newer)
            bulk->set_string(bulk->get_column_index("newer"), row, newer);
        ombix.commit_transaction();
    }

    static NewerValues newer_values(Ombix& ombix)
    {
        ombix.refresh();
        NewerValues values;
        ConstTableRef bulk = ObjectStore::table_for_object_type(ombix.read_group(), "Bulk");
        const size_t newer = bulk->get_column_index("newer");
        if (newer == Table::npos)
            return values;
        for (size_t row = 0; row < bulk->size(); ++row) {
            StringData text = bulk->get_string(newer, row);
            values[bulk->get_int(bulk->get_column_index("id"), row)] = text.is_null() ? "-" : std::string(text);
        }
        return values;
    }

    std::unique_ptr<sync::TestServer> m_server;
    std::shared_ptr<SyncUser> m_user;
};

// A client of an older app version never erases what a newer one added: not
// when its fresh file, downloaded without a schema, is opened with the older
// schema, nor when a client that holds the newer column opens again. Every
// client opens its file afterwards and holds the newer values.
TEST_F(SyncSchemaEndToEnd, AnOlderClientKeepsTheColumnsItDoesNotKnow)
{
    struct Case {
        const char* what;
        // Writes objects 1 and 2 with the newer property, from a new client.
        std::function<Ombix::Config(SyncSchemaEndToEnd&, const std::string& server_path)> newer_writes;
    };
    const Case cases[] = {
        {"a newer schema",
         [](SyncSchemaEndToEnd& t, const std::string& server_path) {
             Ombix::Config config = t.config("newer-schema.ombix", server_path, bulk_v2());
             SharedOmbix newer = Ombix::get_shared_ombix(config);
             write(*newer, 1, "n1");
             write(*newer, 2, "n2");
             EXPECT_TRUE(t.uploaded(config.path));
             return config;
         }},
        {"a column added through the core API",
         [](SyncSchemaEndToEnd& t, const std::string& server_path) {
             Ombix::Config config = t.config("newer-column.ombix", server_path, bulk_v1());
             SharedOmbix newer = Ombix::get_shared_ombix(config);
             newer->begin_transaction();
             ObjectStore::table_for_object_type(newer->read_group(), "Bulk")->add_column(type_String, "newer", true);
             newer->commit_transaction();
             write(*newer, 1, "n1");
             write(*newer, 2, "n2");
             EXPECT_TRUE(t.uploaded(config.path));
             // It reads the file with the column from now on.
             config.schema = util::none;
             config.schema_version = uint64_t(-1);
             return config;
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string server_path = "/bulk" + std::to_string(++n);
        const std::string prefix = std::to_string(n) + "-";

        // An older client that synced before the newer property existed.
        Ombix::Config old_config = config(prefix + "old.ombix", server_path, bulk_v1());
        {
            SharedOmbix old = Ombix::get_shared_ombix(old_config);
            write(*old, 100);
            ASSERT_TRUE(uploaded(old_config.path));
        }

        Ombix::Config newer_config = c.newer_writes(*this, server_path);

        // A fresh client of the older version: its file comes down without a
        // schema, then the app opens it with its own.
        Ombix::Config fresh_config = config(prefix + "fresh.ombix", server_path, util::none);
        {
            SharedOmbix fresh = Ombix::get_shared_ombix(fresh_config);
            ASSERT_TRUE(downloaded(fresh_config.path));
        }
        fresh_config = config(prefix + "fresh.ombix", server_path, bulk_v1());
        {
            SharedOmbix fresh = Ombix::get_shared_ombix(fresh_config);
            write(*fresh, 200);
            ASSERT_TRUE(uploaded(fresh_config.path));
        }

        const NewerValues expected{{1, "n1"}, {2, "n2"}, {100, "-"}, {200, "-"}};
        for (const Ombix::Config* client : {&old_config, &newer_config, &fresh_config}) {
            SCOPED_TRACE(client->path);
            SharedOmbix ombix;
            ASSERT_NO_THROW(ombix = Ombix::get_shared_ombix(*client));
            ASSERT_TRUE(downloaded(client->path));
            EXPECT_EQ(newer_values(*ombix), expected);
            ombix->close();
        }
    }
}

// A synchronised file refuses, on opening, the schema changes that would
// replace one of its columns for every client of the path, and commits
// nothing; its columns and values stay.
TEST_F(SyncSchemaEndToEnd, AChangeThatWouldReplaceAColumnIsRefused)
{
    Ombix::Config config_v1 = config("typed.ombix", "/typed", bulk_v1());
    {
        SharedOmbix ombix = Ombix::get_shared_ombix(config_v1);
        write(*ombix, 1);
        ASSERT_TRUE(uploaded(config_v1.path));
    }
    ObjectSchema retyped("Bulk", {{"id", T::Int, true}, {"value", T::String}});
    ObjectSchema nullable("Bulk", {{"id", T::Int, true}, {"value", T::Int | T::Nullable}});
    for (const ObjectSchema& changed : {retyped, nullable}) {
        for (SchemaMode mode : {SchemaMode::Automatic, SchemaMode::ResetFile, SchemaMode::Manual}) {
            SCOPED_TRACE(int(mode));
            Ombix::Config later = config("typed.ombix", "/typed", changed);
            later.schema_version = 2;
            later.schema_mode = mode;
            EXPECT_THROW(Ombix::get_shared_ombix(later), InvalidSchemaChangeException);
        }
    }
    SharedOmbix ombix = Ombix::get_shared_ombix(config_v1);
    ConstTableRef bulk = ObjectStore::table_for_object_type(ombix->read_group(), "Bulk");
    ASSERT_EQ(bulk->size(), 1u);
    EXPECT_EQ(bulk->get_int(bulk->get_column_index("value"), 0), 10);
    EXPECT_EQ(ObjectStore::get_schema_version(ombix->read_group()), 1u);
}

// A fresh client of an app version that gives a property another type than
// the server's file holds cannot take the server's changes in: the fatal error
// its handler hears names the class, the property and both types, not only
// that a downloaded changeset was refused.
TEST_F(SyncSchemaEndToEnd, ARetypedPropertyIsNamedInTheErrorOfAFreshClient)
{
    Ombix::Config config_v1 = config("first.ombix", "/retyped", bulk_v1());
    {
        SharedOmbix ombix = Ombix::get_shared_ombix(config_v1);
        write(*ombix, 1);
        ASSERT_TRUE(uploaded(config_v1.path));
    }
    Ombix::Config fresh = config("fresh.ombix", "/retyped", ObjectSchema("Bulk", {{"id", T::Int, true}, {"value", T::String}}));
    auto heard = std::make_shared<std::promise<SyncError>>();
    fresh.sync_config->error_handler = [heard](std::shared_ptr<SyncSession>, SyncError error) {
        try {
            heard->set_value(std::move(error));
        }
        catch (const std::future_error&) {
        }
    };
    std::future<SyncError> error = heard->get_future();
    SharedOmbix ombix;
    try {
        ombix = Ombix::get_shared_ombix(fresh);
    }
    catch (const std::exception& e) {
        // The session starts before the open writes the schema: a download
        // integrated first leaves the server's type in the file, and the open
        // itself refuses the change, naming the property and both types too.
        EXPECT_NE(std::string(e.what()).find("Property 'Bulk.value' has been changed from 'int' to 'string'."),
                  std::string::npos)
            << e.what();
        return;
    }
    ASSERT_EQ(error.wait_for(30s), std::future_status::ready);
    const SyncError e = error.get();
    EXPECT_EQ(e.error_code, make_error_code(sync::Client::Error::bad_changeset));
    EXPECT_TRUE(e.is_fatal);
    EXPECT_EQ(e.message, "Bad changeset (DOWNLOAD): Schema mismatch: Property 'value' in class 'Bulk' is of type "
                         "Integer on one side and type String on the other.");
}

} // namespace
} // namespace test_sync_schema_end_to_end
