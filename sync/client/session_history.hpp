#ifndef OMBIX_SYNC_CLIENT_SESSION_HISTORY_HPP
#define OMBIX_SYNC_CLIENT_SESSION_HISTORY_HPP

// What a sync session asks of the history of its local file: where the file
// stands (its newest version, the identity the server gave it, the progress
// the server confirmed), storing those, picking the local changesets to
// upload, and integrating the changesets of a DOWNLOAD. The concrete client
// answers from the file's client history; tests answer from memory.
// Event-loop thread only.

#include "core/util/logger.hpp"
#include "sync/client_history.hpp"
#include "sync/history_progress.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ombix {
namespace sync {

class SessionHistory {
public:
    /// How far local changesets have been selected for upload.
    struct UploadCursor {
        uint64_t client_version = 0;
        /// The server version integrated when that changeset was made.
        uint64_t last_integrated_server_version = 0;
    };

    enum class IntegrationError { bad_origin_file_ident, bad_changeset };

    using TransactReporter = ClientHistory::SyncTransactReporter;

    virtual void get_status(uint64_t& current_client_version, ClientFileIdentity&, ProgressRecord&) = 0;
    virtual void set_client_file_ident(const ClientFileIdentity&) = 0;
    virtual void set_sync_progress(const ProgressRecord&) = 0;
    /// Appends to `out`, in increasing client version, the changesets made on
    /// this file after `cursor` and up to `end_version` (a batch of bounded
    /// size), and moves `cursor` to where the selection stopped.
    virtual void find_uploadable_changesets(UploadCursor& cursor, uint64_t end_version,
                                            std::vector<UploadChangeset>& out) = 0;
    /// Transforms the changesets against the local ones not yet uploaded and
    /// applies them with `progress` in one write transaction. False with the
    /// kind of fault, and what was wrong when it is known (else empty), when a
    /// changeset is refused; nothing is applied then.
    virtual bool integrate_server_changesets(const ProgressRecord& progress, const DownloadedChangeset*,
                                             size_t count, IntegrationError& error, std::string& reason,
                                             uint64_t& produced_client_version, util::Logger&,
                                             TransactReporter*) = 0;

protected:
    ~SessionHistory() = default;
};

} // namespace sync
} // namespace ombix

#endif
