#include "sync/client/file_observer.hpp"

namespace ombix {
namespace sync {

FileObserver::FileObserver(const std::string& path, const std::optional<std::array<char, 64>>& encryption_key)
    : m_history(create_client_history(path))
{
    SharedGroupOptions options(Durability::full);
    if (encryption_key)
        options.encryption_key = encryption_key->data();
    m_shared_group = std::make_unique<SharedGroup>(*m_history, options);
}

FileObserver::~FileObserver()
{
    // The SharedGroup stands on the history: it goes first.
    m_shared_group.reset();
}

uint64_t FileObserver::newest_version()
{
    uint64_t version = 0;
    SaltedFileIdent ident;
    SyncProgress progress;
    m_history->get_status(version, ident, progress);
    return version;
}

bool FileObserver::uploaded_up_to(uint64_t version)
{
    uint64_t newest = 0;
    SaltedFileIdent ident;
    SyncProgress progress;
    m_history->get_status(newest, ident, progress);
    uint64_t begin = progress.upload.client_version;
    if (begin >= version)
        return true;
    // Versions made by integrating what the server sent have nothing to
    // upload: only a local change past the acknowledged one is outstanding.
    return m_history->find_uploadable_changesets(begin, version).empty();
}

uint64_t FileObserver::ask_for_download_check()
{
    uint64_t check = 0;
    m_history->ask_for_download_check(check);
    return check;
}

bool FileObserver::downloaded_since(uint64_t check)
{
    // What the holder heard before the check was asked for may be old: the
    // server as it was when the holder went offline.
    if (m_history->get_download_checks().answered < check)
        return false;
    uint64_t newest = 0;
    SaltedFileIdent ident;
    SyncProgress progress;
    m_history->get_status(newest, ident, progress);
    return ident.ident != 0 && progress.download.server_version >= progress.latest_server_version.version;
}

FileObserver::Progress FileObserver::progress()
{
    Progress p;
    m_history->get_upload_download_bytes(p.downloaded, p.downloadable, p.uploaded, p.uploadable, p.snapshot_version);
    uint64_t newest = 0;
    SaltedFileIdent ident;
    SyncProgress progress;
    m_history->get_status(newest, ident, progress);
    p.progress_version = ident.ident != 0 ? 1 : 0;
    return p;
}

} // namespace sync
} // namespace ombix
