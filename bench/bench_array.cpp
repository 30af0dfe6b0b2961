// Element access and insertion on one node at every width, against a plain
// std::vector<int64_t> doing the same work.
#include "core/array/array.hpp"

#include <benchmark/benchmark.h>

#include <vector>

using namespace ombix;

namespace {

// Also the modulus in shuffled_indexes(), whose multiplier must share no factor with it.
constexpr size_t node_size = 1000;

/// The i-th value of a sequence that spans the whole range of width W.
template <size_t W>
int64_t value_at(size_t i)
{
    // Widths 0 and 64 need branches of their own. At 64 the difference of the bounds does not fit
    // an int64_t, and a range of 2^64 would wrap to 0 and divide by zero.
    if constexpr (W == 0)
        return 0;
    else if constexpr (W == 64)
        return int64_t(i * 0x9E3779B97F4A7C15ull);
    else {
        // The odd multiplier scatters the values, and the modulus keeps them within the bounds.
        // With bounds -128 and 127 the range is 256, so i = 1 gives 2654435761 % 256 = 177 and the
        // value 49.
        const uint64_t range = uint64_t(ubound_for_width<W>() - lbound_for_width<W>()) + 1;
        return lbound_for_width<W>() + int64_t((i * 2654435761u) % range);
    }
}

// The width is not requested but has to follow from the values inserted, so value_at<W> must
// produce at least one value that needs the full W bits.
template <size_t W>
void make_node(Array& a)
{
    a.create();
    for (size_t i = 0; i < node_size; ++i)
        a.insert(i, value_at<W>(i));
    // BM_get_template reads with W fixed at compile time, so a node of another width would be
    // decoded with the wrong layout. Stopping here also keeps a result from being listed under the
    // wrong width.
    if (a.get_width() != W)
        std::abort();
}

std::vector<size_t> shuffled_indexes()
{
    std::vector<size_t> v(node_size);
    // 7919 and 1000 have no common factor, so each index appears exactly once: 0, 919, 838, 757
    // and so on. The scattered order keeps reads from running sequentially through the node.
    for (size_t i = 0; i < node_size; ++i)
        v[i] = (i * 7919) % node_size;
    return v;
}

// get(i) is not told the width, so the gap to BM_get_template shows what finding it at run time
// costs.
template <size_t W>
void BM_get(benchmark::State& state)
{
    Array a(Allocator::default_instance());
    make_node<W>(a);
    const auto order = shuffled_indexes();
    for (auto _ : state) {
        int64_t sum = 0;
        for (size_t i : order)
            sum += a.get(i);
        // Without a use of the sum the compiler could drop the whole read loop.
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * node_size));
    a.destroy_tree();
}

template <size_t W>
void BM_get_template(benchmark::State& state)
{
    Array a(Allocator::default_instance());
    make_node<W>(a);
    const auto order = shuffled_indexes();
    for (auto _ : state) {
        int64_t sum = 0;
        for (size_t i : order)
            sum += a.get<W>(i);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * node_size));
    a.destroy_tree();
}

// Adding the round shifts the sequence but leaves each value within the bounds of W, so no write
// asks for a wider element.
template <size_t W>
void BM_set(benchmark::State& state)
{
    Array a(Allocator::default_instance());
    make_node<W>(a);
    const auto order = shuffled_indexes();
    size_t round = 0;
    for (auto _ : state) {
        ++round;
        for (size_t i : order)
            a.set(i, value_at<W>(i + round)); // a different value each round
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * node_size));
    a.destroy_tree();
}

/// Inserts at scattered positions while the node holds 100 to 1000 elements.
template <size_t W>
void BM_insert(benchmark::State& state)
{
    Array a(Allocator::default_instance());
    make_node<W>(a);
    // Filling the node first brings it to width W before the timed inserts start.
    a.truncate(100);
    size_t i = 0;
    for (auto _ : state) {
        // Taking the remainder by size + 1 lets the position equal the size, which appends. At
        // size 100, i = 1 gives 7919 % 101 = 41.
        a.insert((i * 7919) % (a.size() + 1), value_at<W>(i));
        // The truncation is timed too, but it happens once per 900 inserts.
        if (a.size() == node_size)
            a.truncate(100);
        ++i;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    a.destroy_tree();
}

void BM_vector_get(benchmark::State& state)
{
    std::vector<int64_t> v(node_size);
    for (size_t i = 0; i < node_size; ++i)
        v[i] = value_at<32>(i);
    const auto order = shuffled_indexes();
    for (auto _ : state) {
        int64_t sum = 0;
        for (size_t i : order)
            sum += v[i];
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * node_size));
}

void BM_vector_set(benchmark::State& state)
{
    std::vector<int64_t> v(node_size);
    const auto order = shuffled_indexes();
    size_t round = 0;
    for (auto _ : state) {
        ++round;
        for (size_t i : order)
            v[i] = value_at<32>(i + round);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * node_size));
}

void BM_vector_insert(benchmark::State& state)
{
    std::vector<int64_t> v(100);
    // The size never passes node_size, so no insert reallocates and only the shifting of elements
    // is timed.
    v.reserve(node_size);
    size_t i = 0;
    for (auto _ : state) {
        v.insert(v.begin() + ptrdiff_t((i * 7919) % (v.size() + 1)), value_at<32>(i));
        if (v.size() == node_size)
            v.resize(100);
        ++i;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// The last registration has no semicolon because the line using the macro supplies it.
#define OMBIX_BENCH_WIDTHS(fn)                                                                                         \
    BENCHMARK_TEMPLATE(fn, 0);                                                                                         \
    BENCHMARK_TEMPLATE(fn, 1);                                                                                         \
    BENCHMARK_TEMPLATE(fn, 2);                                                                                         \
    BENCHMARK_TEMPLATE(fn, 4);                                                                                         \
    BENCHMARK_TEMPLATE(fn, 8);                                                                                         \
    BENCHMARK_TEMPLATE(fn, 16);                                                                                        \
    BENCHMARK_TEMPLATE(fn, 32);                                                                                        \
    BENCHMARK_TEMPLATE(fn, 64)

OMBIX_BENCH_WIDTHS(BM_get);
OMBIX_BENCH_WIDTHS(BM_get_template);
OMBIX_BENCH_WIDTHS(BM_set);
OMBIX_BENCH_WIDTHS(BM_insert);
BENCHMARK(BM_vector_get);
BENCHMARK(BM_vector_set);
BENCHMARK(BM_vector_insert);

} // namespace

BENCHMARK_MAIN();
