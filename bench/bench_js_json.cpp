// JSON.stringify from JavaScript of the database's objects: a chain of objects
// linked through one property, a graph of persons who each list three
// friends (many ways lead to each person), a list of many plain objects, the
// common case, tasks of a thousand projects (a link many objects share) and a
// folder tree whose folders name their parent and list their children, each of
// the last two beside the same text written from the objects' fields by hand,
// a social graph (members listing friends i+1, i+7 and i-1) written whole,
// as one member and as a screen of 100 (a result set, and an array of them in
// a plain object), documents holding binary values beside the same text
// written from plain objects, and orders whose lines (no primary key) link
// keyed products, which the text of each order holds.
// Each round writes the same text; its length is the `chars` counter, so that a
// change in what is written shows beside the time, and `peak_mb` is how far the
// resident memory rose above where it was before a round (after a collection),
// the most of any round: run one case per process for figures to compare.

#include "bench/process_memory.hpp"
#include "bench/sqlite_harness.hpp"
#include "js/classes/js_ombix.hpp"
#include "js/jsc/jsc_string.hpp"
#include "js/jsc/jsc_value.hpp"
#include "js/value/js_file_operations.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <stdexcept>
#include <string>

// The engine's own synchronous collection, exported for debugging.
extern "C" void JSSynchronousGarbageCollectForDebugging(JSContextRef ctx);

using namespace ombix;

namespace {

const char* const setup_script = R"(
var db = new Ombix({path: 'json.ombix', schema: [
    {name: 'Link', properties: {id: 'int', next: 'Link'}},
    {name: 'Person', properties: {name: 'string', friends: 'Person[]'}},
    {name: 'Item', properties: {name: 'string', tag: 'string'}},
    {name: 'Box', properties: {items: 'Item[]'}},
    {name: 'Project', properties: {name: 'string'}},
    {name: 'Task', properties: {title: 'string', done: 'bool', priority: 'int', project: 'Project'}},
    {name: 'Folder', properties: {name: 'string', parent: 'Folder', children: 'Folder[]'}},
    {name: 'Member', primaryKey: 'id', properties: {id: 'int', name: 'string', friends: 'Member[]'}},
    {name: 'Doc', properties: {name: 'string', avatar: 'data', thumb: 'data?'}},
    {name: 'Product', primaryKey: 'sku', properties: {sku: 'string', name: 'string'}},
    {name: 'Line', properties: {product: 'Product', qty: 'int'}},
    {name: 'Order', primaryKey: 'id', properties: {id: 'int', lines: 'Line[]'}}]});
var value = null;
function chain(n) {
    db.write(() => {
        let next = null;
        for (let i = n - 1; i >= 0; --i)
            next = db.create('Link', {id: i, next});
    });
    value = db.objects('Link').filtered('id == 0')[0];
}
// What the binding's toJSON gives for chain(n) alone, before the engine writes
// it: the whole chain where the binding follows the links, only the first
// object where the engine does.
function chainToJson(n) {
    chain(n);
    const head = value;
    value = {toJSON() { head.toJSON(); return 0; }};
}
// The same text from plain objects reached through a toJSON, as the engine
// writes any value that has one: its own cost of the depth.
function plainChain(n) {
    let next = null;
    for (let i = n - 1; i >= 0; --i)
        next = {id: i, next};
    value = {toJSON() { return next; }};
}
function friends(n) {
    db.write(() => {
        const people = [];
        for (let i = 0; i < n; ++i)
            people.push(db.create('Person', {name: 'p' + i, friends: []}));
        for (let i = 0; i < n; ++i)
            for (let k = 1; k <= 3; ++k)
                people[i].friends.push(people[(i + k) % n]);
    });
    value = db.objects('Person')[0];
}
function items(n) {
    db.write(() => {
        const box = db.create('Box', {items: []});
        for (let i = 0; i < n; ++i)
            box.items.push(db.create('Item', {name: 'item' + i, tag: 'x'.repeat(40)}));
    });
    value = db.objects('Box')[0].items;
}
function tasks(n) {
    db.write(() => {
        const projects = [];
        for (let i = 0; i < 1000; ++i)
            projects.push(db.create('Project', {name: 'project ' + i}));
        for (let i = 0; i < n; ++i)
            db.create('Task', {title: 'task ' + i, done: i % 3 == 0, priority: i % 5, project: projects[i % 1000]});
    });
    value = db.objects('Task');
}
function tasksByHand(n) {
    tasks(n);
    value = {toJSON() {
        const tasks = db.objects('Task'), out = [];
        for (let i = 0; i < tasks.length; ++i) {
            const task = tasks[i], project = task.project;
            out.push({title: task.title, done: task.done, priority: task.priority,
                      project: project && {name: project.name}});
        }
        return out;
    }};
}
// Each folder lists ten.
function folders(n) {
    db.write(() => {
        const made = [];
        for (let i = 0; i < n; ++i) {
            const parent = i ? made[Math.floor((i - 1) / 10)] : null;
            made.push(db.create('Folder', {name: 'folder ' + i, parent, children: []}));
            if (parent)
                parent.children.push(made[i]);
        }
    });
    value = db.objects('Folder');
}
function foldersByHand(n) {
    folders(n);
    value = {toJSON() {
        const folders = db.objects('Folder'), out = [];
        for (let i = 0; i < folders.length; ++i) {
            const folder = folders[i], parent = folder.parent, children = folder.children, names = [];
            for (let k = 0; k < children.length; ++k)
                names.push({name: children[k].name});
            out.push({name: folder.name, parent: parent && {name: parent.name}, children: names});
        }
        return out;
    }};
}
function members(n) {
    db.write(() => {
        const made = [];
        for (let i = 0; i < n; ++i)
            made.push(db.create('Member', {id: i, name: 'member ' + i, friends: []}));
        for (let i = 0; i < n; ++i)
            for (const k of [1, 7, n - 1])
                made[i].friends.push(made[(i + k) % n]);
    });
    return db.objects('Member');
}
function graphWhole(n) { value = members(n); }
function graphOne(n) { value = members(n).filtered('id == ' + (n >> 1))[0]; }
function graphScreen(n) { value = members(n).filtered('id >= ' + (n >> 1) + ' AND id < ' + ((n >> 1) + 100)); }
function graphScreenPlain(n) {
    graphScreen(n);
    value = {screen: Array.from(value)};
}
// Each holds 1 KB and, one in two, 100 bytes more.
function docs(n) {
    db.write(() => {
        for (let i = 0; i < n; ++i) {
            const bytes = (size) => Uint8Array.from({length: size}, (_, k) => (k * 31 + i) & 255).buffer;
            db.create('Doc', {name: 'doc ' + i, avatar: bytes(1024), thumb: i % 2 ? bytes(100) : null});
        }
    });
    value = db.objects('Doc');
}
// The same text from plain objects holding the same strings: the engine's own part.
function docsPlain(n) {
    docs(n);
    value = JSON.parse(JSON.stringify(value));
}
// Each lists two lines of a thousand products.
function orders(n) {
    db.write(() => {
        const products = [];
        for (let i = 0; i < 1000; ++i)
            products.push(db.create('Product', {sku: 's' + i, name: 'product ' + i}));
        for (let i = 0; i < n; ++i)
            db.create('Order', {id: i, lines: [{product: products[i % 1000], qty: 1}, {product: products[(i * 7) % 1000], qty: 2}]});
    });
    value = db.objects('Order');
}
function write() { return JSON.stringify(value).length; }
)";

std::string evaluate(JSGlobalContextRef ctx, const std::string& script)
{
    JSValueRef exception = nullptr;
    JSValueRef value = JSEvaluateScript(ctx, js::String(script), nullptr, nullptr, 1, &exception);
    if (exception)
        throw std::runtime_error(js::ValueOps::to_string(ctx, exception).str());
    return js::ValueOps::to_string(ctx, value).str();
}

// `fill(n)` once over a new database, then JSON.stringify of what it left in `value`.
void BM_js_json(benchmark::State& state, const char* fill)
{
    bench::TempDir dir;
    JSGlobalContextRef ctx = JSGlobalContextCreate(nullptr);
    js::set_documents_directory_path(dir.path());
    js::install_global_constructor(ctx);
    evaluate(ctx, setup_script);
    evaluate(ctx, std::string(fill) + "(" + std::to_string(state.range(0)) + ")");
    std::string chars;
    double peak_mb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        JSSynchronousGarbageCollectForDebugging(ctx);
        bench::reset_peak_memory();
        const double before_mb = bench::status_mb("VmRSS:");
        state.ResumeTiming();
        try {
            chars = evaluate(ctx, "write()");
        } catch (const std::exception& e) {
            // Builds that write the whole graph behind an object run out of stack on the larger ones.
            state.SkipWithError(e.what());
            break;
        }
        state.PauseTiming();
        peak_mb = std::max(peak_mb, bench::status_mb("VmHWM:") - before_mb);
        state.ResumeTiming();
    }
    if (!chars.empty())
        state.counters["chars"] = std::stod(chars);
    state.counters["peak_mb"] = peak_mb;
    state.SetItemsProcessed(state.iterations() * state.range(0));
    evaluate(ctx, "db.close()");
    JSGlobalContextRelease(ctx);
    _impl::OmbixCoordinator::clear_all_caches();
}

} // namespace

BENCHMARK_CAPTURE(BM_js_json, chain, "chain")->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_js_json, chain_to_json, "chainToJson")->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_js_json, plain_chain, "plainChain")->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_js_json, friends, "friends")->Arg(12)->Arg(16)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_js_json, list, "items")->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_js_json, tasks, "tasks")->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_js_json, tasks_by_hand, "tasksByHand")->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_js_json, folders, "folders")->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_js_json, folders_by_hand, "foldersByHand")->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_js_json, graph_whole, "graphWhole")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_js_json, graph_one, "graphOne")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_js_json, graph_screen, "graphScreen")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_js_json, graph_screen_plain, "graphScreenPlain")->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_js_json, binary, "docs")->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_js_json, binary_plain, "docsPlain")->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_js_json, orders, "orders")->Arg(50000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
