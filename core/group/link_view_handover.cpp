/*
 * Carries a link list from one group to another as a patch of plain positions: the origin table's
 * own patch, the column and the row. Generating reads the view; consuming looks the list up again
 * in the target group and empties the patch.
 */
#include "core/table/column_linklist.hpp"
#include "core/table/handover_patch.hpp"
#include "core/table/link_view.hpp"
#include "core/table/table.hpp"

namespace ombix {

void LinkView::generate_patch(const std::shared_ptr<const LinkView>& view,
                              std::unique_ptr<LinkViewHandoverPatch>& patch)
{
    if (!view) {
        patch.reset();
        return;
    }
    auto fresh = std::make_unique<LinkViewHandoverPatch>();
    // A detached view leaves m_table null, which is how the consuming side tells it from an absent
    // view, whose whole patch is null.
    if (view->is_attached()) {
        // Lists are only made over the link-list columns of tables.
        const Table& origin = dynamic_cast<const Table&>(view->get_origin_table());
        Table::generate_handover_patch(&origin, fresh->m_table);
        fresh->m_col_num = view->get_origin_column().get_column_index();
        fresh->m_row_ndx = view->get_origin_row();
    }
    patch = std::move(fresh);
}

std::shared_ptr<LinkView> LinkView::create_from_and_consume_patch(std::unique_ptr<LinkViewHandoverPatch>& patch,
                                                                  Group& group)
{
    if (!patch)
        return nullptr;
    LinkViewRef view;
    if (patch->m_table) {
        TableRef origin = Table::create_from_handover_patch(patch->m_table, group);
        view = origin->get_linklist(patch->m_col_num, patch->m_row_ndx);
    }
    else {
        view = new_detached();
    }
    patch.reset();
    return view;
}

} // namespace ombix
