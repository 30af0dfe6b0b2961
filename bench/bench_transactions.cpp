// Transaction costs of a shared session against SQLite (WAL, synchronous=FULL,
// prepared statements) on the same machine in the same run:
// - an empty read transaction opened and closed;
// - a write transaction changing one value, committed: with full durability
//   (header switch and syncs) and memory-only (no header switch, no sync).
// The row written here is one tagged integer in the group's top-level tables
// node; SQLite updates one row of a one-row table.
#include "core/group/group.hpp"
#include "core/group/group_shared.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unistd.h>

using namespace ombix;

namespace {

struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/ombix_bench_tx_XXXXXX";
        if (!::mkdtemp(tmpl))
            throw std::runtime_error("mkdtemp failed");
        path = tmpl;
    }
    ~TempDir()
    {
        util::remove_dir_recursive(path);
    }
};

void prepare(SharedGroup& sg)
{
    Group& g = sg.begin_write();
    _impl::GroupFriend::get_table_names(g).add(StringData("t"));
    _impl::GroupFriend::get_tables(g).insert(0, 1);
    sg.commit();
}

void BM_ombix_read_transaction(benchmark::State& state)
{
    TempDir dir;
    SharedGroup sg(dir.path + "/db.ombix");
    prepare(sg);
    for (auto _ : state) {
        const Group& g = sg.begin_read();
        benchmark::DoNotOptimize(&g);
        sg.end_read();
    }
}

void BM_ombix_write_commit(benchmark::State& state)
{
    TempDir dir;
    SharedGroup::OpenOptions options(state.range(0) ? Durability::mem_only : Durability::full);
    SharedGroup sg(dir.path + "/db.ombix", false, options);
    prepare(sg);
    int64_t n = 0;
    for (auto _ : state) {
        Group& g = sg.begin_write();
        _impl::GroupFriend::get_tables(g).set(0, (++n << 1) | 1);
        sg.commit();
    }
}

struct Sqlite {
    sqlite3* db = nullptr;
    explicit Sqlite(const std::string& path)
    {
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
            throw std::runtime_error("sqlite3_open failed");
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
        exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)");
        exec("INSERT INTO t VALUES (1, 0)");
    }
    ~Sqlite()
    {
        sqlite3_close(db);
    }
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
    static void step(sqlite3_stmt* s)
    {
        int rc = sqlite3_step(s);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW)
            throw std::runtime_error("sqlite3_step failed");
        sqlite3_reset(s);
    }
};

// A read transaction that sees the database: BEGIN, reading the schema-free
// first page through a trivial prepared statement, COMMIT.
void BM_sqlite_read_transaction(benchmark::State& state)
{
    TempDir dir;
    Sqlite db(dir.path + "/db.sqlite");
    sqlite3_stmt* begin = db.prepare("BEGIN");
    sqlite3_stmt* read = db.prepare("SELECT v FROM t WHERE id = 1");
    sqlite3_stmt* commit = db.prepare("COMMIT");
    for (auto _ : state) {
        Sqlite::step(begin);
        Sqlite::step(read);
        Sqlite::step(commit);
    }
    sqlite3_finalize(begin);
    sqlite3_finalize(read);
    sqlite3_finalize(commit);
}

void BM_sqlite_write_commit(benchmark::State& state)
{
    TempDir dir;
    Sqlite db(dir.path + "/db.sqlite");
    if (state.range(0))
        db.exec("PRAGMA synchronous=OFF");
    sqlite3_stmt* begin = db.prepare("BEGIN");
    sqlite3_stmt* update = db.prepare("UPDATE t SET v = ? WHERE id = 1");
    sqlite3_stmt* commit = db.prepare("COMMIT");
    int64_t n = 0;
    for (auto _ : state) {
        Sqlite::step(begin);
        sqlite3_bind_int64(update, 1, ++n);
        Sqlite::step(update);
        Sqlite::step(commit);
    }
    sqlite3_finalize(begin);
    sqlite3_finalize(update);
    sqlite3_finalize(commit);
}

} // unnamed namespace

BENCHMARK(BM_ombix_read_transaction);
BENCHMARK(BM_sqlite_read_transaction);
// Argument 0: full durability (SQLite synchronous=FULL); 1: memory-only
// (SQLite synchronous=OFF, the nearest it has to a commit without sync).
BENCHMARK(BM_ombix_write_commit)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sqlite_write_commit)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
