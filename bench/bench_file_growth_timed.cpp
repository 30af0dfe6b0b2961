// The size of a file, and the resident memory of the process, under the
// steady mixed workload of test/support/mixed_workload.hpp run for a time
// rather than a count: writer threads each with its own handle of the object
// store in its default configuration, as an app has them, committing for as
// long as the run lasts. The main thread reports every five seconds; with a
// refresh interval (a multiple of five seconds) it also keeps a handle of its
// own that it moves to the newest version only that often, as a thread that
// reads now and then.
//
//   bench_file_growth_timed [items] [seconds] [refresh seconds] [writers...]
//   (defaults: 100000 60 0, and 1 then 3 writers; refresh 0: no such handle)

#include "test/support/fork_test_util.hpp"
#include "test/support/mixed_workload.hpp"

#include "core/util/file.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace ombix;

namespace {

using Clock = test::MixedWorkload::Clock;

double megabytes(uint64_t bytes)
{
    return double(bytes) / (1024 * 1024);
}

// Resident memory in MB, from the kernel's status of this process.
long resident_megabytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6) / 1024;
    }
    return 0;
}

void run(const std::string& dir, size_t items, int seconds, int refresh_seconds, size_t writers)
{
    const std::string path = dir + "/timed_" + std::to_string(writers) + ".ombix";
    test::MixedWorkload workload(path, items);
    workload.populate(1);
    std::printf("%zu writer(s), %zu items, %d s, %s: after populating %.1f MB\n", writers, items, seconds,
                refresh_seconds ? ("a handle refreshed every " + std::to_string(refresh_seconds) + " s").c_str()
                                : "no other handle",
                megabytes(std::filesystem::file_size(path)));
    SharedOmbix reader;
    if (refresh_seconds) {
        reader = Ombix::get_shared_ombix(workload.config());
        reader->read_group();
    }
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::seconds(seconds);
    workload.stop_at(end);
    std::atomic<size_t> transactions{0};
    std::vector<std::thread> threads;
    for (size_t w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            workload.write(size_t(-1), w + 2, workload.first_free_id() + int64_t(w), int64_t(writers),
                           [&](size_t) { ++transactions; });
        });
    }
    std::printf("%8s %12s %10s %10s\n", "seconds", "transactions", "MB", "RSS MB");
    for (int s = 5; s <= seconds; s += 5) {
        std::this_thread::sleep_until(start + std::chrono::seconds(s));
        if (reader && s % refresh_seconds == 0)
            reader->refresh();
        std::printf("%8d %12zu %10.1f %10ld\n", s, transactions.load(), megabytes(std::filesystem::file_size(path)),
                    resident_megabytes());
        std::fflush(stdout);
    }
    for (std::thread& t : threads)
        t.join();
    if (reader)
        reader->close();
    SharedOmbix ombix = Ombix::get_shared_ombix(workload.config());
    const bool compacted = ombix->compact();
    ombix->close();
    std::printf("%zu transactions; compact() %s: %.1f MB\n\n", transactions.load(), compacted ? "done" : "refused",
                megabytes(std::filesystem::file_size(path)));
}

} // namespace

int main(int argc, char** argv)
{
    const size_t items = argc > 1 ? size_t(std::atol(argv[1])) : 100000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    const int refresh_seconds = argc > 3 ? std::atoi(argv[3]) : 0;
    std::vector<size_t> writers;
    for (int i = 4; i < argc; ++i)
        writers.push_back(size_t(std::atol(argv[i])));
    if (writers.empty())
        writers = {1, 3};
    const std::string dir = test::make_temp_dir("ombix_growth_timed_");
    for (size_t w : writers)
        run(dir, items, seconds, refresh_seconds, w);
    util::remove_dir_recursive(dir);
}
