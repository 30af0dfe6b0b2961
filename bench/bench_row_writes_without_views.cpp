// The plain write path with no view of the table: 10,000 rows inserted one at
// a time, an int and a string set in each, then half of them removed (by
// moving the last row over, as the object store deletes, and in order). The
// row change log views take in costs these nothing while no view is held;
// compare builds by instruction counts (a fixed number of iterations).

#include "bench/sqlite_harness.hpp"
#include "core/group/group.hpp"
#include "core/table/table.hpp"

#include <benchmark/benchmark.h>

#include <string>

using namespace ombix;

namespace {

constexpr size_t written_rows = 10000;

void BM_set_and_erase_without_views(benchmark::State& state)
{
    const bool in_order = state.range(0) != 0;
    bench::TempDir dir;
    Group group(dir.path() + "/rows.ombix", nullptr, Group::mode_ReadWrite);
    size_t round = 0;
    for (auto _ : state) {
        TableRef table = group.add_table("t" + std::to_string(round++));
        table->add_column(type_Int, "n");
        table->add_column(type_String, "s");
        for (size_t row = 0; row < written_rows; ++row) {
            table->insert_empty_row(row);
            table->set_int(0, row, int64_t(row));
            table->set_string(1, row, "row");
        }
        for (size_t k = 0; k < written_rows / 2; ++k) {
            if (in_order)
                table->remove(table->size() / 2);
            else
                table->move_last_over(k);
        }
        benchmark::DoNotOptimize(table->size());
    }
    state.SetLabel(in_order ? "erase in order" : "move last over");
}
BENCHMARK(BM_set_and_erase_without_views)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
