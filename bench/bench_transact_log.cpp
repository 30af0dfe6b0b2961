// Transaction-log throughput: writing a run of integer sets on one table
// through the accessor-level encoder, and reading it back with the checking
// parser (whole, and in 1024-byte chunks), against a plain loop that stores
// and reloads the same values as fixed 8-byte words.

#include "core/impl/replication.hpp"
#include "core/impl/transact_log_accessors.hpp"
#include "core/impl/transact_log_handler.hpp"
#include "core/impl/transact_log_parser.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

using namespace ombix;
using namespace ombix::_impl;

namespace {

// Length of the value vector, row count the table reports and items counted per iteration. Rows 0
// to 9999 are written, so the reported row count must not fall below the number of values.
constexpr size_t num_sets = 10000;

// Gives the encoder a transaction log to write into without a database behind it: the overrides
// keep no history, and the benchmarks read the log back while it is still uncommitted.
class BenchReplication : public TrivialReplication {
public:
    BenchReplication()
        : TrivialReplication("bench.ombix")
    {
    }
    std::string log() const
    {
        // BinaryData only points at the bytes, so they are copied into a string that no longer
        // depends on this object's later writes.
        BinaryData b = get_uncommitted_changes();
        return std::string(b.data(), b.size());
    }
    size_t log_size() const
    {
        return get_uncommitted_changes().size();
    }
    void open_history_at(version_type) override {}
    void close_history() override {}
    HistoryType get_history_type() const noexcept override
    {
        return hist_None;
    }
    int get_history_schema_version() const noexcept override
    {
        return 0;
    }
    bool is_upgradable_history_schema(int) const noexcept override
    {
        return false;
    }
    void upgrade_history_schema(int) override {}
    _impl::History* get_history() override
    {
        return nullptr;
    }

protected:
    version_type prepare_changeset(const char*, size_t, version_type v) override
    {
        return v + 1;
    }
    void finalize_changeset() noexcept override {}
};

// Stands in for a real table, answering only what the encoder asks. The link answers are
// placeholders, as the benchmarks set nothing but integers.
class BenchTable : public TransactLogTable {
public:
    size_t log_row_count() const noexcept override
    {
        return num_sets;
    }
    size_t* log_record_path(size_t* begin, size_t* end) const noexcept override
    {
        // A path of one element needs one free slot; a null return tells the caller that the
        // buffer is too small. Otherwise the result points just past the last element written.
        if (begin == end)
            return nullptr;
        *begin = 3;
        return begin + 1;
    }
    size_t log_link_target_index(size_t) const override
    {
        return 0;
    }
    size_t log_link_backlink_column(size_t) const override
    {
        return 0;
    }
    size_t log_backlink_column(size_t, size_t) const override
    {
        return 0;
    }
};

std::vector<int64_t> values()
{
    // The fixed seed gives every benchmark the same values.
    std::mt19937_64 rng(7);
    std::vector<int64_t> v(num_sets);
    // The random shift varies the magnitude, so small and large integers both occur. A shift of 63
    // leaves 0 or 1, which becomes -1000 or -999.
    for (auto& x : v)
        x = int64_t(rng() >> (rng() % 64)) - 1000;
    return v;
}

void write_log(BenchReplication& r, const std::vector<int64_t>& v)
{
    BenchTable t;
    r.do_initiate_transact(1, false);
    // The table is a new local in each call, so a selection remembered from an earlier call must
    // not carry over.
    r.reset_selection_caches();
    for (size_t i = 0; i < v.size(); ++i)
        r.set_int(t, 1, i, v[i]);
}

struct SumHandler : NullInstructionObserver {
    int64_t sum = 0;
    bool set_int(size_t, size_t, int64_t value, Instruction, size_t)
    {
        sum += value;
        return true;
    }
};

// Points into the given string without copying, so the string must outlive the stream. The chunk
// must not be zero, or next_block would return empty blocks forever.
class CutStream : public NoCopyInputStream {
public:
    CutStream(const std::string& s, size_t chunk)
        : m_pos(s.data())
        , m_end(s.data() + s.size())
        , m_chunk(chunk)
    {
    }
    bool next_block(const char*& begin, const char*& end) override
    {
        if (m_pos == m_end)
            return false;
        begin = m_pos;
        // The last block may be shorter: 2500 bytes in chunks of 1024 come out as 1024, 1024 and
        // 452.
        m_pos += std::min(m_chunk, size_t(m_end - m_pos));
        end = m_pos;
        return true;
    }

private:
    const char* m_pos;
    const char* m_end;
    size_t m_chunk;
};

void BM_encode_set_int(benchmark::State& state)
{
    auto v = values();
    BenchReplication r;
    for (auto _ : state) {
        write_log(r, v);
        benchmark::DoNotOptimize(r.log_size());
    }
    state.SetItemsProcessed(int64_t(state.iterations() * num_sets));
}
BENCHMARK(BM_encode_set_int);

void BM_parse_set_int(benchmark::State& state)
{
    auto v = values();
    BenchReplication r;
    write_log(r, v);
    std::string log = r.log();
    TransactLogParser parser;
    size_t chunk = size_t(state.range(0));
    for (auto _ : state) {
        SumHandler h;
        // The stream is used up by one parse, so each iteration makes its own. Argument 0 means
        // the whole log as one block.
        CutStream in(log, chunk ? chunk : log.size());
        parser.parse(in, h);
        benchmark::DoNotOptimize(h.sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * num_sets));
    state.SetBytesProcessed(int64_t(state.iterations() * log.size()));
}
BENCHMARK(BM_parse_set_int)->Arg(0)->Arg(1024);

void BM_plain_loop(benchmark::State& state)
{
    auto v = values();
    std::vector<char> buf(v.size() * 8);
    for (auto _ : state) {
        for (size_t i = 0; i < v.size(); ++i)
            std::memcpy(&buf[i * 8], &v[i], 8);
        // A compiler barrier between the storing pass and the reloading pass.
        benchmark::ClobberMemory();
        int64_t sum = 0;
        for (size_t i = 0; i < v.size(); ++i) {
            int64_t x;
            std::memcpy(&x, &buf[i * 8], 8);
            sum += x;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * num_sets));
}
BENCHMARK(BM_plain_loop);

} // namespace

BENCHMARK_MAIN();
