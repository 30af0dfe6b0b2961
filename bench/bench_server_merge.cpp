// The test server's merge of one upload, with no network and no client.
//
// merge_per_upload: `files` files upload one changeset each in turn (an object
// created and set), each having seen all but the last `lag` changesets of the
// history, as writers that the server lags behind do. Measured: the time of one
// upload's merge (and uploads answered per second), which should follow what
// the upload meets (here nothing: each object is new), not the `lag`
// changesets the uploader has not seen, nor how many files take turns: with
// more files than the server keeps merge states for, each upload would
// otherwise parse its whole lag again.
//
// merge_returning_client: a client comes back after `behind` changesets of
// three other writers (each creating items and tags, listing the new items
// and setting values, a few of them erasing an item) and uploads `links`
// insertions into three lists of two tables, each linking to an item erased
// meanwhile, one at a time by changesets spread over the history or all at
// once by one. Each link is removed on both sides, which adds instructions to
// the history's erasing changeset: the merge should cost those edits and the
// changesets crossed, not their product. A changeset erasing 512 to 4,096
// items at once (links = per_erasure) is edited once per link: each edit
// should cost what it inserts, not a scan of the whole changeset.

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
    const uint64_t files = uint64_t(state.range(0));
    const uint64_t lag = uint64_t(state.range(1));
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
    state.SetItemsProcessed(int64_t(state.iterations()));
}

std::string encoded(const Changeset& changeset)
{
    util::StringBuffer out;
    encode_changeset(changeset, out);
    return std::string(out.data(), out.size());
}

// The items 1..links are the ones the returning client links to; history
// changeset `n` creates the items and tags above them. The linked items are
// erased `per_erasure` at a time, by changesets spread over the history.
std::string history_changeset(uint64_t n, uint64_t behind, uint64_t links, uint64_t per_erasure)
{
    test::ChangesetBuilder b;
    const uint64_t first = links + 1 + n * 3;
    b.table("class_Item");
    for (uint64_t item = first; item < first + 3; ++item)
        b.create(item).set(item, "value", int64_t(item)).set(item, "rank", int64_t(n));
    b.table("class_Tag").create(n + 1).set(n + 1, "count", int64_t(n));
    b.table("class_Owner").select_list(1000 + n % 50, "items", "class_Item");
    for (uint64_t item = first; item < first + 3; ++item)
        b.array_insert_link(uint32_t(item - first), "class_Item", item);
    const uint64_t stride = behind / (links / per_erasure);
    if (n % stride == 0 && n / stride < links / per_erasure) {
        b.table("class_Item");
        for (uint64_t item = 1 + n / stride * per_erasure, end = item + per_erasure; item < end; ++item)
            b.erase(item);
    }
    return encoded(b.back());
}

std::string returning_changeset(uint64_t links)
{
    test::ChangesetBuilder b;
    const char* const tables[] = {"class_Owner", "class_Owner", "class_Project"};
    const char* const fields[] = {"items", "pinned", "tasks"};
    uint32_t sizes[3] = {};
    for (uint64_t item = 1; item <= links; ++item) {
        const size_t list = item % 3;
        b.table(tables[list]).select_list(7, fields[list], "class_Item");
        b.array_insert_link(sizes[list]++, "class_Item", item);
    }
    return encoded(b.back());
}

void merge_returning_client(benchmark::State& state)
{
    const uint64_t behind = uint64_t(state.range(0));
    const uint64_t links = uint64_t(state.range(1));
    const uint64_t per_erasure = uint64_t(state.range(2));
    const std::string returning = returning_changeset(links);
    std::vector<std::string> changesets;
    for (uint64_t n = 0; n < behind; ++n)
        changesets.push_back(history_changeset(n, behind, links, per_erasure));
    std::string why;
    for (auto _ : state) {
        state.PauseTiming();
        ServerHistory history;
        constexpr uint64_t returning_file = 1;
        for (uint64_t f = 1; f <= 4; ++f)
            history.add_file(f, int64_t(f));
        {
            test::ChangesetBuilder b;
            b.table("class_Item");
            for (uint64_t item = 1; item <= links; ++item)
                b.create(item).set(item, "value", int64_t(item));
            const std::string bytes = encoded(b.back());
            history.integrate_upload(2, {{1, 0, 1, 0, bytes.data(), bytes.size()}}, 16 << 20,
                                     [] { return int64_t(1); }, why);
        }
        const uint64_t seen = history.latest_server_version();
        std::vector<uint64_t> client_version(5, 1);
        for (uint64_t n = 0; n < behind; ++n) {
            const uint64_t file = 2 + n % 3;
            const std::string& bytes = changesets[n];
            history.integrate_upload(file,
                                     {{++client_version[file], history.latest_server_version(), 10 + n, 0,
                                       bytes.data(), bytes.size()}},
                                     16 << 20, [] { return int64_t(1); }, why);
        }
        state.ResumeTiming();
        const auto result = history.integrate_upload(
            returning_file, {{1, seen, 5, 0, returning.data(), returning.size()}}, 16 << 20,
            [] { return int64_t(1); }, why);
        if (result != ServerHistory::accepted) {
            state.SkipWithError(why.c_str());
            break;
        }
    }
}

} // namespace

BENCHMARK(merge_returning_client)
    ->Args({1000, 64, 1})
    ->Args({4000, 64, 1})
    ->Args({16000, 64, 1})
    ->Args({4000, 256, 1})
    ->Args({1000, 512, 512})
    ->Args({1000, 1024, 1024})
    ->Args({1000, 2048, 2048})
    ->Args({1000, 4096, 4096})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(merge_per_upload)
    ->ArgNames({"files", "lag"})
    ->Args({4, 100})
    ->Args({4, 1000})
    ->Args({4, 4000})
    ->Args({8, 200})
    ->Args({16, 200})
    ->Args({24, 200})
    ->Args({40, 200})
    ->Args({8, 1000})
    ->Args({16, 1000})
    ->Args({24, 1000})
    ->Args({40, 1000})
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
