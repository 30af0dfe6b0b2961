// A view following the removals of a write: a list of every row of a table of
// N rows (10,000 and 100,000) while a write removes 1,000 of them one by one,
// the list read after each removal (a screen redrawn) or once after the write,
// and the write kept or cancelled. The measure is the write with its reads and
// its commit or cancel, and the list's first read after it; making the list is
// outside it. Compare each case with the same case of another build.

#include "core/group/group_shared.hpp"
#include "core/group/in_ombix_history.hpp"
#include "core/query/query.hpp"
#include "core/query/table_view.hpp"
#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/file.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <stdlib.h>

using namespace ombix;

namespace {

constexpr size_t removed_count = 1000;

void BM_view_beside_removals(benchmark::State& state)
{
    const size_t rows = size_t(state.range(0));
    const bool read_each = state.range(1) != 0;
    const bool cancel = state.range(2) != 0;
    state.SetLabel(std::string(read_each ? "read after each removal" : "read after the write") +
                   (cancel ? ", cancelled" : ", kept"));
    disable_sync_to_disk();
    char dir[] = "/tmp/ombix_bench_view_XXXXXX";
    if (!::mkdtemp(dir)) {
        state.SkipWithError("mkdtemp");
        return;
    }
    {
        std::unique_ptr<Replication> history = make_in_ombix_history(std::string(dir) + "/db.ombix");
        SharedGroup sg(*history);
        {
            Group& g = sg.begin_write();
            TableRef t = g.add_table("t");
            t->add_column(type_Int, "key");
            t->insert_empty_row(0, rows);
            for (size_t row = 0; row < rows; ++row)
                t->set_int(0, row, int64_t(row));
            sg.commit();
        }
        sg.begin_read();
        Group& g = sg.get_group();
        TableRef t = g.get_table_by_name("t");
        int64_t seen = 0;
        for (auto _ : state) {
            state.PauseTiming();
            if (t->size() < rows) {
                sg.promote_to_write();
                t->insert_empty_row(t->size(), rows - t->size());
                sg.commit_and_continue_as_read();
            }
            TableView view{Query(*t)};
            state.ResumeTiming();
            sg.promote_to_write();
            // Every seventh row, so that each removal moves the last one.
            for (size_t i = 0; i < removed_count; ++i) {
                t->move_last_over((i * 7) % t->size());
                if (read_each)
                    seen += view.get_source_ndx(0);
            }
            if (cancel)
                sg.rollback_and_continue_as_read();
            else
                sg.commit_and_continue_as_read();
            seen += int64_t(view.get_num_detached());
        }
        benchmark::DoNotOptimize(seen);
        t.reset();
        sg.end_read();
    }
    util::remove_dir_recursive(dir);
}

} // namespace

BENCHMARK(BM_view_beside_removals)
    ->ArgsProduct({{10000, 100000}, {0, 1}, {0, 1}})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
