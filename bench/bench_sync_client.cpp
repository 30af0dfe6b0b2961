// The sync client through the test server on loopback. Initial sync: 100,000
// objects written by one file in one transaction, uploaded, then downloaded by
// a fresh second file; the time to download completion is compared with the
// time of the local write (goal: within 3x). Upload: a file of N one-object
// commits binds, until the server has acknowledged them all. Latency: a one-object commit on one file until the
// other's sync-transaction callback reports it, median and 99th percentile
// over 300 commits.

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

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

using namespace ombix;
using namespace ombix::sync;
using Clock = std::chrono::steady_clock;

namespace {

// Each benchmark starts its own loopback test server, one running client and files in a fresh
// temporary directory, so no data carries over between runs. Sessions meet by binding to the same
// server path with the one token the server was configured to accept. Data flows from a local
// write, whose returned version is handed to the session, up to the server and, in two of the
// three benchmarks, down into a second file. Timing is manual: each loop reports its own measured
// span, which leaves server start and directory setup out.
const std::string token = "bench-token";

Client::Config client_config()
{
    Client::Config config;
    config.one_connection_per_session = false;
    // Turns off TCP's coalescing of small segments, which could otherwise add delay to the
    // one-object commits being timed.
    config.tcp_no_delay = true;
    return config;
}

// Blocks the caller until the session's completion callback runs, whatever error code it carries;
// there is no time limit. The promise sits in a shared_ptr because the callback holds its own
// reference to it and a promise can't be copied.
void wait(Session& session, bool upload, bool download)
{
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    session.async_wait_for(upload, download, [done](std::error_code) { done->set_value(); });
    result.wait();
}

// Keeps fractions of a millisecond, so short latencies are not rounded to zero.
double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void initial_sync(benchmark::State& state)
{
    const int64_t count = state.range(0);
    for (auto _ : state) {
        const std::string dir = test::make_temp_dir("ombix_bench_sync_");
        TestServer::Config server_config;
        server_config.settings.tokens = {token};
        TestServer server(server_config);
        bench::RunningClient running(client_config());
        bench::SyncedFile a(dir + "/a.ombix"), b(dir + "/b.ombix");
        const Clock::time_point write_start = Clock::now();
        const uint64_t version = a.write(0, count);
        const double write_ms = ms_since(write_start);
        Session sa(running.client, dir + "/a.ombix");
        sa.bind("127.0.0.1", "/items", token, server.port(), Protocol::plain);
        sa.nonsync_transact_notify(version);
        // The upload must be complete before the download clock starts, or the download time would
        // include waiting for the first file.
        wait(sa, true, false);
        const Clock::time_point download_start = Clock::now();
        Session sb(running.client, dir + "/b.ombix");
        sb.bind("127.0.0.1", "/items", token, server.port(), Protocol::plain);
        wait(sb, false, true);
        const double download_ms = ms_since(download_start);
        // The benchmark library expects seconds here, while the counters stay in milliseconds.
        state.SetIterationTime(download_ms / 1000);
        state.counters["local_write_ms"] = write_ms;
        state.counters["download_ms"] = download_ms;
        // For example, a 500 ms write and a 1,200 ms download give 2.4.
        state.counters["download_per_write"] = download_ms / write_ms;
        util::remove_dir_recursive(dir);
    }
}

void upload_changesets(benchmark::State& state)
{
    const int64_t count = state.range(0);
    for (auto _ : state) {
        const std::string dir = test::make_temp_dir("ombix_bench_sync_");
        TestServer::Config server_config;
        server_config.settings.tokens = {token};
        TestServer server(server_config);
        bench::RunningClient running(client_config());
        uint64_t version = 0;
        {
            bench::SyncedFile a(dir + "/a.ombix");
            // Every write is its own commit; only the last version is kept, and the single
            // notification below passes that one.
            for (int64_t key = 0; key < count; ++key)
                version = a.write(key, 1);
        }
        // Starts after all local commits, so the span covers opening the session, binding and
        // uploading, but not writing.
        const Clock::time_point start = Clock::now();
        Session sa(running.client, dir + "/a.ombix");
        sa.bind("127.0.0.1", "/items", token, server.port(), Protocol::plain);
        sa.nonsync_transact_notify(version);
        wait(sa, true, false);
        const double upload_ms = ms_since(start);
        state.SetIterationTime(upload_ms / 1000);
        state.counters["upload_ms"] = upload_ms;
        util::remove_dir_recursive(dir);
    }
}

void commit_to_notification(benchmark::State& state)
{
    const std::string dir = test::make_temp_dir("ombix_bench_sync_");
    TestServer::Config server_config;
    server_config.settings.tokens = {token};
    TestServer server(server_config);
    bench::RunningClient running(client_config());
    bench::SyncedFile a(dir + "/a.ombix"), b(dir + "/b.ombix");
    Session sa(running.client, dir + "/a.ombix"), sb(running.client, dir + "/b.ombix");
    // Guards the notification count, which the callback raises and the benchmark loop reads.
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t notifications = 0;
    sb.set_transact_callback([&](VersionID, VersionID) {
        std::lock_guard<std::mutex> lock(mutex);
        ++notifications;
        changed.notify_all();
    });
    sa.bind("127.0.0.1", "/items", token, server.port(), Protocol::plain);
    sb.bind("127.0.0.1", "/items", token, server.port(), Protocol::plain);
    // Key 0 travels from one file to the other before the loop, so connecting and the first
    // transfer stay out of the samples; measured keys start at 1.
    sa.nonsync_transact_notify(a.write(0, 1));
    wait(sa, true, false);
    wait(sb, false, true);
    std::vector<double> latencies;
    int64_t key = 1;
    for (auto _ : state) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Read before the commit so a fast callback isn't missed: with 1 seen, a rise to 2
            // before the wait begins already satisfies the condition.
            seen = notifications;
        }
        const Clock::time_point start = Clock::now();
        sa.nonsync_transact_notify(a.write(key++, 1));
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return notifications > seen; });
        // Includes the local write as well as the trip through the server.
        latencies.push_back(ms_since(start));
        state.SetIterationTime(latencies.back() / 1000);
    }
    std::sort(latencies.begin(), latencies.end());
    // Without samples the indexing below would be out of bounds. With 300 sorted samples the
    // median is index 150 and the 99th percentile index 297.
    if (!latencies.empty()) {
        state.counters["median_ms"] = latencies[latencies.size() / 2];
        state.counters["p99_ms"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
    util::remove_dir_recursive(dir);
}

} // namespace

BENCHMARK(initial_sync)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(upload_changesets)->Arg(20000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
// The 300 iterations are the samples behind the percentiles; the reported mean is in microseconds,
// the counters in milliseconds.
BENCHMARK(commit_to_notification)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
