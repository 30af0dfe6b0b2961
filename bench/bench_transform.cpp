// Transforming M received instructions against N local ones, on disjoint
// objects (every received instruction meets only the table's selection) and
// on 1000 objects both sides change (each received instruction is looked up
// among the local changes of its object and loses to the newer local Set).
// Time per received-and-local instruction shows how the transform grows with
// N + M.

#include "sync/changeset.hpp"
#include "sync/transform.hpp"
#include "test/support/transform_test_util.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

using namespace ombix;
using namespace ombix::sync;

namespace {

// Sets of field "i" on objects first, first + 1, ... (modulo `objects`).
Changeset sets(size_t count, uint64_t first, uint64_t objects)
{
    Changeset c;
    c.push_back(Instruction::SelectTable{c.intern_string("A")});
    const InternString field = c.intern_string("i");
    for (size_t k = 0; k < count; ++k)
        c.push_back(Instruction::Set{Payload(int64_t(k)), ObjectID(0, first + k % objects), field});
    return c;
}

void transform(benchmark::State& state, bool overlapping)
{
    const size_t num_local = size_t(state.range(0));
    const size_t num_received = size_t(state.range(1));
    // Overlapping: both sides change the same 1000 objects.
    const uint64_t objects = overlapping ? 1000 : num_local + num_received;
    const Changeset local = sets(num_local, 0, objects);
    const Changeset received = sets(num_received, overlapping ? 0 : num_local, objects);
    test::FakeTransformHistory history;
    history.add_local(local, 2);
    auto transformer = create_transformer();
    for (auto _ : state) {
        state.PauseTiming();
        Changeset in = received;
        in.origin_timestamp = 1;
        in.origin_file_ident = 2;
        history.reciprocal.clear();
        state.ResumeTiming();
        transformer->transform_remote_changesets(history, 1, 1, &in, 1);
        benchmark::DoNotOptimize(in.slots().data());
    }
    state.counters["ns per instruction"] = benchmark::Counter(
        double(num_local + num_received), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void disjoint(benchmark::State& state)
{
    transform(state, false);
}
void overlapping(benchmark::State& state)
{
    transform(state, true);
}

void sizes(benchmark::internal::Benchmark* b)
{
    for (int64_t n : {1000, 10000, 100000})
        for (int64_t m : {1000, 10000, 100000})
            b->Args({n, m});
    b->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK(disjoint)->Apply(sizes);
BENCHMARK(overlapping)->Apply(sizes);

BENCHMARK_MAIN();
