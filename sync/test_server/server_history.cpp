#include "sync/test_server/server_history.hpp"

#include <algorithm>

namespace ombix {
namespace sync {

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
                                                   const std::vector<UploadedChangeset>& changesets) const noexcept
{
    uint64_t client_version = file.last_client_version;
    uint64_t server_version = file.last_upload_server_version;
    for (const UploadedChangeset& c : changesets) {
        if (c.client_version == 0)
            return bad_client_version;
        if (c.client_version <= file.last_client_version)
            continue;
        if (c.client_version <= client_version)
            return bad_client_version;
        // A client integrates server versions in order: what it had seen
        // never shrinks, and never exceeds what the server has.
        if (c.last_integrated_server_version < server_version ||
            c.last_integrated_server_version > latest_server_version())
            return bad_server_version;
        client_version = c.client_version;
        server_version = c.last_integrated_server_version;
    }
    return accepted;
}

const ServerHistory::ClientFile::Integrated* ServerHistory::last_at(const ClientFile& file,
                                                                    uint64_t server_version) noexcept
{
    auto after =
        std::upper_bound(file.integrated.begin(), file.integrated.end(), server_version,
                         [](uint64_t v, const ClientFile::Integrated& e) { return v < e.server_version; });
    return after == file.integrated.begin() ? nullptr : &*std::prev(after);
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
    while (version < latest_server_version() && body_size <= max_body_size) {
        const ServerChangeset& entry = m_entries[version++];
        if (entry.origin_file_ident == recipient)
            continue;
        // The recipient's changes its author had not seen are concurrent with
        // it; a DOWNLOAD's values never go back, hence the floor.
        if (const ClientFile::Integrated* seen = last_at(file, entry.last_integrated_server_version))
            cursor.client_version = std::max(cursor.client_version, seen->client_version);
        batch.entries.push_back({&entry, cursor.client_version});
        body_size += entry.changeset.size() + 64;
    }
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
