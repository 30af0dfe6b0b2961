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
// BM_bulk_change: a result of every Row, with a callback, where Rows link
// to Targets; a commit sets the value of some Targets. Timed per commit, from
// the write until the callback ran, with the whole process's CPU time over it
// (cpu_us), the notifier's thread too, which may run while the handle still
// commits. The shapes (argument), where the test of which rows changed
// through their links would walk from the modified Targets back, or from the
// Rows forward:
//   0: 10 Rows, each linking to a Target, over 1,000,000 Targets, a commit
//      sets every Target (an import, a bulk update);
//   1: 100,000 Rows over 100,000 Targets, a commit sets 10 of them;
//   2: 10 Rows each listing 100,000 Targets of its own (owners of many
//      items), a commit sets 50 Targets;
//   3: 10 Rows each listing the same 100,000 of 200,000 Targets, each Target
//      linking to one of 1,000 Albums (playlists of songs), a commit sets 50
//      Targets no Row lists, and the value of the first Row, so that the
//      callback runs;
//   4: as 3 with 100 Rows, a commit setting 500 Targets.
//
// BM_change_checker: the notifier's part of BM_bulk_change alone, in the
// same shapes: the test of which listed rows changed through their links,
// made from a record of the modified targets and asked about every listed
// row; with a second argument of 1, the rows asked about are not told, so
// that the checker walks back from the modified rows, beside which the
// choice it makes when told is measured. Two more shapes, where the first modified rows are not like the rest
// (a short filtered list of containers with long lists beside a bulk write):
//   5: 10 Rows each listing 100,000 Targets of their own, asked about, and
//      2,000 Rows not asked about, each listing Targets 0-7; a commit sets
//      those 8 and 992 Targets that only the other Rows list, one each, so
//      that nothing the 10 Rows reach changed;
//   6: as 5 with 10,000 Targets in each list.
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

#include <algorithm>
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

struct Fanout {
    const char* label;
    size_t rows;
    size_t targets;
    /// Targets each Row lists; 0: a Row links to one.
    size_t listed;
    /// Every Row lists the same Targets, the first ones.
    bool same_list;
    size_t albums;
    /// Targets a commit sets (0: every one), picked among those no Row holds
    /// when `unheld`.
    size_t set;
    bool unheld;
    /// Rows after the first `rows`, not asked about, each listing the first
    /// `popular` Targets; Targets after the asked Rows' lists are each listed
    /// by one of them. A commit sets the first `popular` and `set` -
    /// `popular` of those after.
    size_t holders = 0;
    size_t popular = 8;
};
const Fanout fanouts[] = {
    {"10 rows, 1,000,000 targets all set", 10, 1000000, 0, false, 0, 0, false},
    {"100,000 rows, 10 targets set", 100000, 100000, 0, false, 0, 10, false},
    {"10 rows listing 100,000 targets each, 50 set", 10, 1000000, 100000, false, 0, 50, false},
    {"10 rows listing the same 100,000 targets, 50 unlisted set", 10, 200000, 100000, true, 1000, 50, true},
    {"100 rows listing the same 100,000 targets, 500 unlisted set", 100, 200000, 100000, true, 1000, 500, true},
    {"10 rows listing 100,000 targets each, 2,000 others listing 8 of 1,000 set", 10, 1000000 + 1000, 100000, false,
     0, 1000, false, 2000},
    {"10 rows listing 10,000 targets each, 2,000 others listing 8 of 1,000 set", 10, 100000 + 1000, 10000, false, 0,
     1000, false, 2000},
    {"1,000 rows listing 100 targets each, 500 others listing the 100,000 set once", 1000, 100000 + 100000, 100, false,
     0, 100000, false, 500, 0},
};

SharedOmbix open_fanout(const std::string& path, const Fanout& f)
{
    Ombix::Config config;
    config.path = path;
    using T = PropertyType;
    std::vector<Property> target_props{{"value", T::Int}};
    if (f.albums)
        target_props.push_back(Property("album", T::Object | T::Nullable, "Album"));
    std::vector<Property> row_props{f.listed ? Property("list", T::Object | T::Array, "Target")
                                             : Property("ref", T::Object | T::Nullable, "Target")};
    if (f.unheld)
        row_props.push_back({"value", T::Int});
    std::vector<ObjectSchema> types{ObjectSchema("Target", target_props), ObjectSchema("Row", row_props)};
    if (f.albums)
        types.push_back(ObjectSchema("Album", {{"value", T::Int}}));
    config.schema = Schema(std::move(types));
    config.schema_version = 1;
    SharedOmbix ombix = Ombix::get_shared_ombix(config);
    TableRef target = ObjectStore::table_for_object_type(ombix->read_group(), "Target");
    TableRef row = ObjectStore::table_for_object_type(ombix->read_group(), "Row");
    ombix->begin_transaction();
    target->insert_empty_row(0, f.targets);
    row->insert_empty_row(0, f.rows + f.holders);
    if (f.albums) {
        TableRef album = ObjectStore::table_for_object_type(ombix->read_group(), "Album");
        album->insert_empty_row(0, f.albums);
        std::mt19937_64 rng(1);
        for (size_t t = 0; t < f.targets; ++t)
            target->set_link(1, t, size_t(rng() % f.albums));
    }
    for (size_t r = 0; r < f.rows; ++r) {
        if (!f.listed) {
            row->set_link(0, r, r * (f.targets / f.rows));
            continue;
        }
        LinkViewRef list = row->get_linklist(0, r);
        const size_t first = f.same_list ? 0 : (f.holders ? f.popular : 0) + r * f.listed;
        for (size_t i = 0; i < f.listed; ++i)
            list->insert(i, first + i);
    }
    for (size_t h = 0; h < f.holders; ++h) {
        LinkViewRef list = row->get_linklist(0, f.rows + h);
        for (size_t i = 0; i < f.popular; ++i)
            list->insert(i, i);
    }
    for (size_t t = f.popular + f.rows * f.listed; f.holders && t < f.targets; ++t) {
        LinkViewRef list = row->get_linklist(0, f.rows + t % f.holders);
        list->insert(list->size(), t);
    }
    ombix->commit_transaction();
    return ombix;
}

/// The Targets a commit of shape `f` sets, ascending; none for every one.
std::vector<size_t> targets_set(const Fanout& f, std::mt19937_64& rng)
{
    std::vector<size_t> set;
    if (f.holders) {
        for (size_t t = 0; t < f.popular; ++t)
            set.push_back(t);
        for (size_t t = f.targets - (f.set - f.popular); t < f.targets; ++t)
            set.push_back(t);
        return set;
    }
    const size_t first = f.unheld ? f.listed : 0;
    for (size_t n = 0; n < f.set; ++n)
        set.push_back(first + size_t(rng() % (f.targets - first)));
    std::sort(set.begin(), set.end());
    return set;
}

void BM_bulk_change(benchmark::State& state)
{
    disable_sync_to_disk();
    const Fanout& f = fanouts[state.range(0)];
    bench::TempDir dir;
    {
        SharedOmbix ombix = open_fanout(dir.path() + "/bulk.ombix", f);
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
            const auto start = Clock::now();
            const double cpu_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
            ombix->begin_transaction();
            if (f.set == 0) {
                for (size_t t = 0; t < f.targets; ++t)
                    target->set_int(0, t, value);
            }
            else {
                for (size_t t : targets_set(f, rng))
                    target->set_int(0, t, value);
            }
            if (f.unheld)
                row->set_int(1, 0, value);
            ombix->commit_transaction();
            while (deliveries == before)
                ombix->refresh();
            cpu += cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_start;
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        }
        state.counters["cpu_us"] = 1e6 * cpu / double(state.iterations());
    }
    _impl::OmbixCoordinator::clear_all_caches();
    state.SetLabel(f.label);
}
BENCHMARK(BM_bulk_change)->DenseRange(0, 4)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(10);

void BM_change_checker(benchmark::State& state)
{
    disable_sync_to_disk();
    const Fanout& f = fanouts[state.range(0)];
    bench::TempDir dir;
    {
        SharedOmbix ombix = open_fanout(dir.path() + "/checker.ombix", f);
        TableRef target = ObjectStore::table_for_object_type(ombix->read_group(), "Target");
        TableRef row = ObjectStore::table_for_object_type(ombix->read_group(), "Row");

        std::vector<_impl::DeepChangeChecker::LinkedTable> linked;
        _impl::DeepChangeChecker::collect_linked_tables(linked, *row);
        _impl::TransactionChangeInfo info;
        info.tables.resize(ombix->read_group().size());
        IndexRangeSet& modified = info.tables[target->get_index_in_group()].modifications;
        std::mt19937_64 rng(5);
        if (f.set == 0)
            modified.set_first(f.targets);
        for (size_t t : targets_set(f, rng))
            modified.add(t);
        const size_t rows_asked = state.range(1) ? size_t(-1) : f.rows;
        size_t changed = 0;
        for (auto _ : state) {
            _impl::DeepChangeChecker checker(info, *row, linked, rows_asked);
            for (size_t r = 0; r < f.rows; ++r)
                changed += checker(r);
        }
        benchmark::DoNotOptimize(changed);
    }
    _impl::OmbixCoordinator::clear_all_caches();
    state.SetLabel(f.label);
}
BENCHMARK(BM_change_checker)->ArgsProduct({benchmark::CreateDenseRange(0, 7, 1), {0, 1}})->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
