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

// A steady mixed workload, with no other handle and beside a handle that
// moves to the newest version only every 300 transactions: the space freed is
// handed out again once no version needs it, so the file stops growing (with
// the lagging handle, after its first few moves) at a small multiple of its
// live data (beside the lagging handle, plus the versions it holds). Beside
// it, the free space that every commit lists and writes again had grown with
// each node the handle held, and the file with it, at each move higher than
// before. The file starts compacted, so that what it grows to is the space
// the workload needs. (Single-threaded, with fixed seeds: the sizes are the
// same on every run.)
TEST(SharedOmbixFreeSpace, FileLevelsOffUnderASteadyWorkload)
{
    disable_sync_to_disk();
    const std::string dir = test::make_temp_dir("ombix_free_space_");
    for (size_t refresh_every : {0, 300}) {
        SCOPED_TRACE(refresh_every ? "a handle refreshed every 300 transactions" : "no other handle");
        const std::string path = dir + "/steady_" + std::to_string(refresh_every) + ".ombix";
        test::MixedWorkload workload(path, 5000);
        workload.populate(1);
        SharedOmbix ombix = Ombix::get_shared_ombix(workload.config());
        ASSERT_TRUE(ombix->compact());
        ombix->close();
        const uint64_t compacted = file_size(path);

        workload.refresh_every(refresh_every);
        uint64_t after_four_moves = 0;
        workload.write(3000, 2, workload.first_free_id(), 1, [&](size_t n) {
            if (n == 1200)
                after_four_moves = file_size(path);
        });
        const uint64_t at_end = file_size(path);
        EXPECT_LE(at_end, after_four_moves + after_four_moves / 10);
        // The lagging handle keeps up to 300 transactions' worth: only the
        // levelling off is asked of that file.
        if (refresh_every == 0)
            EXPECT_LE(at_end, 8 * compacted) << at_end << " bytes against " << compacted << " compacted";

        // The objects are all there, in a file that compacts to its live data.
        ombix = Ombix::get_shared_ombix(workload.config());
        ASSERT_TRUE(ombix->compact());
        ombix->close();
        EXPECT_LE(file_size(path), 4 * compacted);
    }
    util::remove_dir_recursive(dir);
}

} // namespace test_shared_ombix_free_space
