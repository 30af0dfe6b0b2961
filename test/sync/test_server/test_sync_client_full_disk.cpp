// The sync client on a full disk with two processes' sessions of one file (two
// clients here): the holder's download fails for want of space, and the
// session standing by must not wait on it for good. Run in a child with a
// small tmpfs of its own; skipped where none can be mounted.

#include "sync/client/client.hpp"
#include "sync/client/session.hpp"
#include "sync/test_server/test_server.hpp"

#include "core/group/group_shared.hpp"
#include "core/util/error_category.hpp"
#include "core/util/file.hpp"
#include "sync/client_history.hpp"
#include "sync/object.hpp"
#include "test/support/fork_test_util.hpp"
#include "test/support/small_tmpfs.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <mutex>
#include <thread>

using namespace ombix;
using namespace ombix::sync;

namespace test_sync_client_full_disk {

namespace {

const std::string token = "token";
constexpr size_t text_size = 20 * 1000;
constexpr int64_t texts = 100;

// The application's own handle of a file.
class TextFile {
public:
    explicit TextFile(const std::string& path)
        : m_history(create_client_history(path, {false, nullptr}))
        , m_sg(std::make_unique<SharedGroup>(*m_history))
    {
    }
    uint64_t put_text(int64_t key)
    {
        Group& g = m_sg->begin_write();
        TableRef t = create_table_with_primary_key(g, "class_Text", type_Int, "id");
        if (t->get_column_index("text") == Table::npos)
            t->add_column(type_String, "text");
        TableInfoCache cache(g);
        const size_t row = create_object_with_primary_key(cache, *t, key);
        t->set_string(t->get_column_index("text"), row, std::string(text_size, char('a' + key % 26)));
        return m_sg->commit();
    }
    size_t count()
    {
        const Group& g = m_sg->begin_read();
        const size_t n = g.has_table("class_Text") ? g.get_table_by_name("class_Text")->size() : 0;
        m_sg->end_read();
        return n;
    }

private:
    std::unique_ptr<ClientHistory> m_history;
    std::unique_ptr<SharedGroup> m_sg;
};

struct RunningClient {
    Client client;
    std::thread thread;
    explicit RunningClient(Client::Config config)
        : client(std::move(config))
        , thread([this] { client.run(); })
    {
    }
    ~RunningClient()
    {
        client.stop();
        thread.join();
    }
};

Client::Config quick()
{
    Client::Config config;
    config.connect_timeout = 10000;
    config.connection_linger_time = 100;
    config.one_connection_per_session = false;
    return config;
}

/// The first fatal error a session reports, once.
struct FatalError {
    std::shared_ptr<std::promise<std::error_code>> promise = std::make_shared<std::promise<std::error_code>>();
    std::future<std::error_code> heard = promise->get_future();

    void listen(Session& session)
    {
        session.set_error_handler([promise = promise, told = std::make_shared<bool>(false)](
                                      std::error_code ec, bool fatal, const std::string&) {
            if (fatal && !*told) {
                *told = true;
                promise->set_value(ec);
            }
        });
    }
    /// Within 20 seconds, or timed out.
    std::error_code get()
    {
        if (heard.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            return std::make_error_code(std::errc::timed_out);
        return heard.get();
    }
};

bool wait(Session& session, bool upload, bool download)
{
    auto done = std::make_shared<std::promise<std::error_code>>();
    std::future<std::error_code> result = done->get_future();
    session.async_wait_for(upload, download, [done](std::error_code ec) { done->set_value(ec); });
    return result.wait_for(std::chrono::seconds(20)) == std::future_status::ready && !result.get();
}

// The holder's download fails on the full disk while another process's
// session stands by with a download wait open: the holder gives the file's
// session up with its error, and the one standing by takes it, meets the
// full disk itself and fails with the same error, which answers its waits
// (the object store answers them with a fatal error). With space again, a new
// session downloads everything into the file.
TEST(SyncClientFullDiskConcurrent, TheSessionStandingByMeetsTheFullDiskTheHolderFailedOn)
{
    const std::string dir = test::make_temp_dir("ombix_full_standby_");
    util::make_dir(dir + "/disk");
    const std::string disk = dir + "/disk";
    const int rc = test::with_small_tmpfs(disk, "16m", [&] {
        TestServer::Config server_config;
        server_config.settings.tokens = {token};
        TestServer server(server_config);
        const std::string path = disk + "/shared.ombix";
        TextFile app(path);

        std::mutex holder_mutex;
        Session* holder_to_wake = nullptr;
        Client::Config waking = quick();
        waking.wake_other_processes = [&](const std::string&) {
            std::lock_guard<std::mutex> lock(holder_mutex);
            if (holder_to_wake)
                holder_to_wake->nonsync_transact_notify(0);
        };
        RunningClient holder_client(quick()), standby_client(waking);
        auto holder = std::make_unique<Session>(holder_client.client, path);
        FatalError holder_error;
        holder_error.listen(*holder);
        holder->bind("127.0.0.1", "/texts", token, server.port(), Protocol::plain);
        CHILD_CHECK(wait(*holder, true, true), 3);
        {
            std::lock_guard<std::mutex> lock(holder_mutex);
            holder_to_wake = holder.get();
        }
        Session standby(standby_client.client, path);
        FatalError standby_error;
        standby_error.listen(standby);
        standby.bind("127.0.0.1", "/texts", token, server.port(), Protocol::plain);
        CHILD_CHECK(standby.is_standing_by(), 3);

        // While the holder cannot reach the server, another file uploads more
        // than the disk will have room for, and the wait asks for it.
        holder->override_server("127.0.0.1", 1);
        {
            TextFile writer(dir + "/writer.ombix");
            Session writing(standby_client.client, dir + "/writer.ombix");
            writing.bind("127.0.0.1", "/texts", token, server.port(), Protocol::plain);
            for (int64_t key = 0; key < texts; ++key)
                writing.nonsync_transact_notify(writer.put_text(key));
            CHILD_CHECK(wait(writing, true, false), 4);
        }
        auto standby_wait = std::make_shared<std::promise<std::error_code>>();
        standby.async_wait_for(false, true, [standby_wait](std::error_code ec) { standby_wait->set_value(ec); });

        test::fill_disk(disk + "/filler");
        holder->override_server("127.0.0.1", server.port());
        const std::error_code out_of_space = util::system_error_code(ENOSPC);
        CHILD_CHECK(holder_error.get() == out_of_space, 5);
        CHILD_CHECK(standby_error.get() == out_of_space, 6);
        CHILD_CHECK(!standby.is_standing_by(), 6);
        CHILD_CHECK(app.count() < size_t(texts), 6);

        {
            std::lock_guard<std::mutex> lock(holder_mutex);
            holder_to_wake = nullptr;
        }
        holder.reset();
        util::File::remove(disk + "/filler");
        standby.cancel_reconnect_delay(); // resumes it
        CHILD_CHECK(wait(standby, false, true), 7);
        CHILD_CHECK(app.count() == size_t(texts), 7);
        return 0;
    });
    util::remove_dir_recursive(dir);
    if (rc == test::no_tmpfs)
        GTEST_SKIP() << "no tmpfs can be mounted here (needs CAP_SYS_ADMIN, or user namespaces)";
    EXPECT_EQ(rc, 0) << "the child's error output names the failed check";
}

} // namespace

} // namespace test_sync_client_full_disk
