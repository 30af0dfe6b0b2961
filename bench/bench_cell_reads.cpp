// One cell read at a random row, as a list's or a screen's draw does it:
// Table::get_string on each kind of string leaf (values of 8, 16 and 100 bytes,
// nullable or not) and Table::get_int, over a table of 200 rows (one leaf) and
// one of 100,000 rows (a two-level tree).
// Under callgrind only the reads are counted:
//   valgrind --tool=callgrind --collect-atstart=no bench_cell_reads
// (each iteration reads 200 cells; the instructions of a read are the total
// over the iterations run, divided by 200 times their count).
#include "bench/sqlite_harness.hpp"
#include "core/group/group.hpp"
#include "core/table/table.hpp"

#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <random>
#include <string>
#include <vector>

using namespace ombix;

namespace {

constexpr size_t reads = 200;

void BM_get_string(benchmark::State& state)
{
    const size_t rows = size_t(state.range(0));
    const size_t length = size_t(state.range(1));
    const bool nullable = state.range(2) != 0;
    bench::TempDir dir;
    const std::string path = dir.path() + "/cells.ombix";
    {
        Group group(path + ".build", nullptr, Group::mode_ReadWrite);
        TableRef table = group.add_table("cells");
        table->add_column(type_String, "s", nullable);
        table->insert_empty_row(0, rows);
        const std::string value(length, 'x');
        for (size_t i = 0; i < rows; ++i)
            table->set_string(0, i, value);
        group.write_to_file(path);
    }
    // Read from the file's mapping, as an opened database is.
    const Group group(path);
    ConstTableRef table = group.get_table_by_name("cells");
    std::mt19937 random(7);
    std::vector<size_t> picks(reads);
    for (size_t& p : picks)
        p = random() % rows;
    size_t bytes = 0;
    for (auto _ : state) {
        CALLGRIND_TOGGLE_COLLECT;
        for (size_t row : picks)
            bytes += table->get_string(0, row).size();
        CALLGRIND_TOGGLE_COLLECT;
    }
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(int64_t(state.iterations() * reads));
}
BENCHMARK(BM_get_string)->ArgsProduct({{200, 100000}, {8, 16, 100}, {0, 1}});

void BM_get_int(benchmark::State& state)
{
    const size_t rows = size_t(state.range(0));
    const bool nullable = state.range(1) != 0;
    bench::TempDir dir;
    const std::string path = dir.path() + "/cells.ombix";
    {
        Group group(path + ".build", nullptr, Group::mode_ReadWrite);
        TableRef table = group.add_table("cells");
        table->add_column(type_Int, "i", nullable);
        table->insert_empty_row(0, rows);
        for (size_t i = 0; i < rows; ++i)
            table->set_int(0, i, int64_t(i * 1000));
        group.write_to_file(path);
    }
    const Group group(path);
    ConstTableRef table = group.get_table_by_name("cells");
    std::mt19937 random(7);
    std::vector<size_t> picks(reads);
    for (size_t& p : picks)
        p = random() % rows;
    int64_t sum = 0;
    for (auto _ : state) {
        CALLGRIND_TOGGLE_COLLECT;
        for (size_t row : picks)
            sum += table->get_int(0, row);
        CALLGRIND_TOGGLE_COLLECT;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(int64_t(state.iterations() * reads));
}
BENCHMARK(BM_get_int)->ArgsProduct({{200, 100000}, {0, 1}});

} // namespace

BENCHMARK_MAIN();
