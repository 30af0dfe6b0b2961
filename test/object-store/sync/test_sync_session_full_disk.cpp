// A synchronised file whose disk fills while it downloads: the download wait
// and the error handler hear that the disk is full, within a bounded time,
// and once there is space again the file opens with everything it held and
// syncs the rest. Each scenario runs in a child with a small tmpfs of its own
// (root, or user namespaces, are needed to mount one; skipped elsewhere).

#include "object-store/src/sync/sync_config.hpp"
#include "object-store/src/sync/sync_manager.hpp"
#include "object-store/src/sync/sync_session.hpp"
#include "object-store/src/sync/sync_user.hpp"
#include "sync/test_server/test_server.hpp"
#include "test/support/fork_test_util.hpp"
#include "test/support/small_tmpfs.hpp"

#include "core/group/group_shared.hpp"
#include "core/util/error_category.hpp"
#include "core/util/file.hpp"
#include "sync/client_history.hpp"
#include "sync/object.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

using namespace ombix;

namespace test_sync_session_full_disk {

namespace {

// Twenty uploads of 100 KB each, while nothing is left on the disk.
constexpr size_t text_size = 20 * 1000;
constexpr int64_t texts_per_upload = 5;
constexpr int64_t uploads = 20;

// The application's side of a synchronised file.
class SyncedFile {
public:
    explicit SyncedFile(const std::string& path)
        : m_history(sync::create_client_history(path, {false, nullptr}))
        , m_sg(std::make_unique<SharedGroup>(*m_history))
    {
    }
    uint64_t set_item(int64_t key, int64_t value)
    {
        Group& g = m_sg->begin_write();
        TableRef items = sync::create_table_with_primary_key(g, "class_Item", type_Int, "id");
        if (items->get_column_index("value") == Table::npos)
            items->add_column(type_Int, "value");
        sync::TableInfoCache cache(g);
        const size_t row = sync::create_object_with_primary_key(cache, *items, key);
        items->set_int(items->get_column_index("value"), row, value);
        return m_sg->commit();
    }
    uint64_t put_texts(int64_t first_key)
    {
        Group& g = m_sg->begin_write();
        TableRef texts = sync::create_table_with_primary_key(g, "class_Text", type_Int, "id");
        if (texts->get_column_index("text") == Table::npos)
            texts->add_column(type_String, "text");
        sync::TableInfoCache cache(g);
        for (int64_t key = first_key; key < first_key + texts_per_upload; ++key) {
            const size_t row = sync::create_object_with_primary_key(cache, *texts, key);
            texts->set_string(texts->get_column_index("text"), row, std::string(text_size, char('a' + key % 26)));
        }
        return m_sg->commit();
    }
    std::map<int64_t, int64_t> items()
    {
        std::map<int64_t, int64_t> result;
        const Group& g = m_sg->begin_read();
        if (g.has_table("class_Item")) {
            ConstTableRef items = g.get_table_by_name("class_Item");
            const size_t id = items->get_column_index("id"), value = items->get_column_index("value");
            for (size_t row = 0; row < items->size(); ++row)
                result[items->get_int(id, row)] = items->get_int(value, row);
        }
        m_sg->end_read();
        return result;
    }
    /// The texts, each checked whole; -1 when one is not.
    int64_t whole_texts()
    {
        const Group& g = m_sg->begin_read();
        int64_t count = 0;
        if (g.has_table("class_Text")) {
            ConstTableRef texts = g.get_table_by_name("class_Text");
            const size_t id = texts->get_column_index("id"), text = texts->get_column_index("text");
            for (size_t row = 0; row < texts->size() && count >= 0; ++row) {
                const StringData s = texts->get_string(text, row);
                const std::string expected(text_size, char('a' + texts->get_int(id, row) % 26));
                count = s == expected ? count + 1 : -1;
            }
        }
        m_sg->end_read();
        return count;
    }

private:
    std::unique_ptr<sync::ClientHistory> m_history;
    std::unique_ptr<SharedGroup> m_sg;
};

// What the application hears, and the session's download waits.
class Application {
public:
    Application(const std::string& base_dir, uint16_t port)
        : m_url("ombix://127.0.0.1:" + std::to_string(port) + "/texts")
    {
        SyncManager::shared().configure_storage(base_dir, SyncManager::MetadataMode::Plain);
        // The failure is logged as an error: nothing else is to be seen here.
        SyncManager::shared().set_log_level(util::Logger::Level::fatal);
        m_user = SyncManager::shared().get_user({"alice", "https://auth"}, "refresh");
    }
    ~Application()
    {
        SyncManager::shared().reset();
    }
    std::shared_ptr<SyncSession> open(const std::string& path)
    {
        SyncConfig config(m_user, m_url);
        config.stop_policy = SyncSessionStopPolicy::CloseImmediately;
        config.bind_session_handler = [](const std::string&, const SyncConfig& config,
                                         std::shared_ptr<SyncSession> session) {
            session->refresh_access_token("token", config.server_url);
        };
        config.error_handler = [this](std::shared_ptr<SyncSession>, SyncError error) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_errors.push_back(std::move(error));
            m_heard.notify_all();
        };
        return SyncManager::shared().get_session(path, config);
    }
    void close(std::shared_ptr<SyncSession>& session)
    {
        const std::string path = session->path();
        session.reset();
        SyncManager::shared().wait_for_ended_sessions(path);
    }
    std::vector<SyncError> errors()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_errors;
    }

private:
    std::string m_url;
    std::shared_ptr<SyncUser> m_user;
    std::mutex m_mutex;
    std::condition_variable m_heard;
    std::vector<SyncError> m_errors;
};

/// A download wait of the session, answered within 20 seconds or told as timed out.
std::future<std::error_code> download_wait(SyncSession& session)
{
    auto done = std::make_shared<std::promise<std::error_code>>();
    std::future<std::error_code> result = done->get_future();
    session.wait_for_download_completion([done](std::error_code ec) { done->set_value(ec); });
    return result;
}

std::error_code answer(std::future<std::error_code> wait)
{
    if (wait.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        return std::make_error_code(std::errc::timed_out);
    return wait.get();
}

bool server_has(const sync::TestServer& server, size_t count)
{
    for (int i = 0; i < 2000 && server.history("/texts").size() < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return server.history("/texts").size() >= count;
}

class SyncSessionFullDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        util::make_dir(m_dir + "/disk");
    }
    void TearDown() override
    {
        util::remove_dir_recursive(m_dir);
    }
    std::string m_dir = test::make_temp_dir("ombix_full_sync_");
};

// The file's disk fills while a download is under way: the download wait is
// answered with the disk's error, and the error handler hears it as fatal.
// With space again the file opens at its last commit, its own change still
// there, and a new session downloads the rest and uploads that change.
TEST_F(SyncSessionFullDisk, ADownloadThatFillsTheDiskAnswersTheWaitWithTheError)
{
    const std::string disk = m_dir + "/disk";
    const int rc = test::with_small_tmpfs(disk, "16m", [&] {
        sync::TestServer::Config server_config;
        server_config.settings.tokens = {"token"};
        sync::TestServer server(server_config);
        Application app(m_dir, server.port());
        const std::string path = disk + "/full.ombix";
        auto file = std::make_unique<SyncedFile>(path);
        file->set_item(1, 10);
        {
            std::shared_ptr<SyncSession> session = app.open(path);
            CHILD_CHECK(!answer(download_wait(*session)), 3);
            CHILD_CHECK(server_has(server, 1), 3);
            app.close(session);
        }

        // Another device uploads more than the disk has room for.
        {
            SyncedFile writer(m_dir + "/writer.ombix");
            std::shared_ptr<SyncSession> session = app.open(m_dir + "/writer.ombix");
            for (int64_t n = 0; n < uploads; ++n)
                session->nonsync_transact_notify(writer.put_texts(n * texts_per_upload));
            CHILD_CHECK(server_has(server, 1 + uploads), 4);
            app.close(session);
        }

        test::fill_disk(disk + "/filler");
        std::shared_ptr<SyncSession> session = app.open(path);
        const std::error_code failed = answer(download_wait(*session));
        CHILD_CHECK(failed && failed != std::errc::timed_out, 5);
        CHILD_CHECK(failed == util::system_error_code(ENOSPC), 6);
        const std::vector<SyncError> errors = app.errors();
        CHILD_CHECK(errors.size() == 1, 7);
        CHILD_CHECK(errors[0].is_fatal && errors[0].error_code == failed, 7);
        CHILD_CHECK(errors[0].message.find("No space left on device") != std::string::npos, 7);
        // A wait made after the failure is answered at once, with it.
        CHILD_CHECK(answer(download_wait(*session)) == failed, 8);
        app.close(session);

        util::File::remove(disk + "/filler");
        file.reset();
        file = std::make_unique<SyncedFile>(path);
        const int64_t texts_before = file->whole_texts();
        CHILD_CHECK(texts_before >= 0 && texts_before < uploads * texts_per_upload, 9);
        CHILD_CHECK(file->items() == (std::map<int64_t, int64_t>{{1, 10}}), 9);
        session = app.open(path);
        CHILD_CHECK(!answer(download_wait(*session)), 10);
        CHILD_CHECK(file->whole_texts() == uploads * texts_per_upload, 10);
        CHILD_CHECK(file->items() == (std::map<int64_t, int64_t>{{1, 10}}), 10);
        app.close(session);
        return 0;
    });
    if (rc == test::no_tmpfs)
        GTEST_SKIP() << "no tmpfs can be mounted here (needs CAP_SYS_ADMIN, or user namespaces)";
    EXPECT_EQ(rc, 0) << "the child's error output names the failed check";
}

} // namespace

} // namespace test_sync_session_full_disk
