// Collections from JavaScript, run on the application shell's JavaScript
// thread (a bridge without bundle, driven by tasks):
// - filtered(...).length over 1,000,000 objects for three predicates (an
//   integer range, a string prefix, and an integer and a double together),
//   against SQLite's count(*) of the same predicate from C++ (no index, the
//   same rows, in memory through its page cache);
// - one integer property of each of 100,000 objects read by index
//   (`results[k].i`), against Results::get(k) and the property from C++;
// - the latency from a commit on another thread to a collection listener's
//   JavaScript callback, against the same commit to a C++ change callback
//   on a thread running its event loop, as median and 99th percentile;
// - one write that adds 1 to a property of every object by index through a
//   collection that reads another property (sorted by it, filtered by it) or
//   has a listener, at 8,000 and 100,000 objects, against the same loop over
//   the plain collection: the collection must not be computed again per set.
// Compare each with its SQLite, C++ or plain counterpart of the same run.

#include "bench/js_bench_thread.hpp"
#include "bench/sqlite_harness.hpp"
#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/event_loop.hpp"
#include "js/value/js_file_operations.hpp"
#include "js/classes/js_ombix.hpp"
#include "js/jsc/jsc_class.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/query_text.hpp"
#include "object-store/src/results.hpp"
#include "shell/bridge.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace ombix;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t object_count = 1000000;

struct Predicate {
    const char* query;    // the query language, with its placeholders
    const char* args;     // the placeholder values, as JavaScript
    const char* sql;      // the same condition for SQLite
};
const Predicate predicates[] = {
    {"age >= $0 AND age < $1", "30, 40", "age >= 30 AND age < 40"},
    {"name BEGINSWITH $0", "'item 12'", "name >= 'item 12' AND name < 'item 13'"},
    {"age > $0 AND score < $1", "50, 0.25", "age > 50 AND score < 0.25"},
};

Schema item_schema()
{
    return Schema{ObjectSchema("Item", {{"name", PropertyType::String}, {"age", PropertyType::Int},
                                        {"score", PropertyType::Double}})};
}
const char* const js_schema =
    "[{name: 'Item', properties: {name: 'string', age: 'int', score: 'double'}}]";

struct ItemValue {
    std::string name;
    int64_t age;
    double score;
};
ItemValue item_value(size_t row, std::mt19937_64& rng)
{
    return {"item " + std::to_string(row), int64_t(rng() % 100), double(rng() % 1000) / 1000};
}

Ombix::Config config_at(const std::string& path)
{
    Ombix::Config config;
    config.path = path;
    config.schema = item_schema();
    config.schema_version = 0;
    config.cache = false;
    return config;
}

void fill(const Ombix::Config& config, size_t count)
{
    SharedOmbix ombix = Ombix::get_shared_ombix(config);
    TableRef items = ObjectStore::table_for_object_type(ombix->read_group(), "Item");
    ombix->begin_transaction();
    items->insert_empty_row(0, count);
    std::mt19937_64 rng(3);
    for (size_t row = 0; row < count; ++row) {
        const ItemValue v = item_value(row, rng);
        items->set_string(0, row, v.name);
        items->set_int(1, row, v.age);
        items->set_double(2, row, v.score);
    }
    ombix->commit_transaction();
}

void BM_js_filtered_length(benchmark::State& state)
{
    disable_sync_to_disk();
    const Predicate& p = predicates[state.range(0)];
    bench::TempDir dir;
    fill(config_at(dir.path() + "/items.ombix"), object_count);
    bench::JsBenchThread js(dir.path());
    js.run(std::string("var db = new Ombix({path: 'items.ombix', schema: ") + js_schema + "}); var items = db.objects('Item');");
    const std::string script = std::string("items.filtered('") + p.query + "', " + p.args + ").length";
    std::string count;
    for (auto _ : state)
        count = js.run(script);
    state.counters["matches"] = std::stod(count);
    js.run("db.close()");
    state.SetLabel(p.query);
}
BENCHMARK(BM_js_filtered_length)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_sqlite_count(benchmark::State& state)
{
    const Predicate& p = predicates[state.range(0)];
    bench::TempDir dir;
    bench::SqliteDb db(dir.path() + "/items.sqlite");
    db.exec("CREATE TABLE item (name TEXT, age INTEGER, score REAL)");
    std::mt19937_64 rng(3);
    db.insert_rows("INSERT INTO item (name, age, score) VALUES (?, ?, ?)", object_count,
                   [&](bench::Statement& s, size_t row) {
                       static ItemValue v;
                       v = item_value(row, rng);
                       s.bind(1, std::string_view(v.name)).bind(2, v.age).bind(3, v.score);
                   });
    bench::Statement count = db.prepare((std::string("SELECT count(*) FROM item WHERE ") + p.sql).c_str());
    int64_t matches = 0;
    for (auto _ : state)
        matches = count.scalar();
    state.counters["matches"] = double(matches);
    state.SetLabel(p.sql);
}
BENCHMARK(BM_sqlite_count)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

constexpr size_t read_rows = 100000;

void BM_js_results_index_read(benchmark::State& state)
{
    bench::TempDir dir;
    fill(config_at(dir.path() + "/items.ombix"), read_rows);
    bench::JsBenchThread js(dir.path());
    js.run(std::string("var db = new Ombix({path: 'items.ombix', schema: ") + js_schema + "});"
           "var items = db.objects('Item');"
           "function readAll() { let sum = 0; for (let k = 0; k < items.length; ++k) sum += items[k].age; return sum; }"
           "readAll()");
    std::string sum;
    for (auto _ : state)
        sum = js.run("readAll()");
    state.counters["sum"] = std::stod(sum);
    state.SetItemsProcessed(int64_t(state.iterations() * read_rows));
    js.run("db.close()");
}
BENCHMARK(BM_js_results_index_read)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_cpp_results_get(benchmark::State& state)
{
    bench::TempDir dir;
    const Ombix::Config config = config_at(dir.path() + "/items.ombix");
    fill(config, read_rows);
    SharedOmbix ombix = Ombix::get_shared_ombix(config);
    Results items(ombix, *ObjectStore::table_for_object_type(ombix->read_group(), "Item"));
    int64_t sum = 0;
    for (auto _ : state) {
        sum = 0;
        for (size_t k = 0; k < items.size(); ++k)
            sum += items.get(k).get<int64_t>(1);
        benchmark::DoNotOptimize(sum);
    }
    state.counters["sum"] = double(sum);
    state.SetItemsProcessed(int64_t(state.iterations() * read_rows));
}
BENCHMARK(BM_cpp_results_get)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr size_t latency_rows = 10000;
constexpr int latency_commits = 300;

// One commit of a new age for a random row, from a handle of this thread.
void commit_one(Ombix& ombix, std::mt19937_64& rng)
{
    ombix.begin_transaction();
    TableRef items = ObjectStore::table_for_object_type(ombix.read_group(), "Item");
    items->set_int(1, size_t(rng() % latency_rows), int64_t(rng() % 100));
    ombix.commit_transaction();
}

void report(benchmark::State& state, std::vector<double>& micros)
{
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

// Waits until `deliveries` passes `seen`; the time from `start`, in µs.
double wait_delivery(const std::atomic<uint64_t>& deliveries, uint64_t seen, Clock::time_point start,
                     std::atomic<int64_t>& delivered_at)
{
    while (deliveries.load(std::memory_order_acquire) == seen)
        std::this_thread::yield();
    return double(delivered_at.load() - start.time_since_epoch().count()) / 1000.0;
}

std::atomic<uint64_t> g_js_deliveries{0};
std::atomic<int64_t> g_js_delivered_at{0};

void mark_delivery(JSContextRef, JSObjectRef, js::Arguments&, js::ReturnValue&)
{
    g_js_delivered_at.store(Clock::now().time_since_epoch().count());
    g_js_deliveries.fetch_add(1, std::memory_order_release);
}

void BM_js_listener_latency(benchmark::State& state)
{
    disable_sync_to_disk();
    bench::TempDir dir;
    const Ombix::Config config = config_at(dir.path() + "/items.ombix");
    fill(config, latency_rows);
    bench::JsBenchThread js(dir.path());
    js.call([](JSGlobalContextRef ctx) {
        js::ObjectOps::set_property(ctx, JSContextGetGlobalObject(ctx), "mark",
                                    JSObjectMakeFunctionWithCallback(ctx, nullptr, js::wrap<mark_delivery>));
        return std::string();
    });
    js.run(std::string("var db = new Ombix({path: 'items.ombix', schema: ") + js_schema + "});"
           "var watched = db.objects('Item').filtered('age >= 0');"
           "watched.addListener((items, changes) => mark());");
    while (g_js_deliveries.load() == 0)
        std::this_thread::yield();
    SharedOmbix writer = Ombix::get_shared_ombix(config);
    std::mt19937_64 rng(5);
    std::vector<double> micros;
    for (auto _ : state) {
        for (int k = 0; k < latency_commits; ++k) {
            const uint64_t seen = g_js_deliveries.load();
            const auto start = Clock::now();
            commit_one(*writer, rng);
            micros.push_back(wait_delivery(g_js_deliveries, seen, start, g_js_delivered_at));
        }
    }
    report(state, micros);
    writer.reset();
    js.run("watched.removeAllListeners(); db.close()");
}
BENCHMARK(BM_js_listener_latency)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_cpp_notifier_latency(benchmark::State& state)
{
    disable_sync_to_disk();
    bench::TempDir dir;
    const Ombix::Config config = config_at(dir.path() + "/items.ombix");
    fill(config, latency_rows);
    std::atomic<uint64_t> deliveries{0};
    std::atomic<int64_t> delivered_at{0};
    std::atomic<bool> stop{false};
    std::promise<std::shared_ptr<util::EventLoop>> ready;
    // The C++ reader: a thread running its event loop, as the JavaScript thread does.
    std::thread reader([&] {
        SharedOmbix ombix = Ombix::get_shared_ombix(config);
        Results watched = filtered(Results(ombix, *ObjectStore::table_for_object_type(ombix->read_group(), "Item")),
                                   "age >= 0");
        CallbackToken token = watched.add_notification_callback([&](const CollectionChangeSet&, std::exception_ptr) {
            delivered_at.store(Clock::now().time_since_epoch().count());
            deliveries.fetch_add(1, std::memory_order_release);
        });
        std::shared_ptr<util::EventLoop> loop = util::EventLoop::current();
        ready.set_value(loop);
        loop->run_until([&] { return stop.load(); }, std::chrono::minutes(10));
    });
    const std::shared_ptr<util::EventLoop> reader_loop = ready.get_future().get();
    while (deliveries.load() == 0)
        std::this_thread::yield();
    SharedOmbix writer = Ombix::get_shared_ombix(config);
    std::mt19937_64 rng(5);
    std::vector<double> micros;
    for (auto _ : state) {
        for (int k = 0; k < latency_commits; ++k) {
            const uint64_t seen = deliveries.load();
            const auto start = Clock::now();
            commit_one(*writer, rng);
            micros.push_back(wait_delivery(deliveries, seen, start, delivered_at));
        }
    }
    report(state, micros);
    stop = true;
    reader_loop->wake_up();
    writer.reset();
    reader.join();
    _impl::OmbixCoordinator::clear_all_caches();
}
BENCHMARK(BM_cpp_notifier_latency)->Iterations(1)->Unit(benchmark::kMillisecond);

// The collections a write loops through, the first one the plain peer.
struct LoopCollection {
    const char* label;
    const char* expression;
    bool listened;
};
const LoopCollection loop_collections[] = {
    {"plain", "db.objects('Item')", false},
    {"sorted", "db.objects('Item').sorted('name')", false},
    {"filtered", "db.objects('Item').filtered('age >= 0')", false},
    {"listened", "db.objects('Item')", true},
};

void BM_js_write_through_collection(benchmark::State& state)
{
    disable_sync_to_disk();
    const size_t count = size_t(state.range(0));
    const LoopCollection& c = loop_collections[state.range(1)];
    bench::TempDir dir;
    fill(config_at(dir.path() + "/items.ombix"), count);
    bench::JsBenchThread js(dir.path());
    js.run(std::string("var db = new Ombix({path: 'items.ombix', schema: ") + js_schema + "});" +
           "var items = " + c.expression + ";" + (c.listened ? "items.addListener(() => {});" : "") +
           "function addOne() {"
           "  db.write(() => { for (let i = 0; i < items.length; ++i) items[i].score = items[i].score + 1; });"
           "  return items.length; }");
    std::string length;
    for (auto _ : state)
        length = js.run("addOne()");
    state.counters["objects"] = std::stod(length);
    state.SetItemsProcessed(int64_t(state.iterations() * count));
    js.run("items.removeAllListeners(); db.close()");
    state.SetLabel(c.label);
}
BENCHMARK(BM_js_write_through_collection)
    ->ArgsProduct({{8000, 100000}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
