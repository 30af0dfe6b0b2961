// Costs of the change-set machinery that collection notifications run on the
// listener thread after every commit:
// - index range set operations on a set of 1,000,000 members stored as
//   500,000 ranges of two (the worst useful shape: nothing coalesces), each
//   beside a plain loop over a sorted std::vector holding the same members;
// - calculating the change of a 100,000-row result in table order (1% of the
//   rows removed from the table, the last rows moved into their places) and
//   in sorted order (1% of the rows moved to random places, and a full
//   shuffle), plus neighbours exchanged on up to 10,000 rows, and 50,000
//   rows with one row moved, 1,000 neighbour pairs exchanged, the order
//   reversed or every pair of neighbours exchanged, both with distinct rows
//   and with rows repeated: shapes whose matching-block search once cost the
//   square of the rows.
#include "object-store/src/impl/change_set_builder.hpp"
#include "object-store/src/index_range_set.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace ombix;

namespace {

constexpr uint64_t members = 1000000;

/// Members 4k and 4k + 1 for k below members / 2.
const IndexRangeSet& big_set()
{
    static const IndexRangeSet s = [] {
        IndexRangeSet s;
        for (uint64_t k = 0; k < members / 2; ++k) {
            s.add(4 * k);
            s.add(4 * k + 1);
        }
        return s;
    }();
    return s;
}

const std::vector<uint64_t>& big_vector()
{
    static const std::vector<uint64_t> v = [] {
        std::vector<uint64_t> v;
        for (uint64_t m : big_set().indexes())
            v.push_back(m);
        return v;
    }();
    return v;
}

std::vector<uint64_t> random_positions(size_t n, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> out(n);
    for (uint64_t& p : out)
        p = rng() % (2 * members);
    return out;
}

void BM_RangeSetContains(benchmark::State& state)
{
    const IndexRangeSet& s = big_set();
    auto probes = random_positions(4096, 1);
    size_t k = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(s.contains(probes[k++ & 4095]));
}
BENCHMARK(BM_RangeSetContains);

void BM_VectorContains(benchmark::State& state)
{
    const auto& v = big_vector();
    auto probes = random_positions(4096, 1);
    size_t k = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(std::binary_search(v.begin(), v.end(), probes[k++ & 4095]));
}
BENCHMARK(BM_VectorContains);

void BM_RangeSetCount(benchmark::State& state)
{
    const IndexRangeSet& s = big_set();
    auto probes = random_positions(4096, 2);
    size_t k = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(s.count(0, probes[k++ & 4095]));
}
BENCHMARK(BM_RangeSetCount);

void BM_RangeSetShift(benchmark::State& state)
{
    // shift walks range by range: linear in the ranges below the position.
    const IndexRangeSet& s = big_set();
    auto probes = random_positions(4096, 3);
    size_t k = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(s.shift(probes[k++ & 4095] / 2));
}
BENCHMARK(BM_RangeSetShift);

/// One insertion in the middle and its removal: both shift every later
/// range, the cost of a row inserted at the top of a large list.
void BM_RangeSetInsertEraseMiddle(benchmark::State& state)
{
    IndexRangeSet s = big_set();
    for (auto _ : state) {
        s.insert_at(members, 1);
        s.erase_at(members);
    }
    benchmark::DoNotOptimize(s.count(0));
}
BENCHMARK(BM_RangeSetInsertEraseMiddle);

void BM_VectorInsertEraseMiddle(benchmark::State& state)
{
    std::vector<uint64_t> v = big_vector();
    for (auto _ : state) {
        auto it = std::lower_bound(v.begin(), v.end(), members);
        for (auto j = it; j != v.end(); ++j)
            ++*j;
        it = v.insert(it, members);
        it = v.erase(it);
        for (auto j = it; j != v.end(); ++j)
            --*j;
    }
    benchmark::DoNotOptimize(v.data());
}
BENCHMARK(BM_VectorInsertEraseMiddle);

void BM_RangeSetAddRandom(benchmark::State& state)
{
    // Single adds into the gaps: the ranges grow, split chunks or join.
    auto probes = random_positions(10000, 4);
    for (auto _ : state) {
        state.PauseTiming();
        IndexRangeSet s = big_set();
        state.ResumeTiming();
        for (uint64_t p : probes)
            s.add(p);
        benchmark::DoNotOptimize(s.count(0));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
}
BENCHMARK(BM_RangeSetAddRandom)->Unit(benchmark::kMillisecond);

void BM_RangeSetBulkShiftAndErase(benchmark::State& state)
{
    // The bulk merges a change-set merge runs: 10,000 positions inserted,
    // then erased again, each one linear pass.
    IndexRangeSet positions;
    for (uint64_t p : random_positions(10000, 5))
        positions.add(p);
    for (auto _ : state) {
        IndexRangeSet s = big_set();
        s.shift_up(positions);
        s.erase_at(positions);
        benchmark::DoNotOptimize(s.count(0));
    }
}
BENCHMARK(BM_RangeSetBulkShiftAndErase)->Unit(benchmark::kMillisecond);

// ---- calculate ----

constexpr uint64_t result_rows = 100000;

void BM_CalculateTableOrder(benchmark::State& state)
{
    // Rows 0..n-1 of a table; 1% are removed, the last row moving into each
    // freed place, as unordered removal does.
    std::mt19937_64 rng(6);
    std::vector<uint64_t> table(result_rows);
    std::iota(table.begin(), table.end(), 0);
    std::vector<uint64_t> where(result_rows); // old row -> new row or npos
    std::iota(where.begin(), where.end(), 0);
    IndexRangeSet candidates;
    for (uint64_t k = 0; k < result_rows / 100; ++k) {
        uint64_t row = rng() % table.size();
        uint64_t last = table.size() - 1;
        where[table[row]] = IndexRangeSet::npos;
        if (row != last) {
            where[table[last]] = row;
            candidates.add(row);
        }
        table[row] = table[last];
        table.pop_back();
    }
    std::vector<uint64_t> old_rows = where;
    std::vector<uint64_t> new_rows(table.size());
    std::iota(new_rows.begin(), new_rows.end(), 0);
    for (auto _ : state) {
        auto b = ChangeSetBuilder::calculate(old_rows, new_rows, [](uint64_t) { return false; }, &candidates);
        benchmark::DoNotOptimize(b.moves.data());
    }
}
BENCHMARK(BM_CalculateTableOrder)->Unit(benchmark::kMillisecond);

void calculate_sorted(benchmark::State& state, const std::vector<uint64_t>& old_rows,
                      const std::vector<uint64_t>& new_rows)
{
    for (auto _ : state) {
        auto b = ChangeSetBuilder::calculate(old_rows, new_rows, [](uint64_t r) { return r % 64 == 0; }, nullptr);
        benchmark::DoNotOptimize(b.insertions.count(0));
    }
}

void BM_CalculateSortedFewMoves(benchmark::State& state)
{
    std::mt19937_64 rng(7);
    std::vector<uint64_t> old_rows(result_rows);
    std::iota(old_rows.begin(), old_rows.end(), 0);
    std::vector<uint64_t> new_rows = old_rows;
    for (uint64_t k = 0; k < result_rows / 100; ++k) {
        uint64_t from = rng() % new_rows.size();
        uint64_t row = new_rows[from];
        new_rows.erase(new_rows.begin() + long(from));
        new_rows.insert(new_rows.begin() + long(rng() % (new_rows.size() + 1)), row);
    }
    calculate_sorted(state, old_rows, new_rows);
}
BENCHMARK(BM_CalculateSortedFewMoves)->Unit(benchmark::kMillisecond);

void BM_CalculateSortedShuffled(benchmark::State& state)
{
    std::mt19937_64 rng(8);
    std::vector<uint64_t> old_rows(result_rows);
    std::iota(old_rows.begin(), old_rows.end(), 0);
    std::vector<uint64_t> new_rows = old_rows;
    std::shuffle(new_rows.begin(), new_rows.end(), rng);
    calculate_sorted(state, old_rows, new_rows);
}
BENCHMARK(BM_CalculateSortedShuffled)->Unit(benchmark::kMillisecond);

void BM_CalculateSortedNeighboursExchanged(benchmark::State& state)
{
    const uint64_t n = uint64_t(state.range(0));
    std::vector<uint64_t> old_rows(n);
    std::vector<uint64_t> new_rows(n);
    for (uint64_t i = 0; i < n; ++i) {
        old_rows[i] = i;
        new_rows[i] = i ^ 1;
    }
    calculate_sorted(state, old_rows, new_rows);
}
BENCHMARK(BM_CalculateSortedNeighboursExchanged)->Arg(2500)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

// A sorted result of 50,000 rows after a commit that (0) moved one row from
// the front to the end, (1) exchanged 1,000 pairs of neighbours spread over
// the list, (2) reversed the order, (3) exchanged every pair of neighbours.
// The block search must stay near linear in every shape.
std::string reorder_50000(int64_t shape, std::vector<uint64_t>& rows)
{
    const uint64_t n = rows.size();
    switch (shape) {
        case 0:
            std::rotate(rows.begin(), rows.begin() + 1, rows.end());
            return "one row moved";
        case 1:
            for (uint64_t k = 0; k < 1000; ++k)
                std::swap(rows[k * (n / 1000)], rows[k * (n / 1000) + 1]);
            return "1,000 neighbour pairs exchanged";
        case 2:
            std::reverse(rows.begin(), rows.end());
            return "order reversed";
        default:
            for (uint64_t i = 0; i + 1 < n; i += 2)
                std::swap(rows[i], rows[i + 1]);
            return "every pair of neighbours exchanged";
    }
}

void BM_CalculateSorted50000(benchmark::State& state)
{
    constexpr uint64_t n = 50000;
    std::vector<uint64_t> old_rows(n);
    std::iota(old_rows.begin(), old_rows.end(), 0);
    std::vector<uint64_t> new_rows = old_rows;
    state.SetLabel(reorder_50000(state.range(0), new_rows));
    calculate_sorted(state, old_rows, new_rows);
}
BENCHMARK(BM_CalculateSorted50000)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The same shapes for a list of 50,000 places in which rows repeat: (0)
// every row twice, the list holding its rows twice over; (1) rows drawn at
// random from 5,000, about ten places each; (2) one row at every other place;
// (3) one row twice in a row at every third place.
// The second argument is the kind of list, the first the shape.
void BM_CalculateSortedRepeated50000(benchmark::State& state)
{
    constexpr uint64_t n = 50000;
    std::vector<uint64_t> old_rows(n);
    std::mt19937_64 rng(9);
    for (uint64_t k = 0; k < n; ++k) {
        switch (state.range(1)) {
            case 0:
                old_rows[k] = k % (n / 2);
                break;
            case 1:
                old_rows[k] = rng() % 5000;
                break;
            case 2:
                old_rows[k] = k % 2 == 0 ? n : k;
                break;
            default:
                old_rows[k] = k % 3 < 2 ? n : k;
                break;
        }
    }
    std::vector<uint64_t> new_rows = old_rows;
    static const char* const kinds[] = {", every row twice", ", rows of 5,000 drawn", ", one row at every other place",
                                        ", one row twice at every third place"};
    state.SetLabel(reorder_50000(state.range(0), new_rows) + kinds[state.range(1)]);
    calculate_sorted(state, old_rows, new_rows);
}
BENCHMARK(BM_CalculateSortedRepeated50000)->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2, 3}})->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
