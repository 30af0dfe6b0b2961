// Changeset throughput on one changeset of 1,000,000 mixed instructions, the
// kind a write transaction records (objects created, fields set to every kind
// of value, lists grown, the odd erase): writing it out, reading it back
// (whole, and in 4 KiB blocks as a stored changeset arrives), against a
// memcpy of the same bytes and zlib's inflate of them. MB/s counts the
// encoded bytes in every case.
//
// The parsed changeset is about five times the size of its bytes, all of it
// new memory. The process keeps the memory it frees, as a long-running
// client's heap does, so that the runs measure the parser rather than the
// kernel handing out fresh pages (slow on virtual machines); with
// OMBIX_BENCH_FRESH_PAGES set, freed memory goes back to the kernel as usual.

#include "core/impl/input_stream.hpp"
#include "core/util/buffer.hpp"
#include "sync/changeset.hpp"
#include "sync/changeset_encoder.hpp"
#include "sync/changeset_parser.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace ombix;
using namespace ombix::sync;

namespace {

// A lower bound: make_changeset() tests it only between rounds, so the last round can go a few
// instructions past it.
constexpr size_t num_instructions = 1000000;

StringBufferRange add_bytes(Changeset& c, const std::string& text)
{
    // The offset has to be read before the append, while the buffer's size is still the place
    // where the text will begin. With 10 bytes present, "Ada" gets the range {10, 3}. Equal texts
    // are stored again each time, unlike interned names.
    const StringBufferRange range{uint32_t(c.string_buffer().size()), uint32_t(text.size())};
    c.string_buffer().append(text.data(), text.size());
    return range;
}

// The fixed seed makes every call build the same changeset. BM_encode relies on this: it encodes
// its own copy but takes the byte count from encoded().
Changeset make_changeset()
{
    std::mt19937_64 rng(42);
    Changeset c;
    const InternString tables[] = {c.intern_string("class_Person"), c.intern_string("class_Dog"),
                                   c.intern_string("class_Order")};
    const InternString fields[] = {c.intern_string("name"), c.intern_string("age"), c.intern_string("score"),
                                   c.intern_string("born"), c.intern_string("active"), c.intern_string("owner"),
                                   c.intern_string("photo"), c.intern_string("dogs")};
    static const char* const names[] = {"Ada", "Alan", "Grace", "Edsger", "Barbara", "Donald", "Frances"};
    uint64_t next_id = 0;
    // Each round creates one object and pushes 9 to 15 instructions, depending on the optional
    // photo, links, increment and erase.
    while (c.slots().size() < num_instructions) {
        const InternString table = tables[rng() % 3];
        // next_id moves on at once, so for the rest of the round it is at least 1 and the
        // remainders by it below never divide by zero.
        const ObjectID object(7, next_id++);
        c.push_back(Instruction::SelectTable{table});
        c.push_back(Instruction::CreateObject{Payload(), object, false});
        c.push_back(Instruction::Set{Payload(add_bytes(c, names[rng() % 7])), object, fields[0], false});
        c.push_back(Instruction::Set{Payload(int64_t(rng() % 100)), object, fields[1], false});
        c.push_back(Instruction::Set{Payload(double(rng() % 10000) / 7), object, fields[2], false});
        c.push_back(Instruction::Set{Payload(Timestamp(int64_t(1500000000 + rng() % 100000000), int32_t(rng() % 1000000000))),
                                     object, fields[3], false});
        c.push_back(Instruction::Set{Payload(bool(rng() % 2)), object, fields[4], rng() % 8 == 0});
        c.push_back(Instruction::Set{Payload(Payload::Link{ObjectID(7, rng() % (next_id + 1)), tables[0]}), object,
                                     fields[5], false});
        if (rng() % 4 == 0) {
            // Photos are 32 to 231 random bytes. Random data hardly compresses, so they hold down
            // the ratio that BM_inflate reports.
            std::string photo(32 + rng() % 200, '\0');
            for (char& b : photo)
                b = char(rng());
            c.push_back(Instruction::Set{Payload(add_bytes(c, photo), true), object, fields[6], false});
        }
        // Pushed even when no links follow. The inserts after it name no field of their own, so
        // they must stay directly behind it.
        c.push_back(Instruction::SelectField{object, fields[7], tables[1]});
        const uint32_t links = uint32_t(rng() % 4);
        // i is both the position and the number of links already inserted in this round, so each
        // link goes to the end of the list.
        for (uint32_t i = 0; i < links; ++i)
            c.push_back(Instruction::ArrayInsert{Payload(Payload::Link{ObjectID(7, rng() % next_id), tables[1]}), i, i});
        // Adds to the field that was set to an integer earlier in the same round.
        if (rng() % 10 == 0)
            c.push_back(Instruction::AddInteger{object, fields[1], 1});
        if (rng() % 20 == 0)
            c.push_back(Instruction::EraseObject{ObjectID(7, rng() % next_id)});
    }
    return c;
}

// Encoded once, on first use, and kept until the process ends, so all benchmarks share the same
// bytes and Blocks can point into them.
const std::string& encoded()
{
    static const std::string bytes = [] {
        util::StringBuffer out;
        encode_changeset(make_changeset(), out);
        return std::string(out.data(), out.size());
    }();
    return bytes;
}

// Hands out pointers straight into the caller's string without copying, so the string must outlive
// the stream and stay unchanged. A stream can be read through only once.
class Blocks : public _impl::NoCopyInputStream {
public:
    Blocks(const std::string& bytes, size_t block_size) noexcept
        : m_data(bytes.data())
        , m_left(bytes.size())
        , m_block_size(block_size)
    {
    }
    bool next_block(const char*& begin, const char*& end) override
    {
        if (m_left == 0)
            return false;
        // The last block may be shorter: 10,000 bytes in blocks of 4096 come as 4096, 4096 and
        // 1808. The block size must not be 0, or the stream would return empty blocks forever.
        const size_t n = m_left < m_block_size ? m_left : m_block_size;
        begin = m_data;
        end = m_data + n;
        m_data += n;
        m_left -= n;
        return true;
    }

private:
    const char* m_data;
    size_t m_left;
    size_t m_block_size;
};

void BM_encode(benchmark::State& state)
{
    const Changeset c = make_changeset();
    for (auto _ : state) {
        // A new buffer each time, so the cost of growing it is part of the result.
        util::StringBuffer out;
        encode_changeset(c, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * encoded().size()));
}
BENCHMARK(BM_encode)->Unit(benchmark::kMillisecond);

void BM_parse(benchmark::State& state)
{
    const std::string& bytes = encoded();
    // An argument of 0 stands for one block holding the whole changeset.
    const size_t block_size = state.range(0) ? size_t(state.range(0)) : bytes.size();
    for (auto _ : state) {
        // The changeset and the stream are both made inside the loop: parsing uses up the stream,
        // and the timing includes building and freeing the parsed instructions.
        Changeset c;
        Blocks input(bytes, block_size);
        parse_changeset(input, c);
        benchmark::DoNotOptimize(c.slots().data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
}
BENCHMARK(BM_parse)->Arg(0)->Arg(4096)->Unit(benchmark::kMillisecond);

void BM_memcpy(benchmark::State& state)
{
    const std::string& bytes = encoded();
    // Allocated and zeroed before timing, so the copy does not pay for first touching its pages.
    std::vector<char> copy(bytes.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
}
BENCHMARK(BM_memcpy)->Unit(benchmark::kMillisecond);

void BM_inflate(benchmark::State& state)
{
    const std::string& bytes = encoded();
    std::vector<Bytef> packed(compressBound(uLong(bytes.size())));
    // Holds the capacity on the way into compress() and the compressed length afterwards.
    // compressBound() gives room for the worst case.
    uLongf packed_size = uLongf(packed.size());
    if (compress(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(bytes.data()), uLong(bytes.size())) !=
        Z_OK)
        throw std::runtime_error("compress failed");
    std::vector<Bytef> out(bytes.size());
    for (auto _ : state) {
        // Has to be reset each time, because uncompress() replaces the capacity with the length it
        // produced.
        uLongf out_size = uLongf(out.size());
        if (uncompress(out.data(), &out_size, packed.data(), packed_size) != Z_OK || out_size != bytes.size())
            throw std::runtime_error("uncompress failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
    // Plain size over compressed size, so 2 means the bytes shrank to half.
    state.counters["ratio"] = double(bytes.size()) / double(packed_size);
}
BENCHMARK(BM_inflate)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Only the variable's presence counts, so setting it to 0 or to nothing also selects fresh
    // pages. The thresholds of 1 GiB are set before the benchmarks run and make their large
    // allocations.
    if (!std::getenv("OMBIX_BENCH_FRESH_PAGES")) {
        mallopt(M_MMAP_THRESHOLD, 1 << 30);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
