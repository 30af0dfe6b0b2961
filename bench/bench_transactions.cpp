// Transaction costs of a shared session against SQLite (WAL, synchronous=FULL,
// prepared statements) on the same machine in the same run:
// - an empty read transaction opened and closed;
// - a write transaction changing one value, committed: with full durability
//   (header switch and syncs) and memory-only (no header switch, no sync).
// The row written here is one tagged integer in the group's top-level tables
// node; SQLite updates one row of a one-row table.
#include "bench/sqlite_harness.hpp"
#include "core/group/group.hpp"
#include "core/group/group_shared.hpp"
#include "core/group/in_ombix_history.hpp"
#include "core/table/table.hpp"

#include <benchmark/benchmark.h>

#include <string>

using namespace ombix;

namespace {

void prepare(SharedGroup& sg)
{
    Group& g = sg.begin_write();
    _impl::GroupFriend::get_table_names(g).add(StringData("t"));
    _impl::GroupFriend::get_tables(g).insert(0, 1);
    sg.commit();
}

void BM_ombix_read_transaction(benchmark::State& state)
{
    bench::TempDir dir;
    SharedGroup sg(dir.path() + "/db.ombix");
    prepare(sg);
    for (auto _ : state) {
        const Group& g = sg.begin_read();
        benchmark::DoNotOptimize(&g);
        sg.end_read();
    }
}

void BM_ombix_write_commit(benchmark::State& state)
{
    bench::TempDir dir;
    SharedGroup::OpenOptions options(state.range(0) ? Durability::mem_only : Durability::full);
    SharedGroup sg(dir.path() + "/db.ombix", false, options);
    prepare(sg);
    int64_t n = 0;
    for (auto _ : state) {
        Group& g = sg.begin_write();
        _impl::GroupFriend::get_tables(g).set(0, (++n << 1) | 1);
        sg.commit();
    }
}

// A write transaction with the in-file history (which stores each commit's
// record of its changes), memory-only: it sets the integer of `range(0)` rows
// of a table, at least 4 bytes of record a row, so that 20,000 rows make a
// record of more than 64 KiB, which the history stores in pieces.
void BM_ombix_write_commit_with_history(benchmark::State& state)
{
    bench::TempDir dir;
    const size_t rows = size_t(state.range(0));
    auto history = make_in_ombix_history(dir.path() + "/db.ombix");
    SharedGroup sg(*history, SharedGroup::OpenOptions(Durability::mem_only));
    {
        TableRef t = sg.begin_write().add_table("t");
        t->add_column(type_Int, "v");
        t->insert_empty_row(0, rows);
        sg.commit();
    }
    int64_t n = 0;
    for (auto _ : state) {
        TableRef t = sg.begin_write().get_table_by_name("t");
        ++n;
        for (size_t i = 0; i < rows; ++i)
            t->set_int(0, i, n);
        sg.commit();
    }
}

/// A SQLite file holding the one-row table "t".
struct Sqlite {
    bench::TempDir dir;
    bench::SqliteDb db{dir.path() + "/db.sqlite"};

    Sqlite()
    {
        db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)");
        db.exec("INSERT INTO t VALUES (1, 0)");
    }
};

// A read transaction that sees the database: BEGIN, reading the schema-free
// first page through a trivial prepared statement, COMMIT.
void BM_sqlite_read_transaction(benchmark::State& state)
{
    Sqlite sqlite;
    bench::Statement begin = sqlite.db.prepare("BEGIN");
    bench::Statement read = sqlite.db.prepare("SELECT v FROM t WHERE id = 1");
    bench::Statement commit = sqlite.db.prepare("COMMIT");
    for (auto _ : state) {
        begin.run();
        read.run();
        commit.run();
    }
}

void BM_sqlite_write_commit(benchmark::State& state)
{
    Sqlite sqlite;
    if (state.range(0))
        sqlite.db.exec("PRAGMA synchronous=OFF");
    bench::Statement begin = sqlite.db.prepare("BEGIN");
    bench::Statement update = sqlite.db.prepare("UPDATE t SET v = ? WHERE id = 1");
    bench::Statement commit = sqlite.db.prepare("COMMIT");
    int64_t n = 0;
    for (auto _ : state) {
        begin.run();
        update.bind(1, ++n).run();
        commit.run();
    }
}

} // unnamed namespace

BENCHMARK(BM_ombix_read_transaction);
BENCHMARK(BM_sqlite_read_transaction);
// Argument 0: full durability (SQLite synchronous=FULL); 1: memory-only
// (SQLite synchronous=OFF, the nearest it has to a commit without sync).
BENCHMARK(BM_ombix_write_commit)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sqlite_write_commit)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ombix_write_commit_with_history)->Arg(1)->Arg(100)->Arg(20000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
