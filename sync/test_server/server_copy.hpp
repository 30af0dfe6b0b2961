#ifndef OMBIX_SYNC_TEST_SERVER_SERVER_COPY_HPP
#define OMBIX_SYNC_TEST_SERVER_SERVER_COPY_HPP

// The test server's own copy of one server path: a database file with a
// client history that takes part in the path's history as one more client
// file, under an identity the server hands out to no client. It integrates
// the path's changesets as any client merges a DOWNLOAD, and what the server
// writes into it goes into the path's history as an UPLOAD of that file
// would, so the other clients merge the server's writes like anyone's.
//
// The server's loop thread owns it, like the history it belongs to.

#include "core/group/group.hpp"
#include "core/group/group_shared.hpp"
#include "core/util/logger.hpp"
#include "sync/client/client_history_adapter.hpp"
#include "sync/client_history.hpp"
#include "sync/test_server/server_history.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ombix {
namespace sync {

class ServerCopy {
public:
    /// Creates the file at `file_path` (which must not exist) and registers
    /// the identity with `history`, which must outlive the copy.
    /// `next_salt` gives the salt of each server version the copy's writes
    /// make.
    ServerCopy(const std::string& file_path, ServerHistory& history, ClientFileIdentity identity,
               std::function<int64_t()> next_salt, util::Logger& logger);
    ServerCopy(const ServerCopy&) = delete;
    ServerCopy& operator=(const ServerCopy&) = delete;

    /// Integrates every changeset of the history this copy has not seen.
    /// Throws std::runtime_error when one cannot be merged or applied.
    void catch_up();

    /// Runs `write` in a write transaction of the copy and merges what it
    /// changed into the history with a new server version (nothing when it
    /// changed nothing), as an upload that must fit a DOWNLOAD of
    /// `max_download_size` bytes. The copy must be caught up. When `write`
    /// throws, the transaction is rolled back and the exception passes on;
    /// std::runtime_error when the history refuses the change.
    void write(const std::function<void(Group&)>& write, size_t max_download_size);

    /// The copy as it stands, in a read transaction for the length of `read`,
    /// which must not change it (a query's accessors need a mutable group).
    void read(const std::function<void(Group&)>& read);

private:
    ServerHistory& m_history;
    const ClientFileIdentity m_identity;
    std::function<int64_t()> m_next_salt;
    util::Logger& m_logger;
    std::unique_ptr<ClientHistory> m_client_history;
    std::unique_ptr<SharedGroup> m_sg;
    ClientHistoryAdapter m_adapter;
    DownloadCursor m_cursor;
    uint64_t m_uploaded_client_version = 0;
    DownloadBatch m_batch;
};

} // namespace sync
} // namespace ombix

#endif
