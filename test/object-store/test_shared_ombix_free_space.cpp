#include "object-store/src/shared_ombix.hpp"

#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/file.hpp"
#include "test/support/fork_test_util.hpp"
#include "test/support/mixed_workload.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace ombix;

namespace test_shared_ombix_free_space {

namespace {

uint64_t file_size(const std::string& path)
{
    return util::File(path).get_size();
}

} // namespace

// A steady mixed workload beside a handle that moves to the newest version
// only every 300 transactions: the space it holds is handed out again once it
// moves on, so after its first few moves the file stops growing. The free
// space that every commit lists and writes again had grown with each node the
// handle held, and the file with it, at each move higher than before. The
// file starts compacted, so that what it grows to is the space the workload
// needs. (Single-threaded, with fixed seeds: the sizes are the same on every
// run.)
TEST(SharedOmbixFreeSpace, FileLevelsOffBesideALaggingHandle)
{
    disable_sync_to_disk();
    const std::string dir = test::make_temp_dir("ombix_free_space_");
    const std::string path = dir + "/steady.ombix";
    {
        test::MixedWorkload workload(path, 5000);
        workload.populate(1);
        SharedOmbix ombix = Ombix::get_shared_ombix(workload.config());
        ASSERT_TRUE(ombix->compact());
        ombix->close();
        const uint64_t compacted = file_size(path);

        workload.refresh_every(300);
        uint64_t after_four_moves = 0;
        workload.write(3000, 2, workload.first_free_id(), 1, [&](size_t n) {
            if (n == 1200)
                after_four_moves = file_size(path);
        });
        const uint64_t at_end = file_size(path);
        EXPECT_LE(at_end, after_four_moves + after_four_moves / 10);

        // The objects are all there, in a file that compacts to its live data.
        ombix = Ombix::get_shared_ombix(workload.config());
        ASSERT_TRUE(ombix->compact());
        ombix->close();
        EXPECT_LE(file_size(path), 4 * compacted);
    }
    util::remove_dir_recursive(dir);
}

} // namespace test_shared_ombix_free_space
