#ifndef OMBIX_SYNC_HISTORY_PROGRESS_HPP
#define OMBIX_SYNC_HISTORY_PROGRESS_HPP

// What the client history and the sync protocol exchange: how far a file has
// synchronised, the identity the server gave the file, and one changeset as a
// DOWNLOAD delivers it.

#include <cstddef>
#include <cstdint>

namespace ombix {
namespace sync {

struct ProgressRecord {
    uint64_t latest_server_version = 0;
    int64_t latest_server_version_salt = 0;
    uint64_t download_server_version = 0;
    uint64_t download_client_version = 0;
    uint64_t upload_client_version = 0;
    uint64_t upload_server_version = 0;
    int64_t downloadable_bytes = 0;
};

/// Identifier 0: the server has not given the file one yet.
struct ClientFileIdentity {
    uint64_t ident = 0;
    int64_t salt = 0;
};

/// The identity as the client history stores it.
using SaltedFileIdent = ClientFileIdentity;

/// How far a file has synchronised, as the client history stores it.
struct SyncProgress {
    struct SaltedVersion {
        uint64_t version = 0;
        int64_t salt = 0;
    };
    struct DownloadCursor {
        /// Server version up to which changesets have been integrated.
        uint64_t server_version = 0;
        /// The last local version the server had integrated as of that version.
        uint64_t last_integrated_client_version = 0;
    };
    struct UploadCursor {
        /// Local version up to which the server has acknowledged uploads.
        uint64_t client_version = 0;
        /// The server's version when it acknowledged them (not stored).
        uint64_t last_integrated_server_version = 0;
    };

    /// The latest server version known, with its salt.
    SaltedVersion latest_server_version;
    DownloadCursor download;
    UploadCursor upload;
    /// Bytes the server still has to send.
    uint64_t downloadable_bytes = 0;
};

/// The bytes are a view into the received message (or its inflated body),
/// valid only during the call that hands the changeset over.
struct DownloadedChangeset {
    uint64_t server_version = 0;
    /// The last client version the server had integrated when it made this one.
    uint64_t last_integrated_client_version = 0;
    uint64_t origin_timestamp = 0;
    uint64_t origin_file_ident = 0;
    uint64_t original_changeset_size = 0;
    const char* data = nullptr;
    size_t size = 0;
};

} // namespace sync
} // namespace ombix

#endif
