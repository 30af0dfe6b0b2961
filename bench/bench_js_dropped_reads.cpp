// What a script reads and drops, and what it costs afterwards, on the shell's
// JavaScript thread, at sizes ten times apart:
// - walking the notes of K folders (K = 100, 1,000; 20 notes each) through
//   the folders' linking objects, the property named at each read
//   (`f.notes[i]`) against the result taken once per folder
//   (`const ns = f.notes`): per note, the two should cost alike at both sizes;
// - one delete (a write of its own) after R full reads of a sorted result of
//   every note (R = 1, 10, over 20,000 notes), each result and every object
//   read from it dropped, in the same task as the reads (no idle loop
//   between), against R = 0: the delete should not grow with R.
// Compare each with its counterpart of the same run.

#include "bench/js_bench_thread.hpp"
#include "bench/sqlite_harness.hpp"
#include "core/util/disable_sync_to_disk.hpp"

#include <benchmark/benchmark.h>

#include <string>

using namespace ombix;

namespace {

constexpr int notes_per_folder = 20;

const char* const setup = R"(
var Folder = {name: 'Folder', primaryKey: 'id',
              properties: {id: 'int', notes: {type: 'linkingObjects', objectType: 'Note', property: 'folder'}}};
var Note = {name: 'Note', primaryKey: 'id', properties: {id: 'int', title: 'string', folder: 'Folder?'}};
var db = new Ombix({path: 'notes.ombix', schema: [Folder, Note]});
function fill(folderCount, noteCount) {
    db.write(() => {
        const fs = [];
        for (let i = 1; i <= folderCount; ++i) fs.push(db.create('Folder', {id: i}));
        for (let i = 1; i <= noteCount; ++i) db.create('Note', {id: i, title: 'note ' + i, folder: fs[i % folderCount]});
    });
}
function walk(K, once) {
    let n = 0;
    for (let id = 1; id <= K; ++id) {
        const f = db.objectForPrimaryKey('Folder', id);
        if (once) { const ns = f.notes; for (let i = 0; i < ns.length; ++i) n += ns[i].id > 0; }
        else { for (let i = 0; i < f.notes.length; ++i) n += f.notes[i].id > 0; }
    }
    return n;
}
var nextNote;
function readThenDelete(R) {
    for (let r = 0; r < R; ++r) {
        const s = db.objects('Note').sorted('title');
        let n = 0;
        for (let i = 0; i < s.length; ++i) n += s[i].title.length;
    }
    const victim = db.objects('Note')[0];
    const t = Date.now();
    db.write(() => db.delete(victim));
    const ms = Date.now() - t;
    db.write(() => db.create('Note', {id: nextNote++, title: 'again'}));
    return ms;
}
)";

void BM_js_walk_linking_objects(benchmark::State& state)
{
    disable_sync_to_disk();
    const int folders = int(state.range(0));
    const bool once = state.range(1) != 0;
    bench::TempDir dir;
    bench::JsBenchThread js(dir.path());
    js.run(std::string(setup) + "fill(" + std::to_string(folders) + ", " +
           std::to_string(folders * notes_per_folder) + ")");
    const std::string call = "walk(" + std::to_string(folders) + ", " + (once ? "true" : "false") + ")";
    for (auto _ : state) {
        if (js.run(call) != std::to_string(folders * notes_per_folder))
            state.SkipWithError("the walk missed notes");
    }
    js.run("db.close()");
    state.SetItemsProcessed(int64_t(state.iterations()) * folders * notes_per_folder);
    state.SetLabel(once ? "taken once per folder" : "named at each read");
}
// The script runs on the JavaScript thread: real time is its time.
BENCHMARK(BM_js_walk_linking_objects)
    ->ArgsProduct({{100, 1000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_js_delete_after_dropped_reads(benchmark::State& state)
{
    disable_sync_to_disk();
    constexpr int notes = 20000;
    const int reads = int(state.range(0));
    bench::TempDir dir;
    bench::JsBenchThread js(dir.path());
    js.run(std::string(setup) + "fill(100, " + std::to_string(notes) + "); nextNote = " +
           std::to_string(notes + 1));
    for (auto _ : state) {
        const double ms = std::stod(js.run("readThenDelete(" + std::to_string(reads) + ")"));
        state.SetIterationTime(ms / 1000);
    }
    js.run("db.close()");
    state.SetLabel(std::to_string(reads) + " sorted results read in full and dropped before");
}
// The delete alone is timed, in the script, to the millisecond.
BENCHMARK(BM_js_delete_after_dropped_reads)
    ->Arg(0)
    ->Arg(1)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

} // namespace

BENCHMARK_MAIN();
