// Calls of a native method through its thunk and property reads through an
// instance class, against a plain JavaScript function and object property in
// the same context. Compare the items per second of each pair.
// BM_native_index_read is the floor under reading `results[k].i` from a
// database: the same loop over a native object whose index getter makes a
// new instance with one native getter, with no database work.

#include "js/jsc/jsc_class.hpp"

#include <benchmark/benchmark.h>

using namespace ombix;
using namespace ombix::js;

namespace {

struct Counter {
    double value = 42;
};

struct CounterClass : ClassDefinition<Counter> {
    static void add(JSContextRef ctx, JSObjectRef self, Arguments& args, ReturnValue& result)
    {
        args.validate_count(1);
        Counter& counter = *ObjectWrap<CounterClass>::get_internal(ctx, self);
        counter.value += ValueOps::validated_to_number(ctx, args[0]);
        result.set(counter.value);
    }
    static void get_value(JSContextRef ctx, JSObjectRef self, ReturnValue& result)
    {
        result.set(ObjectWrap<CounterClass>::get_internal(ctx, self)->value);
    }
    static JsClassDefinition definition()
    {
        JsClassDefinition def;
        def.name = "Counter";
        def.methods = {{"add", wrap<add>}};
        def.properties = {{"value", {wrap<get_value>, nullptr}}};
        return def;
    }
};

// An element: one native getter, its receiver checked without the engine, as
// database objects are.
struct ItemClass : ClassDefinition<Counter> {
    static void get_value(JSContextRef ctx, JSObjectRef self, ReturnValue& result)
    {
        result.set(ObjectWrap<ItemClass>::get_own_internal(ctx, self)->value);
    }
    static JsClassDefinition definition()
    {
        JsClassDefinition def;
        def.name = "Item";
        def.properties = {{"value", {wrap<get_value>, nullptr}}};
        return def;
    }
};

// An index accessor and a length, each element a new Item.
struct Counters {
    uint32_t length = 100000;
};

struct CountersClass : ClassDefinition<Counters> {
    static void get_length(JSContextRef ctx, JSObjectRef self, ReturnValue& result)
    {
        result.set(ObjectWrap<CountersClass>::get_own_internal(ctx, self)->length);
    }
    static void get_index(JSContextRef ctx, JSObjectRef self, uint32_t index, ReturnValue& result)
    {
        if (index >= ObjectWrap<CountersClass>::get_own_internal(ctx, self)->length)
            throw std::out_of_range("index");
        result.set(ObjectWrap<ItemClass>::create_instance(ctx, new Counter{double(index)}));
    }
    static JsClassDefinition definition()
    {
        JsClassDefinition def;
        def.name = "Counters";
        def.properties = {{"length", {wrap<get_length>, nullptr}}};
        def.index_accessor = {wrap<get_index>, nullptr};
        return def;
    }
};

constexpr int loop_length = 10000;

// Runs `body` (with `o` the object and `i` the counter) in a loop of
// loop_length, compiled once, as often as the benchmark asks.
void run_loop(benchmark::State& state, bool native, const char* body)
{
    JSGlobalContextRef ctx = JSGlobalContextCreate(nullptr);
    JSObjectRef object = native ? ObjectWrap<CounterClass>::create_instance(ctx, new Counter)
                                : ValueOps::to_object(ctx, JSEvaluateScript(ctx, String("({value: 42, add(d) "
                                                                                        "{ return this.value += d; }})"),
                                                                             nullptr, nullptr, 1, nullptr));
    ObjectOps::set_property(ctx, JSContextGetGlobalObject(ctx), "o", object);
    const std::string script = "(function(n) { let sum = 0; for (let i = 0; i < n; ++i) { sum += " +
                               std::string(body) + "; } return sum; })";
    JSObjectRef loop = ValueOps::to_object(ctx, JSEvaluateScript(ctx, String(script), nullptr, nullptr, 1, nullptr));
    JSValueRef n = JSValueMakeNumber(ctx, loop_length);
    for (auto _ : state)
        benchmark::DoNotOptimize(FunctionOps::call(ctx, loop, nullptr, 1, &n));
    state.SetItemsProcessed(state.iterations() * loop_length);
    JSGlobalContextRelease(ctx);
}

void BM_native_method(benchmark::State& state)
{
    run_loop(state, true, "o.add(1)");
}
void BM_js_method(benchmark::State& state)
{
    run_loop(state, false, "o.add(1)");
}
void BM_native_property(benchmark::State& state)
{
    run_loop(state, true, "o.value");
}
void BM_js_property(benchmark::State& state)
{
    run_loop(state, false, "o.value");
}

void BM_native_index_read(benchmark::State& state)
{
    JSGlobalContextRef ctx = JSGlobalContextCreate(nullptr);
    auto counters = new Counters;
    const int64_t length = counters->length;
    ObjectOps::set_property(ctx, JSContextGetGlobalObject(ctx), "o",
                            ObjectWrap<CountersClass>::create_instance(ctx, counters));
    const char* script = "(function() { let sum = 0; for (let k = 0; k < o.length; ++k) sum += o[k].value; "
                         "return sum; })";
    JSObjectRef loop = ValueOps::to_object(ctx, JSEvaluateScript(ctx, String(script), nullptr, nullptr, 1, nullptr));
    for (auto _ : state)
        benchmark::DoNotOptimize(FunctionOps::call(ctx, loop, nullptr, 0, nullptr));
    state.SetItemsProcessed(state.iterations() * length);
    JSGlobalContextRelease(ctx);
}

} // namespace

BENCHMARK(BM_native_method);
BENCHMARK(BM_js_method);
BENCHMARK(BM_native_property);
BENCHMARK(BM_js_property);
BENCHMARK(BM_native_index_read)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
