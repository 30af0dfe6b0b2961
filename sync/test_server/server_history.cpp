#include "sync/test_server/server_history.hpp"

#include "core/impl/input_stream.hpp"
#include "sync/changeset_encoder.hpp"
#include "sync/changeset_parser.hpp"
#include "sync/transform.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include <malloc.h>

namespace ombix {
namespace sync {

namespace {

// The number of history changesets past which a merge hands its memory back.
constexpr uint64_t large_merge = 1024;
// Handing memory back walks the whole heap: with fresh files binding one after
// another every upload may be a large merge, so it is done at most this often.
constexpr std::chrono::seconds trim_interval{1};
// The files whose unseen changesets are kept between their uploads: each of
// the several dozen writers that may take turns on a path keeps its own, else
// each of their uploads would parse its whole lag again. What they hold is
// bounded by bytes too.
constexpr size_t kept_unseen_files = 64;
// Dropping at least this much of a file's kept state hands memory back at once.
constexpr size_t large_drop = 1 << 20;

// Whether `stored` holds the changeset `written` encodes. Equal bytes tell at
// once; bytes an earlier encoder wrote (its intern strings in another order)
// are read and written again first.
bool same_changeset(const std::string& stored, BinaryData written)
{
    const StringData bytes(written.data(), written.size());
    if (StringData(stored) == bytes)
        return true;
    Changeset parsed;
    _impl::SimpleNoCopyInputStream input(stored.data(), stored.size());
    parse_changeset(input, parsed);
    util::StringBuffer canonical;
    encode_changeset(parsed, canonical);
    return StringData(canonical.data(), canonical.size()) == bytes;
}

} // namespace

ServerHistory::ServerHistory() = default;
ServerHistory::ServerHistory(ServerHistory&&) noexcept = default;
ServerHistory& ServerHistory::operator=(ServerHistory&&) noexcept = default;
ServerHistory::~ServerHistory() = default;

const ServerHistory::ClientFile* ServerHistory::find_file(uint64_t file_ident) const noexcept
{
    auto found = m_files.find(file_ident);
    return found == m_files.end() ? nullptr : &found->second;
}

void ServerHistory::add_file(uint64_t file_ident, int64_t salt)
{
    m_files[file_ident].salt = salt;
}

ServerHistory::Refusal ServerHistory::check_ident(uint64_t file_ident, int64_t salt, uint64_t scan_server_version,
                                                  uint64_t scan_client_version, uint64_t latest_server_version,
                                                  int64_t latest_server_version_salt,
                                                  DownloadCursor& cursor) const noexcept
{
    const ClientFile* file = find_file(file_ident);
    if (!file || file->salt != salt)
        return bad_client_file_ident;
    if (scan_server_version > latest_server_version || latest_server_version > this->latest_server_version())
        return bad_server_version;
    if (salt_of(latest_server_version) != latest_server_version_salt)
        return diverging_histories;
    // What the server reported before can only lie within what it has.
    if (scan_client_version > file->last_client_version)
        return bad_client_version;
    cursor.server_version = scan_server_version;
    cursor.client_version = scan_client_version;
    return accepted;
}

ServerHistory::Refusal ServerHistory::check_upload(const ClientFile& file,
                                                   const std::vector<UploadedChangeset>& changesets,
                                                   std::string& why) const
{
    uint64_t client_version = file.last_client_version;
    uint64_t server_version = file.last_upload_server_version;
    for (const UploadedChangeset& c : changesets) {
        if (c.client_version == 0) {
            why = "Client version 0 in UPLOAD";
            return bad_client_version;
        }
        if (c.client_version <= file.last_client_version)
            continue;
        if (c.client_version <= client_version) {
            why = "Client versions of UPLOAD not rising";
            return bad_client_version;
        }
        // A client integrates server versions in order: what it had seen
        // never shrinks, and never exceeds what the server has.
        if (c.last_integrated_server_version < server_version ||
            c.last_integrated_server_version > latest_server_version()) {
            why = "Last integrated server version " + std::to_string(c.last_integrated_server_version) +
                  " of UPLOAD outside " + std::to_string(server_version) + ".." +
                  std::to_string(latest_server_version());
            return bad_server_version;
        }
        client_version = c.client_version;
        server_version = c.last_integrated_server_version;
    }
    return accepted;
}

ServerHistory::Refusal ServerHistory::integrate_upload(uint64_t file_ident,
                                                       const std::vector<UploadedChangeset>& changesets,
                                                       size_t max_download_size,
                                                       const std::function<int64_t()>& next_salt, std::string& why)
{
    auto found = m_files.find(file_ident);
    if (found == m_files.end()) {
        why = "Unknown client file";
        return bad_client_file_ident;
    }
    ClientFile& file = found->second;
    if (Refusal refusal = check_upload(file, changesets, why))
        return refusal;
    std::vector<const UploadedChangeset*> fresh;
    for (const UploadedChangeset& c : changesets) {
        if (c.client_version > file.last_client_version)
            fresh.push_back(&c);
    }
    if (fresh.empty())
        return accepted;

    // A merge that reads much of the history (a fresh file's first upload
    // merges with all of it) parses each of those changesets at once, and
    // what it freed stays with the process, scattered among what lives on: it
    // is handed back to the system now and then, so that the server keeps
    // what it stores and not what its largest merge once read. Only what was
    // read counts: a writer that lags far behind reads little, and a heap
    // walk each second of its uploads would cost ever more as the history
    // grows.
    uint64_t changesets_read = 0;
    struct ReleaseAfterLargeMerge {
        ServerHistory& history;
        const uint64_t& changesets_read;
        ~ReleaseAfterLargeMerge()
        {
            if (changesets_read >= large_merge)
                history.trim_now_and_then();
        }
    } release{*this, changesets_read};

    // Each changeset is parsed, so that nothing malformed is ever stored, and
    // merged with what the uploader had not seen.
    std::vector<Changeset> parsed(fresh.size());
    std::vector<bool> merged(fresh.size());
    std::map<uint64_t, std::string> written;
    try {
        for (size_t i = 0; i < fresh.size(); ++i) {
            RemoteChangeset remote;
            remote.server_version = fresh[i]->client_version;
            remote.client_version = fresh[i]->last_integrated_server_version;
            remote.data = ChunkedBinaryValue(BinaryData(fresh[i]->data, fresh[i]->size));
            remote.origin_timestamp = fresh[i]->origin_timestamp;
            remote.origin_file_ident = file_ident;
            remote.original_changeset_size = fresh[i]->size;
            parse_remote_changeset(remote, parsed[i]);
            merged[i] = has_foreign_after(file_ident, fresh[i]->last_integrated_server_version);
        }
        // With nothing to merge with, the merge would only walk the history.
        if (std::find(merged.begin(), merged.end(), true) != merged.end())
            merge_upload(file_ident, file, parsed, written, changesets_read);
    }
    catch (const std::exception& e) {
        why = std::string("Changeset cannot be merged: ") + e.what();
        return bad_changeset;
    }

    // A changeset with nothing to merge with stays as uploaded.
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
        const size_t largest = max_download_size - std::min(max_download_size, max_download_overhead);
        if (stored[i].size() > largest) {
            why = "Changeset of client version " + std::to_string(fresh[i]->client_version) + " takes " +
                  std::to_string(stored[i].size()) + " bytes, more than the " + std::to_string(largest) +
                  " bytes that one changeset may take (a DOWNLOAD of at most " + std::to_string(max_download_size) +
                  " bytes)";
            // The merge has rewritten the changesets it met, and nothing of it
            // is kept.
            m_unseen.erase(file_ident);
            return bad_changeset;
        }
    }

    for (size_t i = 0; i < fresh.size(); ++i) {
        const UploadedChangeset& c = *fresh[i];
        ServerChangeset entry;
        entry.server_version = m_entries.size() + 1;
        entry.origin_file_ident = file_ident;
        entry.origin_client_version = c.client_version;
        entry.last_integrated_server_version = c.last_integrated_server_version;
        entry.origin_timestamp = c.origin_timestamp;
        entry.salt = next_salt();
        entry.original_size = c.size;
        entry.changeset = std::move(stored[i]);
        const uint64_t size = entry.changeset.size();
        if (size != 0) {
            if (file_ident != m_last_nonempty_origin)
                m_last_nonempty_of_another = m_last_nonempty;
            m_last_nonempty = entry.server_version;
            m_last_nonempty_origin = file_ident;
        }
        m_entries.push_back(std::move(entry));
        m_total_size.push_back((m_total_size.empty() ? 0 : m_total_size.back()) + size);
        const uint64_t own_before = file.integrated.empty() ? 0 : file.integrated.back().total_size;
        file.integrated.push_back({m_entries.size(), c.client_version, own_before + size});
        file.last_client_version = c.client_version;
        file.last_upload_server_version = c.last_integrated_server_version;
    }
    for (auto& [version, bytes] : written)
        file.reciprocal[version] = std::move(bytes);
    // Later uploads of the file have seen at least this much.
    file.reciprocal.erase(file.reciprocal.begin(), file.reciprocal.upper_bound(file.last_upload_server_version));
    if (auto unseen = m_unseen.find(file_ident); unseen != m_unseen.end())
        unseen->second->forget_through(file.last_upload_server_version);
    bound_kept_bytes(file_ident);
    return accepted;
}

size_t ServerHistory::kept_bytes() const noexcept
{
    size_t bytes = 0;
    for (const auto& [file_ident, unseen] : m_unseen)
        bytes += unseen ? unseen->bytes() : 0;
    return bytes;
}

void ServerHistory::end_session(uint64_t file_ident)
{
    // A file that uploads again while it has not seen the others' latest
    // changesets gets them parsed anew; one that left keeps nothing here.
    auto found = m_unseen.find(file_ident);
    if (found == m_unseen.end())
        return;
    m_unseen.erase(found);
    // What it held is scattered among what lives on; the ends of sessions are
    // rare beside uploads.
    ::malloc_trim(0);
}

void ServerHistory::bound_kept_bytes(uint64_t uploader)
{
    size_t bytes = kept_bytes();
    size_t dropped = 0;
    while (bytes > m_kept_bytes_limit) {
        const size_t held = drop_kept(uploader);
        bytes -= held;
        dropped += held;
    }
    if (dropped >= large_drop)
        trim_now_and_then();
}

size_t ServerHistory::drop_kept(uint64_t uploader)
{
    // The uploader's own goes last, when it alone holds more than the bound.
    auto chosen = m_unseen.end();
    std::pair<bool, uint64_t> chosen_rank;
    for (auto i = m_unseen.begin(); i != m_unseen.end(); ++i) {
        if (!i->second || i->first == uploader)
            continue;
        const auto rank = i->second->drop_rank(m_upload_count);
        if (chosen == m_unseen.end() || rank > chosen_rank) {
            chosen = i;
            chosen_rank = rank;
        }
    }
    if (chosen == m_unseen.end())
        chosen = m_unseen.find(uploader);
    const size_t held = chosen->second ? chosen->second->bytes() : 0;
    m_unseen.erase(chosen);
    return held;
}

void ServerHistory::trim_now_and_then()
{
    const auto now = std::chrono::steady_clock::now();
    if (now - m_last_trim < trim_interval)
        return;
    ::malloc_trim(0);
    m_last_trim = now;
}

void ServerHistory::merge_upload(uint64_t file_ident, const ClientFile& file, std::vector<Changeset>& parsed,
                                 std::map<uint64_t, std::string>& written, uint64_t& changesets_read)
{
    try {
        // Received changesets come in order of what they had seen.
        UnseenChangesets& unseen =
            unseen_of(file_ident, file, parsed.front().last_integrated_remote_version, changesets_read);
        Merge& merge = unseen.merge();
        merge.clear_reached();
        for (Changeset& changeset : parsed) {
            merge.set_version_floor(changeset.last_integrated_remote_version);
            merge.merge_changeset(changeset);
        }
        std::vector<const Changeset*> reached = merge.reached_locals();
        std::sort(reached.begin(), reached.end(),
                  [](const Changeset* a, const Changeset* b) { return a->version < b->version; });
        reached.erase(std::unique(reached.begin(), reached.end()), reached.end());
        // The merge met these changesets, most of them leaving them as they
        // were (a fresh file's schema changes nothing of what others wrote):
        // only a changed form is kept, or a fresh file's first upload would
        // leave the server holding a copy of its whole history.
        util::StringBuffer bytes;
        for (const Changeset* local : reached) {
            bytes.clear();
            encode_changeset(*local, bytes);
            const BinaryData data(bytes.data(), bytes.size());
            if (!same_changeset(kept_form(file, local->version), data))
                written[local->version].assign(data.data() ? data.data() : "", data.size());
        }
    }
    catch (...) {
        m_unseen.erase(file_ident);
        throw;
    }
}

UnseenChangesets& ServerHistory::unseen_of(uint64_t file_ident, const ClientFile& file, uint64_t server_version,
                                           uint64_t& changesets_read)
{
    std::unique_ptr<UnseenChangesets>& unseen = m_unseen[file_ident];
    if (!unseen || unseen->start() > server_version) {
        if (!unseen && m_unseen.size() > kept_unseen_files)
            drop_kept(file_ident);
        unseen = std::make_unique<UnseenChangesets>(server_version);
    }
    unseen->use(++m_upload_count);
    for (uint64_t v = unseen->end() + 1; v <= latest_server_version(); ++v) {
        const ServerChangeset& c = m_entries[v - 1];
        if (c.origin_file_ident == file_ident || c.changeset.empty())
            continue;
        auto changeset = std::make_unique<Changeset>();
        const std::string& form = kept_form(file, v);
        _impl::SimpleNoCopyInputStream input(form.data(), form.size());
        parse_changeset(input, *changeset);
        changeset->version = v;
        // The uploader's own changes this one already includes.
        changeset->last_integrated_remote_version = integrated_client_version(file, v - 1);
        changeset->origin_timestamp = c.origin_timestamp;
        changeset->origin_file_ident = c.origin_file_ident;
        unseen->add(std::move(changeset), form.size());
        unseen->set_end(v);
        ++changesets_read;
        ++m_changesets_parsed;
    }
    unseen->set_end(latest_server_version());
    return *unseen;
}

const std::string& ServerHistory::kept_form(const ClientFile& file, uint64_t server_version) const noexcept
{
    if (auto kept = file.reciprocal.find(server_version); kept != file.reciprocal.end())
        return kept->second;
    return m_entries[server_version - 1].changeset;
}

bool ServerHistory::has_foreign_after(uint64_t file_ident, uint64_t server_version) const noexcept
{
    const uint64_t last_foreign = file_ident == m_last_nonempty_origin ? m_last_nonempty_of_another : m_last_nonempty;
    return last_foreign > server_version;
}

const ServerHistory::ClientFile::Integrated* ServerHistory::last_at(const ClientFile& file,
                                                                    uint64_t server_version) noexcept
{
    auto after =
        std::upper_bound(file.integrated.begin(), file.integrated.end(), server_version,
                         [](uint64_t v, const ClientFile::Integrated& e) { return v < e.server_version; });
    return after == file.integrated.begin() ? nullptr : &*std::prev(after);
}

uint64_t ServerHistory::integrated_client_version(const ClientFile& file, uint64_t server_version) noexcept
{
    const ClientFile::Integrated* last = last_at(file, server_version);
    return last ? last->client_version : 0;
}

bool ServerHistory::has_news_for(uint64_t recipient, const DownloadCursor& cursor,
                                 uint64_t reported_upload_client_version) const noexcept
{
    if (cursor.server_version < latest_server_version())
        return true;
    const ClientFile* file = find_file(recipient);
    return file && file->last_client_version != reported_upload_client_version;
}

void ServerHistory::make_download(uint64_t recipient, DownloadCursor& cursor, size_t max_body_size,
                                  DownloadBatch& batch) const
{
    static const ClientFile no_file;
    const ClientFile* found = find_file(recipient);
    const ClientFile& file = found ? *found : no_file;
    batch.entries.clear();
    size_t body_size = 0;
    uint64_t version = cursor.server_version;
    for (; version < latest_server_version(); ++version) {
        const ServerChangeset& entry = m_entries[version];
        if (entry.origin_file_ident == recipient)
            continue;
        const size_t entry_size = entry.changeset.size() + max_download_entry_header_size;
        if (!batch.entries.empty() && entry_size > max_body_size - std::min(body_size, max_body_size))
            break;
        // What the history had integrated of the recipient before this one
        // (which only grows along the history).
        cursor.client_version = std::max(cursor.client_version, integrated_client_version(file, version));
        batch.entries.push_back({&entry, cursor.client_version});
        body_size += entry_size;
    }
    cursor.client_version = std::max(cursor.client_version, integrated_client_version(file, version));
    cursor.server_version = version;

    // The bytes past the cursor less the recipient's own among them.
    const auto total_at = [this](uint64_t v) { return v == 0 ? 0 : m_total_size[v - 1]; };
    const ClientFile::Integrated* own_before = last_at(file, version);
    const uint64_t own_after = file.integrated.empty()
                                   ? 0
                                   : file.integrated.back().total_size - (own_before ? own_before->total_size : 0);
    const int64_t downloadable = int64_t(total_at(latest_server_version()) - total_at(version) - own_after);
    ProgressRecord& p = batch.progress;
    p.latest_server_version = latest_server_version();
    p.latest_server_version_salt = salt_of(p.latest_server_version);
    p.download_server_version = cursor.server_version;
    p.download_client_version = cursor.client_version;
    p.upload_client_version = file.last_client_version;
    p.upload_server_version = file.last_upload_server_version;
    p.downloadable_bytes = downloadable;
}

} // namespace sync
} // namespace ombix
