// Sorting by text, and by a number then text, against SQLite's ORDER BY on the
// same rows in the same run, at 100,000 and 1,000,000 rows:
// - shapes: a unique string of 8 to 15 random lower-case letters; titles
//   "task <n>" in random order (every value shares its first 6 bytes, most
//   their first 8); URLs "https://example.com/items/<n>" in random order (a
//   shared prefix of 26 bytes); an integer of ten values then the unique
//   string (ties of the first key decided by the text);
// - cases: "first sort", a new view of every row of the table made and
//   sorted; "re-sort", one view sorted again and again, as a view is after
//   each commit (its rows are found again in the table's order, then
//   ordered); "in order", the same re-sort of a table whose rows were
//   inserted in the sort's order, so that the sort is handed rows already in
//   order. SQLite steps through SELECT rowid ... ORDER BY in a read
//   transaction over the same rows, inserted at random or in order;
// - each case reads back every row of the result (ours: the row index of
//   each entry of the view; SQLite: the rowid of each row); the time that
//   counts is the CPU column. Our text sorts by the Unicode collation,
//   SQLite's by bytes: the orders differ for digits against letters, the
//   work does not.
// The goal is at most 0.7x SQLite's time.
//
// And the first draw of a to-do list: 50,000 tasks (title, priority of ten
// values, done for about half), the open ones sorted by priority descending
// then title, and the first 30 rows read; SQLite runs
// SELECT rowid, title, priority FROM tasks WHERE done = 0 ORDER BY priority
// DESC, title without an index for the sort, stepping 30 rows (which sorts
// every match before the first row), and the same with LIMIT 30 (a bounded
// sort that keeps only 30). The goal is within 2x of the first.
#include "bench/sqlite_harness.hpp"
#include "core/group/group.hpp"
#include "core/group/group_shared.hpp"
#include "core/group/in_ombix_history.hpp"
#include "core/query/query.hpp"
#include "core/query/table_view.hpp"
#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/results.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

using namespace ombix;

namespace {

enum Shape { unique_text, task_titles, urls, number_then_text };
const char* const shape_labels[] = {"unique string", "\"task <n>\"", "URL", "[int, string]"};
const char* const shape_selects[] = {
    "SELECT rowid FROM t ORDER BY s",
    "SELECT rowid FROM t ORDER BY s",
    "SELECT rowid FROM t ORDER BY s",
    "SELECT rowid FROM t ORDER BY i, s",
};

struct Rows {
    std::vector<int64_t> ints;
    std::vector<std::string> strings;
};

std::string random_letters(std::mt19937_64& rng)
{
    std::string s(8 + rng() % 8, 'a');
    for (char& c : s)
        c = char('a' + rng() % 26);
    return s;
}

enum Case { first_sort, re_sort, in_order };
const char* const case_labels[] = {"first sort", "re-sort", "in order"};

const Rows& rows(Shape shape, size_t n, bool sorted)
{
    static std::map<std::tuple<int, size_t, bool>, Rows> made;
    Rows& r = made[{int(shape), n, sorted}];
    if (!r.ints.empty())
        return r;
    if (sorted) {
        // The rows in the order a sort by the shape's keys gives them; bytes
        // and the collation agree on lower-case letters, and only there.
        const Rows& random = rows(shape, n, false);
        std::vector<size_t> order(n);
        for (size_t i = 0; i < n; ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            if (shape == number_then_text && random.ints[a] != random.ints[b])
                return random.ints[a] < random.ints[b];
            return random.strings[a] < random.strings[b];
        });
        for (size_t i : order) {
            r.ints.push_back(random.ints[i]);
            r.strings.push_back(random.strings[i]);
        }
        return r;
    }
    std::mt19937_64 rng(42);
    std::vector<size_t> numbers(n);
    for (size_t i = 0; i < n; ++i)
        numbers[i] = i + 1;
    std::shuffle(numbers.begin(), numbers.end(), rng);
    for (size_t i = 0; i < n; ++i) {
        r.ints.push_back(int64_t(rng() % 10));
        switch (shape) {
            case task_titles:
                r.strings.push_back("task " + std::to_string(numbers[i]));
                break;
            case urls:
                r.strings.push_back("https://example.com/items/" + std::to_string(numbers[i]));
                break;
            default:
                r.strings.push_back(random_letters(rng));
        }
    }
    return r;
}

void BM_ombix_sort_text(benchmark::State& state)
{
    const Shape shape = Shape(state.range(0));
    const size_t n = size_t(state.range(1));
    const Case kind = Case(state.range(2));
    const Rows& r = rows(shape, n, kind == in_order);
    bench::TempDir dir;
    std::unique_ptr<Replication> history = make_in_ombix_history(dir.path() + "/db.ombix");
    SharedGroup sg(*history);
    {
        Group& g = sg.begin_write();
        TableRef t = g.add_table("t");
        t->add_column(type_Int, "i");
        t->add_column(type_String, "s");
        t->insert_empty_row(0, n);
        for (size_t i = 0; i < n; ++i) {
            t->set_int(0, i, r.ints[i]);
            t->set_string(1, i, StringData(r.strings[i]));
        }
        sg.commit();
    }
    Group& g = sg.begin_write();
    TableRef t = g.get_table_by_name("t");
    DescriptorOrdering ordering;
    if (shape == number_then_text)
        ordering.append_sort(SortDescriptor(*t, {{0}, {1}}));
    else
        ordering.append_sort(SortDescriptor(*t, {{1}}));
    auto read_back = [](const TableView& view) {
        size_t sum = 0;
        for (size_t i = 0, size = view.size(); i < size; ++i)
            sum += view.get_source_ndx(i);
        benchmark::DoNotOptimize(sum);
    };
    if (kind == first_sort) {
        for (auto _ : state) {
            TableView view(Query(*t), 0, Table::npos, Table::npos);
            view.apply_descriptor_ordering(ordering);
            read_back(view);
        }
    }
    else {
        TableView view(Query(*t), 0, Table::npos, Table::npos);
        view.apply_descriptor_ordering(ordering);
        for (auto _ : state) {
            view.apply_descriptor_ordering(ordering);
            read_back(view);
        }
    }
    sg.rollback();
    state.SetItemsProcessed(int64_t(state.iterations() * n));
    state.SetLabel(std::string(shape_labels[shape]) + ", " + case_labels[kind]);
}

void BM_sqlite_sort_text(benchmark::State& state)
{
    const Shape shape = Shape(state.range(0));
    const size_t n = size_t(state.range(1));
    const bool sorted = state.range(2) != 0;
    const Rows& r = rows(shape, n, sorted);
    bench::TempDir dir;
    bench::SqliteDb db(dir.path() + "/db.sqlite");
    db.exec("CREATE TABLE t (i INTEGER, s TEXT)");
    db.insert_rows("INSERT INTO t VALUES (?, ?)", n, [&](bench::Statement& ins, size_t i) {
        ins.bind(1, r.ints[i]).bind(2, r.strings[i]);
    });
    db.exec("BEGIN");
    {
        bench::Statement select = db.prepare(shape_selects[shape]);
        for (auto _ : state) {
            int64_t sum = 0;
            while (select.step())
                sum += select.column_int64(0);
            benchmark::DoNotOptimize(sum);
            select.reset();
        }
    }
    db.exec("COMMIT");
    state.SetItemsProcessed(int64_t(state.iterations() * n));
    state.SetLabel(std::string(shape_labels[shape]) + (sorted ? ", in order" : ", at random"));
}

void ombix_cases(benchmark::internal::Benchmark* b)
{
    for (int64_t n : {100000, 1000000})
        for (int shape = unique_text; shape <= number_then_text; ++shape)
            for (int kind = first_sort; kind <= in_order; ++kind)
                b->Args({shape, n, kind});
}

void sqlite_cases(benchmark::internal::Benchmark* b)
{
    for (int64_t n : {100000, 1000000})
        for (int shape = unique_text; shape <= number_then_text; ++shape)
            for (int sorted : {0, 1})
                b->Args({shape, n, sorted});
}

BENCHMARK(BM_ombix_sort_text)->Apply(ombix_cases)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_sort_text)->Apply(sqlite_cases)->Unit(benchmark::kMillisecond);

// ---- the first draw of the app's list

constexpr size_t app_tasks = 50000;
constexpr size_t rows_drawn = 30;

struct Task {
    std::string title;
    int64_t priority;
    bool done;
};

const std::vector<Task>& tasks()
{
    static const std::vector<Task> made = [] {
        std::vector<Task> v;
        std::mt19937_64 rng(7);
        for (size_t i = 0; i < app_tasks; ++i) {
            std::string title = random_letters(rng);
            const int64_t priority = int64_t(rng() % 10);
            v.push_back({std::move(title), priority, rng() % 2 == 0});
        }
        return v;
    }();
    return made;
}

void BM_ombix_first_draw(benchmark::State& state)
{
    disable_sync_to_disk();
    bench::TempDir dir;
    Ombix::Config config;
    config.path = dir.path() + "/todo.ombix";
    config.schema = Schema{ObjectSchema(
        "Task", {{"title", PropertyType::String}, {"priority", PropertyType::Int}, {"done", PropertyType::Bool}})};
    config.schema_version = 1;
    {
        SharedOmbix ombix = Ombix::get_shared_ombix(config);
        TableRef table = ObjectStore::table_for_object_type(ombix->read_group(), "Task");
        const size_t title = table->get_column_index("title");
        const size_t priority = table->get_column_index("priority");
        const size_t done = table->get_column_index("done");
        ombix->begin_transaction();
        table->insert_empty_row(0, app_tasks);
        for (size_t row = 0; row < app_tasks; ++row) {
            const Task& task = tasks()[row];
            table->set_string(title, row, task.title);
            table->set_int(priority, row, task.priority);
            table->set_bool(done, row, task.done);
        }
        ombix->commit_transaction();
        for (auto _ : state) {
            Results open = Results(ombix, Query(*table).equal(done, false)).sort({{"priority", false}, {"title", true}});
            int64_t sum = 0;
            for (size_t i = 0; i < rows_drawn; ++i)
                sum += open.get(i).get<int64_t>(priority);
            benchmark::DoNotOptimize(sum);
        }
    }
    _impl::OmbixCoordinator::clear_all_caches();
}
BENCHMARK(BM_ombix_first_draw)->Unit(benchmark::kMillisecond);

void BM_sqlite_first_draw(benchmark::State& state)
{
    const bool limited = state.range(0) != 0;
    bench::TempDir dir;
    bench::SqliteDb db(dir.path() + "/todo.sqlite");
    db.exec("CREATE TABLE tasks (title TEXT, priority INTEGER, done INTEGER)");
    db.insert_rows("INSERT INTO tasks VALUES (?, ?, ?)", app_tasks, [&](bench::Statement& ins, size_t i) {
        const Task& task = tasks()[i];
        ins.bind(1, task.title).bind(2, task.priority).bind(3, int64_t(task.done));
    });
    bench::Statement open = db.prepare(
        limited ? "SELECT rowid, title, priority FROM tasks WHERE done = 0 ORDER BY priority DESC, title LIMIT 30"
                : "SELECT rowid, title, priority FROM tasks WHERE done = 0 ORDER BY priority DESC, title");
    for (auto _ : state) {
        int64_t sum = 0;
        for (size_t i = 0; i < rows_drawn && open.step(); ++i)
            sum += open.column_int64(2);
        benchmark::DoNotOptimize(sum);
        open.reset();
    }
    state.SetLabel(limited ? "LIMIT 30" : "30 rows stepped");
}
BENCHMARK(BM_sqlite_first_draw)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
