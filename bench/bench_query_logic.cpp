// Counts of OR, NOT, double, two-column and timestamp conditions over 1,000,000
// rows, and the sum and maximum of a double column, each against a plain loop
// over std::vector holding the same data.

#include "core/column/column_basic.hpp"
#include "core/query/query.hpp"
#include "core/table/table.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

using namespace ombix;

namespace {

constexpr size_t num_rows = 1000000;

// Column by column the same values that table() copies. a is 0 to 999, b is 0 to 99, f and g are 0
// to 0.999 in steps of 0.001, and t is in whole seconds below 100,000.
struct Data {
    std::vector<int64_t> a, b;
    std::vector<double> f, g;
    std::vector<int64_t> t;
    Data()
    {
        std::mt19937_64 rng(42);
        for (size_t i = 0; i < num_rows; ++i) {
            a.push_back(int64_t(rng() % 1000));
            b.push_back(int64_t(rng() % 100));
            f.push_back(double(rng() % 1000) / 1000);
            g.push_back(double(rng() % 1000) / 1000);
            t.push_back(int64_t(rng() % 100000));
        }
    }
};

const Data& data()
{
    static const Data d;
    return d;
}

// Built once from data() and held by the static reference, so the returned table stays valid for
// the whole run. Columns are numbered a 0, b 1, f 2, g 3 and t 4, and the cases use these numbers.
Table& table()
{
    static TableRef t = [] {
        TableRef t = Table::create();
        t->add_column(type_Int, "a");
        t->add_column(type_Int, "b");
        t->add_column(type_Double, "f");
        t->add_column(type_Double, "g");
        t->add_column(type_Timestamp, "t");
        t->insert_empty_row(0, num_rows);
        for (size_t i = 0; i < num_rows; ++i) {
            t->set_int(0, i, data().a[i]);
            t->set_int(1, i, data().b[i]);
            t->set_double(2, i, data().f[i]);
            t->set_double(3, i, data().g[i]);
            // The nanoseconds are 0, so the plain loop can compare the seconds alone.
            t->set_timestamp(4, i, Timestamp(data().t[i], 0));
        }
        return t;
    }();
    return *t;
}

// plain is a bare function pointer, so its lambdas cannot capture; each fetches data() itself and
// hands a reference to the inner lambda.
struct Case {
    std::function<void(Query&)> build;
    size_t (*plain)();
};

// A template, so each condition gets its own loop into which the compiler can inline it.
template <class F>
size_t plain_count(F&& f)
{
    size_t n = 0;
    for (size_t i = 0; i < num_rows; ++i)
        n += f(i) ? 1 : 0;
    return n;
}

// Case 0 shows the expected share: 99 of 1000 values of a match and 1 of 100 of b, together about
// 10.8 percent of the rows.
const std::vector<Case>& cases()
{
    static const std::vector<Case> c = {
        // 0: a > 900 OR b == 7
        {[](Query& q) { q.greater(0, 900).Or().equal(1, 7); },
         [] { return plain_count([&d = data()](size_t i) { return d.a[i] > 900 || d.b[i] == 7; }); }},
        // 1: NOT b == 7
        {[](Query& q) { q.Not().equal(1, 7); },
         [] { return plain_count([&d = data()](size_t i) { return !(d.b[i] == 7); }); }},
        // 2: f > 0.9
        {[](Query& q) { q.greater(2, 0.9); },
         [] { return plain_count([&d = data()](size_t i) { return d.f[i] > 0.9; }); }},
        // 3: f < g
        {[](Query& q) { q.less_double(2, 3); },
         [] { return plain_count([&d = data()](size_t i) { return d.f[i] < d.g[i]; }); }},
        // 4: a < b
        {[](Query& q) { q.less_int(0, 1); },
         [] { return plain_count([&d = data()](size_t i) { return d.a[i] < d.b[i]; }); }},
        // 5: t >= T90000:0
        {[](Query& q) { q.greater_equal(4, Timestamp(90000, 0)); },
         [] { return plain_count([&d = data()](size_t i) { return d.t[i] >= 90000; }); }},
    };
    return c;
}

void BM_ombix_count(benchmark::State& state)
{
    Table& t = table();
    Query q(t);
    // The conditions are added once, outside the timed loop.
    cases()[size_t(state.range(0))].build(q);
    for (auto _ : state)
        benchmark::DoNotOptimize(q.count());
}

void BM_plain_count(benchmark::State& state)
{
    // Fills the data now; otherwise the first timed pass would do it.
    data();
    const auto plain = cases()[size_t(state.range(0))].plain;
    for (auto _ : state)
        benchmark::DoNotOptimize(plain());
}

void BM_ombix_double_aggregates(benchmark::State& state)
{
    // The cast is unchecked and holds because column 2 was added as a double.
    const auto& column = static_cast<const Column<double>&>(table().get_column_base(2));
    for (auto _ : state) {
        benchmark::DoNotOptimize(column.sum());
        benchmark::DoNotOptimize(column.maximum());
    }
}

void BM_plain_double_aggregates(benchmark::State& state)
{
    const std::vector<double>& f = data().f;
    for (auto _ : state) {
        double sum = 0;
        // Below every value of f, so the first element replaces it.
        double max = -1;
        for (double v : f) {
            sum += v;
            if (max < v)
                max = v;
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(max);
    }
}

} // namespace

// The upper end is the index of the last case and is written by hand, so a new case needs both
// ranges raised.
BENCHMARK(BM_ombix_count)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_count)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ombix_double_aggregates)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_double_aggregates)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
