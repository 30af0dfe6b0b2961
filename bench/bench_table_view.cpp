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
#include "core/group/group.hpp"
#include "core/group/group_shared.hpp"
#include "core/group/in_ombix_history.hpp"
#include "core/query/query.hpp"
#include "core/query/table_view.hpp"
#include "core/util/file.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

using namespace ombix;

namespace {

constexpr size_t bulk_rows = 1000000;
constexpr size_t sort_rows = 100000;
enum { col_int, col_string, col_double };

struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/ombix_bench_view_XXXXXX";
        if (!::mkdtemp(tmpl))
            throw std::runtime_error("mkdtemp failed");
        path = tmpl;
    }
    ~TempDir() { util::remove_dir_recursive(path); }
};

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
    TempDir dir;
    std::unique_ptr<Replication> history = make_in_ombix_history(dir.path + "/db.ombix");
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

struct SqliteDb {
    TempDir dir;
    sqlite3* db = nullptr;

    SqliteDb()
    {
        if (sqlite3_open((dir.path + "/db.sqlite").c_str(), &db) != SQLITE_OK)
            throw std::runtime_error("sqlite3_open failed");
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
        exec("CREATE TABLE t (i INTEGER, s TEXT, d REAL)");
    }
    ~SqliteDb() { sqlite3_close(db); }
    void exec(const char* sql)
    {
        char* err = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : "sqlite3_exec failed";
            sqlite3_free(err);
            throw std::runtime_error(msg);
        }
    }
    sqlite3_stmt* prepare(const char* sql)
    {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK)
            throw std::runtime_error("sqlite3_prepare_v2 failed");
        return s;
    }
    /// Answers the seconds spent in the commit.
    double insert(size_t n)
    {
        const Rows& r = rows();
        exec("BEGIN");
        sqlite3_stmt* ins = prepare("INSERT INTO t VALUES (?, ?, ?)");
        for (size_t i = 0; i < n; ++i) {
            sqlite3_bind_int64(ins, 1, r.ints[i]);
            sqlite3_bind_text(ins, 2, r.strings[i].data(), int(r.strings[i].size()), SQLITE_STATIC);
            sqlite3_bind_double(ins, 3, r.doubles[i]);
            if (sqlite3_step(ins) != SQLITE_DONE)
                throw std::runtime_error("insert failed");
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        const auto start = std::chrono::steady_clock::now();
        exec("COMMIT");
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
    SqliteDb db;
    db.insert(bulk_rows);
    db.exec("BEGIN");
    sqlite3_stmt* sum = db.prepare("SELECT SUM(i) FROM t");
    for (auto _ : state) {
        if (sqlite3_step(sum) != SQLITE_ROW)
            throw std::runtime_error("sum failed");
        benchmark::DoNotOptimize(sqlite3_column_int64(sum, 0));
        sqlite3_reset(sum);
    }
    sqlite3_finalize(sum);
    db.exec("COMMIT");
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
    SqliteDb db;
    db.insert(sort_rows);
    db.exec("BEGIN");
    sqlite3_stmt* sorted = db.prepare("SELECT rowid FROM t ORDER BY s");
    for (auto _ : state) {
        int64_t first = 0;
        while (sqlite3_step(sorted) == SQLITE_ROW) {
            if (first == 0)
                first = sqlite3_column_int64(sorted, 0);
        }
        benchmark::DoNotOptimize(first);
        sqlite3_reset(sorted);
    }
    sqlite3_finalize(sorted);
    db.exec("COMMIT");
}

} // unnamed namespace

BENCHMARK(BM_ombix_bulk_insert)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_bulk_insert)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ombix_sum_int)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sqlite_sum_int)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ombix_sort_by_string)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_sort_by_string)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
