/*
 * Keeps a client database in step with a server history by direct calls. catch_up() takes batches
 * from the history and integrates them into the file; write() commits to the file and passes the
 * resulting changesets to the history as an upload. m_cursor marks how far the first direction has
 * come, m_uploaded_client_version the second.
 */
#include "sync/test_server/server_copy.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

namespace ombix {
namespace sync {

ServerCopy::ServerCopy(const std::string& file_path, ServerHistory& history, ClientFileIdentity identity,
                       std::function<int64_t()> next_salt, util::Logger& logger)
    : m_history(history)
    , m_identity(identity)
    , m_next_salt(std::move(next_salt))
    , m_logger(logger)
    , m_client_history(create_client_history(file_path))
    , m_sg(std::make_unique<SharedGroup>(*m_client_history))
{
    // The history refuses uploads of a file it does not know, so the identity is registered before
    // any write can happen.
    m_history.add_file(identity.ident, identity.salt);
    m_client_history->set_client_file_ident(identity);
    m_adapter.use(*m_client_history);
}

void ServerCopy::catch_up()
{
    std::vector<DownloadedChangeset> changesets;
    // Each pass ends: make_download() moves the cursor past at least one version, since it skips
    // the copy's own changesets and takes the first foreign one even when that exceeds the size
    // limit.
    while (m_cursor.server_version < m_history.latest_server_version()) {
        m_history.make_download(m_identity.ident, m_cursor, 1024 * 1024, m_batch);
        changesets.clear();
        for (const DownloadBatch::Entry& e : m_batch.entries) {
            const ServerChangeset& c = *e.changeset;
            changesets.push_back({c.server_version, e.last_integrated_client_version, c.origin_timestamp,
                                  c.origin_file_ident, c.original_size, c.changeset.data(), c.changeset.size()});
        }
        SessionHistory::IntegrationError error{};
        std::string reason;
        uint64_t produced = 0;
        // Called with no changesets too: the progress it stores is what the
        // copy's own writes are based on.
        if (!m_adapter.integrate_server_changesets(m_batch.progress, changesets.data(), changesets.size(), error,
                                                   reason, produced, m_logger, nullptr))
            throw std::runtime_error("The server's copy cannot integrate a changeset of its path");
    }
}

void ServerCopy::write(const std::function<void(Group&)>& write, size_t max_download_size)
{
    Group& group = m_sg->begin_write();
    try {
        write(group);
    }
    catch (...) {
        // Without this the write transaction would still be open when the next one begins.
        m_sg->rollback();
        throw;
    }
    const uint64_t version = m_sg->commit();

    std::vector<UploadedChangeset> uploaded;
    while (m_uploaded_client_version < version) {
        // In and out: the search starts after this version and moves it on. If it goes from 4 to 6
        // while `version` is 7, a second pass starts from 6.
        ClientHistory::version_type begin = m_uploaded_client_version;
        const std::vector<UploadChangeset> found = m_client_history->find_uploadable_changesets(begin, version);
        uploaded.clear();
        for (const UploadChangeset& c : found)
            uploaded.push_back({c.client_version, c.last_integrated_server_version, c.origin_timestamp, 0,
                                c.changeset.data(), c.changeset.size()});
        std::string why;
        // An empty list is accepted without making a server version, which is how a transaction
        // that changed nothing adds nothing to the history.
        if (m_history.integrate_upload(m_identity.ident, uploaded, max_download_size, m_next_salt, why) !=
            ServerHistory::accepted)
            throw std::runtime_error("The path's history refuses a write of the server's copy: " + why);
        // The history moves the cursor past every version it looked at.
        if (begin <= m_uploaded_client_version)
            throw std::logic_error("The server's copy cannot find its own changes");
        // Moved only once the history has accepted the upload, so that no change is passed over as
        // uploaded when it was not.
        m_uploaded_client_version = begin;
    }
}

void ServerCopy::read(const std::function<void(Group&)>& read)
{
    Group& group = const_cast<Group&>(m_sg->begin_read());
    try {
        read(group);
    }
    catch (...) {
        // The read transaction is ended on both paths, as nothing else closes it when `read`
        // throws.
        m_sg->end_read();
        throw;
    }
    m_sg->end_read();
}

} // namespace sync
} // namespace ombix
