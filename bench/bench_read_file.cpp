// The read path over a database file: sum, count and find-all over 1,000,000
// rows of a table read through a file-backed group, where every node attached
// goes through the file allocator (and its checks of the nodes it hands out).

#include "core/column/column_integer.hpp"
#include "core/group/group.hpp"
#include "core/query/query.hpp"
#include "core/table/table.hpp"
#include "core/util/file.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>

using namespace ombix;

namespace {

constexpr size_t num_rows = 1000000;
constexpr int64_t x = 900; // a in [0, 1000): 10% pass
constexpr int64_t y = 7;   // b in [0, 100): 1% pass

// Builds the database file on construction and removes it on destruction. The destructor body runs
// before the members are destroyed, so the path is unlinked while group is still open; on POSIX
// the open file stays readable until it is closed.
struct FileGroup {
    std::string path = "/tmp/ombix_bench_read_file_" + std::to_string(getpid()) + ".ombix";
    std::unique_ptr<Group> group;
    FileGroup()
    {
        {
            // This scope ends before the finished file is opened, so the group that wrote the rows
            // is gone by then and reads go only through the second one.
            const std::string source = path + ".source";
            util::File::remove_if_exists(source);
            Group g(source, nullptr, Group::mode_ReadWrite);
            TableRef t = g.add_table("t");
            t->add_column(type_Int, "a");
            t->add_column(type_Int, "b");
            t->insert_empty_row(0, num_rows);
            // The fixed seed gives the same rows in every run, which keeps times and match counts
            // comparable.
            std::mt19937_64 rng(42);
            for (size_t i = 0; i < num_rows; ++i) {
                t->set_int(0, i, int64_t(rng() % 1000));
                t->set_int(1, i, int64_t(rng() % 100));
            }
            util::File::remove_if_exists(path);
            g.write_to_file(path);
            util::File::remove(source);
        }
        group = std::make_unique<Group>(path);
    }
    ~FileGroup() { util::File::remove_if_exists(path); }
};

Table& table()
{
    // Built by the first benchmark that runs, before its timed loop, then shared by the others and
    // destroyed at exit.
    static FileGroup fg;
    return *fg.group->get_table_by_index(0);
}

void BM_file_sum(benchmark::State& state)
{
    Table& t = table();
    int64_t s = 0;
    for (auto _ : state) {
        s = t.sum_int(0);
        benchmark::DoNotOptimize(s);
    }
}

void BM_file_count(benchmark::State& state)
{
    Table& t = table();
    size_t n = 0;
    for (auto _ : state) {
        Query q(t);
        // The comparison is strict: a passes for 901 to 999, 99 values of 1000, so with b == 7
        // about 990 of the 1,000,000 rows match.
        q.greater(0, x).equal(1, y);
        n = q.count();
        benchmark::DoNotOptimize(n);
    }
    state.counters["matches"] = double(n);
}

void BM_file_find_all(benchmark::State& state)
{
    Table& t = table();
    size_t n = 0;
    for (auto _ : state) {
        Column<int64_t> rows(Allocator::default_instance(), Column<int64_t>::create(Allocator::default_instance()));
        Query q(t);
        q.greater(0, x).equal(1, y);
        q.find_all(rows);
        n = rows.size();
        // Each iteration creates its own result column, so it is freed here, after its size is
        // read, or memory would grow with the iteration count.
        rows.destroy();
    }
    state.counters["matches"] = double(n);
}

} // namespace

BENCHMARK(BM_file_sum)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_file_count)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_file_find_all)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
