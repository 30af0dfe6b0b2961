// The sync test server under several writers that commit as fast as they can:
// four files, each with its own sync client, write N objects each, one object
// per transaction, all at once. Measured: the time from the first commit until
// every writer's uploads are acknowledged and every writer has downloaded the
// others' objects, then the time a fresh fifth file takes to download it all.
// A run that has not converged within the limit stops waiting and reports
// converged = 0. The full run is 4 x 5,000; `--benchmark_filter=/1000` is a
// quick one. A server whose cost per upload does not grow with how far a writer
// lags takes at most about four times as long for 4 x 5,000 as for 4 x 1,250.

#include "sync/client/client.hpp"
#include "sync/client/session.hpp"
#include "sync/test_server/test_server.hpp"

#include "core/group/group_shared.hpp"
#include "core/util/file.hpp"
#include "sync/client_history.hpp"
#include "sync/object.hpp"
#include "test/support/fork_test_util.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <thread>

using namespace ombix;
using namespace ombix::sync;
using Clock = std::chrono::steady_clock;

namespace {

const std::string writers_token = "bench-token";
constexpr int writer_count = 4;
constexpr std::chrono::seconds convergence_limit{300};

struct WriterFile {
    std::unique_ptr<ClientHistory> history;
    std::unique_ptr<SharedGroup> sg;
    explicit WriterFile(const std::string& path)
        : history(create_client_history(path))
        , sg(std::make_unique<SharedGroup>(*history))
    {
    }
    uint64_t write_one(int64_t key)
    {
        Group& g = sg->begin_write();
        TableRef items = create_table_with_primary_key(g, "class_Item", type_Int, "id");
        if (items->get_column_index("value") == Table::npos)
            items->add_column(type_Int, "value");
        TableInfoCache cache(g);
        items->set_int(items->get_column_index("value"), create_object_with_primary_key(cache, *items, key), key * 2);
        return sg->commit();
    }
    size_t item_count()
    {
        const Group& g = sg->begin_read();
        ConstTableRef items = g.get_table_by_name("class_Item");
        const size_t n = items ? items->size() : 0;
        sg->end_read();
        return n;
    }
};

struct WriterClient {
    Client client;
    std::thread thread;
    WriterClient()
        : client([] {
            Client::Config config;
            config.tcp_no_delay = true;
            return config;
        }())
        , thread([this] { client.run(); })
    {
    }
    ~WriterClient()
    {
        client.stop();
        thread.join();
    }
};

/// Whether the wait was answered within the limit.
bool wait_until(Session& session, bool upload, bool download, Clock::time_point deadline)
{
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    session.async_wait_for(upload, download, [done](std::error_code) { done->set_value(); });
    return result.wait_until(deadline) == std::future_status::ready;
}

double ms_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

void four_writers_then_fresh_client(benchmark::State& state)
{
    const int64_t objects = state.range(0);
    for (auto _ : state) {
        const std::string dir = test::make_temp_dir("ombix_bench_writers_");
        TestServer::Config server_config;
        server_config.settings.tokens = {writers_token};
        TestServer server(server_config);
        bool converged = true;
        double converge_ms = 0;
        {
            std::vector<std::unique_ptr<WriterClient>> clients;
            std::vector<std::unique_ptr<WriterFile>> files;
            std::vector<std::unique_ptr<Session>> sessions;
            for (int w = 0; w < writer_count; ++w) {
                const std::string path = dir + "/w" + std::to_string(w) + ".ombix";
                clients.push_back(std::make_unique<WriterClient>());
                files.push_back(std::make_unique<WriterFile>(path));
                sessions.push_back(std::make_unique<Session>(clients.back()->client, path));
                sessions.back()->bind("127.0.0.1", "/items", writers_token, server.port(), Protocol::plain);
            }
            const Clock::time_point start = Clock::now();
            std::vector<std::thread> writers;
            for (int w = 0; w < writer_count; ++w) {
                writers.emplace_back([&, w] {
                    for (int64_t i = 0; i < objects; ++i)
                        sessions[w]->nonsync_transact_notify(files[w]->write_one(w * objects + i));
                });
            }
            for (std::thread& t : writers)
                t.join();
            const Clock::time_point deadline = start + convergence_limit;
            for (int w = 0; w < writer_count && converged; ++w)
                converged = wait_until(*sessions[w], true, false, deadline);
            for (int w = 0; w < writer_count && converged; ++w)
                converged = wait_until(*sessions[w], false, true, deadline);
            converge_ms = ms_between(start, Clock::now());
            for (int w = 0; w < writer_count && converged; ++w)
                converged = files[w]->item_count() == size_t(objects * writer_count);
        }
        double fresh_ms = 0;
        size_t fresh_items = 0;
        if (converged) {
            WriterClient client;
            const std::string path = dir + "/fresh.ombix";
            WriterFile file(path);
            Session session(client.client, path);
            const Clock::time_point start = Clock::now();
            session.bind("127.0.0.1", "/items", writers_token, server.port(), Protocol::plain);
            converged = wait_until(session, false, true, start + convergence_limit);
            fresh_ms = ms_between(start, Clock::now());
            fresh_items = file.item_count();
        }
        state.SetIterationTime((converge_ms + fresh_ms) / 1000);
        state.counters["converge_ms"] = converge_ms;
        state.counters["fresh_download_ms"] = fresh_ms;
        state.counters["fresh_items"] = double(fresh_items);
        state.counters["converged"] = converged && fresh_items == size_t(objects * writer_count) ? 1 : 0;
        util::remove_dir_recursive(dir);
    }
}

} // namespace

BENCHMARK(four_writers_then_fresh_client)
    ->Arg(1000)
    ->Arg(1250)
    ->Arg(2500)
    ->Arg(5000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
