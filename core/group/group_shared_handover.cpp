/*
 * Carries table and link list accessors from one session to another as patches stamped with a
 * snapshot version. Export needs a read transaction; import rebuilds the accessor in this
 * session's group, provided its read lock is on the same version number.
 */
#include "core/exceptions.hpp"
#include "core/group/group_shared.hpp"

namespace ombix {

SharedGroup::Handover<TableHandoverPatch> SharedGroup::export_table_for_handover(const TableRef& table)
{
    verify_process();
    if (m_transact_stage != transact_Reading)
        throw LogicError(LogicError::wrong_transact_state);
    Handover<TableHandoverPatch> handover;
    Table::generate_handover_patch(table.get(), handover.m_patch);
    // Import compares this stamp: a patch exported at version 7 is refused by a session reading
    // version 8.
    handover.m_version = get_version_of_current_transaction();
    return handover;
}

SharedGroup::Handover<LinkViewHandoverPatch> SharedGroup::export_linkview_for_handover(const LinkViewRef& list)
{
    verify_process();
    if (m_transact_stage != transact_Reading)
        throw LogicError(LogicError::wrong_transact_state);
    Handover<LinkViewHandoverPatch> handover;
    LinkView::generate_patch(list, handover.m_patch);
    handover.m_version = get_version_of_current_transaction();
    return handover;
}

TableRef SharedGroup::import_table_from_handover(Handover<TableHandoverPatch> handover)
{
    verify_process();
    if (handover.m_version.version != m_read_lock.version)
        throw BadVersion();
    return Table::create_from_handover_patch(handover.m_patch, m_group);
}

LinkViewRef SharedGroup::import_linkview_from_handover(Handover<LinkViewHandoverPatch> handover)
{
    verify_process();
    // Checked before the patch is used, so a mismatch throws with the group untouched.
    if (handover.m_version.version != m_read_lock.version)
        throw BadVersion();
    return LinkView::create_from_and_consume_patch(handover.m_patch, m_group);
}

} // namespace ombix
