// Processes integrating large downloads are killed at random moments. The file
// must open afterwards with each received changeset either wholly applied or
// not at all, in order, with progress to match, and integration must go on
// from there.

#include "core/group/group_shared.hpp"
#include "sync/client_history.hpp"
#include "sync/object.hpp"
#include "test/support/fork_test_util.hpp"
#include "test/support/sync_history_test_util.hpp"
#include "test/support/sync_relay.hpp"
#include "test/support/test_seed.hpp"

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include <gtest/gtest.h>

using namespace ombix;
using namespace ombix::sync;

namespace {

constexpr int64_t killed_changesets = 16;
constexpr int objects_per_changeset = 8;
constexpr size_t text_size = 64 * 1024;

std::string text_of(int64_t changeset)
{
    return std::string(text_size, char('a' + changeset % 26));
}

// Integrates what the relay has, a few changesets per integration, until the
// file has everything.
int integrate_in_steps(const std::string& path, const test::SyncRelay& relay, uint64_t seed)
{
    auto history = create_client_history(path);
    SharedGroup sg(*history);
    std::mt19937_64 random(seed);
    for (;;) {
        uint64_t version;
        SaltedFileIdent ident;
        SyncProgress progress;
        history->get_status(version, ident, progress);
        if (progress.download.server_version == relay.version())
            return 0;
        std::vector<RemoteChangeset> received = relay.download(ident.ident, progress.download.server_version);
        received.resize(std::min<size_t>(received.size(), 1 + random() % 3));
        SyncProgress next = relay.progress_for(ident.ident);
        next.download.server_version = received.back().server_version;
        ClientHistory::IntegrationError error;
        std::string reason;
        uint64_t new_version;
        if (!history->integrate_server_changesets(next, received.data(), received.size(), error, reason,
                                                  new_version, nullptr))
            return 3;
    }
}

// The changesets the file holds must be 1 to n, each whole, and the download
// cursor at the last of them; returns n.
int64_t check_whole_changesets(const std::string& path)
{
    auto history = create_client_history(path);
    SharedGroup sg(*history);
    uint64_t version;
    SaltedFileIdent ident;
    SyncProgress progress;
    history->get_status(version, ident, progress);

    const Group& g = sg.begin_read();
    ConstTableRef items = g.get_table_by_name("class_B");
    if (!items) {
        // Not even the schema is there yet.
        sg.end_read();
        EXPECT_EQ(progress.download.server_version, 0u);
        return 0;
    }
    const size_t v_col = items->get_column_index("v");
    const size_t text_col = items->get_column_index("text");
    std::map<int64_t, int> count;
    for (size_t row = 0; row < items->size(); ++row) {
        const int64_t changeset = items->get_int(v_col, row);
        ++count[changeset];
        EXPECT_EQ(std::string(items->get_string(text_col, row)), text_of(changeset)) << changeset;
    }
    sg.end_read();
    int64_t last = 0;
    for (const auto& [changeset, objects] : count) {
        EXPECT_EQ(changeset, last + 1) << "changesets are integrated in order";
        EXPECT_EQ(objects, objects_per_changeset) << "changeset " << changeset;
        last = changeset;
    }
    // Server version 1 is the schema; changeset i came with version i + 1.
    EXPECT_EQ(progress.download.server_version, uint64_t(last + 1));
    return last;
}

} // namespace

TEST(ClientHistoryKill, KilledIntegrationsLeaveWholeChangesets)
{
    const uint64_t seed = test::test_seed();
    std::mt19937_64 random(seed);

    // The sender's changesets: the schema, then objects with large strings.
    test::SyncRelay relay;
    {
        test::SyncFile sender;
        sender.history().set_client_file_ident({1, 0});
        uint64_t cursor = 0;
        test::commit_write(sender, [](Group& g) {
            TableRef items = create_table(g, "class_B");
            items->add_column(type_Int, "v");
            items->add_column(type_String, "text");
        });
        for (int64_t i = 1; i <= killed_changesets; ++i) {
            test::commit_write(sender, [&](Group& g) {
                TableRef items = g.get_table_by_name("class_B");
                TableInfoCache cache(g);
                for (int k = 0; k < objects_per_changeset; ++k) {
                    const size_t row = create_object(cache, *items);
                    items->set_int(items->get_column_index("v"), row, i);
                    items->set_string(items->get_column_index("text"), row, text_of(i));
                }
            });
        }
        test::upload_changes(relay, sender.history(), cursor);
    }
    ASSERT_EQ(relay.version(), uint64_t(killed_changesets + 1));

    // How long a whole run takes here: the kills fall within its first half,
    // and each run resumes where the last one was killed.
    std::chrono::microseconds run_time;
    {
        test::SyncFile scratch;
        scratch.history().set_client_file_ident({2, 0});
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = test::fork_child([&] { return integrate_in_steps(scratch.path(), relay, seed); });
        ASSERT_EQ(test::wait_child(child), 0);
        run_time = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    }

    // A machine whose load fell after the timing run may finish every run
    // before its kill: such an attempt starts again on a new file, with waits
    // half as long.
    int kills = 0;
    for (int attempt = 0; attempt < 6 && kills == 0; ++attempt, run_time /= 2) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        test::SyncFile receiver;
        receiver.history().set_client_file_ident({2, 0});
        const std::string path = receiver.path();
        int64_t whole = 0;
        for (int round = 0; round < 12 && whole < killed_changesets; ++round) {
            const uint64_t child_seed = random();
            const pid_t child = test::fork_child([&] { return integrate_in_steps(path, relay, child_seed); });
            std::this_thread::sleep_for(std::chrono::microseconds(random() % uint64_t(run_time.count() / 2 + 1)));
            ::kill(child, SIGKILL);
            const int status = test::wait_child(child);
            ASSERT_TRUE(status == 0 || status == 128 + SIGKILL) << status;
            kills += status != 0;
            const int64_t now = check_whole_changesets(path);
            ASSERT_FALSE(testing::Test::HasFailure()) << "round " << round;
            ASSERT_GE(now, whole);
            whole = now;
        }
        // A process left alone finishes what the killed ones began.
        const pid_t last = test::fork_child([&] { return integrate_in_steps(path, relay, seed); });
        ASSERT_EQ(test::wait_child(last), 0);
        EXPECT_EQ(check_whole_changesets(path), killed_changesets);
    }
    EXPECT_GT(kills, 0);
    testing::Test::RecordProperty("kills", kills);
}
