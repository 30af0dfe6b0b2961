// Writers of one file through a storm of deletions and kills: the lock file,
// the management folder (its files unlinked one by one in a random order, as
// a recursive removal does, before the folder) or a single file in it are
// deleted at random moments, and writers are killed with SIGKILL and started
// again. A writer that is refused opens again. Every value a writer was told
// was committed must be in the file once, and no value twice.

#include "core/group/group_shared.hpp"

#include "core/exceptions.hpp"
#include "core/group/group.hpp"
#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/file.hpp"

#include "test/support/fork_test_util.hpp"
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

using namespace ombix;
using namespace ombix::util;

namespace {

constexpr int writers = 3;
// More values than the longest storm writes; the pages of the flags are
// touched only as far as values are written.
constexpr uint64_t max_values = uint64_t(1) << 24;

// In memory that the writers share with the test.
struct Storm {
    std::atomic<bool> stop;
    std::atomic<uint64_t> next_value;
    std::atomic<uint64_t> refusals;
    std::atomic<uint64_t> other_errors;
    /// Set for each value whose commit was reported made.
    std::atomic<bool> reported[max_values];
};

// Opens, commits a few values and closes, until stopped or killed. A value is
// reported after its commit returned: one killed in between may be in the
// file unreported, never twice.
int write_until_stopped(const std::string& path, Storm& storm, uint64_t seed)
{
    std::mt19937_64 random(seed);
    while (!storm.stop) {
        try {
            SharedGroup sg(path);
            const int commits = 1 + int(random() % 20);
            for (int i = 0; i < commits && !storm.stop && storm.next_value < max_values; ++i) {
                const uint64_t value = storm.next_value++;
                TableRef t = sg.begin_write().get_table_by_name("t");
                const size_t row = t->size();
                t->insert_empty_row(row);
                t->set_int(0, row, int64_t(value));
                sg.commit();
                storm.reported[value] = true;
            }
        }
        catch (const IncompatibleLockFile&) {
            ++storm.refusals;
            std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 2000));
        }
        catch (const std::exception& e) {
            ++storm.other_errors;
            fprintf(stderr, "writer %d: %s\n", int(::getpid()), e.what());
        }
    }
    return 0;
}

// As a recursive removal does: the files first, in the order the folder
// lists them, then the folder (which fails when a file was made meanwhile).
void remove_folder_file_by_file(const std::string& dir, std::mt19937_64& random)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(d);
    }
    std::shuffle(names.begin(), names.end(), random);
    for (const std::string& name : names) {
        ::unlink((dir + "/" + name).c_str());
        if (random() % 2)
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
    }
    ::rmdir(dir.c_str());
}

TEST(SharedGroupDeletionStorm, EveryReportedCommitIsInTheFileOnce)
{
    const char* env = std::getenv("OMBIX_STORM_ROUNDS");
    const int rounds = env ? std::atoi(env) : 150;
    const uint64_t seed = test::test_seed();
    std::mt19937_64 random(seed);
    disable_sync_to_disk();
    const std::string dir = test::make_temp_dir("ombix_storm_");
    const std::string path = dir + "/db.ombix";
    const std::string folder = path + ".management";
    {
        SharedGroup sg(path);
        sg.begin_write().add_table("t")->add_column(type_Int, "value");
        sg.commit();
    }
    Storm* storm = test::map_shared<Storm>();
    auto start_writer = [&] {
        const uint64_t writer_seed = random();
        return test::fork_child([&, writer_seed] {
            ::alarm(0); // as long as the storm lasts
            return write_until_stopped(path, *storm, writer_seed);
        });
    };
    pid_t pids[writers];
    for (pid_t& pid : pids)
        pid = start_writer();
    const char* const inner_files[] = {"access_control.write.mx", "access_control.control.mx",
                                       "access_control.readers", "access_control.new_commit.cv",
                                       "access_control.pick_writer.cv"};
    int kills = 0;
    for (int round = 0; round < rounds; ++round) {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        switch (random() % 4) {
            case 0: {
                pid_t& pid = pids[random() % writers];
                ::kill(pid, SIGKILL);
                test::wait_child(pid);
                ++kills;
                pid = start_writer();
                break;
            }
            case 1:
                ::unlink((path + ".lock").c_str());
                break;
            case 2:
                remove_folder_file_by_file(folder, random);
                break;
            case 3:
                ::unlink((folder + "/" + inner_files[random() % 5]).c_str());
                break;
        }
    }
    storm->stop = true;
    for (pid_t pid : pids)
        EXPECT_EQ(test::wait_child_for(pid, 20000), 0);

    std::map<uint64_t, int> in_file;
    {
        SharedGroup sg(path);
        ConstTableRef t = sg.begin_read().get_table_by_name("t");
        for (size_t row = 0; row < t->size(); ++row)
            ++in_file[uint64_t(t->get_int(0, row))];
    }
    const uint64_t values = std::min(storm->next_value.load(), max_values);
    size_t reported = 0, missing = 0, twice = 0;
    for (uint64_t value = 0; value < values; ++value) {
        if (!storm->reported[value])
            continue;
        ++reported;
        if (in_file.count(value) == 0 && ++missing <= 5)
            ADD_FAILURE() << "value " << value << " reported committed is not in the file";
    }
    for (const auto& [value, count] : in_file) {
        if (count > 1 && ++twice <= 5)
            ADD_FAILURE() << "value " << value << " is in the file " << count << " times";
    }
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(twice, 0u);
    EXPECT_EQ(storm->other_errors.load(), 0u);
    std::cout << reported << " commits reported, " << in_file.size() << " values in the file, "
              << storm->refusals.load() << " refusals, " << kills << " kills\n";
    test::unmap_shared(storm);
    remove_dir_recursive(dir);
}

} // namespace
