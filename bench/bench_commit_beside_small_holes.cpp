// Commits to a file whose free space lies in many small holes, of the size of
// a name stored in a node of its own:
// - BM_one_row_commit/H: a commit that sets one integer, with H holes (from
//   1,024 holes on, nodes small enough take the smallest hole that holds them);
// - BM_commit_filling_holes/N: one commit that renames N rows, whose new
//   nodes fill as many of the 100,000 holes exactly (the time includes
//   the renames; callgrind counts the commit alone).
// Syncing is disabled. Under callgrind only the measured commits are counted:
//   valgrind --tool=callgrind --collect-atstart=no bench_commit_beside_small_holes
// (the instructions of one commit are the total over the iterations run).
#include "bench/sqlite_harness.hpp"
#include "core/group/group.hpp"
#include "core/group/group_shared.hpp"
#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"

#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <memory>
#include <string>

using namespace ombix;

namespace {

// Names of 100 letters, each a node of its own, that no two rows share.
std::string name(size_t row, size_t round)
{
    std::string n(100, 'a');
    size_t v = row * 7919 + round * 104729;
    for (size_t i = 0; i < 12; ++i, v /= 26)
        n[i] = char('a' + v % 26);
    return n;
}

// A file with `holes` rows of names every other of which was renamed, which
// left a hole between every two live names, and a table of one integer.
std::unique_ptr<SharedGroup> file_with_holes(const std::string& path, size_t holes)
{
    auto sg = std::make_unique<SharedGroup>(path);
    {
        Group& g = sg->begin_write();
        TableRef names = g.add_table("names");
        names->add_column(type_String, "name");
        names->insert_empty_row(0, 2 * holes);
        for (size_t r = 0; r < 2 * holes; ++r)
            names->set_string(0, r, name(r, 0));
        TableRef t = g.add_table("t");
        t->add_column(type_Int, "value");
        t->insert_empty_row(0);
        sg->commit();
    }
    {
        Group& g = sg->begin_write();
        TableRef names = g.get_table_by_name("names");
        for (size_t r = 0; r < 2 * holes; r += 2)
            names->set_string(0, r, name(r, 1));
        sg->commit();
    }
    // The holes become reusable once no version holds their names.
    Group& g = sg->begin_write();
    g.get_table_by_name("t")->set_int(0, 0, 1);
    sg->commit();
    return sg;
}

void BM_one_row_commit(benchmark::State& state)
{
    disable_sync_to_disk();
    bench::TempDir dir;
    std::unique_ptr<SharedGroup> sg = file_with_holes(dir.path() + "/db.ombix", size_t(state.range(0)));
    int64_t n = 0;
    for (auto _ : state) {
        Group& g = sg->begin_write();
        g.get_table_by_name("t")->set_int(0, 0, ++n);
        CALLGRIND_TOGGLE_COLLECT;
        sg->commit();
        CALLGRIND_TOGGLE_COLLECT;
    }
}
BENCHMARK(BM_one_row_commit)->Arg(1100)->Arg(10000)->Arg(100000)->Iterations(20)->Unit(benchmark::kMicrosecond);

void BM_commit_filling_holes(benchmark::State& state)
{
    disable_sync_to_disk();
    const size_t renames = size_t(state.range(0));
    bench::TempDir dir;
    std::unique_ptr<SharedGroup> sg = file_with_holes(dir.path() + "/db.ombix", 100000);
    for (auto _ : state) {
        Group& g = sg->begin_write();
        TableRef names = g.get_table_by_name("names");
        for (size_t r = 0; r < renames; ++r)
            names->set_string(0, 2 * r + 1, name(2 * r + 1, 2));
        CALLGRIND_TOGGLE_COLLECT;
        sg->commit();
        CALLGRIND_TOGGLE_COLLECT;
    }
}
BENCHMARK(BM_commit_filling_holes)->Arg(50000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
