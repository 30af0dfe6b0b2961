// Count and find-all of `a > x AND b == y` over 1,000,000 rows, against SQLite
// in memory on the same data, with and without an index on b.

#include "core/column/column_integer.hpp"
#include "core/query/query.hpp"
#include "core/table/table.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

using namespace ombix;

namespace {

constexpr size_t num_rows = 1000000;
constexpr int64_t x = 900; // a in [0, 1000): 10% pass
constexpr int64_t y = 7;   // b in [0, 100): 1% pass

struct Data {
    std::vector<int64_t> a, b;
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
    t->insert_empty_row(0, num_rows);
    for (size_t i = 0; i < num_rows; ++i) {
        t->set_int(0, i, data().a[i]);
        t->set_int(1, i, data().b[i]);
    }
    if (indexed)
        t->add_search_index(1);
    return t;
}

Table& table(bool indexed)
{
    static TableRef plain = make_table(false);
    static TableRef with_index = make_table(true);
    return indexed ? *with_index : *plain;
}

void check(int rc, sqlite3* db)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(sqlite3_errmsg(db));
}

sqlite3* make_db(bool indexed)
{
    sqlite3* db = nullptr;
    check(sqlite3_open(":memory:", &db), db);
    check(sqlite3_exec(db, "CREATE TABLE t (a INTEGER NOT NULL, b INTEGER NOT NULL)", nullptr, nullptr, nullptr), db);
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* ins = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?)", -1, &ins, nullptr), db);
    for (size_t i = 0; i < num_rows; ++i) {
        sqlite3_bind_int64(ins, 1, data().a[i]);
        sqlite3_bind_int64(ins, 2, data().b[i]);
        check(sqlite3_step(ins), db);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    if (indexed)
        check(sqlite3_exec(db, "CREATE INDEX tb ON t (b)", nullptr, nullptr, nullptr), db);
    return db;
}

sqlite3* db(bool indexed)
{
    static sqlite3* plain = make_db(false);
    static sqlite3* with_index = make_db(true);
    return indexed ? with_index : plain;
}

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
        n = rows.size();
        rows.destroy();
    }
    state.counters["matches"] = double(n);
}

void BM_sqlite_count(benchmark::State& state)
{
    sqlite3* d = db(state.range(0) != 0);
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(d, "SELECT count(*) FROM t WHERE a > ? AND b = ?", -1, &st, nullptr), d);
    int64_t n = 0;
    for (auto _ : state) {
        sqlite3_bind_int64(st, 1, x);
        sqlite3_bind_int64(st, 2, y);
        check(sqlite3_step(st), d);
        n = sqlite3_column_int64(st, 0);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    state.counters["matches"] = double(n);
}

void BM_sqlite_find_all(benchmark::State& state)
{
    sqlite3* d = db(state.range(0) != 0);
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(d, "SELECT rowid FROM t WHERE a > ? AND b = ?", -1, &st, nullptr), d);
    size_t n = 0;
    std::vector<int64_t> rows;
    for (auto _ : state) {
        rows.clear();
        sqlite3_bind_int64(st, 1, x);
        sqlite3_bind_int64(st, 2, y);
        while (sqlite3_step(st) == SQLITE_ROW)
            rows.push_back(sqlite3_column_int64(st, 0));
        sqlite3_reset(st);
        n = rows.size();
    }
    sqlite3_finalize(st);
    state.counters["matches"] = double(n);
}

} // namespace

// Argument: 0 without an index on b, 1 with one.
BENCHMARK(BM_ombix_count)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sqlite_count)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ombix_find_all)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sqlite_find_all)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
