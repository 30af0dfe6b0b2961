// The size of a file under a steady mixed workload (see
// test/support/mixed_workload.hpp), against the number of commits, for one
// and for three writer threads, and at the end the bytes the newest version
// uses (the file less its free lists) beside what compact() leaves of it.
// A file whose freed space is handed out again levels off at a small
// multiple of its live data; one that loses free space grows with every commit,
// and space lost outside the free lists shows as use above compact()'s size.
//
//   bench_file_growth [options] [items] [transactions] [refresh every] [writers...]
//   (defaults: 100000 5000 0, and 1 then 3 writers; the transactions are
//   shared out among the writers, one in twenty of them cancelled; with a
//   refresh interval each writer also keeps a handle that it moves to the
//   newest version only that often)
//   --names=N    names of 0 to N random letters instead of "item " and a number
//   --listen=MS  one more thread keeps a handle with a change callback on a
//                sorted, filtered result set and refreshes it every MS ms

#include "test/support/fork_test_util.hpp"
#include "test/support/mixed_workload.hpp"


#include "object-store/src/callback_token.hpp"

#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/file.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace ombix;

namespace {

double megabytes(uint64_t bytes)
{
    return double(bytes) / (1024 * 1024);
}

struct Options {
    size_t name_chars = 0;
    int listen_ms = 0;
};

// A thread that shows the results of a query on its own handle, as an app's
// interface does: its handle moves on, and the coordinator runs the query
// again, after the writers' commits.
class Listener {
public:
    Listener(const test::MixedWorkload& workload, int period_ms)
        : m_thread([this, config = workload.config(), period_ms] {
            listen(config, period_ms);
        })
    {
    }
    ~Listener()
    {
        m_done = true;
        m_thread.join();
    }
    size_t callbacks() const noexcept { return m_callbacks; }

private:
    std::atomic<bool> m_done{false};
    std::atomic<size_t> m_callbacks{0};
    std::thread m_thread;

    void listen(const Ombix::Config& config, int period_ms)
    {
        SharedOmbix ombix = Ombix::get_shared_ombix(config);
        query_builder::ArgumentList bound{int64_t(test::MixedWorkload::score_range * 9 / 10)};
        Results results = filtered(Results(ombix, *ObjectStore::table_for_object_type(ombix->read_group(), "Item")),
                                   "score > $0 SORT(name ASC)", &bound);
        {
            CallbackToken token = results.add_notification_callback(
                [&](const CollectionChangeSet&, std::exception_ptr) { ++m_callbacks; });
            while (!m_done) {
                ombix->refresh();
                std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
            }
        }
        ombix->close();
    }
};

void run(const std::string& dir, const Options& options, size_t items, size_t transactions, size_t refresh_every,
         size_t writers)
{
    const std::string path = dir + "/growth_" + std::to_string(writers) + ".ombix";
    test::MixedWorkload workload(path, items);
    workload.refresh_every(refresh_every);
    workload.names_up_to(options.name_chars);
    workload.populate(1);
    std::string others = refresh_every ? "each with a handle refreshed every " + std::to_string(refresh_every) +
                                             " transactions"
                                       : "no other handle";
    if (options.listen_ms)
        others += ", a handle listening every " + std::to_string(options.listen_ms) + " ms";
    if (options.name_chars)
        others += ", names of 0-" + std::to_string(options.name_chars) + " letters";
    std::printf("%zu writer(s), %zu items, %s: after populating %.1f MB\n", writers, items, others.c_str(),
                megabytes(std::filesystem::file_size(path)));
    std::printf("%12s %10s\n", "transactions", "MB");
    // The first writer reports the size ten times over its share of the
    // transactions; the others write alongside it throughout.
    const size_t per_writer = transactions / writers;
    const size_t step = std::max<size_t>(1, per_writer / 10);
    std::unique_ptr<Listener> listener;
    if (options.listen_ms)
        listener = std::make_unique<Listener>(workload, options.listen_ms);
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
    if (listener) {
        std::printf("the listening handle had %zu callbacks\n", listener->callbacks());
        listener.reset();
    }
    // The first handle of a session is told how much of the file the newest
    // version uses when it is asked whether to compact.
    uint64_t file_bytes = 0, used_bytes = 0;
    Ombix::Config config = workload.config();
    config.should_compact_on_launch = [&](uint64_t total, uint64_t used) {
        file_bytes = total;
        used_bytes = used;
        return false;
    };
    SharedOmbix ombix = Ombix::get_shared_ombix(config);
    const bool compacted = ombix->compact();
    ombix->close();
    std::printf("in use: %.1f MB of %.1f MB; compact() %s: %.1f MB\n\n", megabytes(used_bytes),
                megabytes(file_bytes), compacted ? "done" : "refused", megabytes(std::filesystem::file_size(path)));
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    std::vector<const char*> args;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--names=", 8) == 0)
            options.name_chars = size_t(std::atol(argv[i] + 8));
        else if (std::strncmp(argv[i], "--listen=", 9) == 0)
            options.listen_ms = std::max(1, std::atoi(argv[i] + 9));
        else
            args.push_back(argv[i]);
    }
    const size_t items = args.size() > 0 ? size_t(std::atol(args[0])) : 100000;
    const size_t commits = args.size() > 1 ? size_t(std::atol(args[1])) : 5000;
    const size_t refresh_every = args.size() > 2 ? size_t(std::atol(args[2])) : 0;
    std::vector<size_t> writers;
    for (size_t i = 3; i < args.size(); ++i)
        writers.push_back(size_t(std::atol(args[i])));
    if (writers.empty())
        writers = {1, 3};
    // Syncing changes the time a commit takes, not where its nodes go.
    disable_sync_to_disk();
    const std::string dir = test::make_temp_dir("ombix_growth_");
    for (size_t w : writers)
        run(dir, options, items, commits, refresh_every, w);
    util::remove_dir_recursive(dir);
}
