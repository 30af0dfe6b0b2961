#ifndef OMBIX_SYNC_CHANGESET_COMPACTION_HPP
#define OMBIX_SYNC_CHANGESET_COMPACTION_HPP

// Shrinks changesets before upload without changing what applying them does:
// drops the writes to objects that the batch later erases, the creation and
// erasure of objects the batch both creates and erases, and field values that a
// later Set of the same field overwrites.

#include "sync/changeset.hpp"

#include <cstddef>

namespace ombix {
namespace sync {

/// Compacts `changesets[0 .. count)` as one batch, in array order, by erasing
/// instructions from their slots; nothing is added or changed, and the
/// positions of the instructions left stay as they were. Meant for parsed
/// changesets, whose every slot holds one instruction. Throws
/// util::BadOptionalAccess for an intern id without entry or a string range
/// outside its buffer (never after parsing).
void compact_changesets(Changeset* changesets, size_t count);

} // namespace sync
} // namespace ombix

#endif
