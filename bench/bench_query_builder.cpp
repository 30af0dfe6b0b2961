// Query text to row count over 1,000,000 rows, against SQLite in memory on the
// same data: "age > 30 AND name BEGINSWITH 'A'" on people (SQLite: age > 30 AND
// name GLOB 'A*', which is case-sensitive too), and "owner.age > 30" on dogs,
// each with a random owner (SQLite: the same condition over a join on the
// owner's rowid). Each is measured three ways: the one-off cost (parse and
// build the query, names resolved through the key-path mapping of the object
// schema as the object store does; prepare the statement), the count alone (on
// the built query; stepping the prepared statement), and both together. Both
// sides count the same rows; the setup checks it.

#include "bench/sqlite_harness.hpp"
#include "core/group/group.hpp"
#include "core/query/query.hpp"
#include "core/table/table.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/query_text.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

using namespace ombix;

namespace {

constexpr size_t num_rows = 1000000;

struct Case {
    const char* query;
    const char* sql;
    bool on_dogs;
};
const Case cases[] = {
    {"age > 30 AND name BEGINSWITH 'A'", "SELECT count(*) FROM person WHERE age > 30 AND name GLOB 'A*'", false},
    {"owner.age > 30", "SELECT count(*) FROM dog JOIN person ON person.id = dog.owner WHERE person.age > 30", true},
};

struct Data {
    bench::TempDir dir;
    std::unique_ptr<Group> group;
    TableRef person, dog;
    Schema schema;
    bench::SqliteDb sqlite{":memory:"};

    Data()
    {
        std::mt19937_64 rng(42);
        std::vector<int64_t> ages(num_rows), owners(num_rows);
        std::vector<std::string> names(num_rows);
        for (size_t i = 0; i < num_rows; ++i) {
            ages[i] = int64_t(rng() % 100);
            owners[i] = int64_t(rng() % num_rows);
            std::string& name = names[i];
            name.resize(4 + rng() % 8);
            name[0] = char('A' + rng() % 26);
            for (size_t k = 1; k < name.size(); ++k)
                name[k] = char('a' + rng() % 26);
        }

        group = std::make_unique<Group>(dir.path() + "/g.ombix", nullptr, Group::mode_ReadWrite);
        person = group->add_table(ObjectStore::table_name_for_object_type("person"));
        dog = group->add_table(ObjectStore::table_name_for_object_type("dog"));
        person->add_column(type_Int, "age");
        person->add_column(type_String, "name");
        dog->add_column_link(type_Link, "owner", *person);
        person->insert_empty_row(0, num_rows);
        dog->insert_empty_row(0, num_rows);
        for (size_t i = 0; i < num_rows; ++i) {
            person->set_int(0, i, ages[i]);
            person->set_string(1, i, names[i]);
            dog->set_link(0, i, size_t(owners[i]));
        }
        schema = ObjectStore::schema_from_group(*group);

        sqlite.exec("CREATE TABLE person(id INTEGER PRIMARY KEY, age INTEGER, name TEXT)");
        sqlite.exec("CREATE TABLE dog(id INTEGER PRIMARY KEY, owner INTEGER)");
        sqlite.insert_rows("INSERT INTO person VALUES(?, ?, ?)", num_rows, [&](bench::Statement& s, size_t i) {
            s.bind(1, int64_t(i)).bind(2, ages[i]).bind(3, std::string_view(names[i]));
        });
        sqlite.insert_rows("INSERT INTO dog VALUES(?, ?)", num_rows,
                           [&](bench::Statement& s, size_t i) { s.bind(1, int64_t(i)).bind(2, owners[i]); });

        for (const Case& c : cases) {
            Query q = build(c);
            if (q.count() != size_t(sqlite.prepare(c.sql).scalar()))
                throw std::runtime_error(std::string("the engines count different rows for ") + c.query);
        }
    }

    Query build(const Case& c)
    {
        return query_from_text(c.on_dogs ? *dog : *person, schema, c.query).query;
    }
};

Data& data()
{
    static Data d;
    return d;
}

void BM_ombix_parse_build(benchmark::State& state)
{
    const Case& c = cases[state.range(0)];
    Data& d = data();
    for (auto _ : state)
        benchmark::DoNotOptimize(d.build(c));
    state.SetLabel(c.query);
}
BENCHMARK(BM_ombix_parse_build)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

void BM_sqlite_prepare(benchmark::State& state)
{
    const Case& c = cases[state.range(0)];
    Data& d = data();
    for (auto _ : state)
        benchmark::DoNotOptimize(d.sqlite.prepare(c.sql));
    state.SetLabel(c.sql);
}
BENCHMARK(BM_sqlite_prepare)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

void BM_ombix_count(benchmark::State& state)
{
    const Case& c = cases[state.range(0)];
    Query q = data().build(c);
    for (auto _ : state)
        benchmark::DoNotOptimize(q.count());
    state.counters["rows"] = double(q.count());
}
BENCHMARK(BM_ombix_count)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

void BM_sqlite_step(benchmark::State& state)
{
    const Case& c = cases[state.range(0)];
    bench::Statement statement = data().sqlite.prepare(c.sql);
    int64_t rows = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(rows = statement.scalar());
    state.counters["rows"] = double(rows);
}
BENCHMARK(BM_sqlite_step)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

void BM_ombix_parse_build_count(benchmark::State& state)
{
    const Case& c = cases[state.range(0)];
    Data& d = data();
    for (auto _ : state)
        benchmark::DoNotOptimize(d.build(c).count());
}
BENCHMARK(BM_ombix_parse_build_count)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

void BM_sqlite_prepare_step(benchmark::State& state)
{
    const Case& c = cases[state.range(0)];
    Data& d = data();
    for (auto _ : state)
        benchmark::DoNotOptimize(d.sqlite.prepare(c.sql).scalar());
}
BENCHMARK(BM_sqlite_prepare_step)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
