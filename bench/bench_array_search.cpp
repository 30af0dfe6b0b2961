// Count, sum and find-first over leaves of 1000 packed elements at every
// width: the search kernels (through the run-time dispatch, as the query
// engine calls them) against a plain loop that reads every element of the
// same leaves one at a time.

#include "core/array/array_direct.hpp"
#include "core/array/array_search.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

using namespace ombix;

namespace {

constexpr size_t leaf_size = 1000;
// One pass reads 256,000 elements. That is 34,816 bytes of words at width 1 and about 2 MB at
// width 64, so the wide runs also feel the memory caches.
constexpr size_t leaf_count = 256;
constexpr size_t npos = size_t(-1);

// Leaves of width W with values drawn from [lo, top); each leaf's payload is
// padded to whole 64-bit words, as nodes are.
struct Leaves {
    size_t width;
    // Must stay declared before words: members are initialised in declaration order, and the size
    // of words is computed from this one.
    size_t words_per_leaf;
    std::vector<uint64_t> words;

    // Rounds the bits up to whole words and adds a spare one. Width 1 needs 1000 bits, so 16 words
    // plus 1 make 17; width 8 fills 125 words exactly and gets 126.
    Leaves(size_t w, int64_t lo, int64_t top)
        : width(w)
        , words_per_leaf((leaf_size * w + 63) / 64 + 1)
        , words(words_per_leaf * leaf_count)
    {
        // The fixed seed gives the same values on every run, so timings of different runs compare.
        std::mt19937_64 rng(42);
        for (size_t l = 0; l < leaf_count; ++l) {
            for (size_t i = 0; i < leaf_size; ++i) {
                // The span is taken in unsigned arithmetic because it can exceed the int64_t
                // range: from the lowest int64_t to 16 it is 2^63 + 16. An empty span yields lo
                // instead of dividing by zero.
                const int64_t v = top <= lo ? lo : int64_t(uint64_t(lo) + rng() % (uint64_t(top) - uint64_t(lo)));
                set_direct(leaf(l), width, i, v);
            }
        }
    }
    char* leaf(size_t l) { return reinterpret_cast<char*>(words.data() + l * words_per_leaf); }
    const char* leaf(size_t l) const { return reinterpret_cast<const char*>(words.data() + l * words_per_leaf); }
};

// Counting runs over random values of the width (1 in 2 to 1 in 16 match
// at widths 1 to 4), summing over all of them, and find-first looks for the
// width's largest value, which the leaves do not hold, so it reads them whole.
template <size_t W>
const Leaves& random_leaves()
{
    // Built once per width on the first call and then shared, so the kernel and the loop read the
    // same bytes. The callers fetch it before their timed loop. The fixed top from width 16 on
    // also avoids ubound + 1, which would overflow at width 64.
    static const Leaves leaves(W, lbound_for_width<W>(), W >= 16 ? 16 : ubound_for_width<W>() + 1);
    return leaves;
}

template <size_t W>
const Leaves& leaves_without_top()
{
    // The top is exclusive and has to match the value v that both find-first benchmarks look for.
    // Width 2 holds 0 to 2 and is searched for 3; from width 16 on the leaves hold -1000 to 999
    // and are searched for 1000, not for the largest value of the width. At width 1 all elements
    // are 0.
    static const Leaves leaves(W, lbound_for_width<W>() < -1000 ? -1000 : lbound_for_width<W>(),
                               W >= 16 ? 1000 : ubound_for_width<W>());
    return leaves;
}

template <size_t W>
void finish(benchmark::State& st)
{
    // An item is one element whatever its width, so the rates compare directly across widths and
    // between kernel and loop.
    st.SetItemsProcessed(int64_t(st.iterations() * leaf_count * leaf_size));
    st.SetLabel("width " + std::to_string(W));
}

template <size_t W>
void count_kernel(benchmark::State& st)
{
    const Leaves& leaves = random_leaves<W>();
    for (auto _ : st) {
        // One state lives through all leaves of a pass and gathers their total. It is made anew in
        // each iteration so that counts do not carry over.
        QueryState<int64_t> state(Action::Count);
        for (size_t l = 0; l < leaf_count; ++l)
            search_payload(Equal::code, uint32_t(Action::Count), leaves.leaf(l), leaf_size, W, 1, 0, npos,
                           l * leaf_size, state, false, false);
        benchmark::DoNotOptimize(state.m_state);
    }
    finish<W>(st);
}

template <size_t W>
void count_loop(benchmark::State& st)
{
    const Leaves& leaves = random_leaves<W>();
    for (auto _ : st) {
        int64_t count = 0;
        for (size_t l = 0; l < leaf_count; ++l) {
            const char* data = leaves.leaf(l);
            // The width is a template argument here, so the loop pays no dispatch, and the
            // comparison adds 0 or 1 without a branch in the source.
            for (size_t i = 0; i < leaf_size; ++i)
                count += get_direct<W>(data, i) == 1;
        }
        benchmark::DoNotOptimize(count);
    }
    finish<W>(st);
}

template <size_t W>
void sum_kernel(benchmark::State& st)
{
    const Leaves& leaves = random_leaves<W>();
    for (auto _ : st) {
        QueryState<int64_t> state(Action::Sum);
        for (size_t l = 0; l < leaf_count; ++l)
            search_payload(Always::code, uint32_t(Action::Sum), leaves.leaf(l), leaf_size, W, 0, 0, npos,
                           l * leaf_size, state, false, false);
        benchmark::DoNotOptimize(state.m_state);
    }
    finish<W>(st);
}

template <size_t W>
void sum_loop(benchmark::State& st)
{
    const Leaves& leaves = random_leaves<W>();
    for (auto _ : st) {
        int64_t sum = 0;
        for (size_t l = 0; l < leaf_count; ++l) {
            const char* data = leaves.leaf(l);
            for (size_t i = 0; i < leaf_size; ++i)
                sum += get_direct<W>(data, i);
        }
        benchmark::DoNotOptimize(sum);
    }
    finish<W>(st);
}

template <size_t W>
void find_first_kernel(benchmark::State& st)
{
    const Leaves& leaves = leaves_without_top<W>();
    const int64_t v = W >= 16 ? 1000 : ubound_for_width<W>();
    for (auto _ : st) {
        QueryState<int64_t> state(Action::FindFirst);
        for (size_t l = 0; l < leaf_count; ++l) {
            // A false return means the search wants no more leaves. As v is absent, all 256 are
            // visited; a hit would end the pass early and make the item count in finish() too
            // high.
            if (!search_payload(Equal::code, uint32_t(Action::FindFirst), leaves.leaf(l), leaf_size, W, v, 0, npos,
                                l * leaf_size, state, false, false))
                break;
        }
        benchmark::DoNotOptimize(state.m_state);
    }
    finish<W>(st);
}

template <size_t W>
void find_first_loop(benchmark::State& st)
{
    const Leaves& leaves = leaves_without_top<W>();
    const int64_t v = W >= 16 ? 1000 : ubound_for_width<W>();
    for (auto _ : st) {
        size_t found = npos;
        // The break below leaves only the inner loop, so the outer condition has to test found as
        // well. A hit at element 5 of leaf 3 would be recorded as 3005.
        for (size_t l = 0; l < leaf_count && found == npos; ++l) {
            const char* data = leaves.leaf(l);
            for (size_t i = 0; i < leaf_size; ++i) {
                if (get_direct<W>(data, i) == v) {
                    found = l * leaf_size + i;
                    break;
                }
            }
        }
        benchmark::DoNotOptimize(found);
    }
    finish<W>(st);
}

#define OMBIX_BENCH_WIDTHS(fn)                                                                               \
    BENCHMARK_TEMPLATE(fn, 1);                                                                               \
    BENCHMARK_TEMPLATE(fn, 2);                                                                               \
    BENCHMARK_TEMPLATE(fn, 4);                                                                               \
    BENCHMARK_TEMPLATE(fn, 8);                                                                               \
    BENCHMARK_TEMPLATE(fn, 16);                                                                              \
    BENCHMARK_TEMPLATE(fn, 32);                                                                              \
    BENCHMARK_TEMPLATE(fn, 64)

OMBIX_BENCH_WIDTHS(count_kernel);
OMBIX_BENCH_WIDTHS(count_loop);
OMBIX_BENCH_WIDTHS(sum_kernel);
OMBIX_BENCH_WIDTHS(sum_loop);
OMBIX_BENCH_WIDTHS(find_first_kernel);
OMBIX_BENCH_WIDTHS(find_first_loop);

} // namespace

BENCHMARK_MAIN();
