#ifndef OMBIX_OBJECT_STORE_OBJECT_HANDOVER_HPP
#define OMBIX_OBJECT_STORE_OBJECT_HANDOVER_HPP

// One object's row, captured in a read transaction of one session so that
// another session of the same file (on another thread) can bind a row
// accessor to the same row in its own transaction at the same version. The
// exporting side keeps the snapshot (pins its version) until the importing
// side has begun reading at it.
//
// A handover is owned by one thread at a time and consumed by one import.

#include "core/group/group_shared.hpp"
#include "core/table/handover_patch.hpp"
#include "core/table/row.hpp"

#include <memory>

namespace ombix {

class ObjectHandover {
public:
    /// Needs `sg` reading (LogicError wrong transactional state; a write
    /// transaction cannot export). Throws what the table's hand-over throws.
    static std::unique_ptr<ObjectHandover> export_for_handover(SharedGroup& sg, const RowAccessor& row);
    /// The row accessor bound to the captured row in `sg`'s group. Throws
    /// SharedGroup::BadVersion, leaving `handover` with its owner, unless `sg`
    /// reads at the version it was captured in (the ring index is not
    /// compared); consumes it otherwise.
    static std::unique_ptr<RowAccessor> import_from_handover(SharedGroup& sg,
                                                             std::unique_ptr<ObjectHandover>&& handover);

    VersionID version() const noexcept
    {
        return m_version;
    }

private:
    std::unique_ptr<RowAccessorHandoverPatch> m_patch;
    /// Unbound until the patch is applied.
    std::unique_ptr<RowAccessor> m_clone;
    VersionID m_version;

    ObjectHandover() = default;
};

} // namespace ombix

#endif
