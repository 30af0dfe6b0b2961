// The test server's history of a path: what it appends, what it refuses, and
// that every DOWNLOAD it makes passes the checks a client makes.

#include "sync/client/protocol_codec.hpp"
#include "sync/test_server/server_history.hpp"
#include "sync/test_server/test_server.hpp"

#include "core/impl/input_stream.hpp"
#include "sync/changeset_encoder.hpp"
#include "sync/changeset_parser.hpp"
#include "test/support/brief_instruction_text.hpp"
#include "test/support/changeset_build_util.hpp"
#include "test/support/filler_changeset.hpp"
#include "test/support/sync_progress_check.hpp"
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace ombix;
using namespace ombix::sync;

namespace {

int64_t next_test_salt()
{
    static int64_t salt = 1000;
    return ++salt;
}

// One client file as the server sees it from outside: it uploads its own
// changesets and takes DOWNLOADs, holding the progress a client would.
struct ModelClient {
    uint64_t ident = 0;
    int64_t salt = 0;
    uint64_t last_version = 0;
    uint64_t integrated_server_version = 0;
    ProgressRecord held;
    DownloadCursor cursor;
    uint64_t reported_upload = 0;
    std::vector<std::pair<uint64_t, uint64_t>> received; // (server version, last integrated client version)

    /// Changesets that change nothing, of 3 + v % 8 bytes for version v.
    ServerHistory::Refusal upload(ServerHistory& h, int count, uint64_t first = 0)
    {
        std::vector<std::string> bytes;
        std::vector<UploadedChangeset> changesets;
        for (uint64_t v = first ? first : last_version + 1; count-- > 0; ++v) {
            bytes.push_back(test::filler_changeset(3 + v % 8));
            changesets.push_back({v, integrated_server_version, 7, 0, nullptr, bytes.back().size()});
        }
        for (size_t i = 0; i < changesets.size(); ++i)
            changesets[i].data = bytes[i].data();
        std::string why;
        const auto refusal = h.integrate_upload(ident, changesets, 1 << 20, next_test_salt, why);
        if (refusal == ServerHistory::accepted && !changesets.empty())
            last_version = std::max(last_version, changesets.back().client_version);
        return refusal;
    }
    /// Takes every DOWNLOAD there is; the first failed check, or "".
    std::string download(const ServerHistory& h, size_t max_body_size = 1 << 20)
    {
        DownloadBatch batch;
        while (h.has_news_for(ident, cursor, reported_upload)) {
            h.make_download(ident, cursor, max_body_size, batch);
            std::vector<DownloadedChangeset> changesets;
            for (const auto& e : batch.entries)
                changesets.push_back({e.changeset->server_version, e.last_integrated_client_version,
                                      e.changeset->origin_timestamp, e.changeset->origin_file_ident,
                                      e.changeset->changeset.size(), e.changeset->changeset.data(),
                                      e.changeset->changeset.size()});
            const std::string failed = test::check_download(held, batch.progress, last_version, ident, changesets);
            if (!failed.empty())
                return failed;
            for (const auto& c : changesets)
                received.emplace_back(c.server_version, c.last_integrated_client_version);
            held = batch.progress;
            reported_upload = batch.progress.upload_client_version;
            integrated_server_version = held.download_server_version;
        }
        return "";
    }
};

ModelClient add_client(ServerHistory& h, uint64_t ident)
{
    ModelClient c;
    c.ident = ident;
    c.salt = int64_t(ident) * 100;
    h.add_file(c.ident, c.salt);
    return c;
}

// An upload is merged with the changesets other files made after what it had
// seen, wherever they lie among the uploader's own and a third file's: one
// that sets an object another file erased loses the set. Each case is the
// files of the changesets before the upload: 2 erases object 1, 3 creates
// another, 1 is the uploader, which had seen none of them.
TEST(ServerHistory, AnUploadIsMergedWithEveryOtherFilesChangesetItHadNotSeen)
{
    const auto encoded = [](const sync::Changeset& c) {
        util::StringBuffer out;
        encode_changeset(c, out);
        return std::string(out.data(), out.size());
    };
    const std::vector<std::vector<uint64_t>> cases = {{2}, {2, 1}, {2, 1, 1}, {2, 3}, {2, 3, 1}, {3, 2, 1, 3, 1}};
    for (const std::vector<uint64_t>& files : cases) {
        std::string name;
        for (uint64_t f : files)
            name += std::to_string(f) + " ";
        SCOPED_TRACE(name);
        ServerHistory h;
        for (uint64_t ident = 1; ident <= 3; ++ident)
            h.add_file(ident, int64_t(ident) * 100);
        std::map<uint64_t, uint64_t> versions;
        for (uint64_t file : files) {
            test::ChangesetBuilder b;
            b.table("class_A");
            if (file == 2)
                b.erase(1);
            else
                b.create(10 + h.latest_server_version());
            const std::string bytes = encoded(b.back());
            const std::vector<UploadedChangeset> upload = {{++versions[file], 0, 7, 0, bytes.data(), bytes.size()}};
            std::string why;
            ASSERT_EQ(h.integrate_upload(file, upload, 1 << 20, next_test_salt, why), ServerHistory::accepted) << why;
        }
        test::ChangesetBuilder b;
        b.table("class_A").set(1, "value", 5);
        const std::string bytes = encoded(b.back());
        const std::vector<UploadedChangeset> upload = {{++versions[1], 0, 7, 0, bytes.data(), bytes.size()}};
        std::string why;
        ASSERT_EQ(h.integrate_upload(1, upload, 1 << 20, next_test_salt, why), ServerHistory::accepted) << why;
        const std::string& stored = h.entries().back().changeset;
        sync::Changeset merged;
        _impl::SimpleNoCopyInputStream input(stored.data(), stored.size());
        parse_changeset(input, merged);
        EXPECT_EQ(test::brief_changeset_text(merged), "SelectTable(class_A)");
    }
}

} // namespace

// Two clients editing at once: each receives the other's changesets with how
// much of its own history the server had merged into them, which is what it
// merges by.
TEST(ServerHistory, TwoClientsLearnWhatTheServerHadMerged)
{
    ServerHistory h;
    ModelClient a = add_client(h, 1), b = add_client(h, 2);
    ASSERT_EQ(a.upload(h, 2), ServerHistory::accepted); // versions 1, 2
    ASSERT_EQ(b.upload(h, 1), ServerHistory::accepted); // version 3, made before seeing a's
    EXPECT_EQ(a.download(h), "");
    EXPECT_EQ(b.download(h), "");
    // b's was merged with both of a's on the server, so a merges it with
    // none of its own; a's came before b's, so b merges them with all of its.
    EXPECT_EQ(a.received, (std::vector<std::pair<uint64_t, uint64_t>>{{3, 2}}));
    EXPECT_EQ(b.received, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 0}, {2, 0}}));
    EXPECT_EQ(a.held.upload_client_version, 2u);
    EXPECT_EQ(a.held.download_server_version, 3u);
    EXPECT_EQ(a.held.latest_server_version_salt, h.salt_of(3));

    // Now b has integrated everything: its next changeset saw both of a's.
    ASSERT_EQ(b.upload(h, 1), ServerHistory::accepted);
    EXPECT_EQ(a.download(h), "");
    EXPECT_EQ(a.received.back(), (std::pair<uint64_t, uint64_t>{4, 2}));

    const auto& entries = h.entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].origin_file_ident, 1u);
    EXPECT_EQ(entries[2].origin_file_ident, 2u);
    EXPECT_EQ(entries[3].origin_client_version, 2u);
    EXPECT_EQ(entries[3].last_integrated_server_version, 3u);
}

TEST(ServerHistory, ResentChangesetsAreNotAppendedTwice)
{
    ServerHistory h;
    ModelClient a = add_client(h, 1), b = add_client(h, 2);
    ASSERT_EQ(a.upload(h, 2), ServerHistory::accepted);
    // The acknowledgement was lost: the client sends 1 and 2 again, with 3.
    ASSERT_EQ(a.upload(h, 3, 1), ServerHistory::accepted);
    ASSERT_EQ(h.latest_server_version(), 3u);
    EXPECT_EQ(h.entries()[2].origin_client_version, 3u);
    EXPECT_EQ(b.download(h), "");
    EXPECT_EQ(b.received.size(), 3u);
}

TEST(ServerHistory, Refusals)
{
    ServerHistory h;
    ModelClient a = add_client(h, 1), b = add_client(h, 2);
    ASSERT_EQ(a.upload(h, 2), ServerHistory::accepted);
    static const char x[] = "x";
    struct Case {
        const char* what;
        uint64_t file;
        std::vector<UploadedChangeset> changesets;
        ServerHistory::Refusal refusal;
    };
    const Case uploads[] = {
        {"unknown file", 9, {{1, 0, 0, 0, x, 1}}, ServerHistory::bad_client_file_ident},
        {"client version 0", 2, {{0, 0, 0, 0, x, 1}}, ServerHistory::bad_client_version},
        {"client versions not rising", 2, {{2, 0, 0, 0, x, 1}, {2, 0, 0, 0, x, 1}}, ServerHistory::bad_client_version},
        {"integrated beyond the history", 2, {{1, 3, 0, 0, x, 1}}, ServerHistory::bad_server_version},
        {"integrated less than before", 1, {{3, 1, 0, 0, x, 1}, {4, 0, 0, 0, x, 1}}, ServerHistory::bad_server_version},
        {"bytes that are no changeset", 2, {{1, 0, 0, 0, "no changeset", 12}}, ServerHistory::bad_changeset},
    };
    for (const Case& c : uploads) {
        std::string why;
        EXPECT_EQ(h.integrate_upload(c.file, c.changesets, 1 << 20, next_test_salt, why), c.refusal) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
        EXPECT_EQ(h.latest_server_version(), 2u) << c.what << ": nothing of a refused upload is kept";
    }

    struct IdentCase {
        const char* what;
        uint64_t file;
        int64_t salt;
        uint64_t scan_server, scan_client, latest;
        int64_t latest_salt;
        ServerHistory::Refusal refusal;
    };
    const IdentCase idents[] = {
        {"known file", 1, a.salt, 1, 2, 2, h.salt_of(2), ServerHistory::accepted},
        {"wrong salt", 1, a.salt + 1, 0, 0, 0, 0, ServerHistory::bad_client_file_ident},
        {"unknown file", 7, a.salt, 0, 0, 0, 0, ServerHistory::bad_client_file_ident},
        {"scan beyond latest", 1, a.salt, 2, 0, 1, h.salt_of(1), ServerHistory::bad_server_version},
        {"latest beyond the history", 1, a.salt, 0, 0, 3, 0, ServerHistory::bad_server_version},
        {"another history", 1, a.salt, 0, 0, 2, h.salt_of(2) + 1, ServerHistory::diverging_histories},
        {"client version never uploaded", 2, b.salt, 0, 1, 0, 0, ServerHistory::bad_client_version},
    };
    for (const IdentCase& c : idents) {
        DownloadCursor cursor;
        EXPECT_EQ(h.check_ident(c.file, c.salt, c.scan_server, c.scan_client, c.latest, c.latest_salt, cursor),
                  c.refusal)
            << c.what;
    }
}

// Small DOWNLOADs: each passes, the bytes still to come shrink to 0 and never
// count the recipient's own changesets.
TEST(ServerHistory, DownloadsInBatches)
{
    ServerHistory h;
    ModelClient a = add_client(h, 1), b = add_client(h, 2);
    ASSERT_EQ(a.upload(h, 5), ServerHistory::accepted);
    ASSERT_EQ(b.upload(h, 3), ServerHistory::accepted);
    DownloadBatch batch;
    std::vector<int64_t> downloadable;
    while (h.has_news_for(b.ident, b.cursor, b.reported_upload)) {
        h.make_download(b.ident, b.cursor, 1, batch);
        ASSERT_LE(batch.entries.size(), 2u);
        downloadable.push_back(batch.progress.downloadable_bytes);
        b.reported_upload = batch.progress.upload_client_version;
    }
    ASSERT_FALSE(downloadable.empty());
    EXPECT_TRUE(std::is_sorted(downloadable.rbegin(), downloadable.rend()));
    EXPECT_EQ(downloadable.back(), 0);
    DownloadCursor fresh;
    h.make_download(b.ident, fresh, 0, batch);
    // a's five changesets of 4..8 bytes are still to come after the first.
    EXPECT_EQ(batch.progress.downloadable_bytes, 5 + 6 + 7 + 8);
}

// Three clients uploading and downloading in a random order: every DOWNLOAD
// passes the client's checks and each client receives every changeset of the
// others exactly once, in server order.
TEST(ServerHistory, RandomExchangesPassTheClientChecks)
{
    const uint64_t seed = test::test_seed();
    std::mt19937_64 random(seed);
    ServerHistory h;
    std::vector<ModelClient> clients = {add_client(h, 1), add_client(h, 2), add_client(h, 3)};
    for (int step = 0; step < 2000; ++step) {
        ModelClient& c = clients[random() % clients.size()];
        if (random() % 2)
            ASSERT_EQ(c.upload(h, int(random() % 3)), ServerHistory::accepted) << "seed " << seed;
        else
            ASSERT_EQ(c.download(h, random() % 3 ? 1 << 20 : 4), "") << "seed " << seed << " step " << step;
    }
    for (ModelClient& c : clients) {
        ASSERT_EQ(c.download(h), "") << "seed " << seed;
        std::vector<uint64_t> expected;
        for (const ServerChangeset& e : h.entries()) {
            if (e.origin_file_ident != c.ident)
                expected.push_back(e.server_version);
        }
        std::vector<uint64_t> got;
        for (const auto& r : c.received)
            got.push_back(r.first);
        EXPECT_EQ(got, expected) << "seed " << seed;
    }
}

// DOWNLOADs are split before the body limit, each holding as many changesets
// as fit; a changeset larger than the limit goes alone.
TEST(ServerHistory, DownloadsSplitBeforeTheBodyLimit)
{
    ServerHistory h;
    ModelClient a = add_client(h, 1), b = add_client(h, 2);
    const size_t limit = 1000;
    const size_t sizes[] = {100, 300, 200, 2000, 50, 400, 400, 100, 999, 3};
    std::vector<std::string> bytes;
    std::vector<UploadedChangeset> changesets;
    for (size_t size : sizes) {
        bytes.push_back(test::filler_changeset(size));
        changesets.push_back({changesets.size() + 1, 0, 7, 0, nullptr, size});
    }
    for (size_t i = 0; i < changesets.size(); ++i)
        changesets[i].data = bytes[i].data();
    std::string why;
    ASSERT_EQ(h.integrate_upload(a.ident, changesets, 1 << 20, next_test_salt, why), ServerHistory::accepted) << why;

    DownloadBatch batch;
    std::vector<std::vector<uint64_t>> downloads;
    while (h.has_news_for(b.ident, b.cursor, b.reported_upload)) {
        h.make_download(b.ident, b.cursor, limit, batch);
        b.reported_upload = batch.progress.upload_client_version;
        std::vector<uint64_t>& sizes_of = downloads.emplace_back();
        size_t body = 0;
        for (const DownloadBatch::Entry& e : batch.entries) {
            sizes_of.push_back(e.changeset->changeset.size());
            body += e.changeset->changeset.size() + ServerHistory::max_download_entry_header_size;
        }
        if (sizes_of.size() > 1) {
            EXPECT_LE(body, limit);
        }
    }
    EXPECT_EQ(downloads, (std::vector<std::vector<uint64_t>>{
                             {100, 300, 200}, {2000}, {50, 400}, {400, 100}, {999}, {3}}));
}

// An upload is refused whole when one of its changesets could not be sent
// back in a DOWNLOAD of the largest size a client takes.
TEST(ServerHistory, UploadsThatNoDownloadCouldCarryAreRefused)
{
    ServerHistory h;
    ModelClient a = add_client(h, 1);
    const size_t max_download = 4096;
    const size_t largest = max_download - ServerHistory::max_download_overhead;
    const std::string fits = test::filler_changeset(largest), too_large = test::filler_changeset(largest + 1),
                      small = test::filler_changeset(10);
    std::string why;
    // The small one first: nothing of the upload is kept.
    const std::vector<UploadedChangeset> refused = {{1, 0, 7, 0, small.data(), small.size()},
                                                    {2, 0, 7, 0, too_large.data(), too_large.size()}};
    EXPECT_EQ(h.integrate_upload(a.ident, refused, max_download, next_test_salt, why), ServerHistory::bad_changeset);
    EXPECT_NE(why.find(std::to_string(largest + 1) + " bytes"), std::string::npos) << why;
    EXPECT_EQ(h.latest_server_version(), 0u);
    EXPECT_EQ(h.find_file(a.ident)->last_client_version, 0u);

    const std::vector<UploadedChangeset> accepted = {{1, 0, 7, 0, fits.data(), fits.size()}};
    EXPECT_EQ(h.integrate_upload(a.ident, accepted, max_download, next_test_salt, why), ServerHistory::accepted);
    EXPECT_EQ(h.latest_server_version(), 1u);
}

// With DOWNLOADs of the size a client takes, the server takes the largest
// changeset a client uploads and refuses one byte more, naming the same limit.
TEST(ServerHistory, TakesTheLargestChangesetAClientUploads)
{
    const size_t largest = ProtocolCodec::max_upload_changeset_size;
    const size_t max_download = TestServerSettings().max_download_message_size;
    for (size_t size : {largest, largest + 1}) {
        SCOPED_TRACE(size);
        ServerHistory h;
        ModelClient a = add_client(h, 1);
        const std::string changeset = test::filler_changeset(size);
        const std::vector<UploadedChangeset> upload = {{1, 0, 7, 0, changeset.data(), changeset.size()}};
        std::string why;
        const ServerHistory::Refusal refusal = h.integrate_upload(a.ident, upload, max_download, next_test_salt, why);
        if (size == largest) {
            EXPECT_EQ(refusal, ServerHistory::accepted) << why;
            continue;
        }
        EXPECT_EQ(refusal, ServerHistory::bad_changeset);
        EXPECT_EQ(why, "Changeset of client version 1 takes " + std::to_string(size) + " bytes, more than the " +
                           std::to_string(largest) + " bytes that one changeset may take (a DOWNLOAD of at most " +
                           std::to_string(max_download) + " bytes)");
    }
}

// A fresh file's first upload is merged with the whole history, and the merge
// hands back every changeset it read. Those it left as they were are not kept
// for the file: else each fresh client would leave the server holding a copy
// of the history. (A history this long also has the merge hand back the
// memory it read with.)
TEST(ServerHistory, AFreshFileKeepsNoCopyOfWhatItsMergeLeftAsItWas)
{
    ServerHistory h;
    ModelClient a = add_client(h, 1), fresh = add_client(h, 2);
    ASSERT_EQ(a.upload(h, 1100), ServerHistory::accepted);
    ASSERT_EQ(fresh.upload(h, 1), ServerHistory::accepted); // based on nothing: merged with all of a's
    ASSERT_NE(h.find_file(fresh.ident), nullptr);
    EXPECT_TRUE(h.find_file(fresh.ident)->reciprocal.empty());
    EXPECT_EQ(fresh.download(h), "");
    EXPECT_EQ(fresh.received.size(), 1100u);
}
