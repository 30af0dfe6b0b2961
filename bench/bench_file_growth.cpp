// The size of a file under a steady mixed workload (see
// test/support/mixed_workload.hpp), against the number of commits, for one
// and for three writer threads, and what compact() leaves of it at the end.
// A file whose freed space is handed out again levels off at a small
// multiple of its live data; one that loses free space grows with every commit.
//
//   bench_file_growth [items] [transactions] [refresh every] [writers...]
//   (defaults: 100000 5000 0, and 1 then 3 writers; the transactions are
//   shared out among the writers, one in twenty of them cancelled; with a
//   refresh interval each writer also keeps a handle that it moves to the
//   newest version only that often)

#include "test/support/fork_test_util.hpp"
#include "test/support/mixed_workload.hpp"


#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/file.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace ombix;

namespace {

double megabytes(uint64_t bytes)
{
    return double(bytes) / (1024 * 1024);
}

void run(const std::string& dir, size_t items, size_t transactions, size_t refresh_every, size_t writers)
{
    const std::string path = dir + "/growth_" + std::to_string(writers) + ".ombix";
    test::MixedWorkload workload(path, items);
    workload.refresh_every(refresh_every);
    workload.populate(1);
    std::printf("%zu writer(s), %zu items, %s: after populating %.1f MB\n", writers, items,
                refresh_every ? ("each with a handle refreshed every " + std::to_string(refresh_every) +
                                 " transactions").c_str()
                              : "no other handle",
                megabytes(std::filesystem::file_size(path)));
    std::printf("%12s %10s\n", "transactions", "MB");
    // The first writer reports the size ten times over its share of the
    // transactions; the others write alongside it throughout.
    const size_t per_writer = transactions / writers;
    const size_t step = std::max<size_t>(1, per_writer / 10);
    std::vector<std::thread> threads;
    for (size_t w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            workload.write(per_writer, w + 2, workload.first_free_id() + int64_t(w), int64_t(writers), [&](size_t n) {
                if (w == 0 && n % step == 0)
                    std::printf("%12zu %10.1f\n", n * writers, megabytes(std::filesystem::file_size(path)));
            });
        });
    }
    for (std::thread& t : threads)
        t.join();
    SharedOmbix ombix = Ombix::get_shared_ombix(workload.config());
    const bool compacted = ombix->compact();
    ombix->close();
    std::printf("compact() %s: %.1f MB\n\n", compacted ? "done" : "refused",
                megabytes(std::filesystem::file_size(path)));
}

} // namespace

int main(int argc, char** argv)
{
    const size_t items = argc > 1 ? size_t(std::atol(argv[1])) : 100000;
    const size_t commits = argc > 2 ? size_t(std::atol(argv[2])) : 5000;
    const size_t refresh_every = argc > 3 ? size_t(std::atol(argv[3])) : 0;
    std::vector<size_t> writers;
    for (int i = 4; i < argc; ++i)
        writers.push_back(size_t(std::atol(argv[i])));
    if (writers.empty())
        writers = {1, 3};
    // Syncing changes the time a commit takes, not where its nodes go.
    disable_sync_to_disk();
    const std::string dir = test::make_temp_dir("ombix_growth_");
    for (size_t w : writers)
        run(dir, items, commits, refresh_every, w);
    util::remove_dir_recursive(dir);
}
