#include "object-store/src/sync/sync_progress_notifier.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

using namespace ombix;
using _impl::SyncProgressNotifier;

namespace test_sync_progress_notifier {

namespace {

using Reports = std::vector<std::pair<uint64_t, uint64_t>>;

// Registers a callback that writes down what it is told.
uint64_t listen(SyncProgressNotifier& notifier, Reports& into, ProgressDirection direction, bool streaming)
{
    return notifier.register_callback([&into](uint64_t transferred, uint64_t transferable) {
        into.emplace_back(transferred, transferable);
    }, direction, streaming);
}

// (downloaded, downloadable, uploaded, uploadable, progress version, snapshot version)
struct Report {
    uint64_t downloaded, downloadable, uploaded, uploadable, progress_version, snapshot_version;
};

void send(SyncProgressNotifier& notifier, const Report& r)
{
    notifier.update(r.downloaded, r.downloadable, r.uploaded, r.uploadable, r.progress_version, r.snapshot_version);
}

TEST(SyncProgressNotifier, ReportsBeforeTheServerSpokeAreIgnored)
{
    SyncProgressNotifier notifier;
    Reports download, upload;
    EXPECT_EQ(listen(notifier, download, ProgressDirection::Download, true), 1u);
    EXPECT_EQ(listen(notifier, upload, ProgressDirection::Upload, false), 2u);
    send(notifier, {5, 10, 1, 2, 0, 1});
    EXPECT_TRUE(download.empty());
    EXPECT_TRUE(upload.empty());
    send(notifier, {5, 10, 1, 2, 1, 1});
    EXPECT_EQ(download, (Reports{{5, 10}}));
    EXPECT_EQ(upload, (Reports{{1, 2}}));

    // Registered after a report: told at once.
    Reports late;
    EXPECT_EQ(listen(notifier, late, ProgressDirection::Download, true), 3u);
    EXPECT_EQ(late, (Reports{{5, 10}}));
}

// A streaming callback follows the latest amounts; a non-streaming one keeps
// the amount of its first report, and its last report is the one that reaches
// it, told as equal to it.
TEST(SyncProgressNotifier, StreamingAndNonStreaming)
{
    SyncProgressNotifier notifier;
    Reports streaming, once;
    listen(notifier, streaming, ProgressDirection::Download, true);
    const uint64_t token = listen(notifier, once, ProgressDirection::Download, false);
    send(notifier, {0, 100, 0, 0, 1, 1});
    send(notifier, {60, 150, 0, 0, 2, 1});
    send(notifier, {120, 150, 0, 0, 3, 1});
    send(notifier, {150, 150, 0, 0, 4, 1});
    EXPECT_EQ(streaming, (Reports{{0, 100}, {60, 150}, {120, 150}, {150, 150}}));
    EXPECT_EQ(once, (Reports{{0, 100}, {60, 100}, {100, 100}}));

    // Its token now names nothing; removing it changes nothing.
    notifier.unregister_callback(token);
    notifier.unregister_callback(0);
    send(notifier, {150, 200, 0, 0, 5, 1});
    EXPECT_EQ(once.size(), 3u);
    EXPECT_EQ(streaming.back(), (std::pair<uint64_t, uint64_t>(150, 200)));
}

// Work already done at registration: one report, token 0, never kept; the
// token counter still moves on.
TEST(SyncProgressNotifier, NonStreamingCallbackWithNothingLeftToDo)
{
    SyncProgressNotifier notifier;
    send(notifier, {40, 40, 7, 9, 1, 1});
    Reports done, streaming;
    EXPECT_EQ(listen(notifier, done, ProgressDirection::Download, false), 0u);
    EXPECT_EQ(done, (Reports{{40, 40}}));
    EXPECT_EQ(listen(notifier, streaming, ProgressDirection::Upload, true), 2u);
    EXPECT_EQ(streaming, (Reports{{7, 9}}));
    send(notifier, {41, 50, 9, 9, 2, 1});
    EXPECT_EQ(done.size(), 1u);
}

// A non-streaming upload callback waits for a report that covers the local
// commits made before it was registered, and keeps that report's amount.
TEST(SyncProgressNotifier, UploadWaitsForItsCommitsToBeCovered)
{
    SyncProgressNotifier notifier;
    notifier.set_local_version(7);
    Reports upload;
    const uint64_t token = listen(notifier, upload, ProgressDirection::Upload, false);
    EXPECT_NE(token, 0u);
    send(notifier, {0, 0, 0, 30, 1, 6});
    EXPECT_TRUE(upload.empty());
    send(notifier, {0, 0, 10, 50, 2, 7});
    send(notifier, {0, 0, 30, 80, 3, 8});
    send(notifier, {0, 0, 50, 90, 4, 9});
    send(notifier, {0, 0, 60, 90, 5, 9});
    EXPECT_EQ(upload, (Reports{{10, 50}, {30, 50}, {50, 50}}));
}

// The work done often passes the amount a wait keeps (later commits upload,
// later server changes download in the same report): the wait's last call
// still reports the two equal, for code that waits for `transferred ==
// transferable`, and no call reports more transferred than transferable.
TEST(SyncProgressNotifier, TransferredNeverPassesTransferable)
{
    struct Case {
        const char* what;
        ProgressDirection direction;
        std::vector<Report> reports;
        Reports expected;
    };
    const Case cases[] = {
        {"upload past the kept amount", ProgressDirection::Upload,
         {{0, 0, 7000, 7502, 1, 1}, {0, 0, 7525, 7600, 2, 2}}, {{7000, 7502}, {7502, 7502}}},
        {"download past the kept amount", ProgressDirection::Download,
         {{10, 40, 0, 0, 1, 1}, {45, 60, 0, 0, 2, 1}}, {{10, 40}, {40, 40}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SyncProgressNotifier notifier;
        Reports once;
        listen(notifier, once, c.direction, false);
        for (const Report& report : c.reports)
            send(notifier, report);
        EXPECT_EQ(once, c.expected);
    }
}

// A callback may register and remove callbacks while it is called.
TEST(SyncProgressNotifier, CallbacksMayChangeTheRegistrations)
{
    SyncProgressNotifier notifier;
    Reports inner;
    uint64_t self = 0;
    int calls = 0;
    self = notifier.register_callback([&](uint64_t, uint64_t) {
        ++calls;
        notifier.unregister_callback(self);
        listen(notifier, inner, ProgressDirection::Download, true);
    }, ProgressDirection::Download, true);
    send(notifier, {1, 2, 0, 0, 1, 1});
    send(notifier, {2, 2, 0, 0, 2, 1});
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(inner, (Reports{{1, 2}, {2, 2}}));
}

// Ended, the notifier hands its callbacks back uncalled and keeps none
// registered later, whatever a report says; resumed, it takes them again and
// tells them the latest amounts at once.
TEST(SyncProgressNotifier, EndedNotifierKeepsNoCallback)
{
    SyncProgressNotifier notifier;
    Reports before, after, resumed;
    auto owner = std::make_shared<int>(0);
    notifier.register_callback([owner](uint64_t, uint64_t) {}, ProgressDirection::Upload, true);
    listen(notifier, before, ProgressDirection::Download, true);
    std::weak_ptr<int> held = owner;
    owner.reset();

    std::vector<SyncProgressNotifier::Callback> dropped = notifier.end();
    EXPECT_EQ(dropped.size(), 2u);
    dropped.clear();
    EXPECT_TRUE(held.expired());
    send(notifier, {5, 10, 0, 0, 1, 1});
    auto late = std::make_shared<int>(0);
    held = late;
    EXPECT_EQ(notifier.register_callback([late](uint64_t, uint64_t) {}, ProgressDirection::Download, true), 0u);
    late.reset();
    EXPECT_TRUE(held.expired());
    EXPECT_EQ(listen(notifier, after, ProgressDirection::Download, false), 0u);
    send(notifier, {6, 10, 0, 0, 2, 1});
    EXPECT_TRUE(before.empty());
    EXPECT_TRUE(after.empty());

    notifier.resume();
    EXPECT_NE(listen(notifier, resumed, ProgressDirection::Download, true), 0u);
    send(notifier, {7, 10, 0, 0, 3, 1});
    EXPECT_EQ(resumed, (Reports{{6, 10}, {7, 10}}));
    EXPECT_TRUE(before.empty());
}

} // namespace

} // namespace test_sync_progress_notifier
