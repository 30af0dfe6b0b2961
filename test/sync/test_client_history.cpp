/*
 * Lets two child processes commit to one file and checks, from the history they leave, that no
 * commit was lost, repeated or put out of order. The table is made before the fork, and the parent
 * reads the history once both children have ended.
 */
#include "sync/client_history.hpp"

#include "core/group/group_shared.hpp"
#include "sync/object.hpp"
#include "test/support/sync_history_test_util.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace ombix;
using namespace ombix::sync;

namespace {

// Must not exceed 1000, since dividing a value by 1000 has to give back its process.
constexpr int commits_per_process = 40;

// One process's commits: each creates an object and sets its value to
// 1000 * `process` + the commit's number.
int commit_objects(const std::string& path, int process)
{
    // Runs in the child, so each process opens its own history and SharedGroup on the file.
    auto history = create_client_history(path);
    SharedGroup sg(*history);
    for (int i = 0; i < commits_per_process; ++i) {
        Group& g = sg.begin_write();
        TableRef t = g.get_table_by_name("class_Item");
        TableInfoCache cache(g);
        const size_t row = create_object(cache, *t);
        t->set_int(t->get_column_index("value"), row, 1000 * process + i);
        sg.commit();
    }
    return 0;
}

} // namespace

TEST(ClientHistoryConcurrent, TwoProcessesCommitToOneFile)
{
    test::SyncFile file;
    {
        Group& g = file.sg().begin_write();
        create_table(g, "class_Item")->add_column(type_Int, "value");
        file.sg().commit();
    }
    // Both start before either is waited for, so their commits can overlap.
    const pid_t a = test::fork_child([&] { return commit_objects(file.path(), 1); });
    const pid_t b = test::fork_child([&] { return commit_objects(file.path(), 2); });
    ASSERT_EQ(test::wait_child(a), 0);
    ASSERT_EQ(test::wait_child(b), 0);

    // Every commit left one entry, in the order of the versions: each value
    // once, each process's in its own order, each object created once.
    file.sg().begin_read();
    const uint64_t last = file.sg().get_version_of_current_transaction().version;
    HistoryImpl& history = file.history();
    history.update_from_parent(last);
    // The 1 is the commit that made the table: 1 + 2 * 40 = 81 entries.
    ASSERT_EQ(history.get_size(), 1u + 2 * commits_per_process);
    EXPECT_EQ(history.get_base_version() + history.get_size(), last);
    std::map<int, std::vector<int>> values_by_process;
    std::set<std::string> created;
    // Version base + 1 is the table's commit, so the 80 object commits start at base + 2.
    for (uint64_t v = history.get_base_version() + 2; v <= last; ++v) {
        const std::vector<std::string> lines = test::changeset_lines(test::stored_changeset(history, v));
        ASSERT_EQ(lines.size(), 3u) << v;
        EXPECT_EQ(lines[0], "SelectTable Item");
        EXPECT_TRUE(created.insert(lines[1]).second) << lines[1];
        // A line ending in "= 2007" gives process 2, commit 7.
        const int value = std::stoi(lines[2].substr(lines[2].find("= ") + 2));
        values_by_process[value / 1000].push_back(value % 1000);
    }
    std::vector<int> in_order;
    for (int i = 0; i < commits_per_process; ++i)
        in_order.push_back(i);
    EXPECT_EQ(values_by_process[1], in_order);
    EXPECT_EQ(values_by_process[2], in_order);
    EXPECT_EQ(created.size(), size_t(2 * commits_per_process));
    file.sg().end_read();
}
