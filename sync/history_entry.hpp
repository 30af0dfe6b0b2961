#ifndef OMBIX_SYNC_HISTORY_ENTRY_HPP
#define OMBIX_SYNC_HISTORY_ENTRY_HPP

#include "core/util/chunked_binary.hpp"

#include <cstdint>

namespace ombix {
namespace sync {

/// One entry of the client history: the changeset that produced one version.
struct HistoryEntry {
    /// Milliseconds since 2015-01-01 00:00:00 UTC of the originating commit.
    uint64_t origin_timestamp = 0;
    /// 0 for a change made by this file, else the client file identifier of
    /// the file it came from.
    uint64_t origin_file_ident = 0;
    /// The last server version integrated before a local change; the server
    /// version of an integrated one.
    uint64_t remote_version = 0;
    ChunkedBinaryValue changeset{BinaryData()};
};

} // namespace sync
} // namespace ombix

#endif
