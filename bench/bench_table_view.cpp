// Table and table-view costs against SQLite on the same machine in the same run:
// - bulk insert of 1,000,000 rows of (int, string, double) in one write
//   transaction, committed: ours through a session with the in-file history
//   (every change logged), SQLite in WAL mode with a prepared INSERT; both
//   with full durability (the commit's share is reported as commit_ms);
// - the sum of the integer column over those rows, in a read transaction;
// - sorting 100,000 rows by the string column: ours re-runs a view of every
//   row with the sort applied; SQLite steps through SELECT rowid ... ORDER BY.
// Strings are 8 to 15 random lower-case letters. Our strings sort by the
// Unicode collation, SQLite's by bytes (BINARY); for lower-case ASCII letters
// both give the same order.
#include "bench/sqlite_harness.hpp"
#include "core/group/group.hpp"
#include "core/group/group_shared.hpp"
#include "core/group/in_ombix_history.hpp"
#include "core/query/query.hpp"
#include "core/query/table_view.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace ombix;

namespace {

constexpr size_t bulk_rows = 1000000;
constexpr size_t sort_rows = 100000;
enum { col_int, col_string, col_double };

struct Rows {
    std::vector<int64_t> ints;
    std::vector<std::string> strings;
    std::vector<double> doubles;
};

const Rows& rows()
{
    static const Rows r = [] {
        Rows r;
        std::mt19937_64 rng(42);
        r.ints.reserve(bulk_rows);
        r.strings.reserve(bulk_rows);
        r.doubles.reserve(bulk_rows);
        for (size_t i = 0; i < bulk_rows; ++i) {
            r.ints.push_back(int64_t(rng() % 1000000));
            std::string s(8 + rng() % 8, 'a');
            for (char& c : s)
                c = char('a' + rng() % 26);
            r.strings.push_back(std::move(s));
            r.doubles.push_back(double(rng() % 100000) / 100);
        }
        return r;
    }();
    return r;
}

/// A session over a new file holding table "t" with the first `n` rows.
struct OmbixDb {
    bench::TempDir dir;
    std::unique_ptr<Replication> history = make_in_ombix_history(dir.path() + "/db.ombix");
    SharedGroup sg{*history};

    void create_table()
    {
        Group& g = sg.begin_write();
        TableRef t = g.add_table("t");
        t->add_column(type_Int, "i");
        t->add_column(type_String, "s");
        t->add_column(type_Double, "d");
        sg.commit();
    }
    /// Answers the seconds spent in the commit.
    double insert(size_t n)
    {
        const Rows& r = rows();
        Group& g = sg.begin_write();
        TableRef t = g.get_table_by_name("t");
        for (size_t i = 0; i < n; ++i) {
            t->insert_empty_row(i);
            t->set_int(col_int, i, r.ints[i]);
            t->set_string(col_string, i, StringData(r.strings[i]));
            t->set_double(col_double, i, r.doubles[i]);
        }
        const auto start = std::chrono::steady_clock::now();
        sg.commit();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

/// A SQLite file holding table "t".
struct SqliteDb {
    bench::TempDir dir;
    bench::SqliteDb db{dir.path() + "/db.sqlite"};

    SqliteDb() { db.exec("CREATE TABLE t (i INTEGER, s TEXT, d REAL)"); }
    /// Answers the seconds spent in the commit.
    double insert(size_t n)
    {
        const Rows& r = rows();
        return db.insert_rows("INSERT INTO t VALUES (?, ?, ?)", n, [&](bench::Statement& ins, size_t i) {
            ins.bind(1, r.ints[i]).bind(2, r.strings[i]).bind(3, r.doubles[i]);
        });
    }
};

void BM_ombix_bulk_insert(benchmark::State& state)
{
    rows();
    double commit_seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto db = std::make_unique<OmbixDb>();
        db->create_table();
        state.ResumeTiming();
        commit_seconds += db->insert(bulk_rows);
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * bulk_rows));
    state.counters["commit_ms"] = 1000 * commit_seconds / double(state.iterations());
}

void BM_sqlite_bulk_insert(benchmark::State& state)
{
    rows();
    double commit_seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto db = std::make_unique<SqliteDb>();
        state.ResumeTiming();
        commit_seconds += db->insert(bulk_rows);
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * bulk_rows));
    state.counters["commit_ms"] = 1000 * commit_seconds / double(state.iterations());
}

void BM_ombix_sum_int(benchmark::State& state)
{
    OmbixDb db;
    db.create_table();
    db.insert(bulk_rows);
    const Group& g = db.sg.begin_read();
    ConstTableRef t = g.get_table_by_name("t");
    for (auto _ : state)
        benchmark::DoNotOptimize(t->sum_int(col_int));
    db.sg.end_read();
}

void BM_sqlite_sum_int(benchmark::State& state)
{
    SqliteDb sqlite;
    sqlite.insert(bulk_rows);
    sqlite.db.exec("BEGIN");
    {
        bench::Statement sum = sqlite.db.prepare("SELECT SUM(i) FROM t");
        for (auto _ : state)
            benchmark::DoNotOptimize(sum.scalar());
    }
    sqlite.db.exec("COMMIT");
}

void BM_ombix_sort_by_string(benchmark::State& state)
{
    OmbixDb db;
    db.create_table();
    db.insert(sort_rows);
    Group& g = db.sg.begin_write();
    TableRef t = g.get_table_by_name("t");
    TableView view(Query(*t), 0, Table::npos, Table::npos);
    DescriptorOrdering by_string;
    by_string.append_sort(SortDescriptor(*t, {{col_string}}));
    for (auto _ : state) {
        view.apply_descriptor_ordering(by_string);
        benchmark::DoNotOptimize(view.get_source_ndx(0));
    }
    db.sg.rollback();
}

void BM_sqlite_sort_by_string(benchmark::State& state)
{
    SqliteDb sqlite;
    sqlite.insert(sort_rows);
    sqlite.db.exec("BEGIN");
    {
        bench::Statement sorted = sqlite.db.prepare("SELECT rowid FROM t ORDER BY s");
        for (auto _ : state) {
            int64_t first = 0;
            while (sorted.step()) {
                if (first == 0)
                    first = sorted.column_int64(0);
            }
            benchmark::DoNotOptimize(first);
            sorted.reset();
        }
    }
    sqlite.db.exec("COMMIT");
}

} // unnamed namespace

BENCHMARK(BM_ombix_bulk_insert)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_bulk_insert)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ombix_sum_int)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sqlite_sum_int)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ombix_sort_by_string)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_sort_by_string)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
