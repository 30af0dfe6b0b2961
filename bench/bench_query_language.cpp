// Query text counts over 1,000,000 persons with 200,000 dogs, against SQLite
// in memory on the same data, the query built once (parse and build are not
// measured; bench_query_builder measures them). A person has a nullable age
// (one in ten null), a height, a flag, an indexed name, a pet (one dog, or
// none) and a list of 0 to 3 dogs; SQLite keeps the lists in a table keyed by
// (person, position), the order our lists keep. Beside them, a plain loop over
// the ages in a std::vector counts the same range: the floor a native integer
// condition is measured against. The setup checks that both engines count the
// same rows.

#include "bench/sqlite_harness.hpp"
#include "core/group/group.hpp"
#include "core/query/query.hpp"
#include "core/table/link_view.hpp"
#include "core/table/table.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/query_text.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace ombix;

namespace {

// Pets and list entries are drawn as row numbers below num_dogs, and a row number in one engine is
// the id in the other, so both sides must be filled from these two constants.
constexpr size_t num_persons = 1000000;
constexpr size_t num_dogs = 200000;

// One condition written twice. The two texts must select the same persons, since Data compares
// their counts before anything is timed.
struct Case {
    const char* query;
    const char* sql;
};
// The position of a case is its benchmark argument, and the plain loop at the end repeats the
// first one by hand. Empty values must agree in both languages: in SQL a null age fails the
// comparison, the average over no dogs is null and fails too, and the inner join drops persons
// without a pet. EXISTS counts a person once however many dogs match.
const Case cases[] = {
    {"age >= 20 && age < 40", "SELECT count(*) FROM person WHERE age >= 20 AND age < 40"},
    {"height > 1.5 && alive == true", "SELECT count(*) FROM person WHERE height > 1.5 AND alive = 1"},
    {"name BEGINSWITH[c] 'ab'", "SELECT count(*) FROM person WHERE name LIKE 'ab%'"},
    {"pet.age > 15", "SELECT count(*) FROM person JOIN dog ON dog.id = person.pet WHERE dog.age > 15"},
    {"ANY dogs.age > 18", "SELECT count(*) FROM person p WHERE EXISTS (SELECT 1 FROM person_dogs pd JOIN dog d "
                          "ON d.id = pd.dog WHERE pd.person = p.id AND d.age > 18)"},
    {"dogs.@count > 2", "SELECT count(*) FROM person p WHERE (SELECT count(*) FROM person_dogs pd "
                        "WHERE pd.person = p.id) > 2"},
    {"dogs.@avg.weight > 30.0", "SELECT count(*) FROM person p WHERE (SELECT avg(d.weight) FROM person_dogs pd "
                                "JOIN dog d ON d.id = pd.dog WHERE pd.person = p.id) > 30.0"},
    {"SUBQUERY(dogs, $d, $d.age > 10 && $d.weight < 20.0).@count > 1",
     "SELECT count(*) FROM person p WHERE (SELECT count(*) FROM person_dogs pd JOIN dog d ON d.id = pd.dog "
     "WHERE pd.person = p.id AND d.age > 10 AND d.weight < 20.0) > 1"},
};
// Both registrations take their range from this, so a case added to the array is run without
// further edits.
constexpr int num_cases = int(sizeof cases / sizeof cases[0]);

// Column numbers, which must follow the order of the add_column calls in Data.
enum { p_age, p_height, p_alive, p_name, p_pet, p_dogs };
enum { d_age, d_weight };

// Members are destroyed in reverse order, so the table references go before the group, and the
// group goes before the directory that holds its file.
struct Data {
    bench::TempDir dir;
    std::unique_ptr<Group> group;
    TableRef person, dog;
    Schema schema;
    bench::SqliteDb sqlite{":memory:"};
    // Kept after setup, unlike the other source vectors, because the plain loop reads it.
    std::vector<std::optional<int64_t>> ages;

    Data()
    {
        // A fixed seed gives one build the same data on every run. The draws share one generator,
        // so adding or moving a draw changes all values after it.
        std::mt19937_64 rng(42);
        group = std::make_unique<Group>(dir.path() + "/g.ombix", nullptr, Group::mode_ReadWrite);
        person = group->add_table(ObjectStore::table_name_for_object_type("Person"));
        dog = group->add_table(ObjectStore::table_name_for_object_type("Dog"));
        dog->add_column(type_Int, "age");
        dog->add_column(type_Double, "weight");
        // The last argument makes the column nullable, which the set_null call below relies on.
        person->add_column(type_Int, "age", true);
        person->add_column(type_Double, "height");
        person->add_column(type_Bool, "alive");
        person->add_column(type_String, "name");
        // Both link columns name their target table, so dog has to exist by now.
        person->add_column_link(type_Link, "pet", *dog);
        person->add_column_link(type_LinkList, "dogs", *dog);
        person->add_search_index(p_name);

        sqlite.exec("CREATE TABLE dog(id INTEGER PRIMARY KEY, age INTEGER, weight REAL)");
        sqlite.exec("CREATE TABLE person(id INTEGER PRIMARY KEY, age INTEGER, height REAL, alive INTEGER, "
                    "name TEXT, pet INTEGER)");
        sqlite.exec("CREATE INDEX person_name ON person(name)");
        // Without a rowid the primary key is the table itself, so the dogs of one person lie next
        // to each other in list order and are found with a single search.
        sqlite.exec("CREATE TABLE person_dogs(person INTEGER, pos INTEGER, dog INTEGER, PRIMARY KEY(person, pos)) "
                    "WITHOUT ROWID");

        // Values are drawn once into vectors and then copied to both engines; drawing separately
        // for each would give them different data.
        std::vector<int64_t> dog_ages(num_dogs);
        std::vector<double> weights(num_dogs);
        dog->insert_empty_row(0, num_dogs);
        // Ages run from 0 to 19, so "dogs.age > 18" matches only dogs of 19, about one in twenty.
        // Weights run from 0.00 to 49.99.
        for (size_t i = 0; i < num_dogs; ++i) {
            dog_ages[i] = int64_t(rng() % 20);
            weights[i] = double(rng() % 5000) / 100;
            dog->set_int(d_age, i, dog_ages[i]);
            dog->set_double(d_weight, i, weights[i]);
        }
        sqlite.insert_rows("INSERT INTO dog VALUES(?, ?, ?)", num_dogs, [&](bench::Statement& s, size_t i) {
            s.bind(1, int64_t(i)).bind(2, dog_ages[i]).bind(3, weights[i]);
        });

        ages.resize(num_persons);
        std::vector<double> heights(num_persons);
        std::vector<int64_t> alive(num_persons), pets(num_persons);
        std::vector<std::string> names(num_persons);
        std::vector<std::vector<int64_t>> lists(num_persons);
        person->insert_empty_row(0, num_persons);
        for (size_t i = 0; i < num_persons; ++i) {
            // When the draw is 0 the element stays empty, as resize left it, and becomes a null in
            // both engines.
            if (rng() % 10 != 0)
                ages[i] = int64_t(rng() % 100);
            // Heights are 1.000 to 1.999 in steps of 0.001. The strict "> 1.5" leaves out 1.500
            // itself, so 499 of the 1000 possible values match.
            heights[i] = 1 + double(rng() % 1000) / 1000;
            alive[i] = int64_t(rng() % 2);
            // -1 stands for no pet, about one person in four, and is turned into an unset link
            // here and a NULL in SQLite.
            pets[i] = rng() % 4 == 0 ? -1 : int64_t(rng() % num_dogs);
            names[i].resize(4 + rng() % 8);
            // Only a, b and c occur, in either case, so about one name in nine starts with "ab"
            // when case is ignored.
            for (char& c : names[i])
                c = char((rng() % 2 ? 'a' : 'A') + rng() % 3);
            // Zero to three entries, where the same dog may come up twice. Both engines then count
            // it twice, as the SQLite key is the position and not the dog.
            lists[i].resize(rng() % 4);
            for (int64_t& d : lists[i])
                d = int64_t(rng() % num_dogs);

            if (ages[i])
                person->set_int(p_age, i, *ages[i]);
            else
                person->set_null(p_age, i);
            person->set_double(p_height, i, heights[i]);
            person->set_bool(p_alive, i, alive[i] != 0);
            person->set_string(p_name, i, names[i]);
            if (pets[i] >= 0)
                person->set_link(p_pet, i, size_t(pets[i]));
            if (!lists[i].empty()) {
                LinkViewRef list = person->get_linklist(p_dogs, i);
                // Appending at the current size keeps entry k of the vector at position k, the
                // same number that SQLite stores as pos.
                for (int64_t d : lists[i])
                    list->insert(list->size(), size_t(d));
            }
        }
        sqlite.insert_rows("INSERT INTO person VALUES(?, ?, ?, ?, ?, ?)", num_persons,
                           [&](bench::Statement& s, size_t i) {
                               s.bind(1, int64_t(i));
                               if (ages[i])
                                   s.bind(2, *ages[i]);
                               else
                                   s.bind_null(2);
                               s.bind(3, heights[i]).bind(4, alive[i]).bind(5, std::string_view(names[i]));
                               if (pets[i] >= 0)
                                   s.bind(6, pets[i]);
                               else
                                   s.bind_null(6);
                           });
        // A single transaction around some 1.5 million inserts; without it SQLite would commit
        // each one by itself.
        sqlite.exec("BEGIN");
        {
            // The block ends the statement's life before the COMMIT.
            bench::Statement ins = sqlite.prepare("INSERT INTO person_dogs VALUES(?, ?, ?)");
            for (size_t i = 0; i < num_persons; ++i) {
                for (size_t k = 0; k < lists[i].size(); ++k) {
                    ins.bind(1, int64_t(i)).bind(2, int64_t(k)).bind(3, lists[i][k]);
                    ins.run();
                }
            }
        }
        sqlite.exec("COMMIT");
        // Read once the tables have all their columns, and before the check below, because build()
        // resolves the query text against it.
        schema = ObjectStore::schema_from_group(*group);

        // Runs each case once on both sides. A difference throws out of the constructor, so no
        // timing is reported for queries that do not mean the same.
        for (const Case& c : cases) {
            const size_t ours = build(c).count();
            const int64_t theirs = sqlite.prepare(c.sql).scalar();
            if (ours != size_t(theirs))
                throw std::runtime_error(std::string("the engines count different rows for ") + c.query + ": " +
                                         std::to_string(ours) + " and " + std::to_string(theirs));
        }
    }

    // Parses and builds anew on each call, so callers do it ahead of their timed loop.
    Query build(const Case& c) { return query_from_text(*person, schema, c.query).query; }
};

// Filled on the first call, which the benchmarks make before their loops so that the setup is not
// timed.
Data& data()
{
    static Data d;
    return d;
}

void BM_ombix_count(benchmark::State& state)
{
    const Case& c = cases[state.range(0)];
    Query q = data().build(c);
    size_t rows = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(rows = q.count());
    // Reported by all three benchmarks, so equal conditions can be seen to give equal counts.
    state.counters["rows"] = double(rows);
    state.SetLabel(c.query);
}
// DenseRange includes its upper end, hence the minus one.
BENCHMARK(BM_ombix_count)->DenseRange(0, num_cases - 1)->Unit(benchmark::kMillisecond);

void BM_sqlite_count(benchmark::State& state)
{
    const Case& c = cases[state.range(0)];
    // Prepared once, to match the query that is built once on the other side.
    bench::Statement statement = data().sqlite.prepare(c.sql);
    int64_t rows = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(rows = statement.scalar());
    state.counters["rows"] = double(rows);
    // Labelled with the query text rather than the SQL, so that the two results of a case carry
    // the same label.
    state.SetLabel(c.query);
}
BENCHMARK(BM_sqlite_count)->DenseRange(0, num_cases - 1)->Unit(benchmark::kMillisecond);

/// The first case, `age >= 20 && age < 40`, as a loop over the same values.
void BM_plain_loop_age_range(benchmark::State& state)
{
    const std::vector<std::optional<int64_t>>& ages = data().ages;
    size_t rows = 0;
    for (auto _ : state) {
        rows = 0;
        // The test for a value comes first, so a null is never dereferenced and counts as no
        // match, as it does in the queries.
        for (const std::optional<int64_t>& a : ages)
            rows += a && *a >= 20 && *a < 40;
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = double(rows);
}
BENCHMARK(BM_plain_loop_age_range)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
