#ifndef OMBIX_SYNC_CLIENT_FILE_OBSERVER_HPP
#define OMBIX_SYNC_CLIENT_FILE_OBSERVER_HPP

// How far a synchronised file has synchronised, as a process that does not
// hold its session sees it. The process that holds the session records in the
// file's history what the server acknowledged of the uploads and how far the
// downloads got, so the file alone answers: no connection is needed. Opens the
// file as one more session that is not its sync agent. Event-loop thread only.

#include "core/group/group_shared.hpp"
#include "sync/client_history.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

namespace ombix {
namespace sync {

class FileObserver {
public:
    /// Throws what opening the file throws.
    FileObserver(const std::string& path, const std::optional<std::array<char, 64>>& encryption_key);
    ~FileObserver();
    FileObserver(const FileObserver&) = delete;
    FileObserver& operator=(const FileObserver&) = delete;

    /// The newest local version (0 before the first commit).
    uint64_t newest_version();
    /// Whether the server has acknowledged every local change up to `version`.
    bool uploaded_up_to(uint64_t version);
    /// Asks the holder of the session, through the file, to hear from the
    /// server; the check's number, for `downloaded_since`.
    uint64_t ask_for_download_check();
    /// Whether the holder has heard from the server since check `check` was
    /// asked for, and the file holds everything the server had when it last did.
    bool downloaded_since(uint64_t check);

    struct Progress {
        uint64_t downloaded = 0, downloadable = 0, uploaded = 0, uploadable = 0;
        /// 0 until the holder has heard from the server.
        uint64_t progress_version = 0;
        uint64_t snapshot_version = 0;
        bool operator!=(const Progress& other) const noexcept
        {
            return std::tie(downloaded, downloadable, uploaded, uploadable, progress_version, snapshot_version) !=
                   std::tie(other.downloaded, other.downloadable, other.uploaded, other.uploadable,
                            other.progress_version, other.snapshot_version);
        }
    };
    Progress progress();

private:
    std::unique_ptr<ClientHistory> m_history;
    std::unique_ptr<SharedGroup> m_shared_group;
};

} // namespace sync
} // namespace ombix

#endif
