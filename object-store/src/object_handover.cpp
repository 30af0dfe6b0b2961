/*
 * Carries a row between two sessions: export detaches a clone of the accessor with a patch, and
 * import applies that patch to bind the clone in the receiving group.
 */
#include "object-store/src/object_handover.hpp"

#include "core/exceptions.hpp"

namespace ombix {

std::unique_ptr<ObjectHandover> ObjectHandover::export_for_handover(SharedGroup& sg, const RowAccessor& row)
{
    if (sg.get_transact_stage() != transact_Reading)
        throw LogicError(LogicError::wrong_transact_state);
    std::unique_ptr<ObjectHandover> handover(new ObjectHandover);
    // The accessor's constructor fills m_patch, which import later dereferences.
    handover->m_clone = std::make_unique<RowAccessor>(row, handover->m_patch);
    handover->m_version = sg.get_version_of_current_transaction();
    return handover;
}

std::unique_ptr<RowAccessor> ObjectHandover::import_from_handover(SharedGroup& sg,
                                                                  std::unique_ptr<ObjectHandover>&& handover)
{
    if (sg.get_version_of_current_transaction().version != handover->m_version.version)
        throw SharedGroup::BadVersion();
    // Taken over only after the version check, so a mismatch leaves the caller's pointer intact
    // for another try.
    std::unique_ptr<ObjectHandover> consumed = std::move(handover);
    consumed->m_clone->apply_patch(*consumed->m_patch, sg.get_group());
    return std::move(consumed->m_clone);
}

} // namespace ombix
