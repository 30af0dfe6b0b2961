// Ombix.deleteFile of closed files from a script that keeps N handles open,
// each of a file of its own (N = 1, 1,000): an app with a file per document
// or account that deletes its drafts. The kept files lie in a folder of their
// own: thousands of names beside the drafts would slow the system's look-ups
// of the drafts' names whatever holds them. Each round makes 20 files (opened, one
// write, closed) untimed, then deletes them one after another; the deletes
// alone are timed. A delete should cost the same beside 1,000 kept handles as
// beside 1.

#include "bench/js_bench_thread.hpp"
#include "bench/sqlite_harness.hpp"
#include "core/util/disable_sync_to_disk.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

using namespace ombix;

namespace {

constexpr int deletes_per_round = 20;

const char* const setup = R"(
var schema = [{name: 'Doc', properties: {n: 'int'}}];
var kept = [];
function keep(n) { for (let i = 0; i < n; ++i) kept.push(new Ombix({path: 'kept/' + i + '.ombix', schema})); }
function make(m) {
    for (let r = 0; r < m; ++r) {
        const d = new Ombix({path: 'draft' + r + '.ombix', schema});
        d.write(() => d.create('Doc', {n: r}));
        d.close();
    }
}
function remove(m) {
    for (let r = 0; r < m; ++r) Ombix.deleteFile({path: 'draft' + r + '.ombix'});
    let left = 0;
    for (let r = 0; r < m; ++r) left += Ombix.schemaVersion('draft' + r + '.ombix') !== -1;
    return left;
}
)";

void BM_js_delete_beside_kept_handles(benchmark::State& state)
{
    disable_sync_to_disk();
    const int kept = int(state.range(0));
    bench::TempDir dir;
    bench::JsBenchThread js(dir.path());
    js.run(std::string(setup) + "keep(" + std::to_string(kept) + ")");
    const std::string make = "make(" + std::to_string(deletes_per_round) + ")";
    const std::string remove = "remove(" + std::to_string(deletes_per_round) + ")";
    for (auto _ : state) {
        js.run(make);
        const auto start = std::chrono::steady_clock::now();
        const std::string left = js.run(remove);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (left != "0")
            state.SkipWithError("a delete left its file");
    }
    js.run("for (const d of kept) d.close()");
    state.SetItemsProcessed(int64_t(state.iterations()) * deletes_per_round);
    state.SetLabel(std::to_string(kept) + " handles kept");
}
// The deletes alone are timed, on the JavaScript thread, from C++.
BENCHMARK(BM_js_delete_beside_kept_handles)
    ->Arg(1)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

} // namespace

BENCHMARK_MAIN();
