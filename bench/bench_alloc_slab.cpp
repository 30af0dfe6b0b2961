// Ref translation of the slab allocator: a cache hit (the common path of every
// node read), a miss into the writable slabs (binary search over the slab
// ends), and a miss into the mapped file, plain and encrypted (read barrier on
// up-to-date pages). A plain indexed load of the same addresses sets the scale.
#include "core/alloc/alloc_slab.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

using namespace ombix;

namespace {

constexpr size_t n_refs = 200;

// The translation cache's slot of a ref, as the allocator picks it.
size_t cache_slot(NodeRef ref)
{
    return size_t(((ref >> 3) * 0x9E3779B97F4A7C15ULL) >> 56);
}

// Refs that all share one cache slot, so visiting them in turn misses every time.
std::vector<NodeRef> colliding_refs(NodeRef base)
{
    std::vector<NodeRef> refs;
    for (NodeRef r = base; refs.size() < n_refs; r += 8) {
        if (cache_slot(r) == cache_slot(base))
            refs.push_back(r);
    }
    return refs;
}

// Distinct refs in distinct slots: every translation after the first hits.
std::vector<NodeRef> spread_refs(NodeRef base)
{
    std::vector<NodeRef> refs;
    for (NodeRef a = 0; a < n_refs; ++a)
        refs.push_back(base + 8 * a);
    return refs;
}

void make_slabs(SlabAlloc& a)
{
    a.attach_empty();
    for (int i = 0; i < 1000; ++i)
        a.allocate(16384); // about 30 slabs, as after a large write transaction
}

void run(benchmark::State& state, SlabAlloc& a, const std::vector<NodeRef>& refs)
{
    for (auto _ : state) {
        for (NodeRef r : refs)
            benchmark::DoNotOptimize(a.translate(r));
    }
    state.SetItemsProcessed(int64_t(state.iterations() * refs.size()));
}

void BM_translate_hit(benchmark::State& state)
{
    SlabAlloc a;
    make_slabs(a);
    run(state, a, spread_refs(24));
}
BENCHMARK(BM_translate_hit);

void BM_translate_miss_slab(benchmark::State& state)
{
    SlabAlloc a;
    make_slabs(a);
    run(state, a, colliding_refs(24));
}
BENCHMARK(BM_translate_miss_slab);

struct FileFixture {
    std::string path;
    SlabAlloc alloc;
    explicit FileFixture(const char* key)
    {
        char tmpl[] = "/tmp/ombix_bench_slab_XXXXXX";
        int fd = ::mkstemp(tmpl);
        ::close(fd);
        path = tmpl;
        ::unlink(tmpl);
        SlabAlloc::AttachOptions o;
        o.encryption_key = key;
        {
            SlabAlloc init;
            init.attach_file(path, o);
            init.resize_file(16 << 20); // a section boundary
        }
        alloc.attach_file(path, o);
        // Bring every page up to date once, as a long-lived reader would have.
        for (NodeRef r = 0; r < (16 << 20); r += 4096)
            benchmark::DoNotOptimize(alloc.translate(r + 24)); // past the file header
    }
    ~FileFixture()
    {
        alloc.detach();
        ::unlink(path.c_str());
    }
};

void BM_translate_miss_file(benchmark::State& state)
{
    FileFixture f(nullptr);
    run(state, f.alloc, colliding_refs(32));
}
BENCHMARK(BM_translate_miss_file);

void BM_translate_miss_encrypted_file(benchmark::State& state)
{
    char key[64] = {7, 1, 2};
    FileFixture f(key);
    run(state, f.alloc, colliding_refs(32));
}
BENCHMARK(BM_translate_miss_encrypted_file);

void BM_plain_indexed_load(benchmark::State& state)
{
    std::vector<char*> table(n_refs);
    std::vector<char> memory(n_refs * 8);
    for (size_t i = 0; i < n_refs; ++i)
        table[i] = memory.data() + 8 * i;
    for (auto _ : state) {
        for (size_t i = 0; i < n_refs; ++i)
            benchmark::DoNotOptimize(*table[i]);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * n_refs));
}
BENCHMARK(BM_plain_indexed_load);

} // namespace

BENCHMARK_MAIN();
