// Cost of the read barrier of an encrypted mapping on pages that are already
// up to date (the path of every node read of an encrypted file), against a
// plain byte load of the same addresses.
#include "core/util/file_mapper.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

using namespace ombix;
using namespace ombix::util;

namespace {

constexpr size_t pages = 256;
constexpr size_t page = 4096;

struct Fixture {
    std::string path;
    File file;
    File::Map<char> map;
    std::vector<size_t> offsets;

    Fixture()
    {
        char tmpl[] = "/tmp/ombix_bench_XXXXXX";
        int fd = ::mkstemp(tmpl);
        ::close(fd);
        path = tmpl;
        file.open_path(path, File::access_ReadWrite, File::create_Auto);
        char key[64] = {1, 2, 3};
        file.set_encryption_key(key);
        std::vector<char> data(pages * page, 'x');
        file.write(data.data(), data.size());
        map.map(file, File::access_ReadOnly, pages * page);
        map.decrypt_for_read(0, pages * page);
        for (size_t i = 0; i < 4096; ++i)
            offsets.push_back((i * 2654435761u) % (pages * page - 64));
    }
    ~Fixture()
    {
        map.unmap();
        file.close();
        ::unlink(path.c_str());
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void BM_ReadBarrierUpToDate(benchmark::State& state)
{
    Fixture& f = fixture();
    EncryptedMapping* m = f.map.get_encrypted_mapping();
    const char* base = f.map.get_addr();
    size_t i = 0;
    for (auto _ : state) {
        MappingLock lock(mapping_mutex(), std::defer_lock);
        const char* p = base + f.offsets[i++ & 4095];
        decrypt_range_for_read(m, p, 24, lock);
        benchmark::DoNotOptimize(*p);
    }
}
BENCHMARK(BM_ReadBarrierUpToDate);

void BM_PlainLoad(benchmark::State& state)
{
    Fixture& f = fixture();
    const char* base = f.map.get_addr();
    size_t i = 0;
    for (auto _ : state) {
        const char* p = base + f.offsets[i++ & 4095];
        benchmark::DoNotOptimize(*p);
    }
}
BENCHMARK(BM_PlainLoad);

// For scale: authenticating and decrypting one block, what a stale page costs.
void BM_DecryptBlock(benchmark::State& state)
{
    Fixture& f = fixture();
    char key[64] = {1, 2, 3};
    PageCryptor cryptor(key);
    int fd = ::open(f.path.c_str(), O_RDONLY);
    std::vector<char> out(page);
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(cryptor.read(fd, (i++ % pages) * page, out.data(), page));
    ::close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(page));
}
BENCHMARK(BM_DecryptBlock);

} // anonymous namespace

BENCHMARK_MAIN();
