#ifndef OMBIX_TEST_SUPPORT_SYNC_PROGRESS_CHECK_HPP
#define OMBIX_TEST_SUPPORT_SYNC_PROGRESS_CHECK_HPP

// What a sync client checks in a DOWNLOAD before it takes it: the progress
// against the one it holds, and each changeset's versions and origin.

#include "sync/history_progress.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ombix {
namespace test {

/// "" when the DOWNLOAD passes, else which check fails: "progress N" (1 to
/// 7), "server version", "client version" or "origin".
inline std::string check_download(const sync::ProgressRecord& held, const sync::ProgressRecord& p,
                                  uint64_t last_version_available, uint64_t own_file_ident,
                                  const std::vector<sync::DownloadedChangeset>& changesets)
{
    const bool progress_ok[] = {
        p.latest_server_version >= held.latest_server_version,
        p.upload_client_version >= held.upload_client_version,
        p.upload_client_version <= last_version_available,
        p.download_server_version >= held.download_server_version,
        p.download_server_version <= p.latest_server_version,
        p.download_client_version >= held.download_client_version,
        p.download_client_version <= p.upload_client_version,
    };
    for (int i = 0; i < 7; ++i) {
        if (!progress_ok[i])
            return "progress " + std::to_string(i + 1);
    }
    uint64_t server_version = held.download_server_version;
    uint64_t client_version = held.download_client_version;
    for (const sync::DownloadedChangeset& c : changesets) {
        if (c.server_version <= server_version || c.server_version > p.download_server_version)
            return "server version";
        if (c.last_integrated_client_version < client_version ||
            c.last_integrated_client_version > p.download_client_version)
            return "client version";
        if (c.origin_file_ident == 0 || c.origin_file_ident == own_file_ident)
            return "origin";
        server_version = c.server_version;
        client_version = c.last_integrated_client_version;
    }
    return "";
}

} // namespace test
} // namespace ombix

#endif
