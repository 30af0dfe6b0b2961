// Parse time of query strings: typical predicates and a chain of 1,000 OR
// terms, in microseconds per query and bytes per second. SQLite preparing the
// first predicate as a SELECT (parse and plan, no execution) is the yardstick;
// it refuses the chain (its expressions nest at most 1,000 deep).

#include "core/parser/parser.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace {

const char* const typical[] = {
    "age > 30 AND name BEGINSWITH 'A'",
    "name ==[c] 'John' && (age >= 18 || guardian.age >= 18) SORT(name ASC, age DESC)",
    "ANY dogs.name BEGINSWITH[c] 'r' && SUBQUERY(dogs, $d, $d.age > 5 && $d.name != 'x').@count > 1",
    "created > 2017-12-31@23:59:59 && data == B64\"SGVsbG8=\" && id IN $0 && dogs.@avg.age < 4.5",
};

std::string or_chain(const char* equals, const char* separator)
{
    std::string query;
    for (int i = 0; i < 1000; ++i)
        query += (i ? separator : "") + std::string(equals) + std::to_string(i);
    return query;
}

void parse_query(benchmark::State& state, const std::string& query)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(ombix::parser::parse(query));
    state.SetBytesProcessed(int64_t(state.iterations() * query.size()));
}

void BM_parse_typical(benchmark::State& state)
{
    parse_query(state, typical[state.range(0)]);
}
BENCHMARK(BM_parse_typical)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

void BM_parse_or_chain_1000(benchmark::State& state)
{
    parse_query(state, or_chain("id == ", " || "));
}
BENCHMARK(BM_parse_or_chain_1000)->Unit(benchmark::kMicrosecond);

void sqlite_prepare(benchmark::State& state, const std::string& where)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK ||
        sqlite3_exec(db, "CREATE TABLE t(id INTEGER, age INTEGER, name TEXT)", nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error("sqlite setup");
    const std::string sql = "SELECT * FROM t WHERE " + where;
    for (auto _ : state) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()), &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * where.size()));
    sqlite3_close(db);
}

void BM_sqlite_prepare_typical(benchmark::State& state)
{
    sqlite_prepare(state, "age > 30 AND name LIKE 'A%'");
}
BENCHMARK(BM_sqlite_prepare_typical)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
