// Engine values converted to database values by the binding's accessor,
// against reading the same value from a plain JavaScript object through the
// engine's C API in the same context. Compare the items per second of each
// pair: the conversion should cost about as much as the read or less.

#include "js/value/js_native_accessor.hpp"
#include "js/jsc/jsc_object.hpp"
#include "js/jsc/jsc_value.hpp"

#include <benchmark/benchmark.h>

#include <string>

using namespace ombix;
using namespace ombix::js;

namespace {

constexpr int batch = 1000;

// The values, each also held by a plain object as its "value" property.
const char* const values[] = {
    "42",
    "3.25",
    "'Rex'",
    "'x'.repeat(1024)",
    "new Uint8Array(1024).fill(7).buffer",
    "new DataView(new Uint8Array(1024).fill(7).buffer, 16, 512)",
};
const char* const names[] = {"int", "double", "string", "string_1KiB", "binary_1KiB", "binary_view_512"};

struct Fixture {
    JSGlobalContextRef ctx = JSGlobalContextCreate(nullptr);
    JSValueRef value;
    JSObjectRef holder;
    String value_name{"value"};

    explicit Fixture(int kind)
    {
        const std::string script = std::string("({value: ") + values[kind] + "})";
        holder = ValueOps::to_object(ctx, JSEvaluateScript(ctx, String(script), nullptr, nullptr, 1, nullptr));
        value = ObjectOps::get_property(ctx, holder, value_name);
    }
    ~Fixture()
    {
        JSGlobalContextRelease(ctx);
    }
};

template <class T>
void convert(benchmark::State& state, Fixture& f)
{
    NativeAccessor accessor(f.ctx, nullptr, nullptr);
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i)
            benchmark::DoNotOptimize(accessor.to_native<T>(f.value));
    }
}

void BM_convert(benchmark::State& state)
{
    const int kind = int(state.range(0));
    Fixture f(kind);
    switch (kind) {
        case 0:
            convert<int64_t>(state, f);
            break;
        case 1:
            convert<double>(state, f);
            break;
        case 2:
        case 3:
            convert<StringData>(state, f);
            break;
        default:
            convert<BinaryData>(state, f);
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetLabel(names[kind]);
}

void BM_read_plain_object(benchmark::State& state)
{
    const int kind = int(state.range(0));
    Fixture f(kind);
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i)
            benchmark::DoNotOptimize(ObjectOps::get_property(f.ctx, f.holder, f.value_name));
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetLabel(names[kind]);
}

} // namespace

BENCHMARK(BM_convert)->DenseRange(0, 5);
BENCHMARK(BM_read_plain_object)->DenseRange(0, 5);
BENCHMARK_MAIN();
