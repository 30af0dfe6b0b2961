#ifndef OMBIX_SYNC_TEST_SERVER_SERVER_HISTORY_HPP
#define OMBIX_SYNC_TEST_SERVER_SERVER_HISTORY_HPP

// The test server's history of one server path, merged as a sync server
// merges: changesets in server order, each in the form that applies on top of
// the one before, and what the server knows of every client file bound to the
// path (its identity, how far its uploads are integrated, and the forms of
// the others' changesets it had not seen, rewritten against its own).
//
// An upload is merged, by the clients' own merge, with every changeset of the
// history after the last server version the uploader had integrated that
// another file made; it is stored in its merged form.
// A DOWNLOAD gives a recipient each changeset of the others with the last of
// the recipient's changesets that the history had integrated before it, so
// that the recipient merges it against exactly its changes that it does not
// include. Any number of clients then converge, and a file that binds late
// receives the whole history. Not thread-safe: the server's loop thread owns
// it. Everything is in memory.

#include "sync/changeset_limits.hpp"
#include "sync/client/protocol_error.hpp"
#include "sync/history_progress.hpp"
#include "sync/test_server/unseen_changesets.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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
    /// The size it was uploaded with.
    uint64_t original_size = 0;
    /// As merged into the history: it applies after the previous version.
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
    /// Bytes a DOWNLOAD entry's header takes at most (six decimal u64 fields,
    /// each with its space).
    static constexpr size_t max_download_entry_header_size = 6 * 21;
    /// Bytes a DOWNLOAD's head and one entry's header take at most: a
    /// changeset fits a DOWNLOAD of `n` bytes on its own when its size plus
    /// this is at most `n`. The same as a client allows for, so that with
    /// DOWNLOADs of the largest size the largest changeset a client uploads
    /// comes back down.
    static constexpr size_t max_download_overhead = max_changeset_overhead;
    /// What kept_bytes() may reach unless set otherwise.
    static constexpr size_t default_kept_bytes_limit = 32 << 20;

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
        /// By server version: the others' changesets the file had not seen,
        /// as rewritten against the file's own uploads they were merged with
        /// (the reciprocal transforms of the merge). Those at or below
        /// last_upload_server_version are no longer needed and are dropped.
        std::map<uint64_t, std::string> reciprocal;
    };

    /// The session-level error for what an IDENT or an UPLOAD gets wrong; 0
    /// when it is right.
    enum Refusal {
        accepted = 0,
        bad_client_file_ident = int(ProtocolError::bad_client_file_ident),
        bad_server_version = int(ProtocolError::bad_server_version),
        bad_client_version = int(ProtocolError::bad_client_version),
        diverging_histories = int(ProtocolError::diverging_histories),
        bad_changeset = int(ProtocolError::bad_changeset),
    };

    ServerHistory();
    ServerHistory(ServerHistory&&) noexcept;
    ServerHistory& operator=(ServerHistory&&) noexcept;
    ~ServerHistory();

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

    /// Merges the changesets of one UPLOAD of `file_ident` into the history,
    /// each with a new server version (and a salt from `next_salt`).
    /// Changesets at or below the file's last integrated client version were
    /// uploaded before and are skipped, so a resent upload is never applied
    /// twice. An upload is refused whole, with the reason in `why`, when its
    /// versions are wrong, when a changeset does not parse or cannot be
    /// merged (bad_changeset), or when a changeset as merged is larger than
    /// `max_download_size` less max_download_overhead, so that it could
    /// never be downloaded (bad_changeset); nothing of it is kept then.
    Refusal integrate_upload(uint64_t file_ident, const std::vector<UploadedChangeset>&, size_t max_download_size,
                             const std::function<int64_t()>& next_salt, std::string& why);

    /// What the changesets kept parsed between the files' uploads, ready to
    /// merge with, cost, roughly (see UnseenChangesets::bytes).
    size_t kept_bytes() const noexcept;
    /// Bounds kept_bytes(), from the next upload on.
    void set_kept_bytes_limit(size_t limit) noexcept
    {
        m_kept_bytes_limit = limit;
    }
    /// How many stored changesets the merges have parsed to merge uploads
    /// with, in all: each once for each file that had not seen it, unless
    /// what was kept for the file had to go.
    uint64_t changesets_parsed() const noexcept
    {
        return m_changesets_parsed;
    }
    /// A session of the file has ended: what is kept for its uploads goes.
    void end_session(uint64_t file_ident);

    /// Whether `recipient` has anything new to hear: changesets past the
    /// cursor or upload progress beyond `reported_upload_client_version`.
    bool has_news_for(uint64_t recipient, const DownloadCursor&,
                      uint64_t reported_upload_client_version) const noexcept;

    /// Fills `batch` with the changesets past the cursor that are not the
    /// recipient's own, as many in server order as keep the body (entry
    /// headers included) within `max_body_size`, or the first alone when it
    /// is larger, and advances the cursor.
    void make_download(uint64_t recipient, DownloadCursor& cursor, size_t max_body_size, DownloadBatch& batch) const;

private:
    std::vector<ServerChangeset> m_entries;
    /// Bytes of the changesets up to and including each entry.
    std::vector<uint64_t> m_total_size;
    std::map<uint64_t, ClientFile> m_files;
    /// By file: what the files that uploaded last had not seen, ready to merge
    /// with. One is made anew from the stored forms when it is missing, so
    /// that the server keeps a few and not one for every file that ever
    /// uploaded (a fresh file's first upload reads the whole history).
    std::map<uint64_t, std::unique_ptr<UnseenChangesets>> m_unseen;
    size_t m_kept_bytes_limit = default_kept_bytes_limit;
    uint64_t m_upload_count = 0;
    uint64_t m_changesets_parsed = 0;
    /// The newest version whose changeset is not empty, the file that made
    /// it, and the newest such version another file made: whether a file
    /// made every changeset that is not empty after a version is told at
    /// once, where a file uploading much after little of the history it has
    /// seen would otherwise walk it all for each of its changesets.
    uint64_t m_last_nonempty = 0;
    uint64_t m_last_nonempty_origin = 0;
    uint64_t m_last_nonempty_of_another = 0;
    /// When freed memory was last handed back to the system.
    std::chrono::steady_clock::time_point m_last_trim;

    Refusal check_upload(const ClientFile&, const std::vector<UploadedChangeset>&, std::string& why) const;
    /// Merges `parsed` (of `file_ident`, in upload order) with what the file
    /// had not seen, and gives the changed forms of the changesets it met by
    /// server version in `written`; adds the changesets it parsed of the
    /// history to `changesets_read`. Throws what the merge and the parser
    /// throw; the file's unseen changesets are then forgotten.
    void merge_upload(uint64_t file_ident, const ClientFile&, std::vector<Changeset>& parsed,
                      std::map<uint64_t, std::string>& written, uint64_t& changesets_read);
    /// Drops kept states until kept_bytes() is within its limit, the
    /// uploader's last.
    void bound_kept_bytes(uint64_t uploader);
    /// Drops the kept state whose file is expected to upload last, other than
    /// the uploader's while there is another; gives what it held.
    size_t drop_kept(uint64_t uploader);
    /// Hands freed memory back to the system, unless it did so less than a
    /// second ago: it walks the whole heap.
    void trim_now_and_then();
    /// What `file_ident` had not seen after `server_version`, held up to the
    /// latest version; adds the changesets it parsed to `changesets_read`.
    UnseenChangesets& unseen_of(uint64_t file_ident, const ClientFile&, uint64_t server_version,
                                uint64_t& changesets_read);
    /// The form of the changeset of `server_version` that the file's uploads
    /// merge with.
    const std::string& kept_form(const ClientFile&, uint64_t server_version) const noexcept;
    /// Whether another file than `file_ident` made a changeset that is not
    /// empty after `server_version`.
    bool has_foreign_after(uint64_t file_ident, uint64_t server_version) const noexcept;
    /// The last changeset of `file` at or below `server_version`, or null.
    static const ClientFile::Integrated* last_at(const ClientFile&, uint64_t server_version) noexcept;
    /// The last client version of `file` integrated at or below `server_version`.
    static uint64_t integrated_client_version(const ClientFile&, uint64_t server_version) noexcept;
};

} // namespace sync
} // namespace ombix

#endif
