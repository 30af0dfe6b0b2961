/*
 * Runs whole integrations between client files and a relay standing in for the server. A test
 * commits to one file, uploads its changesets to the relay, downloads them for another file and
 * inspects the entry, byte counters, cooked changesets or table contents that result. Each file
 * first gets its own client ident, by which the relay leaves out a client's own changes when it
 * downloads. Stored entries are read inside a read transaction, after update_from_parent has
 * pointed the history at that version. Failed integrations are judged by comparing a text dump of
 * the whole state before and after.
 */
#include "noinst/client_history_impl.hpp"

#include "core/exceptions.hpp"
#include "core/group/group_shared.hpp"
#include "core/util/logger.hpp"
#include "sync/changeset_encoder.hpp"
#include "sync/object.hpp"
#include "test/support/applier_test_util.hpp"
#include "test/support/changeset_test_util.hpp"
#include "test/support/sync_history_test_util.hpp"
#include "test/support/sync_relay.hpp"

#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace ombix;
using namespace ombix::sync;

namespace {

// class_Item (no primary key): v Int, s String
void make_item_table(Group& g)
{
    // The group's name for the table has the prefix class_, while changesets call it plain Item,
    // as the instructions built by hand in the failure test do.
    TableRef item = create_table(g, "class_Item");
    item->add_column(type_Int, "v");
    item->add_column(type_String, "s");
}

// Adds one object and writes both of its columns, the string even when it is empty. A commit of
// just this makes a changeset of four lines: the table selection, the creation and two writes.
void add_text_item(Group& g, int64_t v, const std::string& s = "")
{
    TableRef item = g.get_table_by_name("class_Item");
    TableInfoCache cache(g);
    const size_t row = create_object(cache, *item);
    item->set_int(item->get_column_index("v"), row, v);
    item->set_string(item->get_column_index("s"), row, s);
}

// Collects messages in memory, one per line, so that a test can compare what an integration
// logged. The threshold is error, which keeps lesser messages out of the text.
class TextLogger : public util::RootLogger {
public:
    TextLogger()
        : RootLogger(Level::error)
    {
    }
    std::string text;

protected:
    void do_log(Level, const std::string& message) override
    {
        text += message + "\n";
    }
};

// Cooks every changeset into "cooked <size>".
class SizeCooker : public ChangesetCooker {
public:
    bool cook_changeset(const Group&, const char*, size_t size, util::StringBuffer& out) override
    {
        // The size tells the tests which received changeset a cooked one was made from.
        out.append(("cooked " + std::to_string(size)).c_str());
        return true;
    }
};

// Everything an integration may change: the tables, the history's entries
// with their reciprocal transforms, its root values, the status, the byte
// counters and the cooked changesets.
std::string state_of(test::SyncFile& file)
{
    HistoryImpl& history = file.history();
    std::ostringstream out;
    uint64_t version, downloaded, downloadable, uploaded, uploadable, snapshot;
    SaltedFileIdent ident;
    SyncProgress progress;
    history.get_status(version, ident, progress);
    history.get_upload_download_bytes(downloaded, downloadable, uploaded, uploadable, snapshot);
    out << "version " << version << " ident " << ident.ident << " download " << progress.download.server_version
        << "/" << progress.download.last_integrated_client_version << " upload " << progress.upload.client_version
        << " bytes " << downloaded << " " << downloadable << " " << uploaded << " " << uploadable << " cooked "
        << history.get_num_cooked_changesets() << "\n";

    const Group& group = file.sg().begin_read();
    out << test::dump_group(group);
    // The accessors below read the version the history was last pointed at, so it is moved to the
    // snapshot just opened; otherwise the dump could mix two versions.
    history.update_from_parent(file.sg().get_version_of_current_transaction().version);
    // Takes the root values from the download progress up to, but not including, the transaction
    // logs. They are written as bare numbers, enough to notice a change in any of them.
    for (size_t slot = HistoryImpl::progress_download_server_version; slot < HistoryImpl::transact_logs; ++slot)
        out << history.get_root_value(slot) << " ";
    out << "\n";
    const uint64_t base = history.get_base_version();
    // The base version is the one before the first entry kept, so entries run from base + 1 to
    // base + size, both included.
    for (uint64_t v = base + 1; v <= base + history.get_size(); ++v) {
        const HistoryEntry entry = history.get_entry(v);
        std::unique_ptr<char[]> reciprocal;
        const size_t size = history.get_reciprocal_transform(v).copy_all(reciprocal);
        out << v << ": " << entry.origin_file_ident << " " << entry.origin_timestamp << " " << entry.remote_version
            << " " << test::to_hex(test::stored_changeset(history, v).data(), entry.changeset.size()) << " / "
            << test::to_hex(reciprocal.get(), size) << "\n";
    }
    file.sg().end_read();
    return out.str();
}

// Gives the wire form of a changeset built by hand, as the data of a RemoteChangeset needs it.
std::string encoded(const Changeset& changeset)
{
    util::StringBuffer out;
    encode_changeset(changeset, out);
    return std::string(out.data(), out.size());
}

} // namespace

TEST(ClientHistoryIntegration, ReceivedChangesetsMakeOneEntry)
{
    test::SyncRelay relay;
    test::SyncFile a, b;
    a.history().set_client_file_ident({1, 0});
    b.history().set_client_file_ident({2, 0});
    uint64_t a_cursor = 0;
    test::commit_write(a, make_item_table);
    test::commit_write(a, [](Group& g) { add_text_item(g, 10, "ten"); });
    // b's own changes concern another table: the transform leaves both sides
    // as they are.
    auto add_other = [](Group& g) {
        TableRef other = create_table(g, "class_Other");
        TableInfoCache cache(g);
        create_object(cache, *other);
    };
    // Committed before anything is integrated, which is why its upload further down reports server
    // version 0 as the last integrated one.
    const uint64_t b_first = test::commit_write(b, add_other);
    test::upload_changes(relay, a.history(), a_cursor);
    ASSERT_EQ(relay.version(), 2u);

    // Records the two versions it is told about and, while the integration is still running its
    // callback, opens the older one through a separate history and SharedGroup. Were that version
    // already released, begin_read could not give the snapshot and old_readable would stay false.
    struct Reporter : ClientHistory::SyncTransactReporter {
        test::SyncFile* file = nullptr;
        VersionID old_version, new_version;
        bool old_readable = false;
        void report_sync_transact(VersionID from, VersionID to) override
        {
            old_version = from;
            new_version = to;
            // The version before the integration is still held.
            auto other = create_client_history(file->path());
            SharedGroup sg(*other);
            sg.begin_read(from);
            old_readable = true;
            sg.end_read();
        }
    } reporter;
    reporter.file = &b;
    const std::vector<RemoteChangeset> received = relay.download(2, 0);
    ClientHistory::IntegrationError error;
    std::string reason;
    uint64_t new_version = 0;
    ASSERT_TRUE(b.history().integrate_server_changesets(relay.progress_for(2), received.data(), received.size(),
                                                        error, reason, new_version, nullptr, &reporter));
    EXPECT_EQ(reporter.new_version.version, new_version);
    // Two changesets were received but the version grows by one, so they were committed together.
    EXPECT_EQ(reporter.old_version.version, new_version - 1);
    EXPECT_TRUE(reporter.old_readable);

    // One entry: both changesets one after the other, with the second's
    // origin; the bytes they had when received are counted.
    b.sg().begin_read();
    b.history().update_from_parent(new_version);
    const HistoryEntry entry = b.history().get_entry(new_version);
    EXPECT_EQ(entry.origin_file_ident, 1u);
    EXPECT_EQ(entry.origin_timestamp, relay.entries()[1].origin_timestamp);
    EXPECT_EQ(entry.remote_version, 2u);
    // The stored changeset must hold the instructions of the first followed by those of the
    // second, with nothing merged or dropped, so the expected lines are simply joined.
    std::vector<std::string> expected = test::changeset_lines(relay.entries()[0].changeset);
    for (const std::string& line : test::changeset_lines(relay.entries()[1].changeset))
        expected.push_back(line);
    EXPECT_EQ(test::changeset_lines(test::stored_changeset(b.history(), new_version)), expected);
    EXPECT_EQ(b.history().get_root_value(HistoryImpl::progress_downloaded_bytes),
              relay.entries()[0].changeset.size() + relay.entries()[1].changeset.size());
    b.sg().end_read();

    // Received entries are not uploaded; uploaded bytes count local ones only.
    const uint64_t b_last = test::commit_write(b, add_other);
    uint64_t cursor = 0;
    std::vector<UploadChangeset> uploads = b.history().find_uploadable_changesets(cursor, b_last);
    // The history now has three entries: b_first, the integrated one and b_last. Starting from
    // cursor 0, only the first and the last are offered for upload.
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].client_version, b_first);
    EXPECT_EQ(uploads[0].last_integrated_server_version, 0u);
    EXPECT_EQ(uploads[1].client_version, b_last);
    EXPECT_EQ(uploads[1].last_integrated_server_version, 2u);
    SyncProgress progress = relay.progress_for(2);
    // Acts as if the server had confirmed everything up to b_last. The range confirmed includes
    // the integrated entry, so the sum below would be too large if its bytes were counted as
    // uploaded.
    progress.upload.client_version = b_last;
    b.history().set_sync_progress(progress);
    uint64_t downloaded, downloadable, uploaded, uploadable, snapshot;
    b.history().get_upload_download_bytes(downloaded, downloadable, uploaded, uploadable, snapshot);
    EXPECT_EQ(uploaded, uploads[0].changeset.size() + uploads[1].changeset.size());
}

TEST(ClientHistoryIntegration, CookedChangesetsAreKeptUntilRead)
{
    test::SyncRelay relay;
    test::SyncFile a;
    ClientHistory::Config config;
    config.changeset_cooker = std::make_shared<SizeCooker>();
    test::SyncFile b(config);
    a.history().set_client_file_ident({1, 0});
    b.history().set_client_file_ident({2, 0});
    uint64_t a_cursor = 0;
    test::commit_write(a, make_item_table);
    for (int i = 0; i < 2; ++i)
        test::commit_write(a, [&](Group& g) { add_text_item(g, i); });
    test::upload_changes(relay, a.history(), a_cursor);
    ASSERT_TRUE(test::download_changes(relay, b.history()));

    HistoryImpl& history = b.history();
    // The three changesets arrive in one download, yet each is cooked separately.
    ASSERT_EQ(history.get_num_cooked_changesets(), 3u);
    EXPECT_EQ(history.get_cooked_status(), std::make_pair(uint64_t(0), uint64_t(0)));
    util::StringBuffer out;
    history.get_cooked_changeset(1, out);
    EXPECT_EQ(std::string(out.c_str()), "cooked " + std::to_string(relay.entries()[1].changeset.size()));

    // The first number is how many cooked changesets have been dealt with; the second is stored
    // beside it and returned as given. Those below 2 are dropped.
    history.set_cooked_progress(2, 5);
    EXPECT_EQ(history.get_cooked_status(), std::make_pair(uint64_t(2), uint64_t(5)));
    // The count includes dropped changesets, so it stays at 3 and indexes keep their meaning: 1 is
    // gone and throws, while 2 is still the third changeset.
    EXPECT_EQ(history.get_num_cooked_changesets(), 3u);
    EXPECT_THROW(history.get_cooked_changeset(1, out), LogicError);
    out.clear();
    history.get_cooked_changeset(2, out);
    EXPECT_EQ(std::string(out.c_str()), "cooked " + std::to_string(relay.entries()[2].changeset.size()));

    // Past every held changeset: none is left.
    history.set_cooked_progress(7, 0);
    // Progress beyond the end moves the count along with it. With 7 reported as done and 3 ever
    // stored, the count becomes 7 and even index 6 has nothing behind it.
    EXPECT_EQ(history.get_num_cooked_changesets(), 7u);
    EXPECT_THROW(history.get_cooked_changeset(6, out), LogicError);
}

// An integration that fails at any step leaves nothing behind, and the next
// local commit stores its own changes as a local entry.
TEST(ClientHistoryIntegration, FailureLeavesEverythingAsBefore)
{
    // The steps in the order an integration goes through them. Each case below gets past the
    // earlier steps and fails at its own.
    enum Step { parse, transform, apply, commit };
    const struct {
        Step step;
        // Only the beginning of the logged text is compared, since the rest depends on the error.
        // It is empty for the commit step, which ends in an exception instead of a logged refusal.
        const char* logged;
    } cases[] = {
        {parse, "Failed to transform received changeset: "},
        {transform, "Failed to transform received changeset: Schema mismatch"},
        {apply, "Failed to parse, or apply received changeset: "},
        {commit, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.step));
        test::SyncRelay relay;
        test::SyncFile a;
        ClientHistory::Config config;
        config.changeset_cooker = std::make_shared<SizeCooker>();
        test::SyncFile b(config);
        a.history().set_client_file_ident({1, 0});
        b.history().set_client_file_ident({2, 0});
        uint64_t a_cursor = 0, b_cursor = 0;

        // Both have a history with integrated and local entries; b has local
        // changes the relay does not have, so the transform stores
        // reciprocal transforms.
        test::commit_write(a, make_item_table);
        test::upload_changes(relay, a.history(), a_cursor);
        ASSERT_TRUE(test::download_changes(relay, b.history()));
        test::commit_write(b, [](Group& g) { add_text_item(g, 1, "b"); });
        test::upload_changes(relay, b.history(), b_cursor);
        ASSERT_TRUE(test::download_changes(relay, a.history()));
        // Not uploaded, so the received changesets have to be transformed against these changes.
        // The table also provides the Int column that the transform case collides with.
        test::commit_write(b, [](Group& g) {
            add_text_item(g, 2, "local");
            TableRef t = create_table(g, "class_Local");
            t->add_column(type_Int, "x");
        });
        // For the commit case the string is 4 << 20 bytes, 4 MiB, so storing it needs more room
        // than the file has. The other cases use 10 bytes.
        test::commit_write(a, [&](Group& g) { add_text_item(g, 3, std::string(c.step == commit ? 4 << 20 : 10, 'a')); });
        test::upload_changes(relay, a.history(), a_cursor);

        // The relay holds three versions: a's table, b's first item and a's new item. Asking for
        // what follows version 1 on behalf of client 2 skips version 2, which is b's own, and
        // leaves one changeset.
        std::vector<RemoteChangeset> received = relay.download(2, 1);
        ASSERT_EQ(received.size(), 1u);
        // The changeset that fails comes after one that would succeed.
        Changeset bad;
        std::string bad_bytes;
        switch (c.step) {
            case parse:
                bad_bytes = "\xff\xff\xff";
                break;
            case transform:
                // The local changes made the column an Int.
                bad.push_back(Instruction::AddTable{bad.intern_string("Local"), InternString::npos});
                bad.push_back(Instruction::SelectTable{bad.intern_string("Local")});
                bad.push_back(Instruction::AddColumn{bad.intern_string("x"), InternString::npos, type_String, 0, false});
                bad_bytes = encoded(bad);
                break;
            case apply:
                bad.push_back(Instruction::SelectTable{bad.intern_string("Item")});
                // No object 9-9 was ever created. Nothing in b's local changes conflicts with the
                // write, so it passes the transform and fails when it is carried out on the
                // tables.
                bad.push_back(Instruction::Set{Payload(int64_t(1)), ObjectID(9, 9), bad.intern_string("v")});
                bad_bytes = encoded(bad);
                break;
            case commit:
                break;
        }
        if (!bad_bytes.empty()) {
            // A copy of the good changeset with the next server version and other data, so origin
            // and timestamp remain plausible and the bytes are the only reason for a failure. The
            // commit case skips this and sends the good changeset alone.
            RemoteChangeset& r = received.emplace_back(received.back());
            r.server_version += 1;
            r.data = ChunkedBinaryValue(BinaryData(bad_bytes.data(), bad_bytes.size()));
        }
        SyncProgress progress = relay.progress_for(2);
        // The progress has to cover the last changeset in the list, including the one just added.
        progress.download.server_version = received.back().server_version;

        const std::string before = state_of(b);
        TextLogger logger;
        ClientHistory::IntegrationError error{};
        std::string reason;
        uint64_t new_version = 0;
        if (c.step == commit) {
            // The commit cannot grow the file.
            struct stat st;
            ASSERT_EQ(::stat(b.path().c_str(), &st), 0);
            rlimit saved;
            ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
            rlimit limited = saved;
            // The soft limit becomes the file's present size, so any write past its end fails. The
            // hard limit is left alone, which allows the old soft limit to be put back afterwards.
            limited.rlim_cur = rlim_t(st.st_size);
            // Exceeding the limit raises SIGXFSZ, which ends the process by default. When it is
            // ignored, the write returns an error instead, and that error is what the commit
            // reports.
            const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
            std::string failure;
            try {
                b.history().integrate_server_changesets(progress, received.data(), received.size(), error,
                                                        reason, new_version, &logger);
            }
            catch (const std::exception& e) {
                // The exception is kept as text and checked later, so that the process-wide limit
                // and the signal handler are restored first, whatever happened.
                failure = e.what();
            }
            ::setrlimit(RLIMIT_FSIZE, &saved);
            std::signal(SIGXFSZ, old_handler);
            // The file could not grow: the commit's write failed.
            EXPECT_NE(failure.find("File too large"), std::string::npos) << failure;
        }
        else {
            EXPECT_FALSE(b.history().integrate_server_changesets(progress, received.data(), received.size(), error,
                                                                 reason, new_version, &logger));
            EXPECT_EQ(error, ClientHistory::IntegrationError::bad_changeset);
            // rfind with position 0 matches only at the very start of the text, which makes this a
            // prefix check.
            EXPECT_EQ(logger.text.rfind(c.logged, 0), 0u) << logger.text;
            // The reason the caller is given is the one logged.
            EXPECT_FALSE(reason.empty());
            EXPECT_NE(logger.text.find(reason), std::string::npos) << reason;
        }
        // Includes the version, the byte counters and the number of cooked changesets, so the good
        // changeset ahead of the bad one must have left no trace either.
        EXPECT_EQ(state_of(b), before);

        // The next local commit is stored as made here.
        const uint64_t version = test::commit_write(b, [](Group& g) { add_text_item(g, 4, "after"); });
        b.sg().begin_read();
        b.history().update_from_parent(version);
        // Ident 0 marks a local entry. Had the failed integration left its origin set in the
        // history, this commit would be stored as coming from client 1 and never be uploaded.
        EXPECT_EQ(b.history().get_entry(version).origin_file_ident, 0u);
        const std::vector<std::string> lines = test::changeset_lines(test::stored_changeset(b.history(), version));
        b.sg().end_read();
        ASSERT_EQ(lines.size(), 4u);
        // The id joins the client ident, 2, with a counter that starts at 0. The items "b" and
        // "local" took 0 and 1, so this one is number 2 and the failed attempt used up none.
        EXPECT_EQ(lines[3].substr(0, 40), "Set {0002-0002}.s = 'after'");

        // And integration goes on from where it was.
        ASSERT_TRUE(test::download_changes(relay, b.history()));
        test::upload_changes(relay, b.history(), b_cursor);
        ASSERT_TRUE(test::download_changes(relay, a.history()));
        const std::string items_a = test::dump_group(a.sg().begin_read());
        a.sg().end_read();
        const std::string items_b = test::dump_group(b.sg().begin_read());
        b.sg().end_read();
        EXPECT_EQ(items_a.size(), items_b.size());
    }
}

// A changeset the file has integrated already, sent again alone or ahead of
// a new one, is refused by its server version: its addition is not made twice.
TEST(ClientHistoryIntegration, ChangesetsAtOrBelowTheDownloadCursorAreRefused)
{
    test::SyncRelay relay;
    test::SyncFile a, b;
    a.history().set_client_file_ident({1, 0});
    b.history().set_client_file_ident({2, 0});
    uint64_t a_cursor = 0;
    test::commit_write(a, [](Group& g) {
        make_item_table(g);
        add_text_item(g, 1);
    });
    test::upload_changes(relay, a.history(), a_cursor);
    // An addition, unlike a plain write, gives a different value when it is carried out twice, so
    // a repeated changeset would show in the result.
    auto add_to_item = [](Group& g) {
        TableRef item = g.get_table_by_name("class_Item");
        item->add_int(item->get_column_index("v"), 0, 5);
    };
    test::commit_write(a, add_to_item);
    test::upload_changes(relay, a.history(), a_cursor);
    ASSERT_TRUE(test::download_changes(relay, b.history()));
    // Versions 1 and 2, both integrated by b just before.
    const std::vector<RemoteChangeset> integrated = relay.download(2, 0);
    ASSERT_EQ(integrated.size(), 2u);

    test::commit_write(a, add_to_item);
    test::upload_changes(relay, a.history(), a_cursor);
    // Everything after version 1, that is version 2, which b has, and version 3, which it lacks.
    // The known one comes first, and the whole list must be refused, leaving version 3 out too.
    const std::vector<RemoteChangeset> overlapping = relay.download(2, 1);
    ASSERT_EQ(overlapping.size(), 2u);

    const std::string before = state_of(b);
    for (const std::vector<RemoteChangeset>* again : {&integrated, &overlapping}) {
        TextLogger logger;
        ClientHistory::IntegrationError error{};
        std::string reason;
        uint64_t new_version = 0;
        EXPECT_FALSE(b.history().integrate_server_changesets(relay.progress_for(2), again->data(), again->size(),
                                                             error, reason, new_version, &logger));
        EXPECT_EQ(error, ClientHistory::IntegrationError::bad_changeset);
        EXPECT_EQ(logger.text, "Failed to parse, or apply received changeset: server version already integrated\n");
        EXPECT_EQ(state_of(b), before);
    }
    // The new changeset alone is integrated.
    TextLogger logger;
    ASSERT_TRUE(test::download_changes(relay, b.history(), &logger)) << logger.text;
    const Group& group = b.sg().begin_read();
    ConstTableRef item = group.get_table_by_name("class_Item");
    // 1 from the creation plus 5 twice. Applying version 2 again would have given 16.
    EXPECT_EQ(item->get_int(item->get_column_index("v"), 0), 11);
    b.sg().end_read();
}

// A download that takes several messages: each reports what the server has
// left to send past its changesets. The counts a progress report reads grow
// towards one total that stays the same, and meet once nothing is left.
TEST(ClientHistoryIntegration, DownloadedBytesMeetTheTotalAcrossBatches)
{
    test::SyncRelay relay;
    test::SyncFile a, b;
    a.history().set_client_file_ident({1, 0});
    b.history().set_client_file_ident({2, 0});
    uint64_t a_cursor = 0;
    test::commit_write(a, make_item_table);
    for (int i = 0; i < 3; ++i)
        test::commit_write(a, [&](Group& g) { add_text_item(g, i, std::string(1000 * (i + 1), 'x')); });
    test::upload_changes(relay, a.history(), a_cursor);
    const std::vector<RemoteChangeset> all = relay.download(2, 0);
    ASSERT_EQ(all.size(), 4u);
    uint64_t total = 0;
    for (const RemoteChangeset& c : all)
        total += c.original_changeset_size;

    // Batches of 2, 1 and 1 changesets, as a server sends them.
    const size_t batch_ends[] = {2, 3, 4};
    size_t begin = 0;
    uint64_t received = 0;
    for (size_t end : batch_ends) {
        SCOPED_TRACE(end);
        SyncProgress progress = relay.progress_for(2);
        // relay.progress_for speaks of everything the relay has. Left like that, the first batch
        // would move the download cursor to the end, and the following batches would be refused as
        // already integrated.
        progress.download.server_version = all[end - 1].server_version;
        for (size_t i = begin; i < end; ++i)
            received += all[i].original_changeset_size;
        // Counts what remains after this batch, so it shrinks to 0 with the last one.
        progress.downloadable_bytes = total - received;
        ClientHistory::IntegrationError error;
        std::string reason;
        uint64_t new_version = 0;
        ASSERT_TRUE(b.history().integrate_server_changesets(progress, all.data() + begin, end - begin, error,
                                                            reason, new_version, nullptr));
        uint64_t downloaded, downloadable, uploaded, uploadable, snapshot;
        b.history().get_upload_download_bytes(downloaded, downloadable, uploaded, uploadable, snapshot);
        EXPECT_EQ(downloaded, received);
        // The history reports the bytes received plus those remaining, not the remainder it was
        // given. The sum is the same after each batch, and downloaded reaches it with the last.
        EXPECT_EQ(downloadable, total);
        begin = end;
    }
    EXPECT_EQ(received, total);
}

namespace {

// The sizes of the pieces a stored changeset or transaction log is read in.
std::vector<size_t> pieces_of(ChunkedBinaryValue value)
{
    // The value is taken as a copy because next_chunk moves through it; the caller's own stays at
    // its beginning.
    std::vector<size_t> pieces;
    BinaryData piece;
    while (value.next_chunk(piece))
        pieces.push_back(piece.size());
    return pieces;
}

::testing::AssertionResult stored_in_pieces(const ChunkedBinaryValue& value)
{
    const std::vector<size_t> pieces = pieces_of(value);
    // One piece means the value was not split, and an empty value ends up here as well.
    if (pieces.size() < 2)
        return ::testing::AssertionFailure() << "stored whole";
    for (size_t piece : pieces) {
        if (piece > _impl::History::max_changeset_chunk)
            return ::testing::AssertionFailure() << "a piece of " << piece << " bytes";
    }
    return ::testing::AssertionSuccess();
}

// The changeset and the transaction log of the entry that made `version`.
std::pair<ChunkedBinaryValue, ChunkedBinaryValue> stored_entry(HistoryImpl& history, uint64_t version)
{
    // Asking for the step from version - 1 to version yields the log of that single commit. The
    // caller must have a read transaction open and the history updated to a version that includes
    // this one.
    std::vector<ChunkedBinaryValue> logs;
    history.get_changesets(version - 1, version, logs);
    return {history.get_entry(version).changeset, logs.at(0)};
}

} // namespace

// A write of many objects: its changeset and transaction log, some hundreds of
// kilobytes each, are stored in pieces, as are those of the entry that
// integrates them elsewhere. The changeset is uploaded from its pieces and
// integrated, and another session of each file replays the transaction logs.
TEST(ClientHistoryIntegration, LargeWriteIsStoredInPiecesUploadedAndIntegrated)
{
    constexpr int64_t objects = 20000;
    test::SyncRelay relay;
    test::SyncFile a, b;
    a.history().set_client_file_ident({1, 0});
    b.history().set_client_file_ident({2, 0});
    uint64_t a_cursor = 0;
    test::commit_write(a, make_item_table);
    test::upload_changes(relay, a.history(), a_cursor);
    ASSERT_TRUE(test::download_changes(relay, b.history()));

    // Both readers open their snapshot before the large write and hold on to it, with a history
    // object of their own. Their table references are taken now and used again after the advance,
    // so they must survive it.
    auto a_reader_history = create_client_history(a.path());
    SharedGroup a_reader(*a_reader_history);
    ConstTableRef a_items = a_reader.begin_read().get_table_by_name("class_Item");
    auto b_reader_history = create_client_history(b.path());
    SharedGroup b_reader(*b_reader_history);
    ConstTableRef b_items = b_reader.begin_read().get_table_by_name("class_Item");

    const uint64_t written = test::commit_write(a, [](Group& g) {
        TableRef item = g.get_table_by_name("class_Item");
        const size_t v = item->get_column_index("v"), s = item->get_column_index("s");
        TableInfoCache cache(g);
        for (int64_t i = 0; i < objects; ++i) {
            const size_t row = create_object(cache, *item);
            item->set_int(v, row, i);
            item->set_string(s, row, "item " + std::to_string(i));
        }
    });
    a.sg().begin_read();
    a.history().update_from_parent(written);
    const auto [changeset, log] = stored_entry(a.history(), written);
    EXPECT_TRUE(stored_in_pieces(changeset));
    EXPECT_TRUE(stored_in_pieces(log));
    // The read ends only after the pieces were examined, since they are read from the snapshot's
    // storage.
    a.sg().end_read();

    test::upload_changes(relay, a.history(), a_cursor);
    ASSERT_EQ(relay.version(), 2u);
    ASSERT_TRUE(test::download_changes(relay, b.history()));
    b.sg().begin_read();
    // The download was the last commit to b, so the current version is that of the integrated
    // entry.
    const uint64_t integrated = b.sg().get_version_of_current_transaction().version;
    b.history().update_from_parent(integrated);
    const auto [b_changeset, b_log] = stored_entry(b.history(), integrated);
    EXPECT_TRUE(stored_in_pieces(b_changeset));
    EXPECT_TRUE(stored_in_pieces(b_log));
    b.sg().end_read();

    for (auto [reader, items] : {std::pair{&a_reader, a_items}, std::pair{&b_reader, b_items}}) {
        // Moves the existing snapshot forward instead of opening a new one, so the rows must
        // appear through the table reference obtained earlier.
        ASSERT_TRUE(reader->advance_read());
        ASSERT_EQ(items->size(), size_t(objects));
        const size_t v = items->get_column_index("v"), s = items->get_column_index("s");
        // Rows may be in any order. With exactly 20000 rows, each number within range and none
        // seen twice, every object must be present once.
        std::vector<bool> seen(objects);
        for (size_t row = 0; row < items->size(); ++row) {
            const int64_t i = items->get_int(v, row);
            ASSERT_TRUE(i >= 0 && i < objects && !seen[size_t(i)]) << i;
            seen[size_t(i)] = true;
            ASSERT_EQ(items->get_string(s, row), "item " + std::to_string(i));
        }
    }
    const std::string items_a = test::dump_group(a.sg().begin_read());
    a.sg().end_read();
    const std::string items_b = test::dump_group(b.sg().begin_read());
    b.sg().end_read();
    EXPECT_EQ(items_a, items_b);
}
