// Memory left behind by handles that come and go: each cycle opens a handle,
// registers a change callback on a live result set of every object of a type,
// commits one object, lets the callback hear it, drops the callback and closes
// the handle, keeping the result set (as a program, or a collector that has
// not run yet, would). The resident set size and the heap in use are printed
// every 1,000 cycles, with the notifiers the file's coordinator still holds
// and the time the 1,000 cycles took. One handle of the file stays open
// throughout, as an application's main handle does, so that the coordinator
// lives on.
//
// Usage: bench_handle_cycles [cycles] (4,000 by default).
#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/file.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/results.hpp"
#include "object-store/src/shared_ombix.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <malloc.h>
#include <stdlib.h>

using namespace ombix;
using Clock = std::chrono::steady_clock;

namespace {

Ombix::Config config(const std::string& path)
{
    Ombix::Config c;
    c.path = path;
    c.schema = Schema{ObjectSchema("Item", {{"value", PropertyType::Int}})};
    c.schema_version = 1;
    c.cache = false;
    return c;
}

long resident_kb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    const size_t cycles = argc > 1 ? size_t(std::strtoull(argv[1], nullptr, 10)) : 4000;
    disable_sync_to_disk();
    char dir_template[] = "/tmp/ombix_bench_cycles_XXXXXX";
    const std::string dir = ::mkdtemp(dir_template);
    const std::string path = dir + "/db.ombix";
    {
        SharedOmbix main_handle = Ombix::get_shared_ombix(config(path));
        std::vector<Results> kept;
        std::printf("%8s %10s %10s %10s %10s\n", "cycles", "rss_kb", "heap_kb", "notifiers", "ms");
        auto started = Clock::now();
        for (size_t i = 1; i <= cycles; ++i) {
            SharedOmbix ombix = Ombix::get_shared_ombix(config(path));
            TableRef items = ObjectStore::table_for_object_type(ombix->read_group(), "Item");
            Results results(ombix, *items);
            size_t heard = 0;
            {
                CallbackToken token =
                    results.add_notification_callback([&](const CollectionChangeSet&, std::exception_ptr) { ++heard; });
                ombix->refresh();
                ombix->begin_transaction();
                items->insert_empty_row(items->size());
                ombix->commit_transaction();
                ombix->refresh();
            }
            ombix->close();
            // As its event loop would: a handle that never moves keeps every
            // later version's space from being reused.
            main_handle->refresh();
            kept.push_back(std::move(results));
            if (i % 1000 == 0) {
                const auto now = Clock::now();
                std::printf("%8zu %10ld %10zu %10zu %10lld\n", i, resident_kb(), mallinfo2().uordblks / 1024,
                            _impl::OmbixCoordinator::get_existing_coordinator(path)->notifier_count(),
                            (long long)std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
                started = now;
            }
        }
    }
    _impl::OmbixCoordinator::clear_all_caches();
    util::remove_dir_recursive(dir);
}
