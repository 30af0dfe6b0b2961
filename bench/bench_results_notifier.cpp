// Keeping a live query result of 100,000 rows up to date after a one-row
// commit, against SQLite on the same machine in the same run.
//
// 200,000 rows of (id, age), ages 0..99 at random; the result is the rows
// with age >= 50 (about 100,000), in table order. Each iteration commits a
// new age for one random row that moves it into or out of the result, then:
// - ours: a result set with a change callback; the background notifier
//   re-runs the query and calculates the change set on the listener thread,
//   the handle's refresh hands over the new rows and calls the callback;
// - SQLite: the equivalent SELECT id, age ... ORDER BY rowid is stepped into
//   a vector, which is diffed against the previous one in C++ (a merge of the
//   two id-ordered lists: deleted, inserted and changed rows).
// Only what follows the commit is timed (manual time); neither side syncs
// to disk. Both report the rows of the last change set, and the median and
// 90th percentile of the timed part, as counters.
#include "bench/sqlite_harness.hpp"
#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/results.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <utility>
#include <vector>

using namespace ombix;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t table_rows = 200000;
constexpr int64_t threshold = 50;

// The row and its new age for the next commit, across the threshold.
std::pair<size_t, int64_t> next_change(std::mt19937_64& rng, std::vector<int64_t>& ages)
{
    const size_t row = size_t(rng() % table_rows);
    ages[row] = ages[row] >= threshold ? int64_t(rng() % threshold) : threshold + int64_t(rng() % threshold);
    return {row, ages[row]};
}

/// Adds one timed part to `seconds` and to the iteration's time.
void record(benchmark::State& state, std::vector<double>& seconds, Clock::time_point start)
{
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    state.SetIterationTime(seconds.back());
}

void report_percentiles(benchmark::State& state, std::vector<double>& seconds)
{
    std::sort(seconds.begin(), seconds.end());
    state.counters["median_ms"] = 1000 * seconds[seconds.size() / 2];
    state.counters["p90_ms"] = 1000 * seconds[seconds.size() * 9 / 10];
}

std::vector<int64_t> initial_ages()
{
    std::mt19937_64 rng(7);
    std::vector<int64_t> ages(table_rows);
    for (int64_t& age : ages)
        age = int64_t(rng() % 100);
    return ages;
}

void BM_ombix_results_notifier(benchmark::State& state)
{
    disable_sync_to_disk();
    bench::TempDir dir;
    Ombix::Config config;
    config.path = dir.path() + "/db.ombix";
    config.schema = Schema{ObjectSchema("Person", {{"id", PropertyType::Int}, {"age", PropertyType::Int}})};
    config.schema_version = 1;
    {
        SharedOmbix ombix = Ombix::get_shared_ombix(config);
        TableRef person = ObjectStore::table_for_object_type(ombix->read_group(), "Person");
        ombix->begin_transaction();
        person->insert_empty_row(0, table_rows);
        std::vector<int64_t> ages = initial_ages();
        for (size_t row = 0; row < table_rows; ++row) {
            person->set_int(0, row, int64_t(row));
            person->set_int(1, row, ages[row]);
        }
        ombix->commit_transaction();

        Results adults(ombix, Query(*person).greater_equal(1, threshold));
        size_t deliveries = 0;
        uint64_t changed_rows = 0;
        CallbackToken token = adults.add_notification_callback([&](const CollectionChangeSet& cs, std::exception_ptr) {
            ++deliveries;
            changed_rows = cs.deletions.count(0) + cs.insertions.count(0) + cs.modifications.count(0);
        });
        ombix->refresh();

        std::mt19937_64 rng(11);
        std::vector<double> seconds;
        for (auto _ : state) {
            ombix->begin_transaction();
            const auto [row, age] = next_change(rng, ages);
            person->set_int(1, row, age);
            ombix->commit_transaction();
            const size_t before = deliveries;
            const auto start = Clock::now();
            while (deliveries == before)
                ombix->refresh();
            record(state, seconds, start);
        }
        report_percentiles(state, seconds);
        state.counters["result_rows"] = double(adults.size());
        state.counters["last_changed_rows"] = double(changed_rows);
    }
    _impl::OmbixCoordinator::clear_all_caches();
}
BENCHMARK(BM_ombix_results_notifier)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

struct Row {
    int64_t id;
    int64_t age;
};

void BM_sqlite_select_and_diff(benchmark::State& state)
{
    bench::TempDir dir;
    bench::SqliteDb db(dir.path() + "/db.sqlite");
    db.exec("PRAGMA synchronous=OFF");
    db.exec("CREATE TABLE person (id INTEGER, age INTEGER)");
    db.exec("CREATE INDEX person_age ON person(age)");
    std::vector<int64_t> ages = initial_ages();
    db.insert_rows("INSERT INTO person (id, age) VALUES (?, ?)", table_rows, [&](bench::Statement& s, size_t row) {
        s.bind(1, int64_t(row)).bind(2, ages[row]);
    });
    bench::Statement select = db.prepare("SELECT id, age FROM person WHERE age >= ? ORDER BY rowid");
    bench::Statement update = db.prepare("UPDATE person SET age = ? WHERE rowid = ?");
    auto read = [&] {
        std::vector<Row> rows;
        rows.reserve(table_rows / 2 + table_rows / 10);
        select.bind(1, threshold);
        while (select.step())
            rows.push_back({select.column_int64(0), select.column_int64(1)});
        select.reset();
        return rows;
    };
    std::vector<Row> previous = read();
    std::vector<size_t> deleted, inserted, changed;
    std::mt19937_64 rng(11);
    std::vector<double> seconds;
    for (auto _ : state) {
        const auto [row, age] = next_change(rng, ages);
        update.bind(1, age).bind(2, int64_t(row) + 1).run();
        const auto start = Clock::now();
        std::vector<Row> current = read();
        deleted.clear();
        inserted.clear();
        changed.clear();
        // Both lists are in id order (rowid order, ids ascending with it).
        size_t i = 0, j = 0;
        while (i < previous.size() || j < current.size()) {
            if (j == current.size() || (i < previous.size() && previous[i].id < current[j].id)) {
                deleted.push_back(i++);
            }
            else if (i == previous.size() || current[j].id < previous[i].id) {
                inserted.push_back(j++);
            }
            else {
                if (previous[i].age != current[j].age)
                    changed.push_back(i);
                ++i;
                ++j;
            }
        }
        previous = std::move(current);
        benchmark::DoNotOptimize(deleted.data());
        record(state, seconds, start);
    }
    report_percentiles(state, seconds);
    state.counters["result_rows"] = double(previous.size());
    state.counters["last_changed_rows"] = double(deleted.size() + inserted.size() + changed.size());
}
BENCHMARK(BM_sqlite_select_and_diff)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

} // namespace

BENCHMARK_MAIN();
