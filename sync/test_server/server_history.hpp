#ifndef OMBIX_SYNC_TEST_SERVER_SERVER_HISTORY_HPP
#define OMBIX_SYNC_TEST_SERVER_SERVER_HISTORY_HPP

// The test server's history of one server path: changesets in server order,
// each with the file it came from, and what the server knows of every client
// file bound to the path (its identity and how far its uploads are
// integrated). It does no operational transform: changesets are kept as
// uploaded, and what a DOWNLOAD tells a recipient about each changeset is how
// much of the recipient's own history its author had seen, so that the
// recipient merges it against exactly the changes its author had not seen.
// For two clients of a path that is an exact merge; with three or more, a
// changeset whose author saw less of the recipient than an earlier one of
// another author is reported with the earlier, larger value, since a DOWNLOAD
// may not go back (the clients then merge against fewer local changes than
// they should). Not thread-safe: the server's loop thread owns it.

#include "sync/client/protocol_error.hpp"
#include "sync/history_progress.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ombix {
namespace sync {

struct ServerChangeset {
    uint64_t server_version = 0;
    uint64_t origin_file_ident = 0;
    /// The version of the changeset in its origin's history.
    uint64_t origin_client_version = 0;
    /// The last server version its origin had integrated when it made it.
    uint64_t last_integrated_server_version = 0;
    uint64_t origin_timestamp = 0;
    int64_t salt = 0;
    std::string changeset;
};

/// One entry of an UPLOAD body; the bytes are a view into the message.
struct UploadedChangeset {
    uint64_t client_version = 0;
    uint64_t last_integrated_server_version = 0;
    uint64_t origin_timestamp = 0;
    uint64_t origin_file_ident = 0;
    const char* data = nullptr;
    size_t size = 0;
};

/// How far a session's downloads have gone: the server version sent up to
/// and the last client version reported with a changeset or a progress.
struct DownloadCursor {
    uint64_t server_version = 0;
    uint64_t client_version = 0;
};

/// One DOWNLOAD: the progress and the changesets to send, in server order.
struct DownloadBatch {
    struct Entry {
        const ServerChangeset* changeset;
        uint64_t last_integrated_client_version;
    };
    ProgressRecord progress;
    std::vector<Entry> entries;
};

class ServerHistory {
public:
    struct ClientFile {
        int64_t salt = 0;
        uint64_t last_client_version = 0;
        /// The last server version the file had integrated when it made the
        /// changeset of last_client_version.
        uint64_t last_upload_server_version = 0;
        struct Integrated {
            uint64_t server_version;
            uint64_t client_version;
            /// Bytes of this and the file's earlier changesets.
            uint64_t total_size;
        };
        /// Each of its changesets, in server order.
        std::vector<Integrated> integrated;
    };

    /// The session-level error for what an IDENT or an UPLOAD gets wrong; 0
    /// when it is right.
    enum Refusal {
        accepted = 0,
        bad_client_file_ident = int(ProtocolError::bad_client_file_ident),
        bad_server_version = int(ProtocolError::bad_server_version),
        bad_client_version = int(ProtocolError::bad_client_version),
        diverging_histories = int(ProtocolError::diverging_histories),
    };

    uint64_t latest_server_version() const noexcept
    {
        return m_entries.size();
    }
    /// 0 for version 0.
    int64_t salt_of(uint64_t server_version) const noexcept
    {
        return server_version == 0 ? 0 : m_entries[server_version - 1].salt;
    }
    const std::vector<ServerChangeset>& entries() const noexcept
    {
        return m_entries;
    }
    const ClientFile* find_file(uint64_t file_ident) const noexcept;

    /// Registers a file identity the server has just handed out.
    void add_file(uint64_t file_ident, int64_t salt);

    /// Checks a client's IDENT against what the server knows, and gives the
    /// cursor its downloads start from.
    Refusal check_ident(uint64_t file_ident, int64_t salt, uint64_t scan_server_version, uint64_t scan_client_version,
                        uint64_t latest_server_version, int64_t latest_server_version_salt,
                        DownloadCursor& cursor) const noexcept;

    /// Appends the changesets of one UPLOAD of `file_ident` with new server
    /// versions (each with a salt from `next_salt`). Changesets at or below
    /// the file's last integrated client version were uploaded before and are
    /// skipped, so a resent upload is never applied twice. Nothing is
    /// appended when the upload is refused.
    template <class SaltSource>
    Refusal integrate_upload(uint64_t file_ident, const std::vector<UploadedChangeset>&, SaltSource&& next_salt);

    /// Whether `recipient` has anything new to hear: changesets past the
    /// cursor or upload progress beyond `reported_upload_client_version`.
    bool has_news_for(uint64_t recipient, const DownloadCursor&,
                      uint64_t reported_upload_client_version) const noexcept;

    /// Fills `batch` with the changesets past the cursor that are not the
    /// recipient's own, stopping after the one that takes the bodies past
    /// `max_body_size` (at least one goes), and advances the cursor.
    void make_download(uint64_t recipient, DownloadCursor& cursor, size_t max_body_size, DownloadBatch& batch) const;

private:
    std::vector<ServerChangeset> m_entries;
    /// Bytes of the changesets up to and including each entry.
    std::vector<uint64_t> m_total_size;
    std::map<uint64_t, ClientFile> m_files;

    Refusal check_upload(const ClientFile&, const std::vector<UploadedChangeset>&) const noexcept;
    /// The last changeset of `file` at or below `server_version`, or null.
    static const ClientFile::Integrated* last_at(const ClientFile&, uint64_t server_version) noexcept;
};

template <class SaltSource>
ServerHistory::Refusal ServerHistory::integrate_upload(uint64_t file_ident,
                                                       const std::vector<UploadedChangeset>& changesets,
                                                       SaltSource&& next_salt)
{
    auto found = m_files.find(file_ident);
    if (found == m_files.end())
        return bad_client_file_ident;
    ClientFile& file = found->second;
    if (Refusal refusal = check_upload(file, changesets))
        return refusal;
    for (const UploadedChangeset& c : changesets) {
        if (c.client_version <= file.last_client_version)
            continue;
        ServerChangeset entry;
        entry.server_version = m_entries.size() + 1;
        entry.origin_file_ident = file_ident;
        entry.origin_client_version = c.client_version;
        entry.last_integrated_server_version = c.last_integrated_server_version;
        entry.origin_timestamp = c.origin_timestamp;
        entry.salt = next_salt();
        entry.changeset.assign(c.data, c.size);
        m_entries.push_back(std::move(entry));
        m_total_size.push_back((m_total_size.empty() ? 0 : m_total_size.back()) + c.size);
        const uint64_t own_before = file.integrated.empty() ? 0 : file.integrated.back().total_size;
        file.integrated.push_back({m_entries.size(), c.client_version, own_before + c.size});
        file.last_client_version = c.client_version;
        file.last_upload_server_version = c.last_integrated_server_version;
    }
    return accepted;
}

} // namespace sync
} // namespace ombix

#endif
