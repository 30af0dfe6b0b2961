/*
 * Copies a query for another thread in two phases. The hand-over constructors fill a patch with
 * table, view and link list records while cloning the condition nodes, which push their own
 * patches. In the receiving thread `apply_patch` uses up that patch against a group, restoring the
 * restriction first, then the nodes, then the table. The copy is not bound to a table until that
 * last step.
 */
#include "core/exceptions.hpp"
#include "core/query/query.hpp"
#include "core/query/query_engine.hpp"
#include "core/query/table_view.hpp"

namespace ombix {

template <class View, class Mode>
void Query::init_for_handover(const Query& source, View* view, QueryHandoverPatch& patch, Mode mode)
{
    Table::generate_handover_patch(source.m_table.get(), patch.m_table);
    if (view) {
        m_owned_table_view = view->clone_for_handover(patch.m_table_view_data, mode);
        // The copy owns its cloned view, and the source pointer merely refers to it.
        m_source_table_view = m_owned_table_view.get();
    }
    else {
        patch.m_table_view_data.reset();
    }
    LinkView::generate_patch(source.m_source_link_view, patch.m_link_view_data);
    m_groups.reserve(source.m_groups.size());
    for (const QueryGroup& from : source.m_groups) {
        QueryGroup& to = m_groups.emplace_back();
        if (from.m_root_node)
            to.m_root_node = from.m_root_node->clone(&patch.m_node_data);
        to.m_pending_not = from.m_pending_not;
        to.m_state = from.m_state;
    }
}

Query::Query(const Query& source, QueryHandoverPatch& patch, ConstPayloadMode mode)
{
    // The const pointer makes `View` const, so the clone call takes the read-only payload mode.
    const TableViewBase* view = source.m_source_table_view;
    init_for_handover(source, view, patch, mode);
}

Query::Query(Query& source, QueryHandoverPatch& patch, MutablePayloadMode mode)
{
    init_for_handover(source, source.m_source_table_view, patch, mode);
}

void Query::apply_patch(QueryHandoverPatch& patch, Group& group)
{
    if (m_source_table_view) {
        m_source_table_view->apply_handover_patch(patch.m_table_view_data, group);
        patch.m_table_view_data.reset();
    }
    m_source_link_view = LinkView::create_from_and_consume_patch(patch.m_link_view_data, group);
    m_restricted_to_link_view = bool(m_source_link_view);
    // The node patches form a stack: the groups were cloned first to last.
    for (auto i = m_groups.rbegin(); i != m_groups.rend(); ++i) {
        if (i->m_root_node)
            i->m_root_node->apply_handover_patch(patch.m_node_data, group);
    }
    // Comes last: binding the table reaches the nodes, which must have taken their patches by
    // then.
    if (patch.m_table)
        set_table(Table::create_from_handover_patch(patch.m_table, group));
}

} // namespace ombix
