/*
 * Answers a session's history questions by converting between ProgressRecord and SyncProgress and
 * passing each call on to the ClientHistory last given to use(). That call has to come first,
 * because m_history starts out null. Apart from this pointer, the one thing kept between calls is
 * the m_remote buffer, whose contents matter only within one integration.
 */
#include "sync/client/client_history_adapter.hpp"

namespace ombix {
namespace sync {

SyncProgress ClientHistoryAdapter::to_sync_progress(const ProgressRecord& p) noexcept
{
    SyncProgress s;
    s.latest_server_version = {p.latest_server_version, p.latest_server_version_salt};
    s.download = {p.download_server_version, p.download_client_version};
    s.upload = {p.upload_client_version, p.upload_server_version};
    // A negative count becomes 0; a plain cast would turn -1 into 18446744073709551615.
    s.downloadable_bytes = p.downloadable_bytes < 0 ? 0 : uint64_t(p.downloadable_bytes);
    return s;
}

ProgressRecord ClientHistoryAdapter::to_progress_record(const SyncProgress& s) noexcept
{
    ProgressRecord p;
    p.latest_server_version = s.latest_server_version.version;
    p.latest_server_version_salt = s.latest_server_version.salt;
    p.download_server_version = s.download.server_version;
    p.download_client_version = s.download.last_integrated_client_version;
    p.upload_client_version = s.upload.client_version;
    p.upload_server_version = s.upload.last_integrated_server_version;
    p.downloadable_bytes = int64_t(s.downloadable_bytes);
    return p;
}

void ClientHistoryAdapter::get_status(uint64_t& current_client_version, ClientFileIdentity& identity,
                                      ProgressRecord& progress)
{
    SyncProgress stored;
    // The history fills its own types, so locals receive the results and are converted afterwards.
    ClientHistory::version_type version = 0;
    m_history->get_status(version, identity, stored);
    current_client_version = version;
    progress = to_progress_record(stored);
}

void ClientHistoryAdapter::set_client_file_ident(const ClientFileIdentity& identity)
{
    m_history->set_client_file_ident(identity);
}

void ClientHistoryAdapter::set_sync_progress(const ProgressRecord& progress)
{
    m_history->set_sync_progress(to_sync_progress(progress));
}

void ClientHistoryAdapter::find_uploadable_changesets(UploadCursor& cursor, uint64_t end_version,
                                                      std::vector<UploadChangeset>& out)
{
    // A copy goes in and is written back, so that where the history moves it, the next search with
    // this cursor starts from the new position. The cursor's client_version alone is touched, and
    // out is replaced, not appended to.
    ClientHistory::version_type begin = cursor.client_version;
    out = m_history->find_uploadable_changesets(begin, end_version);
    cursor.client_version = begin;
}

bool ClientHistoryAdapter::integrate_server_changesets(const ProgressRecord& progress,
                                                       const DownloadedChangeset* changesets, size_t count,
                                                       IntegrationError& error, std::string& reason,
                                                       uint64_t& produced_client_version, util::Logger& logger,
                                                       TransactReporter* reporter)
{
    // Elements left from the previous batch are reused with their old values, so the loop has to
    // assign each field that the history reads; a field added to RemoteChangeset needs its line
    // here.
    m_remote.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const DownloadedChangeset& c = changesets[i];
        RemoteChangeset& r = m_remote[i];
        r.server_version = c.server_version;
        r.client_version = c.last_integrated_client_version;
        r.data = ChunkedBinaryValue(BinaryData(c.data, c.size));
        r.origin_timestamp = c.origin_timestamp;
        r.origin_file_ident = c.origin_file_ident;
        r.original_changeset_size = c.original_changeset_size;
    }
    ClientHistory::IntegrationError history_error{};
    ClientHistory::version_type produced = 0;
    // On refusal the history's own error value is dropped and the caller sees bad_changeset
    // whatever the cause, with reason carrying the detail. produced_client_version is written on
    // success only.
    if (!m_history->integrate_server_changesets(to_sync_progress(progress), m_remote.data(), count, history_error,
                                                reason, produced, &logger, reporter)) {
        error = IntegrationError::bad_changeset;
        return false;
    }
    produced_client_version = produced;
    return true;
}

} // namespace sync
} // namespace ombix
