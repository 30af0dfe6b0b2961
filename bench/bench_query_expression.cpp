// Count of `a > 900` over 1,000,000 rows through a query expression, against
// the native integer condition and a plain loop over the same values; and of
// `link.v > 900` through one link step, against a plain loop following the
// same links. "allocs" counts the allocations of one count: a constant number,
// however many rows are scanned.

#include "core/group/group.hpp"
#include "core/query/query.hpp"
#include "core/query/query_columns.hpp"
#include "core/query/query_compare.hpp"
#include "core/table/table.hpp"
#include "core/util/file.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <stdlib.h>

namespace {
// Constant-initialised, so it is ready for allocations made by static constructors before main. It
// is atomic because operator new may be called on several threads at once.
std::atomic<uint64_t> g_allocations{0};
}

// Replaces the global operator new for the whole program. The default array form forwards here and
// is counted too; direct calls to malloc are not.
void* operator new(size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure here, so a request for zero bytes
    // asks for one.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

// The replaced operator new takes its memory from malloc, so free is the
// matching release (the compiler cannot see that).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept
{
    std::free(p);
}

// The sized form must release the same way as the one above; free needs no size.
void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}
#pragma GCC diagnostic pop

using namespace ombix;

namespace {

constexpr size_t num_rows = 1000000;
constexpr size_t num_targets = 1000;
// The test is strict: 901 to 999 pass, about 99,000 rows of a. Through the link, the share depends
// on which of the 1,000 target values pass.
constexpr int64_t x = 900; // values in [0, 1000): 10% pass

// Column indexes in origin, which must follow the order the constructor adds the columns: a is 0,
// link is 1.
enum Col : size_t { c_a, c_link };

struct Data {
    std::vector<int64_t> a;
    std::vector<size_t> link;
    std::vector<int64_t> v;
    std::string dir;
    std::unique_ptr<Group> group;
    TableRef origin;

    Data()
    {
        std::mt19937_64 rng(42);
        for (size_t i = 0; i < num_rows; ++i) {
            a.push_back(int64_t(rng() % 1000));
            // A row number below num_targets, so it serves both as an index into v and as the
            // target row given to set_link.
            link.push_back(size_t(rng() % num_targets));
        }
        for (size_t i = 0; i < num_targets; ++i)
            v.push_back(int64_t(rng() % 1000));

        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/ombix_bench_expr_XXXXXX";
        dir = ::mkdtemp(tmpl);
        group = std::make_unique<Group>(dir + "/g.ombix", nullptr, Group::mode_ReadWrite);
        origin = group->add_table("origin");
        TableRef target = group->add_table("target");
        target->add_column(type_Int, "v");
        // The target rows are made and filled before any origin row links to them.
        target->insert_empty_row(0, num_targets);
        for (size_t i = 0; i < num_targets; ++i)
            target->set_int(0, i, v[i]);
        origin->add_column(type_Int, "a");
        origin->add_column_link(type_Link, "link", *target);
        origin->insert_empty_row(0, num_rows);
        for (size_t i = 0; i < num_rows; ++i) {
            origin->set_int(c_a, i, a[i]);
            origin->set_link(c_link, i, link[i]);
        }
    }
    ~Data()
    {
        // Members are destroyed only after this body ends, so the table reference and then the
        // group are released by hand before the folder holding their file is removed.
        origin.reset();
        group.reset();
        util::remove_dir_recursive(dir);
    }
};

Data& data()
{
    static Data d;
    return d;
}

// Times count() on a query the caller has already built. The reported allocations are the
// difference across the last iteration's count, taken from a counter the whole process shares, so
// allocations made meanwhile on another thread would be included.
void run_count(benchmark::State& state, Query& q)
{
    size_t n = 0;
    uint64_t allocations = 0;
    for (auto _ : state) {
        // Relaxed order is enough: only the number is used, and no other data is published through
        // it.
        const uint64_t before = g_allocations.load(std::memory_order_relaxed);
        n = q.count();
        allocations = g_allocations.load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(n);
    }
    state.counters["matches"] = double(n);
    state.counters["allocs"] = double(allocations);
    // Items are origin rows, so the rate reads as rows scanned per second and can be compared
    // across all five benchmarks.
    state.SetItemsProcessed(int64_t(state.iterations() * num_rows));
}

void native_node(benchmark::State& state)
{
    Query q(*data().origin);
    q.greater(c_a, x);
    run_count(state, q);
}

// Builds a > 900 as a tree: Compare takes the column as its left operand and the constant as its
// right. Ownership passes inward through the unique_ptrs, ending with the query.
void expression(benchmark::State& state)
{
    Table& t = *data().origin;
    Query q(std::make_unique<Compare<Greater, long long>>(
        std::make_unique<Columns<long long>>(t.column_operand<long long>(c_a)),
        std::make_unique<Value<long long>>(x)));
    run_count(state, q);
}

void plain_loop(benchmark::State& state)
{
    const std::vector<int64_t>& a = data().a;
    size_t n = 0;
    for (auto _ : state) {
        n = 0;
        for (int64_t value : a)
            n += value > x;
        benchmark::DoNotOptimize(n);
    }
    state.counters["matches"] = double(n);
    state.SetItemsProcessed(int64_t(state.iterations() * num_rows));
}

void link_expression(benchmark::State& state)
{
    Table& t = *data().origin;
    // The 0 is column v of the target table, reached through the link; it is not c_a, though the
    // number is the same.
    Query q(std::make_unique<Compare<Greater, long long>>(
        std::make_unique<Columns<long long>>(t.link(c_link).column_operand<long long>(0)),
        std::make_unique<Value<long long>>(x)));
    run_count(state, q);
}

void link_plain_loop(benchmark::State& state)
{
    const Data& d = data();
    size_t n = 0;
    for (auto _ : state) {
        n = 0;
        // Each row costs a second read, from v at the linked index; for a link of 5 the value
        // tested is v[5].
        for (size_t target : d.link)
            n += d.v[target] > x;
        benchmark::DoNotOptimize(n);
    }
    state.counters["matches"] = double(n);
    state.SetItemsProcessed(int64_t(state.iterations() * num_rows));
}

BENCHMARK(plain_loop)->Unit(benchmark::kMillisecond);
BENCHMARK(native_node)->Unit(benchmark::kMillisecond);
BENCHMARK(expression)->Unit(benchmark::kMillisecond);
BENCHMARK(link_plain_loop)->Unit(benchmark::kMillisecond);
BENCHMARK(link_expression)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
