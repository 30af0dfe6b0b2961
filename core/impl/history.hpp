#ifndef OMBIX_HISTORY_HPP
#define OMBIX_HISTORY_HPP

// The read side of a history: the changesets that lead from one version of a
// database file to the next, as the transaction layer and the advance of read
// transactions read them.

#include "core/alloc/alloc.hpp"
#include "core/alloc/node_header.hpp"
#include "core/util/binary_data.hpp"
#include "core/util/chunked_binary.hpp"

#include <cstdint>
#include <vector>

namespace ombix {
namespace _impl {

class History {
public:
    using version_type = uint64_t;

    /// The largest piece of a changeset a history stores as one node. A node
    /// never crosses a section of the file's mapping, and sections grow with
    /// the position in the file, so a changeset of megabytes stored whole
    /// would be placed tens of megabytes into the file; pieces of 64 KiB fit
    /// from half a megabyte on. Changesets stored whole are read all the same.
    static constexpr size_t max_changeset_chunk = 0x10000 - NodeHeader::header_size;

    /// Loads the history of the snapshot (`version`, `file_size`, `top_ref`).
    virtual void update_from_top_ref(version_type version, size_t file_size, NodeRef top_ref) = 0;
    /// Loads the history of the group's current top, which is at `version`.
    virtual void update_from_parent(version_type version) = 0;
    /// Appends to `changesets` the changeset leading from v to v + 1, for every
    /// v in [begin, end). The history must hold them.
    virtual void get_changesets(version_type begin, version_type end,
                                std::vector<ChunkedBinaryValue>& changesets) const = 0;
    /// The oldest version whose changeset the history still holds: after
    /// loading a snapshot, get_changesets may be asked for [v, the snapshot's
    /// version) for any v from this one on.
    virtual version_type get_oldest_version() const noexcept = 0;
    /// No reader holds a version below `version` any more: its changesets may go.
    virtual void set_oldest_bound_version(version_type version) = 0;
    /// The changes of the write transaction in progress.
    virtual BinaryData get_uncommitted_changes() const noexcept = 0;
    /// Internal consistency check.
    virtual void verify() const = 0;
    virtual ~History() noexcept = default;
};

} // namespace _impl
} // namespace ombix

#endif
