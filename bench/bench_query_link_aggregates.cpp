// "list.@avg.v > 500" and "list.@count > 50" over 100,000 rows, each listing
// 1 to 100 random rows of a 10,000-row target table, counted by a query
// expression against a plain loop over the same lists and values. The ratio
// of the two times is the cost of the expression machinery (on one run:
// @avg about 40 times the loop, @count about 400 times a loop that only reads
// the lists' lengths).

#include "core/group/group.hpp"
#include "core/query/query.hpp"
#include "core/query/query_columns.hpp"
#include "core/query/query_compare.hpp"
#include "core/query/query_link_count.hpp"
#include "core/query/query_sub_columns.hpp"
#include "core/table/link_view.hpp"
#include "core/table/table.hpp"
#include "core/util/file.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <stdlib.h>

using namespace ombix;

namespace {

constexpr size_t num_rows = 100000;
constexpr size_t num_targets = 10000;
// Values are 0 to 999 with a mean of 499.5, so this limit splits the lists roughly in half.
constexpr double avg_limit = 500;
// Lengths are 1 to 100, so the 50 lengths from 51 up match.
constexpr int64_t count_limit = 50;

// Holds the data twice, as vectors for the plain loops and as tables for the expressions, both
// filled from the same draws.
struct Data {
    std::vector<std::vector<size_t>> lists;
    std::vector<int64_t> v;
    std::string dir;
    std::unique_ptr<Group> group;
    TableRef origin;

    Data()
    {
        std::mt19937_64 rng(42);
        for (size_t i = 0; i < num_targets; ++i)
            v.push_back(int64_t(rng() % 1000));
        lists.resize(num_rows);
        for (auto& list : lists) {
            // At least one entry, so the plain average never divides by zero.
            const size_t n = 1 + rng() % 100;
            for (size_t k = 0; k < n; ++k)
                list.push_back(size_t(rng() % num_targets));
        }

        // A writable array and not a pointer to a literal, because mkdtemp replaces the X's in
        // place.
        char tmpl[] = "/tmp/ombix_bench_aggr_XXXXXX";
        dir = ::mkdtemp(tmpl);
        group = std::make_unique<Group>(dir + "/g.ombix", nullptr, Group::mode_ReadWrite);
        origin = group->add_table("origin");
        TableRef target = group->add_table("target");
        target->add_column(type_Int, "v");
        target->insert_empty_row(0, num_targets);
        for (size_t i = 0; i < num_targets; ++i)
            target->set_int(0, i, v[i]);
        // Column 0 of origin, the number the expressions below pass to column_operand. The target
        // table must exist first.
        origin->add_column_link(type_LinkList, "list", *target);
        origin->insert_empty_row(0, num_rows);
        for (size_t r = 0; r < num_rows; ++r) {
            LinkViewRef view = origin->get_linklist(0, r);
            for (size_t t : lists[r])
                view->insert(view->size(), t);
        }
    }
    // The order matters: the table reference is dropped first, then the group that has the file
    // open, and only then is the directory removed.
    ~Data()
    {
        origin.reset();
        group.reset();
        util::remove_dir_recursive(dir);
    }
};

Data& data()
{
    static Data d;
    return d;
}

// Times only the counting; the caller has built the query already. Items are origin rows, so the
// reported rate is rows per second, comparable with run_loop.
void run_count(benchmark::State& state, Query& q)
{
    size_t n = 0;
    for (auto _ : state) {
        n = q.count();
        benchmark::DoNotOptimize(n);
    }
    state.counters["matches"] = double(n);
    state.SetItemsProcessed(int64_t(state.iterations() * num_rows));
}

void avg_expression(benchmark::State& state)
{
    Columns<Link> list = data().origin->column_operand<Link>(0);
    // "avg > 500" is written as 500 < avg, with the constant as the left operand. Compare takes
    // ownership of both sides, so the average is cloned onto the heap.
    Query q(std::make_unique<Compare<Less, double>>(
        std::make_unique<Value<double>>(avg_limit),
        list.column_operand<long long>(0).average().clone(nullptr)));
    run_count(state, q);
}

/// Times a plain loop that counts the lists for which `matches` holds.
template <class F>
void run_loop(benchmark::State& state, F matches)
{
    // The data is fetched before the loop so that a first call does not time the setup.
    const Data& d = data();
    size_t n = 0;
    for (auto _ : state) {
        n = 0;
        // matches returns a bool, which adds 0 or 1.
        for (const auto& list : d.lists)
            n += matches(list);
        benchmark::DoNotOptimize(n);
    }
    state.counters["matches"] = double(n);
    state.SetItemsProcessed(int64_t(state.iterations() * num_rows));
}

void avg_plain_loop(benchmark::State& state)
{
    const std::vector<int64_t>& v = data().v;
    // Follows each entry to its value as the query must. A list pointing at 400 and 700 sums to
    // 1100, averages 550 and is counted.
    run_loop(state, [&](const std::vector<size_t>& list) {
        double sum = 0;
        for (size_t t : list)
            sum += double(v[t]);
        return sum / double(list.size()) > avg_limit;
    });
}

void count_expression(benchmark::State& state)
{
    Columns<Link> list = data().origin->column_operand<Link>(0);
    // Again the operands are swapped: 50 < count. A list of 51 matches and one of 50 does not.
    // LinkCount gets only the path to the list, with no target column.
    Query q(std::make_unique<Compare<Less, long long>>(std::make_unique<Value<long long>>(count_limit),
                                                       std::make_unique<LinkCount>(list.link_map())));
    run_count(state, q);
}

void count_plain_loop(benchmark::State& state)
{
    // The size is cast so that both sides of the comparison are signed. The entries themselves are
    // not read.
    run_loop(state, [](const std::vector<size_t>& list) { return int64_t(list.size()) > count_limit; });
}

// Each loop is registered next to its expression, so the pairs to compare are printed together.
BENCHMARK(avg_plain_loop)->Unit(benchmark::kMillisecond);
BENCHMARK(avg_expression)->Unit(benchmark::kMillisecond);
BENCHMARK(count_plain_loop)->Unit(benchmark::kMillisecond);
BENCHMARK(count_expression)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
