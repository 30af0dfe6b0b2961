// What threads that each sorted once hold while they wait: 1, 4 and 8 threads
// (a worker pool, an app's occasional large sorted queries) each sort their
// own shuffled list of 1,000,000 rows once by a text key ("item <n>", n random
// below 1,000,000) and once by an integer key, then stay idle for two seconds
// before the process's resident memory is read (held_mb: above what it was
// before the sorts), and again once they ended (ended_mb). Each case runs in
// a child forked from this process after the table and the lists were made,
// so that no case finds what an earlier one left. A view sorted again after
// each commit is timed in bench_sort_keys (BM_resort: CPU time and page
// faults per sort).
//
// Measured on 8 shared cores under a load of about 25, the three builds run in
// turn 3 times (the same figures each time), in MB. e274dd5 kept up to 64 MiB
// a thread until that thread sorted again or ended; now the process keeps at
// most 32 MiB for all its threads' sorts. The rest is what the heap keeps.
//   threads  held: 5080e7c e274dd5  now    ended: 5080e7c e274dd5  now
//         1             15      67   39                15      11   39
//         4             55     264   68                55      40   68
//         8            108     526  106               108      78  106
#include "core/query/views.hpp"
#include "core/table/table.hpp"

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace ombix;

namespace {

constexpr size_t rows = 1000000;
constexpr int most_threads = 8;

double rss_mb()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return double(std::stoll(line.substr(6))) / 1024;
    }
    return 0;
}

/// The table and, for each thread and key, its list of every row in a new
/// random order.
struct Lists {
    TableRef table = Table::create();
    std::vector<std::unique_ptr<IntegerColumn>> lists;

    Lists()
    {
        std::mt19937_64 rng(rows);
        table->add_column(type_Int, "n");
        table->add_column(type_String, "s");
        table->insert_empty_row(0, rows);
        for (size_t i = 0; i < rows; ++i) {
            table->set_int(0, i, int64_t(rng() % 1000000));
            table->set_string(1, i, "item " + std::to_string(rng() % 1000000));
        }
        std::vector<int64_t> order(rows);
        for (size_t i = 0; i < rows; ++i)
            order[i] = int64_t(i);
        Allocator& alloc = Allocator::default_instance();
        for (int list = 0; list < 2 * most_threads; ++list) {
            std::shuffle(order.begin(), order.end(), rng);
            lists.push_back(std::make_unique<IntegerColumn>(alloc, IntegerColumn::create(alloc)));
            for (int64_t row : order)
                lists.back()->append(row);
        }
    }
};

struct Figures {
    double held_mb;
    double ended_mb;
};

/// In this process: `threads` threads sort once by each key and wait.
Figures sort_once_and_wait(const Lists& lists, int threads)
{
    const double before = rss_mb();
    std::mutex mutex;
    std::condition_variable changed;
    int sorted = 0;
    bool done = false;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (size_t key : {1, 0}) {
                DescriptorOrdering ordering;
                ordering.append_sort(SortDescriptor(*lists.table, {{key}}, {true}));
                DescriptorOrdering::apply(ordering, *lists.lists[size_t(2 * t) + key]);
            }
            std::unique_lock<std::mutex> lock(mutex);
            ++sorted;
            changed.notify_all();
            changed.wait(lock, [&] { return done; });
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return sorted == threads; });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double held = rss_mb() - before;
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    changed.notify_all();
    for (std::thread& t : pool)
        t.join();
    return {held, rss_mb() - before};
}

Figures in_child(const Lists& lists, int threads)
{
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const Figures f = sort_once_and_wait(lists, threads);
        ::_exit(::write(fds[1], &f, sizeof f) == ssize_t(sizeof f) ? 0 : 1);
    }
    ::close(fds[1]);
    Figures f{};
    const bool got = ::read(fds[0], &f, sizeof f) == ssize_t(sizeof f);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("a measurement failed");
    return f;
}

void BM_threads_sorted_once(benchmark::State& state)
{
    static const Lists lists;
    const int threads = int(state.range(0));
    Figures f{};
    for (auto _ : state)
        f = in_child(lists, threads);
    state.counters["held_mb"] = f.held_mb;
    state.counters["ended_mb"] = f.ended_mb;
}

} // namespace

BENCHMARK(BM_threads_sorted_once)
    ->Arg(1)
    ->Arg(4)
    ->Arg(most_threads)
    ->ArgName("threads")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
