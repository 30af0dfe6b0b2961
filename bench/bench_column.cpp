// Column reads: lookups by position in a 1,000,000-row integer tree (random and
// sequential, against a plain vector), and string equality search through the
// search index against a linear scan of the column and a plain loop over a
// vector of the same strings.
#include "core/column/bptree.hpp"
#include "core/column/column_string.hpp"
#include "core/column/index_string.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

using namespace ombix;

namespace {

constexpr size_t int_rows = 1'000'000;

// The tree and the vector hold the same values in the same order, so a position read from either
// gives the same number. The positions are drawn here, ahead of time, which keeps the generator's
// cost out of the timed loops, and both random-read benchmarks walk the same sequence of them. The
// fixed seed repeats the data from run to run.
struct IntFixture {
    BpTree<int64_t> tree{Allocator::default_instance()};
    std::vector<int64_t> plain;
    std::vector<size_t> positions;

    IntFixture()
    {
        tree.create();
        std::mt19937_64 rng(1);
        for (size_t i = 0; i < int_rows; ++i) {
            const int64_t v = int64_t(rng() % 1'000'000'000);
            tree.insert(Array::npos, v);
            plain.push_back(v);
        }
        // 4096 is a power of two so that the benchmarks can wrap their counter with a mask: i =
        // 4097 gives 4097 & 4095 = 1. A different count here needs the mask changed with it.
        for (size_t i = 0; i < 4096; ++i)
            positions.push_back(rng() % int_rows);
    }
    ~IntFixture() { tree.destroy(); }
};

IntFixture& ints()
{
    // Built on the first call and then shared, so the million inserts are paid once. Each
    // benchmark calls this before its timed loop, which leaves the setup unmeasured; the data must
    // stay unmodified by them.
    static IntFixture f;
    return f;
}

void BM_IntTreeRandomGet(benchmark::State& state)
{
    IntFixture& f = ints();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.tree.get(f.positions[i++ & 4095]));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_IntTreeRandomGet);

void BM_IntVectorRandomGet(benchmark::State& state)
{
    IntFixture& f = ints();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.plain[f.positions[i++ & 4095]]);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_IntVectorRandomGet);

void BM_IntTreeSequentialGet(benchmark::State& state)
{
    IntFixture& f = ints();
    for (auto _ : state) {
        // The sum makes every read count towards a result that is kept. It cannot overflow: a
        // million values below 1,000,000,000 stay under 10^15.
        int64_t sum = 0;
        for (size_t r = 0; r < int_rows; ++r)
            sum += f.tree.get(r);
        benchmark::DoNotOptimize(sum);
    }
    // One iteration reads all rows, so the count is scaled to make the rate one of single reads,
    // comparable with the random-read benchmarks.
    state.SetItemsProcessed(int64_t(state.iterations() * int_rows));
}
BENCHMARK(BM_IntTreeSequentialGet)->Unit(benchmark::kMillisecond);

void BM_IntVectorSequentialGet(benchmark::State& state)
{
    IntFixture& f = ints();
    for (auto _ : state) {
        int64_t sum = 0;
        for (size_t r = 0; r < int_rows; ++r)
            sum += f.plain[r];
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * int_rows));
}
BENCHMARK(BM_IntVectorSequentialGet)->Unit(benchmark::kMillisecond);

constexpr size_t string_rows = 100'000;

struct StringFixture {
    // Declared first because the initializers of both columns below use it, and members are
    // initialized in declaration order.
    Allocator& alloc = Allocator::default_instance();
    StringColumn indexed{alloc, StringColumn::create(alloc), false};
    StringColumn plain_column{alloc, StringColumn::create(alloc), false};
    std::vector<std::string> plain;
    std::vector<std::string> probes;

    StringFixture()
    {
        std::mt19937_64 rng(2);
        for (size_t i = 0; i < string_rows; ++i) {
            // Every value twice on average, with a shared prefix.
            plain.push_back("customer-" + std::to_string(rng() % (string_rows / 2)));
            indexed.add(plain.back());
            plain_column.add(plain.back());
        }
        // Only this column gets an index, and only after its rows are in; plain_column holds the
        // same strings without one, for the scan.
        indexed.create_search_index();
        for (size_t i = 0; i < 256; ++i)
            probes.push_back(plain[rng() % string_rows]);
    }
    ~StringFixture()
    {
        indexed.destroy();
        plain_column.destroy();
    }
};

StringFixture& strings()
{
    static StringFixture f;
    return f;
}

void BM_StringFindFirstIndexed(benchmark::State& state)
{
    StringFixture& f = strings();
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(f.indexed.find_first(f.probes[i++ & 255]));
}
BENCHMARK(BM_StringFindFirstIndexed);

void BM_StringFindAllIndexed(benchmark::State& state)
{
    StringFixture& f = strings();
    BpTree<int64_t> result(f.alloc);
    result.create();
    size_t i = 0;
    for (auto _ : state) {
        f.indexed.get_search_index()->find_all(result, f.probes[i++ & 255]);
        // Empties the result so that one probe's matches do not pile up with the next one's. The
        // clearing is inside the loop and so part of the measured time.
        result.clear();
    }
    result.destroy();
}
BENCHMARK(BM_StringFindAllIndexed);

void BM_StringFindAllNoCopyIndexed(benchmark::State& state)
{
    StringFixture& f = strings();
    // Reused across iterations; the matches it describes are not read, so the time is that of the
    // lookup alone.
    SearchIndex::InternalFindResult res;
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(f.indexed.find_all_no_copy(f.probes[i++ & 255], res));
}
BENCHMARK(BM_StringFindAllNoCopyIndexed);

void BM_StringFindFirstScan(benchmark::State& state)
{
    StringFixture& f = strings();
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(f.plain_column.find_first(f.probes[i++ & 255]));
}
BENCHMARK(BM_StringFindFirstScan)->Unit(benchmark::kMicrosecond);

void BM_StringFindFirstVectorLoop(benchmark::State& state)
{
    StringFixture& f = strings();
    size_t i = 0;
    for (auto _ : state) {
        const std::string& probe = f.probes[i++ & 255];
        size_t found = Array::npos;
        // Stops at the first match, so the cost of a probe depends on how early its value first
        // occurs.
        for (size_t r = 0; r < f.plain.size(); ++r) {
            if (f.plain[r] == probe) {
                found = r;
                break;
            }
        }
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_StringFindFirstVectorLoop)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
