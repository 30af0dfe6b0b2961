// Count and find-all of `a > x AND b == y` over 1,000,000 rows, against SQLite
// in memory on the same data, with and without an index on b; and the count of
// a range of a, `a >= lo AND a < hi`, beside a plain loop over the same values
// in a std::vector, the floor an integer condition is measured against.

#include "bench/sqlite_harness.hpp"
#include "core/column/column_integer.hpp"
#include "core/query/query.hpp"
#include "core/table/table.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

using namespace ombix;

namespace {

// Rows in every table and database here, and values in each vector the plain loop reads.
constexpr size_t num_rows = 1000000;
// The test is a > 900, so 901 to 999 pass: 99 values of 1000. With b drawn independently, a > x
// AND b == y keeps about 1,000,000 * 0.099 * 0.01 = 990 rows.
constexpr int64_t x = 900; // a in [0, 1000): 10% pass
constexpr int64_t y = 7;   // b in [0, 100): 1% pass
constexpr int64_t lo = 200, hi = 400; // a in [lo, hi): 20% pass

struct Data {
    std::vector<int64_t> a, b;
    // The seed is fixed, so each run draws the same rows. a and b take turns on one generator:
    // swapping the two draws or adding a third changes the data and the match counts.
    Data()
    {
        std::mt19937_64 rng(42);
        for (size_t i = 0; i < num_rows; ++i) {
            a.push_back(int64_t(rng() % 1000));
            b.push_back(int64_t(rng() % 100));
        }
    }
};

const Data& data()
{
    static const Data d;
    return d;
}

TableRef make_table(bool indexed)
{
    TableRef t = Table::create();
    t->add_column(type_Int, "a");
    t->add_column(type_Int, "b");
    // All rows are made empty in one call, then filled by index from the vectors, so row i holds
    // a[i] and b[i].
    t->insert_empty_row(0, num_rows);
    for (size_t i = 0; i < num_rows; ++i) {
        t->set_int(0, i, data().a[i]);
        t->set_int(1, i, data().b[i]);
    }
    if (indexed)
        t->add_search_index(1);
    return t;
}

// The first call builds both tables, whichever one is asked for. Callers therefore fetch their
// table before the timed loop.
Table& table(bool indexed)
{
    static TableRef plain = make_table(false);
    static TableRef with_index = make_table(true);
    return indexed ? *with_index : *plain;
}

std::unique_ptr<bench::SqliteDb> make_db(bool indexed)
{
    // Each ":memory:" connection is a database of its own, so the plain and the indexed one hold
    // separate copies of the rows.
    auto db = std::make_unique<bench::SqliteDb>(":memory:");
    db->exec("CREATE TABLE t (a INTEGER NOT NULL, b INTEGER NOT NULL)");
    db->insert_rows("INSERT INTO t VALUES (?, ?)", num_rows,
                    [](bench::Statement& ins, size_t i) { ins.bind(1, data().a[i]).bind(2, data().b[i]); });
    if (indexed)
        db->exec("CREATE INDEX tb ON t (b)");
    return db;
}

bench::SqliteDb& db(bool indexed)
{
    static auto plain = make_db(false);
    static auto with_index = make_db(true);
    return indexed ? *with_index : *plain;
}

// The query is built anew in each iteration, so its construction is part of the time. The SQLite
// counterpart prepares its statement once, before the loop, and only binds and runs it inside.
void BM_ombix_count(benchmark::State& state)
{
    Table& t = table(state.range(0) != 0);
    size_t n = 0;
    for (auto _ : state) {
        Query q(t);
        q.greater(0, x).equal(1, y);
        n = q.count();
        benchmark::DoNotOptimize(n);
    }
    state.counters["matches"] = double(n);
}

void BM_ombix_find_all(benchmark::State& state)
{
    Table& t = table(state.range(0) != 0);
    size_t n = 0;
    for (auto _ : state) {
        Column<int64_t> rows(Allocator::default_instance(), Column<int64_t>::create(Allocator::default_instance()));
        Query q(t);
        q.greater(0, x).equal(1, y);
        q.find_all(rows);
        // The size is read before destroy() gives up the column's storage. Making and destroying
        // the column both fall within the timed iteration.
        n = rows.size();
        rows.destroy();
    }
    state.counters["matches"] = double(n);
}

void BM_sqlite_count(benchmark::State& state)
{
    bench::Statement count = db(state.range(0) != 0).prepare("SELECT count(*) FROM t WHERE a > ? AND b = ?");
    int64_t n = 0;
    for (auto _ : state)
        n = count.bind(1, x).bind(2, y).scalar();
    state.counters["matches"] = double(n);
}

void BM_sqlite_find_all(benchmark::State& state)
{
    bench::Statement find = db(state.range(0) != 0).prepare("SELECT rowid FROM t WHERE a > ? AND b = ?");
    size_t n = 0;
    std::vector<int64_t> rows;
    for (auto _ : state) {
        // clear() keeps the vector's capacity, so later iterations push rows without growing it
        // again.
        rows.clear();
        find.bind(1, x).bind(2, y);
        while (find.step())
            rows.push_back(find.column_int64(0));
        // SQLite rejects binding to a statement that has been stepped and not reset, so this must
        // come before the next iteration binds.
        find.reset();
        n = rows.size();
    }
    state.counters["matches"] = double(n);
}

// Unlike BM_ombix_count, the query is built once outside the loop, and the time is that of count()
// alone.
void BM_ombix_count_range(benchmark::State& state)
{
    Table& t = table(false);
    Query q(t);
    q.greater_equal(0, lo).less(0, hi);
    size_t n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(n = q.count());
    state.counters["matches"] = double(n);
}

void BM_sqlite_count_range(benchmark::State& state)
{
    bench::Statement count = db(false).prepare("SELECT count(*) FROM t WHERE a >= ? AND a < ?");
    int64_t n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(n = count.bind(1, lo).bind(2, hi).scalar());
    state.counters["matches"] = double(n);
}

void BM_plain_loop_range(benchmark::State& state)
{
    const std::vector<int64_t>& a = data().a;
    size_t n = 0;
    for (auto _ : state) {
        n = 0;
        // Adds the condition as 0 or 1: 200 and 399 add 1, 400 adds 0. About 200,000 rows match.
        for (int64_t v : a)
            n += v >= lo && v < hi;
        // Without this the compiler could drop the passes whose n is overwritten by the next
        // iteration.
        benchmark::DoNotOptimize(n);
    }
    state.counters["matches"] = double(n);
}

} // namespace

BENCHMARK(BM_ombix_count_range)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sqlite_count_range)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_plain_loop_range)->Unit(benchmark::kMicrosecond);

// Argument: 0 without an index on b, 1 with one.
BENCHMARK(BM_ombix_count)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sqlite_count)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ombix_find_all)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sqlite_find_all)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
