// String conditions over 200,000 rows against SQLite in memory on the same
// data: LIKE (SQLite GLOB, which has the same wildcards), CONTAINS ignoring
// case (SQLite LIKE '%..%', which ignores ASCII case), and equality on a
// column of 50 distinct values, plain, indexed and enumerated. Then LIKE with
// many stars on one long text, where plain backtracking would never finish.

#include "bench/sqlite_harness.hpp"
#include "core/query/query.hpp"
#include "core/table/table.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace ombix;

namespace {

constexpr size_t num_rows = 200000;

struct Data {
    std::vector<std::string> text, tag;
    Data()
    {
        std::mt19937_64 rng(42);
        for (size_t i = 0; i < num_rows; ++i) {
            std::string s(5 + rng() % 16, ' ');
            for (char& c : s)
                c = char('a' + rng() % 10);
            text.push_back(s);
            tag.push_back("tag" + std::to_string(rng() % 50));
        }
    }
};

const Data& data()
{
    static const Data d;
    return d;
}

enum Layout { plain = 0, indexed = 1, enumerated = 2 };

/// Columns: 0 "text", 1 "tag" (indexed or enumerated by the layout).
Table& table(int layout)
{
    static TableRef tables[3];
    TableRef& t = tables[layout];
    if (!t) {
        t = Table::create();
        t->add_column(type_String, "text");
        t->add_column(type_String, "tag");
        t->insert_empty_row(0, num_rows);
        for (size_t i = 0; i < num_rows; ++i) {
            t->set_string(0, i, data().text[i]);
            t->set_string(1, i, data().tag[i]);
        }
        if (layout == indexed)
            t->add_search_index(1);
        if (layout == enumerated)
            t->optimize(); // only the tag column has few enough values
    }
    return *t;
}

bench::SqliteDb& db(bool with_index)
{
    static std::unique_ptr<bench::SqliteDb> dbs[2];
    std::unique_ptr<bench::SqliteDb>& d = dbs[with_index];
    if (!d) {
        d = std::make_unique<bench::SqliteDb>(":memory:");
        d->exec("CREATE TABLE t (text TEXT NOT NULL, tag TEXT NOT NULL)");
        d->insert_rows("INSERT INTO t VALUES (?, ?)", num_rows,
                       [](bench::Statement& ins, size_t i) { ins.bind(1, data().text[i]).bind(2, data().tag[i]); });
        if (with_index)
            d->exec("CREATE INDEX ttag ON t (tag)");
    }
    return *d;
}

int64_t sqlite_count(benchmark::State& state, bench::SqliteDb& d, const char* sql, const std::string& arg)
{
    bench::Statement count = d.prepare(sql);
    int64_t n = 0;
    for (auto _ : state)
        n = count.bind(1, arg).scalar();
    return n;
}

const std::string like_pattern = "*ab*cd*";
const std::string contains_needle = "AbC";
const std::string tag_value = "tag17";

void BM_ombix_like(benchmark::State& state)
{
    Table& t = table(plain);
    size_t n = 0;
    for (auto _ : state) {
        Query q(t);
        q.like(0, StringData(like_pattern));
        n = q.count();
    }
    state.counters["matches"] = double(n);
}

void BM_sqlite_glob(benchmark::State& state)
{
    state.counters["matches"] =
        double(sqlite_count(state, db(false), "SELECT count(*) FROM t WHERE text GLOB ?", like_pattern));
}

void BM_ombix_contains_ins(benchmark::State& state)
{
    Table& t = table(plain);
    size_t n = 0;
    for (auto _ : state) {
        Query q(t);
        q.contains(0, StringData(contains_needle), false);
        n = q.count();
    }
    state.counters["matches"] = double(n);
}

void BM_sqlite_like_contains(benchmark::State& state)
{
    state.counters["matches"] = double(
        sqlite_count(state, db(false), "SELECT count(*) FROM t WHERE text LIKE ?", "%" + contains_needle + "%"));
}

// Argument: 0 plain, 1 indexed, 2 enumerated.
void BM_ombix_equal(benchmark::State& state)
{
    Table& t = table(int(state.range(0)));
    size_t n = 0;
    for (auto _ : state) {
        Query q(t);
        q.equal(1, StringData(tag_value));
        n = q.count();
    }
    state.counters["matches"] = double(n);
}

// Argument: 0 without an index, 1 with one.
void BM_sqlite_equal(benchmark::State& state)
{
    state.counters["matches"] =
        double(sqlite_count(state, db(state.range(0) != 0), "SELECT count(*) FROM t WHERE tag = ?", tag_value));
}

// One text of a million bytes that holds no "b", and a pattern of 40 stars
// ending in "b".
void BM_ombix_like_many_stars(benchmark::State& state)
{
    static TableRef t = [] {
        TableRef r = Table::create();
        r->add_column(type_String, "s");
        r->insert_empty_row(0, 1);
        r->set_string(0, 0, std::string(1000000, 'a'));
        return r;
    }();
    std::string pattern;
    for (int i = 0; i < 40; ++i)
        pattern += "*a";
    pattern += "*b";
    size_t n = 0;
    for (auto _ : state) {
        Query q(*t);
        q.like(0, StringData(pattern));
        n = q.count();
    }
    state.counters["matches"] = double(n);
}

} // namespace

BENCHMARK(BM_ombix_like)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_glob)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ombix_contains_ins)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_like_contains)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ombix_equal)->Arg(plain)->Arg(indexed)->Arg(enumerated)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sqlite_equal)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ombix_like_many_stars)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
