// Sorting 100,000 rows by one key of each kind, against SQLite's ORDER BY on
// the same machine in the same run:
// - ours: a view of every row of a table applies a sort on one column (the
//   rows are found again, then ordered); SQLite steps through
//   SELECT rowid FROM t ORDER BY <column> in a read transaction;
// - the keys: an integer with ten values (many ties, which keep the rows'
//   table order), a double and a bool at random, and a unique string of 8 to
//   15 random lower-case letters (our strings sort by the Unicode collation,
//   SQLite's by bytes; for lower-case ASCII letters both give the same order).
// A key of any kind should sort in at most the string's time.
//
// And one view sorted again and again, as a view is after each commit, by an
// integer key (random values below 1,000,000) and by a text key ("item <n>",
// n random below 1,000,000), rows inserted in random order, at 12,000,
// 30,000, 100,000 and 400,000 rows: the CPU time per sort (the benchmark's
// thread, page faults included) and the page faults per sort (counter
// "faults"). The lists a sort builds are large enough here that fresh memory
// for each would fault in a page per 4 KiB. Sorts should fault in nothing
// once the view has sorted, and stay within 1.05x of fc83cc0, the release
// that kept them on the heap.
//
// Measured on 8 shared cores under a load of 9 to 24, the three builds run in
// turn 8 times: CPU us per sort, the best of the 8 and their median, and
// faults per sort. fc83cc0 kept the lists on the heap; 5080e7c mapped each
// list of 256 KB or more afresh in large pages for each sort; now each
// thread keeps them for its next sorts (since then the process keeps them
// for any thread's, within a budget; figures beside 5080e7c in
// bench_sort_memory_held.cpp).
//   key   rows     best: fc83cc0 5080e7c   now    median: fc83cc0 5080e7c   now    faults: fc83cc0 5080e7c  now
//   int    12,000            368     461    263                474     484    278              96      27    0
//   int    30,000            720   1,043    711                758   1,248    768               0      94    0
//   int   100,000          2,997   3,964  3,083              3,654   4,548  3,618               0     172    0
//   int   400,000         16,995  23,220 17,242             22,623  24,964 19,418               0     833  528
//   text   12,000            942   1,022    808              1,060   1,084    851             124      52    0
//   text   30,000          2,737   2,762  2,299              2,894   3,014  2,696             361      63    0
//   text  100,000         10,981  10,930  9,618             12,867  12,299 10,306           1,312     166    0
//   text  400,000         80,110  75,941 68,000            101,580  86,364 79,021           5,829     688  542
// The faults left at 400,000 rows are the view's run of its query, whose list
// of rows the heap trims and maps again; the sort's own lists fault in
// nothing (fc83cc0's large frees had raised the heap's trim threshold).
#include "bench/sqlite_harness.hpp"
#include "core/group/group.hpp"
#include "core/group/group_shared.hpp"
#include "core/group/in_ombix_history.hpp"
#include "core/query/query.hpp"
#include "core/query/table_view.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace ombix;

namespace {

constexpr size_t sort_rows = 100000;

struct SortKey {
    const char* label;
    size_t column;      // ours
    const char* select; // SQLite's
};
const SortKey sort_keys[] = {
    {"int of ten values", 0, "SELECT rowid FROM t ORDER BY i"},
    {"double", 1, "SELECT rowid FROM t ORDER BY d"},
    {"bool", 2, "SELECT rowid FROM t ORDER BY b"},
    {"string", 3, "SELECT rowid FROM t ORDER BY s"},
};

struct Rows {
    std::vector<int64_t> ints;
    std::vector<double> doubles;
    std::vector<bool> bools;
    std::vector<std::string> strings;
};

const Rows& rows()
{
    static const Rows r = [] {
        Rows r;
        std::mt19937_64 rng(42);
        for (size_t i = 0; i < sort_rows; ++i) {
            r.ints.push_back(int64_t(rng() % 10));
            r.doubles.push_back(double(rng() % 10000000) / 100);
            r.bools.push_back(rng() % 2 == 0);
            std::string s(8 + rng() % 8, 'a');
            for (char& c : s)
                c = char('a' + rng() % 26);
            r.strings.push_back(std::move(s));
        }
        return r;
    }();
    return r;
}

void BM_ombix_sort(benchmark::State& state)
{
    const SortKey& key = sort_keys[state.range(0)];
    const Rows& r = rows();
    bench::TempDir dir;
    std::unique_ptr<Replication> history = make_in_ombix_history(dir.path() + "/db.ombix");
    SharedGroup sg(*history);
    {
        Group& g = sg.begin_write();
        TableRef t = g.add_table("t");
        t->add_column(type_Int, "i");
        t->add_column(type_Double, "d");
        t->add_column(type_Bool, "b");
        t->add_column(type_String, "s");
        t->insert_empty_row(0, sort_rows);
        for (size_t i = 0; i < sort_rows; ++i) {
            t->set_int(0, i, r.ints[i]);
            t->set_double(1, i, r.doubles[i]);
            t->set_bool(2, i, r.bools[i]);
            t->set_string(3, i, StringData(r.strings[i]));
        }
        sg.commit();
    }
    Group& g = sg.begin_write();
    TableRef t = g.get_table_by_name("t");
    TableView view(Query(*t), 0, Table::npos, Table::npos);
    DescriptorOrdering ordering;
    ordering.append_sort(SortDescriptor(*t, {{key.column}}));
    for (auto _ : state) {
        view.apply_descriptor_ordering(ordering);
        benchmark::DoNotOptimize(view.get_source_ndx(0));
    }
    sg.rollback();
    state.SetItemsProcessed(int64_t(state.iterations() * sort_rows));
    state.SetLabel(key.label);
}

void BM_sqlite_sort(benchmark::State& state)
{
    const SortKey& key = sort_keys[state.range(0)];
    const Rows& r = rows();
    bench::TempDir dir;
    bench::SqliteDb db(dir.path() + "/db.sqlite");
    db.exec("CREATE TABLE t (i INTEGER, d REAL, b INTEGER, s TEXT)");
    db.insert_rows("INSERT INTO t VALUES (?, ?, ?, ?)", sort_rows, [&](bench::Statement& ins, size_t i) {
        ins.bind(1, r.ints[i]).bind(2, r.doubles[i]).bind(3, int64_t(r.bools[i])).bind(4, r.strings[i]);
    });
    db.exec("BEGIN");
    {
        bench::Statement sorted = db.prepare(key.select);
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
    db.exec("COMMIT");
    state.SetItemsProcessed(int64_t(state.iterations() * sort_rows));
    state.SetLabel(key.label);
}

long thread_minor_faults()
{
    rusage usage;
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

void BM_resort(benchmark::State& state)
{
    const bool text = state.range(0) == 1;
    const size_t n = size_t(state.range(1));
    TableRef t = Table::create();
    t->add_column(type_Int, "i");
    t->add_column(type_String, "s");
    t->insert_empty_row(0, n);
    std::mt19937_64 rng(n);
    for (size_t i = 0; i < n; ++i) {
        t->set_int(0, i, int64_t(rng() % 1000000));
        t->set_string(1, i, StringData("item " + std::to_string(rng() % 1000000)));
    }
    TableView view(Query(*t), 0, Table::npos, Table::npos);
    DescriptorOrdering ordering;
    ordering.append_sort(SortDescriptor(*t, {{text ? size_t(1) : size_t(0)}}));
    // The view's first sort, as when it is first shown.
    view.apply_descriptor_ordering(ordering);
    const long faults = thread_minor_faults();
    for (auto _ : state) {
        view.apply_descriptor_ordering(ordering);
        benchmark::DoNotOptimize(view.get_source_ndx(0));
    }
    state.counters["faults"] =
        benchmark::Counter(double(thread_minor_faults() - faults), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(int64_t(state.iterations() * n));
    state.SetLabel(text ? "text" : "int");
}

} // namespace

BENCHMARK(BM_ombix_sort)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_sort)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_resort)
    ->ArgsProduct({{0, 1}, {12000, 30000, 100000, 400000}})
    ->ArgNames({"text", "rows"})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
