// The test server keeps, for each file that uploads, what the file had not
// seen parsed and indexed between its uploads. Its merges must give exactly
// what a merge afresh gives: the clients' transformer, given the stored form
// of each changeset the uploader had not seen, as the server merged before it
// kept anything. Random uploads of several files, with random lags, on a few
// objects, lists and links (so that merges rewrite both sides and insert
// instructions), and now and then a refusal after a merge rewrote the kept
// changesets: after every upload both give the same answer, the same history
// and the same kept forms.

#include "sync/test_server/server_history.hpp"

#include "core/impl/input_stream.hpp"
#include "sync/changeset_encoder.hpp"
#include "sync/changeset_parser.hpp"
#include "sync/transform.hpp"
#include "test/support/changeset_build_util.hpp"
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace ombix;
using namespace ombix::sync;

namespace {

// The server's merge as it was made before it kept anything between uploads:
// each upload's changesets go through the clients' transformer, which reads
// the stored form of every changeset the uploader had not seen.
class ReferenceHistory {
public:
    struct File {
        uint64_t last_client_version = 0;
        uint64_t last_upload_server_version = 0;
        std::vector<std::pair<uint64_t, uint64_t>> integrated; // (server version, client version)
        std::map<uint64_t, std::string> reciprocal;
    };
    std::vector<ServerChangeset> entries;
    std::map<uint64_t, File> files;

    ServerHistory::Refusal integrate(uint64_t ident, const std::vector<UploadedChangeset>& uploaded,
                                     size_t max_download_size)
    {
        File& file = files[ident];
        std::vector<const UploadedChangeset*> fresh;
        for (const UploadedChangeset& c : uploaded) {
            if (c.client_version > file.last_client_version)
                fresh.push_back(&c);
        }
        if (fresh.empty())
            return ServerHistory::accepted;
        std::vector<Changeset> parsed(fresh.size());
        std::vector<bool> merged(fresh.size());
        View view(*this, ident, file);
        try {
            for (size_t i = 0; i < fresh.size(); ++i) {
                RemoteChangeset remote;
                remote.server_version = fresh[i]->client_version;
                remote.client_version = fresh[i]->last_integrated_server_version;
                remote.data = ChunkedBinaryValue(BinaryData(fresh[i]->data, fresh[i]->size));
                remote.origin_timestamp = fresh[i]->origin_timestamp;
                remote.origin_file_ident = ident;
                parse_remote_changeset(remote, parsed[i]);
                merged[i] = std::any_of(entries.begin() + std::ptrdiff_t(fresh[i]->last_integrated_server_version),
                                        entries.end(), [ident](const ServerChangeset& e) {
                                            return e.origin_file_ident != ident && !e.changeset.empty();
                                        });
            }
            if (std::find(merged.begin(), merged.end(), true) != merged.end())
                m_transformer->transform_remote_changesets(view, 0, entries.size(), parsed.data(), parsed.size());
        }
        catch (const std::exception&) {
            return ServerHistory::bad_changeset;
        }
        std::vector<std::string> stored(fresh.size());
        for (size_t i = 0; i < fresh.size(); ++i) {
            if (merged[i]) {
                util::StringBuffer bytes;
                encode_changeset(parsed[i], bytes);
                stored[i].assign(bytes.data() ? bytes.data() : "", bytes.size());
            }
            else {
                stored[i].assign(fresh[i]->data, fresh[i]->size);
            }
            if (stored[i].size() > max_download_size - std::min(max_download_size, ServerHistory::max_download_overhead))
                return ServerHistory::bad_changeset;
        }
        for (size_t i = 0; i < fresh.size(); ++i) {
            ServerChangeset entry;
            entry.server_version = entries.size() + 1;
            entry.origin_file_ident = ident;
            entry.origin_client_version = fresh[i]->client_version;
            entry.last_integrated_server_version = fresh[i]->last_integrated_server_version;
            entry.origin_timestamp = fresh[i]->origin_timestamp;
            entry.changeset = std::move(stored[i]);
            entries.push_back(std::move(entry));
            file.integrated.emplace_back(entries.size(), fresh[i]->client_version);
            file.last_client_version = fresh[i]->client_version;
            file.last_upload_server_version = fresh[i]->last_integrated_server_version;
        }
        for (auto& [version, bytes] : view.written)
            file.reciprocal[version] = std::move(bytes);
        file.reciprocal.erase(file.reciprocal.begin(), file.reciprocal.upper_bound(file.last_upload_server_version));
        return ServerHistory::accepted;
    }

private:
    std::unique_ptr<Transformer> m_transformer = create_transformer();

    class View final : public TransformHistory {
    public:
        View(const ReferenceHistory& history, uint64_t ident, const File& file)
            : m_history(history)
            , m_ident(ident)
            , m_file(file)
        {
        }
        std::map<uint64_t, std::string> written;

        uint64_t find_history_entry(uint64_t begin, uint64_t end, HistoryEntry& entry) const override
        {
            end = std::min<uint64_t>(end, m_history.entries.size());
            for (uint64_t v = begin + 1; v <= end; ++v) {
                const ServerChangeset& c = m_history.entries[v - 1];
                if (c.origin_file_ident == m_ident || c.changeset.empty())
                    continue;
                entry.origin_timestamp = c.origin_timestamp;
                entry.origin_file_ident = c.origin_file_ident;
                entry.remote_version = 0;
                for (const auto& [server_version, client_version] : m_file.integrated) {
                    if (server_version <= v - 1)
                        entry.remote_version = client_version;
                }
                entry.changeset = ChunkedBinaryValue(BinaryData(c.changeset.data(), c.changeset.size()));
                return v;
            }
            return 0;
        }
        ChunkedBinaryValue get_reciprocal_transform(uint64_t version) const override
        {
            const std::string* bytes = &kept_form(version);
            if (auto found = written.find(version); found != written.end())
                bytes = &found->second;
            return ChunkedBinaryValue(BinaryData(bytes->data(), bytes->size()));
        }
        void set_reciprocal_transform(uint64_t version, BinaryData data) override
        {
            if (canonical(kept_form(version)) == std::string(data.data() ? data.data() : "", data.size())) {
                written.erase(version);
                return;
            }
            written[version].assign(data.data() ? data.data() : "", data.size());
        }

    private:
        const std::string& kept_form(uint64_t version) const
        {
            if (auto kept = m_file.reciprocal.find(version); kept != m_file.reciprocal.end())
                return kept->second;
            return m_history.entries[version - 1].changeset;
        }
        static std::string canonical(const std::string& bytes)
        {
            Changeset parsed;
            _impl::SimpleNoCopyInputStream input(bytes.data(), bytes.size());
            parse_changeset(input, parsed);
            util::StringBuffer out;
            encode_changeset(parsed, out);
            return std::string(out.data() ? out.data() : "", out.size());
        }

        const ReferenceHistory& m_history;
        const uint64_t m_ident;
        const File& m_file;
    };
};

// A changeset of a few edits on objects 1..4 of tables A and B: values,
// counters, links and link lists into B, and now and then an object's
// erasure, a table's clear or a new column, which every local changeset
// meets.
std::string random_changeset(std::mt19937_64& random)
{
    auto below = [&](uint64_t n) { return random() % n; };
    test::ChangesetBuilder b;
    for (uint64_t edits = 1 + below(3); edits > 0; --edits) {
        const char* table = below(3) == 0 ? "B" : "A";
        b.table(table);
        const uint64_t object = 1 + below(4);
        switch (below(12)) {
            case 0:
                b.create(object, below(2) == 0);
                break;
            case 1:
                b.erase(object);
                break;
            case 2:
            case 3:
                b.set(object, "v", int64_t(below(100)));
                break;
            case 4:
                b.add_integer(object, "n", int64_t(below(10)));
                break;
            case 5:
                b.set_link(object, "link", "B", 1 + below(4));
                break;
            case 6:
            case 7:
                b.select_list(object, "list", "B").array_insert_link(uint32_t(below(2)), "B", 1 + below(4));
                break;
            case 8:
                b.select_list(object, "ints").array_set(0, int64_t(below(100)));
                break;
            case 9: {
                b.select_list(object, "list", "B");
                b.back().push_back(Instruction::ArrayErase{0, 1, false});
                break;
            }
            case 10:
                if (below(4) == 0)
                    b.clear_table();
                else
                    b.insert_substring(object, "s");
                break;
            default:
                if (below(3) == 0)
                    b.add_column(below(2) ? "c" : "d");
                else
                    b.set(object, "w", int64_t(below(100)));
        }
    }
    util::StringBuffer out;
    encode_changeset(b.back(), out);
    return std::string(out.data(), out.size());
}

struct Uploader {
    uint64_t ident;
    uint64_t client_version = 0;
    uint64_t seen = 0;
};

// `kept_bytes_limit` bounds what the server keeps; with `sessions_end`, now
// and then a file's session ends before its upload, and what was kept for it
// goes; with `in_turn`, the files upload one after another, always in the
// same order, else in a random one.
void run_random_uploads(uint64_t seed, size_t num_files, int steps,
                        size_t kept_bytes_limit = ServerHistory::default_kept_bytes_limit, bool sessions_end = false,
                        bool in_turn = false)
{
    std::mt19937_64 random(seed);
    ServerHistory server;
    server.set_kept_bytes_limit(kept_bytes_limit);
    ReferenceHistory reference;
    std::vector<Uploader> files;
    for (uint64_t f = 1; f <= num_files; ++f) {
        server.add_file(f, int64_t(f));
        files.push_back({f});
    }
    size_t refused = 0;
    for (int step = 0; step < steps; ++step) {
        Uploader& u = files[in_turn ? step % files.size() : random() % files.size()];
        if (sessions_end && random() % 4 == 0)
            server.end_session(u.ident);
        const uint64_t latest = server.latest_server_version();
        // Mostly close behind, sometimes far behind, never back.
        uint64_t seen = u.seen;
        if (random() % 3 != 0)
            seen += (latest - seen) - std::min<uint64_t>(latest - seen, random() % 4);
        std::vector<std::string> bytes;
        std::vector<UploadedChangeset> upload;
        for (uint64_t n = 1 + random() % 3; n > 0; --n) {
            bytes.push_back(random_changeset(random));
            upload.push_back({u.client_version + upload.size() + 1, seen, 1000 + random() % 50, 0, nullptr, 0});
            if (random() % 4 == 0)
                seen += (latest - seen) / 2;
        }
        for (size_t i = 0; i < upload.size(); ++i) {
            upload[i].data = bytes[i].data();
            upload[i].size = bytes[i].size();
        }
        // Now and then a limit that what the merge made may pass: refused
        // after the merge rewrote what the server keeps.
        const size_t max_download_size = random() % 8 == 0 ? ServerHistory::max_download_overhead + 40 : size_t(1) << 20;
        std::string why;
        const auto got = server.integrate_upload(u.ident, upload, max_download_size, [] { return 1; }, why);
        const auto expected = reference.integrate(u.ident, upload, max_download_size);
        ASSERT_EQ(got, expected) << "seed " << seed << " step " << step << ": " << why;
        if (got == ServerHistory::accepted) {
            u.client_version = upload.back().client_version;
            u.seen = upload.back().last_integrated_server_version;
        }
        else {
            ++refused;
        }
        ASSERT_EQ(server.entries().size(), reference.entries.size()) << "seed " << seed << " step " << step;
        ASSERT_LE(server.kept_bytes(), kept_bytes_limit) << "seed " << seed << " step " << step;
        if (got == ServerHistory::accepted) {
            for (size_t i = latest; i < server.entries().size(); ++i)
                ASSERT_EQ(server.entries()[i].changeset, reference.entries[i].changeset)
                    << "seed " << seed << " step " << step << " version " << i + 1;
        }
        ASSERT_EQ(server.find_file(u.ident)->reciprocal, reference.files[u.ident].reciprocal)
            << "seed " << seed << " step " << step;
    }
    // Both outcomes were met often.
    EXPECT_GT(refused, size_t(steps / 50)) << "seed " << seed;
    EXPECT_GT(server.entries().size(), size_t(steps / 2)) << "seed " << seed;
}

// Three files, and seventy-two: more than the server keeps unseen changesets for,
// so that some merges start afresh from what the server stored; three whose
// sessions end now and then, under a bound of a few changesets that most
// uploads pass, so that what is kept is dropped often; and twelve taking
// turns under a bound that holds the states of a few of them, so that the
// state dropped is chosen among files that all upload again soon.
TEST(ServerUnseenChangesets, MergesAsAMergeAfreshFromTheStoredForms)
{
    const uint64_t seed = test::test_seed();
    for (auto [num_files, steps] : {std::pair<size_t, int>{3, 800}, {72, 250}}) {
        SCOPED_TRACE(num_files);
        run_random_uploads(seed, num_files, steps);
    }
    {
        SCOPED_TRACE("sessions end, small bound");
        run_random_uploads(seed, 3, 400, 4000, true);
    }
    SCOPED_TRACE("in turn, small bound");
    run_random_uploads(seed, 12, 400, 40000, false, true);
}

// Files that take turns on a path, each uploading `burst` times in a row one
// new object having seen all but the last `lag` changesets: what the server
// parses of its history for each upload, on average, once the history holds
// more than the lag and every file has had two turns.
double parsed_per_upload(size_t num_files, uint64_t lag, size_t kept_bytes_limit, uint64_t burst = 1)
{
    ServerHistory server;
    server.set_kept_bytes_limit(kept_bytes_limit);
    for (uint64_t f = 1; f <= num_files; ++f)
        server.add_file(f, int64_t(f));
    std::vector<uint64_t> client_version(num_files + 1);
    uint64_t parsed_before = 0;
    const uint64_t turn = num_files * burst;
    const uint64_t before = (lag / turn + 2) * turn, measured = 4 * turn;
    for (uint64_t n = 0; n < before + measured; ++n) {
        if (n == before)
            parsed_before = server.changesets_parsed();
        const uint64_t file = 1 + n / burst % num_files;
        test::ChangesetBuilder b;
        b.table("class_Item").create(n, true).set(n, "value", int64_t(n));
        util::StringBuffer bytes;
        encode_changeset(b.back(), bytes);
        const uint64_t latest = server.latest_server_version();
        std::string why;
        const auto result = server.integrate_upload(
            file, {{++client_version[file], latest - std::min(latest, lag), 1000 + n, 0, bytes.data(), bytes.size()}},
            1 << 20, [] { return 1; }, why);
        EXPECT_EQ(result, ServerHistory::accepted) << why;
    }
    return double(server.changesets_parsed() - parsed_before) / double(measured);
}

// More writers than a handful taking turns on a path, each far behind the
// others: each upload parses only the changesets made since its file's last
// upload, not again all that its file had not seen. Under a bound that holds
// the states of two thirds of them, more than half keep theirs: dropping the
// least recently used would drop each just before its turn, and every upload
// would parse the whole lag.
TEST(ServerUnseenChangesets, FilesTakingTurnsKeepWhatTheyHadNotSeen)
{
    constexpr uint64_t lag = 200;
    for (size_t num_files : {size_t(8), size_t(24), size_t(40)}) {
        SCOPED_TRACE(num_files);
        EXPECT_EQ(parsed_per_upload(num_files, lag, ServerHistory::default_kept_bytes_limit), double(num_files - 1));
    }
    // A state holds between `lag` and twice as many changesets, each counted
    // as more than a kilobyte: the bound holds about two thirds of the 24
    // files' states. A state made anew parses what the others made of the lag
    // (for the first upload of a burst); a kept one what they made since.
    const double rebuilt = double(lag) * 23 / 24, kept = 23;
    for (uint64_t burst : {1, 2}) {
        SCOPED_TRACE(burst);
        EXPECT_LT(parsed_per_upload(24, lag, 16 * 300 * 1100, burst), (rebuilt / double(burst) + kept) / 2);
    }
}

} // namespace
