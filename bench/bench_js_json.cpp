// JSON.stringify from JavaScript of the database's objects: a chain of objects
// linked through one property, a graph of persons who each list three
// friends (many ways lead to each person), and a list of many plain objects,
// the common case. Each round writes the same text; its length is the
// `chars` counter, so that a change in what is written shows beside the time.

#include "bench/sqlite_harness.hpp"
#include "js/classes/js_ombix.hpp"
#include "js/jsc/jsc_string.hpp"
#include "js/jsc/jsc_value.hpp"
#include "js/value/js_file_operations.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

using namespace ombix;

namespace {

const char* const setup_script = R"(
var db = new Ombix({path: 'json.ombix', schema: [
    {name: 'Link', properties: {id: 'int', next: 'Link'}},
    {name: 'Person', properties: {name: 'string', friends: 'Person[]'}},
    {name: 'Item', properties: {name: 'string', tag: 'string'}},
    {name: 'Box', properties: {items: 'Item[]'}}]});
var value = null;
function chain(n) {
    db.write(() => {
        let next = null;
        for (let i = n - 1; i >= 0; --i)
            next = db.create('Link', {id: i, next});
    });
    value = db.objects('Link').filtered('id == 0')[0];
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
void json_of(benchmark::State& state, const char* fill)
{
    bench::TempDir dir;
    JSGlobalContextRef ctx = JSGlobalContextCreate(nullptr);
    js::set_documents_directory_path(dir.path());
    js::install_global_constructor(ctx);
    evaluate(ctx, setup_script);
    evaluate(ctx, std::string(fill) + "(" + std::to_string(state.range(0)) + ")");
    std::string chars;
    for (auto _ : state)
        chars = evaluate(ctx, "write()");
    state.counters["chars"] = std::stod(chars);
    evaluate(ctx, "db.close()");
    JSGlobalContextRelease(ctx);
    _impl::OmbixCoordinator::clear_all_caches();
}

void BM_js_json_chain(benchmark::State& state)
{
    json_of(state, "chain");
}

void BM_js_json_friends(benchmark::State& state)
{
    json_of(state, "friends");
}

void BM_js_json_list(benchmark::State& state)
{
    json_of(state, "items");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(BM_js_json_chain)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_js_json_friends)->Arg(12)->Arg(16)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_js_json_list)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
