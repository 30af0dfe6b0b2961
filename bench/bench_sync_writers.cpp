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
#include "bench/sync_bench_support.hpp"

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
            std::vector<std::unique_ptr<bench::RunningClient>> clients;
            std::vector<std::unique_ptr<bench::SyncedFile>> files;
            std::vector<std::unique_ptr<Session>> sessions;
            for (int w = 0; w < writer_count; ++w) {
                const std::string path = dir + "/w" + std::to_string(w) + ".ombix";
                clients.push_back(std::make_unique<bench::RunningClient>());
                files.push_back(std::make_unique<bench::SyncedFile>(path));
                sessions.push_back(std::make_unique<Session>(clients.back()->client, path));
                sessions.back()->bind("127.0.0.1", "/items", writers_token, server.port(), Protocol::plain);
            }
            const Clock::time_point start = Clock::now();
            std::vector<std::thread> writers;
            for (int w = 0; w < writer_count; ++w) {
                writers.emplace_back([&, w] {
                    for (int64_t i = 0; i < objects; ++i)
                        sessions[w]->nonsync_transact_notify(files[w]->write(w * objects + i, 1));
                });
            }
            for (std::thread& t : writers)
                t.join();
            const Clock::time_point deadline = start + convergence_limit;
            for (int w = 0; w < writer_count && converged; ++w)
                converged = bench::wait_until(*sessions[w], true, false, deadline);
            for (int w = 0; w < writer_count && converged; ++w)
                converged = bench::wait_until(*sessions[w], false, true, deadline);
            converge_ms = ms_between(start, Clock::now());
            for (int w = 0; w < writer_count && converged; ++w)
                converged = files[w]->item_count() == size_t(objects * writer_count);
        }
        double fresh_ms = 0;
        size_t fresh_items = 0;
        if (converged) {
            bench::RunningClient client;
            const std::string path = dir + "/fresh.ombix";
            bench::SyncedFile file(path);
            Session session(client.client, path);
            const Clock::time_point start = Clock::now();
            session.bind("127.0.0.1", "/items", writers_token, server.port(), Protocol::plain);
            converged = bench::wait_until(session, false, true, start + convergence_limit);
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
