#ifndef OMBIX_SYNC_CLIENT_CLIENT_HISTORY_ADAPTER_HPP
#define OMBIX_SYNC_CLIENT_CLIENT_HISTORY_ADAPTER_HPP

// A sync session's questions answered by the client history of its file,
// translating between the wire's progress record and the history's own.
// Event-loop thread only.

#include "sync/client/session_history.hpp"
#include "sync/transform.hpp"

#include <vector>

namespace ombix {
namespace sync {

class ClientHistoryAdapter : public SessionHistory {
public:
    /// The history to answer from until the next call; valid as long as the
    /// file stays open.
    void use(ClientHistory& history) noexcept
    {
        m_history = &history;
    }

    void get_status(uint64_t& current_client_version, ClientFileIdentity&, ProgressRecord&) override;
    void set_client_file_ident(const ClientFileIdentity&) override;
    void set_sync_progress(const ProgressRecord&) override;
    void find_uploadable_changesets(UploadCursor&, uint64_t end_version, std::vector<UploadChangeset>&) override;
    bool integrate_server_changesets(const ProgressRecord&, const DownloadedChangeset*, size_t count,
                                     IntegrationError&, std::string& reason, uint64_t& produced_client_version,
                                     util::Logger&, TransactReporter*) override;

    static SyncProgress to_sync_progress(const ProgressRecord&) noexcept;
    static ProgressRecord to_progress_record(const SyncProgress&) noexcept;

private:
    ClientHistory* m_history = nullptr;
    std::vector<RemoteChangeset> m_remote; // reused by every integration
};

} // namespace sync
} // namespace ombix

#endif
