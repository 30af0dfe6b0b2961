// 100,000 objects of (int, string, double, bool) made in one write from
// JavaScript, then two properties of each read back, against the same work
// through the object store from C++ and against SQLite (prepared inserts in
// one transaction, a SELECT loop). Each run starts from a new file; all
// three commit durably. Compare creation with SQLite's and reads with C++'s
// (BM_js_index_read, `results[k].i`, with BM_cpp_results_get);
// the C++ and SQLite creations show their commit's share as commit_ms.

#include "bench/sqlite_harness.hpp"
#include "js/value/js_file_operations.hpp"
#include "js/classes/js_ombix.hpp"
#include "js/jsc/jsc_string.hpp"
#include "js/jsc/jsc_value.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/results.hpp"
#include "object-store/src/shared_ombix.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

using namespace ombix;

namespace {

// The JavaScript loops repeat this number as the literal 100000 instead of reading it, so the
// scripts and this constant must change together. Otherwise the items per second of the JavaScript
// runs would be worked out from a wrong number of objects.
constexpr int count = 100000;

// Evaluating this opens the database and defines the functions, but creates no objects; the
// benchmarks call the functions by name later. `items` keeps a reference to each created object,
// which is what readAll goes over. For i = 3 the object is {i: 3, s: 'item 3', d: 1.5, b: false}.
const char* const create_script = R"(
var db = new Ombix({path: 'items.ombix', schema: [
    {name: 'Item', properties: {i: 'int', s: 'string', d: 'double', b: 'bool'}}]});
var items = [];
function createAll() {
    db.write(() => {
        for (let i = 0; i < 100000; ++i)
            items.push(db.create('Item', {i: i, s: 'item ' + i, d: i * 0.5, b: (i & 1) === 0}));
    });
}
function readAll() {
    let sum = 0;
    for (const item of items)
        sum += item.i + item.s.length;
    return sum;
}
function readByIndex() {
    const all = db.objects('Item');
    let sum = 0;
    for (let k = 0; k < all.length; ++k)
        sum += all[k].i;
    return sum;
}
)";

// Runs a script for its effects and drops its result. A JavaScript exception becomes a
// std::runtime_error with the exception's text, so a failing script cannot pass for a fast run.
void evaluate(JSGlobalContextRef ctx, const char* script)
{
    JSValueRef exception = nullptr;
    JSEvaluateScript(ctx, js::String(script), nullptr, nullptr, 1, &exception);
    if (exception)
        throw std::runtime_error(js::ValueOps::to_string(ctx, exception).str());
}

// A context with the binding over a new documents directory.
struct JsDatabase {
    bench::TempDir dir;
    JSGlobalContextRef ctx = JSGlobalContextCreate(nullptr);

    JsDatabase()
    {
        // Must come before create_script is evaluated, because that script opens its file by the
        // relative path 'items.ombix'.
        js::set_documents_directory_path(dir.path());
        js::install_global_constructor(ctx);
        evaluate(ctx, create_script);
    }
    // The order matters: releasing the context lets go of the script's database and objects, then
    // the coordinator caches are cleared, and only after this body is the member `dir` destroyed.
    ~JsDatabase()
    {
        JSGlobalContextRelease(ctx);
        _impl::OmbixCoordinator::clear_all_caches();
    }
};

void BM_js_create(benchmark::State& state)
{
    std::unique_ptr<JsDatabase> db;
    for (auto _ : state) {
        // Setting up, and ending the previous run, are not measured.
        state.PauseTiming();
        // Destroys the old database before the new one is built. With the assignment alone, the
        // new JsDatabase would be constructed first, and the old one's destructor would then clear
        // the coordinator caches while the new database is open.
        db.reset();
        db = std::make_unique<JsDatabase>();
        state.ResumeTiming();
        // The measured part holds the creation loop and the end of `db.write`, so the commit is
        // included.
        evaluate(db->ctx, "createAll()");
    }
    state.SetItemsProcessed(state.iterations() * count);
}

// The engine's own share of a creation: the same loop calling a native
// function that only reads and converts the four values through the engine's
// C API (BM_js_engine_reads), and that also hands back a new object of a
// native class, as creation does (BM_js_engine_reads_object).
const char* const engine_script = R"(
var items = [];
function readAll() {
    for (let i = 0; i < 100000; ++i)
        items.push(readValues('Item', {i: i, s: 'item ' + i, d: i * 0.5, b: (i & 1) === 0}));
}
)";

// State shared between engine_reads and the callback read_values, which finds it through the
// global object's private pointer. The property names are made once here, so the callback's time
// does not include creating them. It must outlive the context that points to it.
struct EngineReads {
    JSStringRef names[4] = {JSStringCreateWithUTF8CString("i"), JSStringCreateWithUTF8CString("s"),
                            JSStringCreateWithUTF8CString("d"), JSStringCreateWithUTF8CString("b")};
    JSClassRef object_class = nullptr;
    JSObjectRef prototype = nullptr;
    bool make_object = false;
    std::string text;
    // Takes in the values read, so that the conversions have a visible result; engine_reads hands
    // it to DoNotOptimize at the end.
    double sum = 0;

    EngineReads()
    {
        JSClassDefinition definition = kJSClassDefinitionEmpty;
        definition.className = "Item";
        // Frees the int64_t that read_values allocates for each object, so the type here must
        // match the one allocated there.
        definition.finalize = [](JSObjectRef object) { delete static_cast<int64_t*>(JSObjectGetPrivate(object)); };
        object_class = JSClassCreate(&definition);
    }
    ~EngineReads()
    {
        for (JSStringRef name : names)
            JSStringRelease(name);
        JSClassRelease(object_class);
    }
};

// Expects at least two arguments, the second an object with the four properties, as engine_script
// passes them; the first is not read. Null exception pointers are passed to the engine, so a
// failed conversion would go unreported.
JSValueRef read_values(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                       JSValueRef*)
{
    auto& reads = *static_cast<EngineReads*>(JSObjectGetPrivate(JSContextGetGlobalObject(ctx)));
    JSObjectRef values = JSValueToObject(ctx, argv[1], nullptr);
    JSValueRef value[4];
    // Creation asks each value's type before converting it.
    for (int k = 0; k < 4; ++k) {
        value[k] = JSObjectGetProperty(ctx, values, reads.names[k], nullptr);
        reads.sum += JSValueGetType(ctx, value[k]);
    }
    // Indexes follow the order of `names`: 0 is i, 2 is d and 3 is b, while the string at 1 is
    // handled below. For i = 3 this adds 3 + 1.5 + 0 = 4.5.
    reads.sum += JSValueToNumber(ctx, value[0], nullptr) + JSValueToNumber(ctx, value[2], nullptr) +
                 JSValueToBoolean(ctx, value[3]);
    JSStringRef str = JSValueToStringCopy(ctx, value[1], nullptr);
    // The pointer belongs to `str`, so the characters are copied out before the release below.
    const JSChar* units = JSStringGetCharactersPtr(str);
    reads.text.resize(JSStringGetLength(str));
    // Keeps one char of each UTF-16 unit, which is enough for the ASCII text that engine_script
    // makes.
    for (size_t k = 0; k < reads.text.size(); ++k)
        reads.text[k] = char(units[k]);
    JSStringRelease(str);
    if (!reads.make_object)
        return JSValueMakeUndefined(ctx);
    // The new object owns the allocated integer until the class's finalizer deletes it.
    JSObjectRef object = JSObjectMake(ctx, reads.object_class, new int64_t(argc));
    JSObjectSetPrototype(ctx, object, reads.prototype);
    return object;
}

void engine_reads(benchmark::State& state, bool make_object)
{
    EngineReads reads;
    reads.make_object = make_object;
    JSGlobalContextRef ctx = nullptr;
    // Does not set ctx back to null, so each call must be followed by a new context or by the end
    // of the function; a second call in a row would release the same context twice.
    auto release = [&] {
        if (ctx)
            JSGlobalContextRelease(ctx);
    };
    for (auto _ : state) {
        state.PauseTiming();
        release();
        // Even an empty class is needed here: the global object of a context created without one
        // cannot hold private data, and read_values depends on that pointer.
        JSClassDefinition global_definition = kJSClassDefinitionEmpty;
        JSClassRef global_class = JSClassCreate(&global_definition);
        ctx = JSGlobalContextCreate(global_class);
        // The context keeps its own hold on the class, so the creator's reference can go at once.
        JSClassRelease(global_class);
        JSObjectRef global = JSContextGetGlobalObject(ctx);
        JSObjectSetPrivate(global, &reads);
        reads.prototype = JSObjectMake(ctx, nullptr, nullptr);
        // Storing the prototype as a global property keeps it alive. The collector does not see
        // the pointer in `reads`, which is ordinary C++ memory, and could otherwise collect the
        // object between calls.
        JSObjectSetProperty(ctx, global, js::String("prototypeOfItems"), reads.prototype, kJSPropertyAttributeNone,
                            nullptr);
        JSObjectSetProperty(ctx, global, js::String("readValues"),
                            JSObjectMakeFunctionWithCallback(ctx, nullptr, read_values), kJSPropertyAttributeNone,
                            nullptr);
        evaluate(ctx, engine_script);
        state.ResumeTiming();
        evaluate(ctx, "readAll()");
    }
    // Ends the last context while `reads`, to which its global object points, still exists.
    release();
    benchmark::DoNotOptimize(reads.sum);
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_js_engine_reads(benchmark::State& state)
{
    engine_reads(state, false);
}

void BM_js_engine_reads_object(benchmark::State& state)
{
    engine_reads(state, true);
}

// Runs `read` over a database that `setup` filled, as often as the benchmark asks.
void js_reads(benchmark::State& state, const char* setup, const char* read)
{
    JsDatabase db;
    // Runs once, before the timed loop, so all iterations read the same database and `read` should
    // leave it unchanged.
    evaluate(db.ctx, setup);
    for (auto _ : state)
        evaluate(db.ctx, read);
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_js_read(benchmark::State& state)
{
    js_reads(state, "createAll()", "readAll()");
}

// `results[k].i`: a new object for each element read by index.
void BM_js_index_read(benchmark::State& state)
{
    // Emptying `items` drops the script's references to the created objects, so the elements are
    // reached through the collection alone.
    js_reads(state, "createAll(); items = []", "readByIndex()");
}

// Deleting 4,000 of 50,000 objects in one write while the program holds
// objects it read (as a list view does), several on an object past 50,000:
// the deletion should cost the same whatever it holds.
const char* const held_delete_script = R"(
var recs = new Ombix({path: 'recs.ombix', schema: [{name: 'Rec', properties: {id: 'int'}}]});
var held = [];
function refill(holding) {
    held = [];
    recs.write(() => {
        recs.deleteAll();
        for (let i = 0; i < 50000; ++i)
            recs.create('Rec', {id: i});
    });
    const all = recs.objects('Rec');
    for (let i = 0; i < holding; ++i)
        held.push(all[i % 50000]);
}
function deleteSome() {
    const all = recs.objects('Rec');
    recs.write(() => {
        for (let k = 0; k < 4000; ++k)
            recs.delete(all[(k * 7919) % all.length]);
    });
}
)";

// The argument is how many objects the script holds. Each round refills the table, because
// deleteSome removes 4,000 of its rows. Indexes wrap at 50,000, so an argument of 200,000 reads
// each row four times and holds four objects for it.
void BM_js_delete_holding(benchmark::State& state)
{
    JsDatabase db;
    evaluate(db.ctx, held_delete_script);
    const std::string refill = "refill(" + std::to_string(state.range(0)) + ")";
    for (auto _ : state) {
        state.PauseTiming();
        evaluate(db.ctx, refill.c_str());
        // What the last round let go of is collected, so that only the held
        // objects are alive.
        JSGarbageCollect(db.ctx);
        state.ResumeTiming();
        evaluate(db.ctx, "deleteSome()");
    }
    // Counts deletions, not rows; the number must match the loop in deleteSome.
    state.SetItemsProcessed(state.iterations() * 4000);
}

// The order of the properties fixes the column numbers 0 to 3 that the C++ loops use directly.
// Reordering them here would break those loops.
Ombix::Config cpp_config(const std::string& dir)
{
    Ombix::Config config;
    config.path = dir + "/items.ombix";
    config.schema = Schema{ObjectSchema(
        "Item", {{"i", PropertyType::Int}, {"s", PropertyType::String}, {"d", PropertyType::Double},
                 {"b", PropertyType::Bool}})};
    config.schema_version = 0;
    return config;
}

/// Answers the seconds spent in the commit.
double cpp_create(const SharedOmbix& ombix)
{
    ombix->begin_transaction();
    TableRef items = ObjectStore::table_for_object_type(ombix->read_group(), "Item");
    std::string text;
    for (int i = 0; i < count; ++i) {
        // The size before the insertion is the index of the new last row, so rows are appended in
        // the order of i.
        const size_t row = items->size();
        items->insert_empty_row(row);
        text = "item " + std::to_string(i);
        items->set_int(0, row, i);
        items->set_string(1, row, text);
        items->set_double(2, row, i * 0.5);
        items->set_bool(3, row, (i & 1) == 0);
    }
    // The clock starts after the last insertion, so the answer covers the commit alone, while the
    // benchmark's own time covers both.
    const auto start = std::chrono::steady_clock::now();
    ombix->commit_transaction();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_cpp_create(benchmark::State& state)
{
    std::unique_ptr<bench::TempDir> dir;
    SharedOmbix ombix;
    double commit_seconds = 0;
    // Lets go of the database first, then the caches, then the directory, so the file is not held
    // when its directory goes. On the first round both pointers are still null and resetting them
    // does nothing.
    auto end_run = [&] {
        ombix.reset();
        _impl::OmbixCoordinator::clear_all_caches();
        dir.reset();
    };
    for (auto _ : state) {
        state.PauseTiming();
        end_run();
        dir = std::make_unique<bench::TempDir>();
        ombix = Ombix::get_shared_ombix(cpp_config(dir->path()));
        state.ResumeTiming();
        commit_seconds += cpp_create(ombix);
    }
    end_run();
    state.SetItemsProcessed(state.iterations() * count);
    // The mean per run in milliseconds: 0.25 seconds over 5 iterations gives 1000 * 0.25 / 5 = 50.
    state.counters["commit_ms"] = 1000 * commit_seconds / double(state.iterations());
}

void BM_cpp_read(benchmark::State& state)
{
    bench::TempDir dir;
    SharedOmbix ombix = Ombix::get_shared_ombix(cpp_config(dir.path()));
    cpp_create(ombix);
    ConstTableRef items = ObjectStore::table_for_object_type(ombix->read_group(), "Item");
    for (auto _ : state) {
        int64_t sum = 0;
        // Adds the same as readAll does in JavaScript: row 7 gives 7 plus the 6 characters of
        // 'item 7', 13 in all. The text is ASCII, so its size in bytes equals the JavaScript
        // length.
        for (size_t row = 0; row < items->size(); ++row)
            sum += items->get_int(0, row) + int64_t(items->get_string(1, row).size());
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * count);
    // The table reference is given up before the database it came from is closed.
    items.reset();
    ombix->close();
    _impl::OmbixCoordinator::clear_all_caches();
}

// The C++ side of BM_js_index_read: Results::get(k) and the property.
void BM_cpp_results_get(benchmark::State& state)
{
    bench::TempDir dir;
    SharedOmbix ombix = Ombix::get_shared_ombix(cpp_config(dir.path()));
    cpp_create(ombix);
    {
        // The inner block ends the life of `all` before the database is closed below.
        Results all(ombix, *ObjectStore::table_for_object_type(ombix->read_group(), "Item"));
        for (auto _ : state) {
            int64_t sum = 0;
            for (size_t k = 0; k < all.size(); ++k)
                sum += all.get(k).get<int64_t>(0);
            benchmark::DoNotOptimize(sum);
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
    ombix->close();
    _impl::OmbixCoordinator::clear_all_caches();
}

const char* const sqlite_insert = "INSERT INTO item VALUES (?, ?, ?, ?)";

/// Answers the seconds spent in the commit.
double sqlite_create(bench::SqliteDb& db)
{
    db.exec("CREATE TABLE item (i INTEGER, s TEXT, d REAL, b INTEGER)");
    std::string text;
    // The callback only binds one row's values. `text` lives outside it, so the bound view still
    // points at live characters after the callback returns. Parameters are numbered from 1, unlike
    // the result columns read in BM_sqlite_read, and the bool is stored as 1 or 0.
    return db.insert_rows(sqlite_insert, count, [&](bench::Statement& insert, size_t i) {
        text = "item " + std::to_string(i);
        insert.bind(1, int64_t(i)).bind(2, std::string_view(text)).bind(3, i * 0.5).bind(4, int64_t((i & 1) == 0));
    });
}

void BM_sqlite_create(benchmark::State& state)
{
    std::unique_ptr<bench::SqliteDb> db;
    std::unique_ptr<bench::TempDir> dir;
    double commit_seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Closes the previous run's database before its directory is replaced.
        db.reset();
        dir = std::make_unique<bench::TempDir>();
        db = std::make_unique<bench::SqliteDb>(dir->path() + "/items.sqlite");
        state.ResumeTiming();
        commit_seconds += sqlite_create(*db);
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["commit_ms"] = 1000 * commit_seconds / double(state.iterations());
}

void BM_sqlite_read(benchmark::State& state)
{
    bench::TempDir dir;
    bench::SqliteDb db(dir.path() + "/items.sqlite");
    sqlite_create(db);
    // Prepared after sqlite_create, since the table must exist by then, and reused by all
    // iterations.
    bench::Statement select = db.prepare("SELECT i, s FROM item");
    for (auto _ : state) {
        int64_t sum = 0;
        while (select.step())
            sum += select.column_int64(0) + int64_t(select.column_text(1).size());
        // Rewinds the finished statement so that the next iteration starts again from the first
        // row.
        select.reset();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * count);
}

} // namespace

// A fixed count stops the library from choosing one by measured time, which would leave out the
// paused setup and could repeat it many times over.
BENCHMARK(BM_js_create)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_js_engine_reads)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_js_engine_reads_object)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_cpp_create)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_sqlite_create)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_js_read)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cpp_read)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_js_index_read)->Unit(benchmark::kMillisecond);
// Each Arg reaches the function as state.range(0); 0 is the baseline with nothing held.
BENCHMARK(BM_js_delete_holding)->Arg(0)->Arg(10000)->Arg(40000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cpp_results_get)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_read)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
