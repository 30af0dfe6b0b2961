// What a listener costs where a commit changes little of what it watches, or
// far more than it watches.
//
// BM_long_list: one Owner holding a list of N Items (1,000, 10,000, 100,000),
// a change callback on that list; each commit sets the int of one listed Item
// picked at random, and the handle refreshes until the callback ran. The
// counters give the CPU time per commit of the whole process (all threads,
// cpu_us) and of the main thread alone (main_cpu_us), which writes, commits,
// refreshes and may run the notifier itself.
//
// BM_bulk_change: Rows {ref -> Targets}, Targets {value}; a result of all
// Rows with a callback. Shape 0: 10 Rows over 1,000,000 Targets, a commit
// sets the value of every Target (an import, a bulk update); shape 1:
// 100,000 Rows over 100,000 Targets, a commit sets the value of 10 Targets.
// The time of the notifier's run is read apart from the commit: the write
// and commit are left out of the timed part, which is the refresh until the
// callback ran, with the whole process's CPU time over it (cpu_us); most
// of it is the advance over the commit's log, which both the handle and the
// listener read.
//
// BM_change_checker: the notifier's part of BM_bulk_change alone, in the
// same two shapes: the test of which listed rows changed through their link,
// made from a record of the modified targets and asked about every listed
// row.
#include "bench/sqlite_harness.hpp"
#include "core/table/link_view.hpp"
#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "object-store/src/impl/deep_change_checker.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/list.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/results.hpp"
#include "object-store/src/shared_ombix.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include <time.h>

using namespace ombix;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds(clockid_t clock)
{
    timespec t{};
    ::clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void BM_long_list(benchmark::State& state)
{
    disable_sync_to_disk();
    const size_t count = size_t(state.range(0));
    bench::TempDir dir;
    Ombix::Config config;
    config.path = dir.path() + "/list.ombix";
    using T = PropertyType;
    config.schema = Schema{ObjectSchema("Item", {{"value", T::Int}}),
                           ObjectSchema("Owner", {Property("items", T::Object | T::Array, "Item")})};
    config.schema_version = 1;
    {
        SharedOmbix ombix = Ombix::get_shared_ombix(config);
        TableRef items = ObjectStore::table_for_object_type(ombix->read_group(), "Item");
        TableRef owners = ObjectStore::table_for_object_type(ombix->read_group(), "Owner");
        ombix->begin_transaction();
        items->insert_empty_row(0, count);
        owners->insert_empty_row(0, 1);
        LinkViewRef links = owners->get_linklist(0, 0);
        for (size_t row = 0; row < count; ++row)
            links->insert(row, row);
        ombix->commit_transaction();

        List list(ombix, *owners, 0, 0);
        size_t deliveries = 0;
        CallbackToken token =
            list.add_notification_callback([&](const CollectionChangeSet&, std::exception_ptr) { ++deliveries; });
        ombix->refresh();
        std::mt19937_64 rng(7);
        double cpu = 0, main_cpu = 0;
        int64_t value = 0;
        for (auto _ : state) {
            const size_t before = deliveries;
            const auto start = Clock::now();
            const double cpu_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
            const double main_start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
            ombix->begin_transaction();
            items->set_int(0, size_t(rng() % count), ++value);
            ombix->commit_transaction();
            while (deliveries == before)
                ombix->refresh();
            cpu += cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_start;
            main_cpu += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - main_start;
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        }
        state.counters["cpu_us"] = 1e6 * cpu / double(state.iterations());
        state.counters["main_cpu_us"] = 1e6 * main_cpu / double(state.iterations());
    }
    _impl::OmbixCoordinator::clear_all_caches();
}
BENCHMARK(BM_long_list)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMicrosecond)
    ->Iterations(200);

// A file of `rows` Rows, each linking to its own one of `targets` Targets.
SharedOmbix open_linked_rows(const std::string& path, size_t rows, size_t targets)
{
    Ombix::Config config;
    config.path = path;
    using T = PropertyType;
    config.schema = Schema{ObjectSchema("Target", {{"value", T::Int}}),
                           ObjectSchema("Row", {Property("ref", T::Object | T::Nullable, "Target")})};
    config.schema_version = 1;
    SharedOmbix ombix = Ombix::get_shared_ombix(config);
    TableRef target = ObjectStore::table_for_object_type(ombix->read_group(), "Target");
    TableRef row = ObjectStore::table_for_object_type(ombix->read_group(), "Row");
    ombix->begin_transaction();
    target->insert_empty_row(0, targets);
    row->insert_empty_row(0, rows);
    for (size_t r = 0; r < rows; ++r)
        row->set_link(0, r, r * (targets / rows));
    ombix->commit_transaction();
    return ombix;
}

// Arguments: shape (0: 10 rows, every one of 1,000,000 targets set; 1:
// 100,000 rows, 10 of their targets set).
void BM_bulk_change(benchmark::State& state)
{
    disable_sync_to_disk();
    const bool bulk = state.range(0) == 0;
    const size_t rows = bulk ? 10 : 100000;
    const size_t targets = bulk ? 1000000 : 100000;
    bench::TempDir dir;
    {
        SharedOmbix ombix = open_linked_rows(dir.path() + "/bulk.ombix", rows, targets);
        TableRef target = ObjectStore::table_for_object_type(ombix->read_group(), "Target");
        TableRef row = ObjectStore::table_for_object_type(ombix->read_group(), "Row");

        Results all(ombix, Query(*row));
        size_t deliveries = 0;
        CallbackToken token =
            all.add_notification_callback([&](const CollectionChangeSet&, std::exception_ptr) { ++deliveries; });
        ombix->refresh();
        std::mt19937_64 rng(5);
        double cpu = 0;
        int64_t value = 0;
        for (auto _ : state) {
            const size_t before = deliveries;
            ++value;
            ombix->begin_transaction();
            if (bulk) {
                for (size_t t = 0; t < targets; ++t)
                    target->set_int(0, t, value);
            }
            else {
                for (int n = 0; n < 10; ++n)
                    target->set_int(0, size_t(rng() % targets), value);
            }
            ombix->commit_transaction();
            const auto start = Clock::now();
            const double cpu_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
            while (deliveries == before)
                ombix->refresh();
            cpu += cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_start;
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        }
        state.counters["cpu_us"] = 1e6 * cpu / double(state.iterations());
    }
    _impl::OmbixCoordinator::clear_all_caches();
    state.SetLabel(bulk ? "10 rows, 1,000,000 targets all set" : "100,000 rows, 10 targets set");
}
BENCHMARK(BM_bulk_change)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(10);

// Arguments: shape, as for BM_bulk_change.
void BM_change_checker(benchmark::State& state)
{
    disable_sync_to_disk();
    const bool bulk = state.range(0) == 0;
    const size_t rows = bulk ? 10 : 100000;
    const size_t targets = bulk ? 1000000 : 100000;
    bench::TempDir dir;
    {
        SharedOmbix ombix = open_linked_rows(dir.path() + "/checker.ombix", rows, targets);
        TableRef target = ObjectStore::table_for_object_type(ombix->read_group(), "Target");
        TableRef row = ObjectStore::table_for_object_type(ombix->read_group(), "Row");

        std::vector<_impl::DeepChangeChecker::LinkedTable> linked;
        _impl::DeepChangeChecker::collect_linked_tables(linked, *row);
        _impl::TransactionChangeInfo info;
        info.tables.resize(std::max(target->get_index_in_group(), row->get_index_in_group()) + 1);
        IndexRangeSet& modified = info.tables[target->get_index_in_group()].modifications;
        std::mt19937_64 rng(5);
        if (bulk)
            modified.set_first(targets);
        else
            for (int n = 0; n < 10; ++n)
                modified.add(rng() % targets);
        size_t changed = 0;
        for (auto _ : state) {
            _impl::DeepChangeChecker checker(info, *row, linked, rows);
            for (size_t r = 0; r < rows; ++r)
                changed += checker(r);
        }
        benchmark::DoNotOptimize(changed);
    }
    _impl::OmbixCoordinator::clear_all_caches();
    state.SetLabel(bulk ? "10 rows, 1,000,000 targets all set" : "100,000 rows, 10 targets set");
}
BENCHMARK(BM_change_checker)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
