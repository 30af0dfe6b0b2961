// Commit-to-callback latency of collection notifications: a handle observes
// 100 link lists of 1,000 entries into a table of 100,000 rows; another
// thread commits a change to one row linked from every list; the time from
// the end of that commit until the last of the 100 callbacks has run on the
// handle's thread (its event loop) is measured over 300 commits, and the
// median and 99th percentile are printed.
#include "core/table/link_view.hpp"
#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/file.hpp"
#include "object-store/src/impl/list_notifier.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/shared_ombix.hpp"
#include "object-store/src/util/event_loop_signal.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <stdlib.h>

using namespace ombix;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t rows = 100000, lists = 100, list_size = 1000, commits = 300;

Ombix::Config config(const std::string& path)
{
    Ombix::Config c;
    c.path = path;
    c.schema = Schema{ObjectSchema("Person", {{"value", PropertyType::Int}}),
                      ObjectSchema("Holder", {Property("items", PropertyType::Object | PropertyType::Array, "Person")})};
    c.schema_version = 1;
    return c;
}

} // namespace

int main()
{
    disable_sync_to_disk();
    // mkdtemp replaces the X's in place, so this has to be a writable array, not a pointer to a
    // literal.
    char dir_template[] = "/tmp/ombix_bench_notify_XXXXXX";
    const std::string dir = ::mkdtemp(dir_template);
    const std::string path = dir + "/db.ombix";
    {
        SharedOmbix ombix = Ombix::get_shared_ombix(config(path));
        ombix->begin_transaction();
        TableRef person = ObjectStore::table_for_object_type(ombix->read_group(), "Person");
        TableRef holder = ObjectStore::table_for_object_type(ombix->read_group(), "Holder");
        person->insert_empty_row(0, rows);
        holder->insert_empty_row(0, lists);
        for (size_t l = 0; l < lists; ++l) {
            LinkViewRef list = holder->get_linklist(0, l);
            // List l starts at row l * 7919 and steps by 97, wrapping at 100,000: list 1 holds
            // 7919, 8016 and so on. The steps span 999 * 97 = 96,903 rows, less than the table, so
            // these entries are distinct within a list. List 0 starts at row 0 and so holds it
            // twice after the insert below.
            for (size_t i = 0; i < list_size; ++i)
                list->insert(i, (l * 7919 + i * 97) % rows);
            list->insert(list_size, 0); // row 0 is in every list
        }
        ombix->commit_transaction();

        TableRef h = ObjectStore::table_for_object_type(ombix->read_group(), "Holder");
        std::vector<std::shared_ptr<_impl::ListNotifier>> notifiers;
        // A plain counter is enough, as the callbacks run on this thread, the one that also resets
        // and tests it.
        size_t calls = 0;
        for (size_t l = 0; l < lists; ++l) {
            auto notifier = std::make_shared<_impl::ListNotifier>(h->get_linklist(0, l), ombix);
            _impl::OmbixCoordinator::register_notifier(notifier);
            notifier->add_callback([&](const CollectionChangeSet&, std::exception_ptr) { ++calls; });
            notifiers.push_back(notifier);
        }
        ombix->refresh();

        std::mutex mutex;
        std::condition_variable cv;
        // The two threads alternate through these, under the mutex and with one condition variable
        // for both directions: turn = i lets the writer make commit i, and committed_step = i
        // tells that committed holds its time.
        size_t turn = 0, committed_step = 0;
        Clock::time_point committed;
        std::thread writer([&] {
            SharedOmbix other = Ombix::get_shared_ombix(config(path));
            for (size_t i = 1; i <= commits; ++i) {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    cv.wait(lock, [&] { return turn == i; });
                }
                other->begin_transaction();
                // The value differs in each commit, 1 to 300, and row 0 is in all the lists, so
                // each commit has something to report to every notifier.
                ObjectStore::table_for_object_type(other->read_group(), "Person")->set_int(0, 0, int64_t(i));
                other->commit_transaction();
                // Taken before the lock, since time spent waiting for the mutex would otherwise be
                // missing from the latency.
                const auto now = Clock::now();
                std::lock_guard<std::mutex> lock(mutex);
                committed = now;
                committed_step = i;
                cv.notify_all();
            }
        });
        auto loop = util::EventLoop::current();
        std::vector<double> micros;
        for (size_t i = 1; i <= commits; ++i) {
            // Drops what was counted earlier, such as calls made during the first refresh. This
            // thread runs no callbacks between here and run_until, so none of the coming commit's
            // are lost.
            calls = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                turn = i;
            }
            cv.notify_all();
            if (!loop->run_until([&] { return calls == lists; }, std::chrono::seconds(30))) {
                std::fprintf(stderr, "commit %zu: only %zu callbacks\n", i, calls);
                return 1;
            }
            // Also taken before the lock, so that waiting for the writer to record its time is not
            // measured.
            const auto done = Clock::now();
            std::unique_lock<std::mutex> lock(mutex);
            // The callbacks may run before the writer has taken its time.
            cv.wait(lock, [&] { return committed_step == i; });
            micros.push_back(std::chrono::duration<double, std::micro>(done - committed).count());
        }
        writer.join();
        for (auto& n : notifiers)
            n->unregister();
        std::sort(micros.begin(), micros.end());
        std::printf("commit-to-callback latency, %zu lists of %zu on %zu rows, %zu commits:\n", lists, list_size + 1,
                    rows, commits);
        // With 300 sorted samples the median is index 150, the upper of the middle two, and the
        // 99th percentile index 297, with two samples above it.
        std::printf("  median %.0f us, p99 %.0f us\n", micros[micros.size() / 2], micros[micros.size() * 99 / 100]);
    }
    // Comes after the inner scope, so this thread's handle and the notifiers are released before
    // the caches are cleared and the directory is deleted.
    _impl::OmbixCoordinator::clear_all_caches();
    util::remove_dir_recursive(dir);
    return 0;
}
