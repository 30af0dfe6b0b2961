// The test server's merge of one upload, with no network and no client: four
// files upload one changeset each in turn (an object created and set), each
// having seen all but the last `lag` changesets of the history, as writers
// that the server lags behind do. Measured: the time of one upload's merge,
// which should follow what the upload meets (here nothing: each object is
// new), not the `lag` changesets the uploader has not seen.

#include "sync/test_server/server_history.hpp"

#include "sync/changeset_encoder.hpp"
#include "test/support/changeset_build_util.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using namespace ombix;
using namespace ombix::sync;

namespace {

std::string item_changeset(uint64_t key)
{
    test::ChangesetBuilder b;
    b.table("class_Item").create(key, true).set(key, "value", int64_t(key) * 2);
    util::StringBuffer out;
    encode_changeset(b.back(), out);
    return std::string(out.data(), out.size());
}

void merge_per_upload(benchmark::State& state)
{
    const uint64_t lag = uint64_t(state.range(0));
    constexpr uint64_t files = 4;
    ServerHistory history;
    for (uint64_t f = 1; f <= files; ++f)
        history.add_file(f, int64_t(f));
    std::vector<uint64_t> client_version(files + 1, 0);
    uint64_t n = 0;
    std::string why;
    const auto upload = [&] {
        const uint64_t file = 1 + n % files;
        const std::string bytes = item_changeset(n);
        const uint64_t latest = history.latest_server_version();
        const std::vector<UploadedChangeset> changesets = {
            {++client_version[file], latest > lag ? latest - lag : 0, 1000 + n, 0, bytes.data(), bytes.size()}};
        ++n;
        return history.integrate_upload(file, changesets, 16 << 20, [] { return int64_t(1); }, why);
    };
    for (uint64_t i = 0; i < lag + files; ++i)
        upload();
    for (auto _ : state) {
        if (upload() != ServerHistory::accepted) {
            state.SkipWithError(why.c_str());
            break;
        }
    }
}

} // namespace

BENCHMARK(merge_per_upload)->Arg(100)->Arg(1000)->Arg(4000)->Iterations(2000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
