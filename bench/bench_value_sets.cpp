// Setting values in one write transaction: set_int and set_double over the
// rows of a table of 1,000, on one thread and on four at once, each thread
// writing a file of its own through a session of its own. A set costs what
// it costs alone whatever other sessions of the process write: the CPU time
// of a set at four threads should match the one-thread figure. Compare builds
// on the same figures in one run (or their instruction counts under
// callgrind, with --benchmark_filter and a short --benchmark_min_time).

#include "bench/sqlite_harness.hpp"
#include "core/group/group.hpp"
#include "core/group/group_shared.hpp"
#include "core/table/table.hpp"

#include <benchmark/benchmark.h>

#include <memory>

using namespace ombix;

namespace {

constexpr size_t set_rows = 1000;

template <class Set>
void run_sets(benchmark::State& state, Set&& set)
{
    bench::TempDir dir;
    SharedGroup sg(dir.path() + "/sets.ombix");
    {
        Group& g = sg.begin_write();
        TableRef t = g.add_table("t");
        t->add_column(type_Int, "i");
        t->add_column(type_Double, "d");
        t->insert_empty_row(0, set_rows);
        sg.commit();
    }
    Group& g = sg.begin_write();
    TableRef t = g.get_table_by_name("t");
    int64_t value = 0;
    for (auto _ : state) {
        for (size_t r = 0; r < set_rows; ++r)
            set(*t, r, ++value);
    }
    t.reset();
    sg.rollback();
    state.SetItemsProcessed(state.iterations() * set_rows);
}

void BM_set_int(benchmark::State& state)
{
    run_sets(state, [](Table& t, size_t row, int64_t value) { t.set_int(0, row, value); });
}

void BM_set_double(benchmark::State& state)
{
    run_sets(state, [](Table& t, size_t row, int64_t value) { t.set_double(1, row, double(value)); });
}

} // namespace

BENCHMARK(BM_set_int)->Threads(1)->Threads(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_set_double)->Threads(1)->Threads(4)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
