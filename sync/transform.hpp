#ifndef OMBIX_SYNC_TRANSFORM_HPP
#define OMBIX_SYNC_TRANSFORM_HPP

// The operational transform of the sync client. Changesets received from the
// server that were made concurrently with local changesets are rewritten so
// that they apply on top of the local state, and the local changesets are
// rewritten (their reciprocal transforms) so that they apply on top of the
// received ones; both sides then reach the same state.

#include "core/util/chunked_binary.hpp"
#include "sync/changeset.hpp"
#include "sync/history_entry.hpp"
#include "sync/transform_error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace ombix {
namespace sync {

/// One changeset as received from the server.
struct RemoteChangeset {
    uint64_t server_version = 0;
    /// The last local version the server had integrated when it produced it.
    uint64_t client_version = 0;
    ChunkedBinaryValue data{BinaryData()};
    uint64_t origin_timestamp = 0;
    uint64_t origin_file_ident = 0;
    uint64_t original_changeset_size = 0;
};

/// What the transform reads from and writes to the client history. Called only
/// inside the write transaction of an integration, on its thread.
class TransformHistory {
public:
    /// The version produced by the first entry after `begin_version` and at most
    /// `end_version` that was made locally and whose changeset is not empty,
    /// with `entry` filled; 0 when there is none.
    virtual uint64_t find_history_entry(uint64_t begin_version, uint64_t end_version, HistoryEntry& entry) const = 0;
    /// The encoded reciprocal transform stored for `version`, or the entry's
    /// changeset as recorded when none is stored.
    virtual ChunkedBinaryValue get_reciprocal_transform(uint64_t version) const = 0;
    /// Stores `data` as the encoded reciprocal transform of `version`.
    virtual void set_reciprocal_transform(uint64_t version, BinaryData data) = 0;

protected:
    ~TransformHistory() = default;
};

class Transformer {
public:
    /// Told how many pairs of instructions were visited: after every received
    /// changeset and at least every 1,000,000 pairs.
    class Reporter {
    public:
        virtual void report_merges(uint64_t num_merges) = 0;

    protected:
        ~Reporter() = default;
    };

    /// Rewrites the `count` received changesets in place (in the order
    /// received) against the local changesets made after the local version
    /// each of them had seen, and stores the reciprocal transforms of those
    /// local changesets in `history`. The history is written only at the end,
    /// after every merge succeeded.
    ///
    /// Throws TransformError for a merge that cannot be made, BadChangesetError
    /// for a stored local changeset that does not parse, util::BadOptionalAccess
    /// for an interned-string id without entry. On any exception nothing has
    /// been stored and the received changesets may be partly rewritten: the
    /// caller applies none of them.
    virtual void transform_remote_changesets(TransformHistory& history, uint64_t local_file_ident,
                                             uint64_t current_local_version, Changeset* changesets, size_t count,
                                             Reporter* reporter = nullptr) = 0;

    virtual ~Transformer() = default;
};

std::unique_ptr<Transformer> create_transformer();

/// Parses `remote.data` into `out` and gives it the record's versions and
/// origin. A changeset that does not parse throws TransformError with the
/// parser's message.
void parse_remote_changeset(const RemoteChangeset& remote, Changeset& out);

} // namespace sync
} // namespace ombix

#endif
