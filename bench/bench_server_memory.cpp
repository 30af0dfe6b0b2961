// The sync test server's memory and CPU while devices come and go, measured on
// the server's program from outside (its resident set and its CPU time, from
// /proc), so that another build's server runs the same cases beside this
// one's: OMBIX_BENCH_SERVER names that program. The clients run here.
// - devices_come_back_once: 16 devices sync once and go offline; another
//   file uploads 20,000 objects (200 transactions of 100); each device then
//   commits one transaction offline, comes back, uploads it and leaves. The
//   server's resident set after the big upload, once the devices have left,
//   and a second later; its CPU time over the whole run.
// - writers: 20 files, each with its own session, commit 400 transactions of
//   one object each, all at once, until all have uploaded and downloaded
//   everything; then they leave. The resident set before they leave, once
//   they have left and a second later; the CPU time.
// A run that has not converged within the limit reports converged = 0.

#include "sync/client/client.hpp"
#include "sync/client/session.hpp"

#include "core/group/group_shared.hpp"
#include "core/util/file.hpp"
#include "sync/client_history.hpp"
#include "sync/object.hpp"
#include "test/support/fork_test_util.hpp"
#include "test/support/shell_bundle_util.hpp"
#include "bench/sync_bench_support.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <unistd.h>

using namespace ombix;
using namespace ombix::sync;
using Clock = std::chrono::steady_clock;

namespace {

const std::string bench_token = "bench-token";
constexpr std::chrono::seconds convergence_limit{300};

// The server's program, run with a token file of its own; stopped with the object.
// OMBIX_BENCH_SERVER names another build of the server to measure beside this one.
class ServerProgram {
public:
    explicit ServerProgram(const std::string& dir)
        : m_process(chosen_program(), write_tokens(dir))
    {
    }

    uint16_t port() const noexcept
    {
        return uint16_t(m_process.port());
    }
    double resident_mb() const
    {
        std::ifstream status("/proc/" + std::to_string(m_process.pid()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0)
                return std::strtod(line.c_str() + 6, nullptr) / 1024;
        }
        return 0;
    }
    double cpu_seconds() const
    {
        std::ifstream stat("/proc/" + std::to_string(m_process.pid()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The fields after the command's closing parenthesis; user and system time are the 12th and 13th.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 1; i <= 13 && fields >> field; ++i) {
            if (i >= 12)
                ticks += std::strtod(field.c_str(), nullptr);
        }
        return ticks / double(::sysconf(_SC_CLK_TCK));
    }

private:
    static std::string chosen_program()
    {
        const char* chosen = std::getenv("OMBIX_BENCH_SERVER");
        return chosen ? chosen : OMBIX_SYNC_TEST_SERVER_PATH;
    }
    static std::filesystem::path write_tokens(const std::string& dir)
    {
        const std::filesystem::path tokens = std::filesystem::path(dir) / "tokens";
        std::ofstream(tokens) << bench_token << "\n";
        return tokens;
    }

    test::TestServerProcess m_process;
};

std::unique_ptr<Session> bound(bench::RunningClient& running, const std::string& path, uint16_t port)
{
    auto session = std::make_unique<Session>(running.client, path);
    session->bind("127.0.0.1", "/items", bench_token, port, Protocol::plain);
    return session;
}

void devices_come_back_once(benchmark::State& state)
{
    constexpr int devices = 16;
    for (auto _ : state) {
        const std::string dir = test::make_temp_dir("ombix_bench_server_memory_");
        bool converged = true;
        double after_upload = 0, after_leaving = 0, a_second_later = 0, cpu = 0;
        {
            ServerProgram server(dir);
            bench::RunningClient running;
            const Clock::time_point deadline = Clock::now() + convergence_limit;
            std::vector<std::unique_ptr<bench::SyncedFile>> files;
            for (int d = 0; d < devices; ++d) {
                files.push_back(std::make_unique<bench::SyncedFile>(dir + "/device" + std::to_string(d) + ".ombix"));
                files.back()->write(1000000 + d, 1);
                auto session = bound(running, dir + "/device" + std::to_string(d) + ".ombix", server.port());
                converged = converged && bench::wait_until(*session, true, true, deadline);
            }
            {
                bench::SyncedFile file(dir + "/uploader.ombix");
                auto session = bound(running, dir + "/uploader.ombix", server.port());
                for (int64_t t = 0; t < 200; ++t)
                    session->nonsync_transact_notify(file.write(t * 100, 100));
                converged = converged && bench::wait_until(*session, true, false, deadline);
            }
            after_upload = server.resident_mb();
            std::vector<std::unique_ptr<Session>> back;
            for (int d = 0; d < devices; ++d) {
                const uint64_t version = files[d]->write(2000000 + d, 1);
                back.push_back(bound(running, dir + "/device" + std::to_string(d) + ".ombix", server.port()));
                back.back()->nonsync_transact_notify(version);
            }
            for (auto& session : back)
                converged = converged && bench::wait_until(*session, true, false, deadline);
            back.clear();
            running.client.wait_for_destroyed_sessions();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            after_leaving = server.resident_mb();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            a_second_later = server.resident_mb();
            cpu = server.cpu_seconds();
        }
        state.SetIterationTime(cpu);
        state.counters["rss_after_upload_mb"] = after_upload;
        state.counters["rss_after_leaving_mb"] = after_leaving;
        state.counters["rss_a_second_later_mb"] = a_second_later;
        state.counters["server_cpu_s"] = cpu;
        state.counters["converged"] = converged ? 1 : 0;
        util::remove_dir_recursive(dir);
    }
}

void writers(benchmark::State& state)
{
    const int writer_count = int(state.range(0));
    const int64_t transactions = state.range(1);
    for (auto _ : state) {
        const std::string dir = test::make_temp_dir("ombix_bench_server_memory_");
        bool converged = true;
        double while_bound = 0, after_leaving = 0, a_second_later = 0, cpu = 0;
        {
            ServerProgram server(dir);
            bench::RunningClient running;
            std::vector<std::unique_ptr<bench::SyncedFile>> files;
            std::vector<std::unique_ptr<Session>> sessions;
            for (int w = 0; w < writer_count; ++w) {
                const std::string path = dir + "/w" + std::to_string(w) + ".ombix";
                files.push_back(std::make_unique<bench::SyncedFile>(path));
                sessions.push_back(bound(running, path, server.port()));
            }
            const Clock::time_point deadline = Clock::now() + convergence_limit;
            std::vector<std::thread> threads;
            for (int w = 0; w < writer_count; ++w) {
                threads.emplace_back([&, w] {
                    for (int64_t i = 0; i < transactions; ++i)
                        sessions[w]->nonsync_transact_notify(files[w]->write(w * transactions + i, 1));
                });
            }
            for (std::thread& t : threads)
                t.join();
            for (auto& session : sessions)
                converged = converged && bench::wait_until(*session, true, false, deadline);
            for (auto& session : sessions)
                converged = converged && bench::wait_until(*session, false, true, deadline);
            while_bound = server.resident_mb();
            sessions.clear();
            running.client.wait_for_destroyed_sessions();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            after_leaving = server.resident_mb();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            a_second_later = server.resident_mb();
            cpu = server.cpu_seconds();
        }
        state.SetIterationTime(cpu);
        state.counters["rss_while_bound_mb"] = while_bound;
        state.counters["rss_after_leaving_mb"] = after_leaving;
        state.counters["rss_a_second_later_mb"] = a_second_later;
        state.counters["server_cpu_s"] = cpu;
        state.counters["converged"] = converged ? 1 : 0;
        util::remove_dir_recursive(dir);
    }
}

} // namespace

BENCHMARK(devices_come_back_once)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(writers)->Args({20, 400})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
