// Lookups by id through the query language, as an app finds one object (or
// a few) by a number: the text "id == $0" with a new id each time, parsed,
// built and run, the matching row read. The same ids are held twice, once in
// an indexed column: at 10,000, 100,000 and 1,000,000 rows, the indexed
// lookup against the unindexed one, and beside them `find_first_int` on the
// indexed column, the floor a lookup through the index is measured against.
// The "OR" case looks three ids up in one query.
//
// And the search alone, as a live list re-reads it (its `length` a count, its
// first object a find, its rows a find-all) of a query built once from the
// text: 64 such queries of different ids taken in turn, of one id and of
// three ("a == 1 || a == 2 || a == 3", as the text builds them), each against
// `find_first_int`.
//
// And the first search of a query just built from the text, as a filtered
// list's first read runs it: one id, at 10,000 to 4,000,000 rows, each
// against `find_first_int` at the same size.
//
// Beside them SQLite on the same rows with CREATE INDEX on the id (WAL,
// prepared statements, the file already read): the same count, find (LIMIT 1),
// find-all and IN of three ids, each of an id taken in turn.

#include "bench/sqlite_harness.hpp"
#include "core/group/group.hpp"
#include "core/parser/argument_list.hpp"
#include "core/query/query.hpp"
#include "core/query/table_view.hpp"
#include "core/table/table.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/query_text.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

using namespace ombix;

namespace {

enum { col_id, col_id_indexed, col_title };

struct Data {
    bench::TempDir dir;
    std::unique_ptr<Group> group;
    TableRef items;
    Schema schema;

    explicit Data(size_t rows)
    {
        group = std::make_unique<Group>(dir.path() + "/g.ombix", nullptr, Group::mode_ReadWrite);
        items = group->add_table(ObjectStore::table_name_for_object_type("Item"));
        items->add_column(type_Int, "id");
        items->add_column(type_Int, "idIndexed");
        items->add_column(type_String, "title");
        items->add_search_index(col_id_indexed);
        // Ids in shuffled order, as objects created over time by several
        // devices would hold them.
        std::vector<int64_t> ids(rows);
        for (size_t i = 0; i < rows; ++i)
            ids[i] = int64_t(i) * 7 + 1;
        std::shuffle(ids.begin(), ids.end(), std::mt19937_64(42));
        items->insert_empty_row(0, rows);
        for (size_t i = 0; i < rows; ++i) {
            items->set_int(col_id, i, ids[i]);
            items->set_int(col_id_indexed, i, ids[i]);
            items->set_string(col_title, i, "item " + std::to_string(i));
        }
        schema = ObjectStore::schema_from_group(*group);
    }

    /// An id some row holds.
    int64_t id(std::mt19937_64& rng) const { return int64_t(rng() % items->size()) * 7 + 1; }
};

Data& data(size_t rows)
{
    static std::map<size_t, std::unique_ptr<Data>> made;
    std::unique_ptr<Data>& d = made[rows];
    if (!d)
        d = std::make_unique<Data>(rows);
    return *d;
}

/// Looks one id up by `text` per iteration and reads the row found.
void lookup(benchmark::State& state, const std::string& text, size_t column)
{
    Data& d = data(size_t(state.range(0)));
    std::mt19937_64 rng(7);
    for (auto _ : state) {
        const int64_t id = d.id(rng);
        query_builder::ArgumentList arguments{id};
        TableView found(query_from_text(*d.items, d.schema, text, &arguments).query);
        if (found.size() != 1 || d.items->get_int(column, size_t(found.get_source_ndx(0))) != id)
            throw std::runtime_error("the lookup did not find its row");
    }
}

void BM_lookup_indexed(benchmark::State& state)
{
    lookup(state, "idIndexed == $0", col_id_indexed);
}
void BM_lookup_unindexed(benchmark::State& state)
{
    lookup(state, "id == $0", col_id);
}

/// Three ids in one query.
void lookup_three(benchmark::State& state, const std::string& name)
{
    Data& d = data(size_t(state.range(0)));
    std::mt19937_64 rng(7);
    const std::string text = name + " == $0 OR " + name + " == $1 OR " + name + " == $2";
    for (auto _ : state) {
        query_builder::ArgumentList arguments{d.id(rng), d.id(rng), d.id(rng)};
        TableView found(query_from_text(*d.items, d.schema, text, &arguments).query);
        if (found.size() == 0 || found.size() > 3)
            throw std::runtime_error("the lookup did not find its rows");
    }
}

void BM_lookup_three_indexed(benchmark::State& state)
{
    lookup_three(state, "idIndexed");
}
void BM_lookup_three_unindexed(benchmark::State& state)
{
    lookup_three(state, "id");
}

enum class Search { count, find, find_all };

/// Runs `search` per iteration over 64 queries of `ids` ids each, built once.
void search_built(benchmark::State& state, const std::string& name, size_t ids, Search search)
{
    Data& d = data(size_t(state.range(0)));
    std::mt19937_64 rng(7);
    std::string text;
    for (size_t i = 0; i < ids; ++i)
        text += (i == 0 ? "" : " OR ") + name + " == $" + std::to_string(i);
    std::vector<Query> queries;
    for (int q = 0; q < 64; ++q) {
        const int64_t a = d.id(rng), b = d.id(rng), c = d.id(rng);
        query_builder::ArgumentList arguments = ids == 1 ? query_builder::ArgumentList{a}
                                                         : query_builder::ArgumentList{a, b, c};
        queries.push_back(query_from_text(*d.items, d.schema, text, &arguments).query);
    }
    Column<int64_t> rows(Allocator::default_instance(), Column<int64_t>::create(Allocator::default_instance()));
    size_t q = 0;
    for (auto _ : state) {
        Query& query = queries[q++ % queries.size()];
        size_t found = 0;
        switch (search) {
            case Search::count:
                found = query.count();
                break;
            case Search::find:
                found = query.find() == Query::npos ? 0 : 1;
                break;
            case Search::find_all:
                rows.clear(rows.size(), false);
                query.find_all(rows);
                found = rows.size();
                break;
        }
        if (found == 0 || found > ids)
            throw std::runtime_error("the search did not find its rows");
    }
    rows.destroy();
}

void BM_count_indexed(benchmark::State& state)
{
    search_built(state, "idIndexed", 1, Search::count);
}
void BM_count_unindexed(benchmark::State& state)
{
    search_built(state, "id", 1, Search::count);
}
void BM_find_indexed(benchmark::State& state)
{
    search_built(state, "idIndexed", 1, Search::find);
}
void BM_find_all_indexed(benchmark::State& state)
{
    search_built(state, "idIndexed", 1, Search::find_all);
}
void BM_count_three_indexed(benchmark::State& state)
{
    search_built(state, "idIndexed", 3, Search::count);
}
void BM_count_three_unindexed(benchmark::State& state)
{
    search_built(state, "id", 3, Search::count);
}
void BM_find_three_indexed(benchmark::State& state)
{
    search_built(state, "idIndexed", 3, Search::find);
}
void BM_find_all_three_indexed(benchmark::State& state)
{
    search_built(state, "idIndexed", 3, Search::find_all);
}

/// Builds a query of one id from the text per iteration and times its first
/// `search` alone, by the clock (pausing the benchmark's timer would cost more
/// than the search).
void search_fresh(benchmark::State& state, Search search)
{
    Data& d = data(size_t(state.range(0)));
    std::mt19937_64 rng(7);
    Column<int64_t> rows(Allocator::default_instance(), Column<int64_t>::create(Allocator::default_instance()));
    for (auto _ : state) {
        query_builder::ArgumentList arguments{d.id(rng)};
        Query query = query_from_text(*d.items, d.schema, "idIndexed == $0", &arguments).query;
        rows.clear(rows.size(), false);
        const auto started = std::chrono::steady_clock::now();
        size_t found = 0;
        switch (search) {
            case Search::count:
                found = query.count();
                break;
            case Search::find:
                found = query.find() == Query::npos ? 0 : 1;
                break;
            case Search::find_all:
                query.find_all(rows);
                found = rows.size();
                break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        if (found != 1)
            throw std::runtime_error("the search did not find its row");
    }
    rows.destroy();
}

void BM_fresh_count_indexed(benchmark::State& state)
{
    search_fresh(state, Search::count);
}
void BM_fresh_find_indexed(benchmark::State& state)
{
    search_fresh(state, Search::find);
}
void BM_fresh_find_all_indexed(benchmark::State& state)
{
    search_fresh(state, Search::find_all);
}

/// The same rows in SQLite, the id indexed.
struct SqliteData {
    bench::TempDir dir;
    bench::SqliteDb db{dir.path() + "/s.db"};
    size_t rows;

    explicit SqliteData(size_t n)
        : rows(n)
    {
        db.exec("CREATE TABLE items (id INTEGER NOT NULL, title TEXT NOT NULL)");
        Data& d = data(n);
        db.insert_rows("INSERT INTO items (id, title) VALUES (?, ?)", n, [&](bench::Statement& insert, size_t i) {
            insert.bind(1, d.items->get_int(col_id, i));
            const StringData title = d.items->get_string(col_title, i);
            insert.bind(2, std::string_view(title.data(), title.size()));
        });
        db.exec("CREATE INDEX items_id ON items (id)");
        db.exec("ANALYZE");
    }
};

SqliteData& sqlite_data(size_t rows)
{
    static std::map<size_t, std::unique_ptr<SqliteData>> made;
    std::unique_ptr<SqliteData>& d = made[rows];
    if (!d)
        d = std::make_unique<SqliteData>(rows);
    return *d;
}

/// Runs `sql` per iteration with `ids` ids bound, the rows it gives counted.
void search_sqlite(benchmark::State& state, const char* sql, size_t ids, bool counts)
{
    const size_t n = size_t(state.range(0));
    SqliteData& s = sqlite_data(n);
    Data& d = data(n);
    std::mt19937_64 rng(7);
    bench::Statement statement = s.db.prepare(sql);
    for (auto _ : state) {
        for (size_t i = 0; i < ids; ++i)
            statement.bind(int(i + 1), d.id(rng));
        size_t found = 0;
        if (counts) {
            found = size_t(statement.scalar());
        }
        else {
            while (statement.step())
                ++found;
            statement.reset();
        }
        if (found == 0 || found > ids)
            throw std::runtime_error("the search did not find its rows");
    }
}

void BM_sqlite_count(benchmark::State& state)
{
    search_sqlite(state, "SELECT count(*) FROM items WHERE id = ?", 1, true);
}
void BM_sqlite_find(benchmark::State& state)
{
    search_sqlite(state, "SELECT rowid FROM items WHERE id = ? LIMIT 1", 1, false);
}
void BM_sqlite_find_all(benchmark::State& state)
{
    search_sqlite(state, "SELECT rowid FROM items WHERE id = ?", 1, false);
}
void BM_sqlite_count_three(benchmark::State& state)
{
    search_sqlite(state, "SELECT count(*) FROM items WHERE id IN (?, ?, ?)", 3, true);
}
void BM_sqlite_find_three(benchmark::State& state)
{
    search_sqlite(state, "SELECT rowid FROM items WHERE id IN (?, ?, ?) LIMIT 1", 3, false);
}
void BM_sqlite_find_all_three(benchmark::State& state)
{
    search_sqlite(state, "SELECT rowid FROM items WHERE id IN (?, ?, ?)", 3, false);
}

void BM_find_first_int(benchmark::State& state)
{
    Data& d = data(size_t(state.range(0)));
    std::mt19937_64 rng(7);
    for (auto _ : state) {
        const size_t row = d.items->find_first_int(col_id_indexed, d.id(rng));
        if (row == size_t(-1))
            throw std::runtime_error("find_first_int did not find its row");
        benchmark::DoNotOptimize(row);
    }
}

} // namespace

BENCHMARK(BM_lookup_indexed)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_lookup_unindexed)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_lookup_three_indexed)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_lookup_three_unindexed)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_count_indexed)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_count_unindexed)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_find_indexed)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_find_all_indexed)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_count_three_indexed)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_count_three_unindexed)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_find_three_indexed)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_find_all_three_indexed)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sqlite_count)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sqlite_find)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sqlite_find_all)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sqlite_count_three)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sqlite_find_three)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sqlite_find_all_three)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_fresh_count_indexed)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Arg(4000000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_fresh_find_indexed)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Arg(4000000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_fresh_find_all_indexed)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Arg(4000000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_find_first_int)->Arg(10000)->Arg(100000)->Arg(1000000)->Arg(4000000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
