// Transforming M received instructions against N local ones, on disjoint
// objects (every received instruction meets only the table's selection) and
// on 1000 objects both sides change (each received instruction is looked up
// among the local changes of its object and loses to the newer local Set).
// Time per received-and-local instruction shows how the transform grows with
// N + M.
//
// Then two chat clients' offline messages: each side creates N messages and
// lists each in a conversation, appending to one list, appending to lists of
// different conversations, or inserting at the front of one list. On one list
// every received insertion meets every local one (each shifts the other), so
// the number of pairs is N squared; what each pair costs decides the time.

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

// Transforms `received` against `local` once per round; the copy it works on
// is made outside the timing.
void transform_each_round(benchmark::State& state, const Changeset& local, const Changeset& received)
{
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
}

void transform(benchmark::State& state, bool overlapping)
{
    const size_t num_local = size_t(state.range(0));
    const size_t num_received = size_t(state.range(1));
    // Overlapping: both sides change the same 1000 objects.
    const uint64_t objects = overlapping ? 1000 : num_local + num_received;
    const Changeset local = sets(num_local, 0, objects);
    const Changeset received = sets(num_received, overlapping ? 0 : num_local, objects);
    transform_each_round(state, local, received);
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

enum class ListShape { append, other_lists, front };

// Per message: its creation, its text, its link to the conversation, and its
// insertion into the conversation's list, as a client records them.
Changeset messages(size_t count, uint64_t first_object, ListShape shape, uint64_t conversation)
{
    Changeset c;
    const InternString message = c.intern_string("class_Message");
    const InternString conversations = c.intern_string("class_Conversation");
    const InternString uid = c.intern_string("uid");
    const InternString link = c.intern_string("conversation");
    const InternString list = c.intern_string("messages");
    const ObjectID in(0, conversation);
    const std::string text(24, 'x');
    for (size_t k = 0; k < count; ++k) {
        const ObjectID m(1, first_object + k);
        util::StringBuffer& buffer = c.string_buffer();
        const StringBufferRange range{uint32_t(buffer.size()), uint32_t(text.size())};
        buffer.append(text.data(), text.size());
        c.push_back(Instruction::SelectTable{message});
        c.push_back(Instruction::CreateObject{Payload(), m, false});
        c.push_back(Instruction::Set{Payload(range), m, uid});
        c.push_back(Instruction::Set{Payload(Payload::Link{in, conversations}), m, link});
        c.push_back(Instruction::SelectTable{conversations});
        c.push_back(Instruction::SelectField{in, list, message});
        const uint32_t at = shape == ListShape::front ? 0 : uint32_t(k);
        c.push_back(Instruction::ArrayInsert{Payload(Payload::Link{m, message}), at, uint32_t(k)});
    }
    return c;
}

void chat(benchmark::State& state, ListShape shape)
{
    const size_t n = size_t(state.range(0));
    const Changeset local = messages(n, 0, shape, 1);
    const Changeset received = messages(n, n, shape, shape == ListShape::other_lists ? 2 : 1);
    transform_each_round(state, local, received);
}

void chat_append(benchmark::State& state)
{
    chat(state, ListShape::append);
}
void chat_other_lists(benchmark::State& state)
{
    chat(state, ListShape::other_lists);
}
void chat_front(benchmark::State& state)
{
    chat(state, ListShape::front);
}

void chat_sizes(benchmark::internal::Benchmark* b)
{
    for (int64_t n : {1000, 2000, 4000, 8000})
        b->Arg(n);
    b->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK(disjoint)->Apply(sizes);
BENCHMARK(overlapping)->Apply(sizes);
BENCHMARK(chat_append)->Apply(chat_sizes);
BENCHMARK(chat_other_lists)->Apply(chat_sizes);
BENCHMARK(chat_front)->Apply(chat_sizes);

BENCHMARK_MAIN();
