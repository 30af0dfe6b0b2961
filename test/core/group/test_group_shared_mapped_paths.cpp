// Sessions of a file share the process's one mapping of its path while they
// overlap; once they have closed, what the path left in the process is swept
// with the others (a process that makes a file per job would otherwise keep
// something of every path it ever opened). Threads open and close sessions of
// a few paths at once, so that a sweep meets another thread's attach of the
// same path.

#include "core/group/group_shared.hpp"

#include "core/alloc/alloc_slab.hpp"
#include "core/group/group.hpp"
#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/file.hpp"

#include "test/support/fork_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace ombix;
using namespace ombix::util;

namespace test_group_shared_mapped_paths {

namespace {

TEST(SharedGroupMappedPathsConcurrent, SessionsOfManyPathsOnThreadsLeaveABoundedNumberOfEntriesOnceClosed)
{
    disable_sync_to_disk();
    const std::string dir = test::make_temp_dir("ombix_mapped_paths_");
    constexpr int threads = 4, paths = 3, rounds = 60;
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                // Each path is opened by every thread in turn, and one of each
                // thread's own is new every round.
                const std::string shared = dir + "/shared" + std::to_string(r % paths) + ".ombix";
                const std::string own = dir + "/own" + std::to_string(t) + "_" + std::to_string(r) + ".ombix";
                for (const std::string& path : {shared, own}) {
                    SharedGroup sg(path);
                    Group& g = sg.begin_write();
                    TableRef table = g.get_or_add_table("T");
                    if (table->get_column_count() == 0)
                        table->add_column(type_Int, "n");
                    table->insert_empty_row(table->size());
                    const size_t written = table->size();
                    sg.commit();
                    if (sg.begin_read().get_table_by_name("T")->size() < written)
                        ++wrong;
                    sg.end_read();
                }
            }
        });
    }
    for (std::thread& w : workers)
        w.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(SlabAlloc::count_mapping_entries(), 16u);
    for (int p = 0; p < paths; ++p) {
        SharedGroup sg(dir + "/shared" + std::to_string(p) + ".ombix");
        EXPECT_EQ(sg.begin_read().get_table_by_name("T")->size(), size_t(threads * rounds / paths));
        sg.end_read();
    }
    remove_dir_recursive(dir);
}

} // namespace

} // namespace test_group_shared_mapped_paths
