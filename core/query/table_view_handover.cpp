/*
 * Carries a view and its ordering from one session to another in two halves joined by a patch. On
 * the sending side `clone_for_handover` builds a copy without a table and fills the patch with
 * what names the table, the source and the ordering. On the receiving side `apply_handover_patch`
 * resolves those in the other group and binds the copy to them. Rows are copied, given away or
 * left out, depending on the payload mode, and a flag in the patch tells whether they may count as
 * current once bound.
 */
#include "core/group/group.hpp"
#include "core/query/query_handover_patch.hpp"
#include "core/query/table_view.hpp"
#include "core/table/column_backlink.hpp"
#include "core/table/column_link_base.hpp"

namespace ombix {

// ---- orderings

void DescriptorOrdering::generate_patch(const DescriptorOrdering& ordering,
                                        std::unique_ptr<DescriptorOrderingHandoverPatch>& patch)
{
    // An empty ordering writes no patch, and the consuming side reads a null patch as no ordering.
    if (ordering.is_empty())
        return;
    auto fresh = std::make_unique<DescriptorOrderingHandoverPatch>();
    for (const auto& step : ordering.m_descriptors) {
        fresh->m_columns.push_back(step->export_column_indices());
        fresh->m_ascending.push_back(step->get_ascending());
    }
    patch = std::move(fresh);
}

DescriptorOrdering DescriptorOrdering::create_from_and_consume_patch(
    std::unique_ptr<DescriptorOrderingHandoverPatch>& patch, const Table& table)
{
    DescriptorOrdering ordering;
    if (!patch)
        return ordering;
    // Steps are rebuilt in their recorded order. A step with two chains and two flags becomes a
    // sort, one with two chains and no flags a distinct.
    for (size_t i = 0; i < patch->m_columns.size(); ++i) {
        const CommonDescriptor::Paths& paths = patch->m_columns[i];
        std::vector<bool>& ascending = patch->m_ascending[i];
        // A sort step has one flag per chain; a distinct step has none.
        if (ascending.size() != paths.size())
            ordering.append_distinct(CommonDescriptor(table, paths));
        else
            ordering.append_sort(SortDescriptor(table, paths, std::move(ascending)));
    }
    // The flags were moved out above, so the patch cannot serve a second time.
    patch.reset();
    return ordering;
}


// ---- views

TableViewBase::TableViewBase(const TableViewBase& source, TableViewHandoverPatch& patch, ConstPayloadMode mode)
    : RowIndexes(Allocator::default_instance())
    , m_query(source.m_query, patch.m_query, mode)
    , m_start(source.m_start)
    , m_end(source.m_end)
    , m_limit(source.m_limit)
{
    // The row list is read directly below, so logged changes must be applied first for it to match
    // the table at this version.
    source.take_in_row_changes();
    if (mode == ConstPayloadMode::copy && source.m_row_indexes.is_attached()) {
        Allocator& alloc = Allocator::default_instance();
        NodeHandle copy = source.m_row_indexes.clone_deep(alloc);
        m_row_indexes.get_tree().init_from_ref(alloc, copy.m_ref);
        m_num_detached = source.m_num_detached;
    }
    // In mode `stay` the copy has no rows, so it must not count as current however fresh the
    // source is.
    patch.m_was_in_sync = mode == ConstPayloadMode::copy && source.is_in_sync();
    source.generate_source_patches(patch);
}

TableViewBase::TableViewBase(TableViewBase& source, TableViewHandoverPatch& patch, MutablePayloadMode mode)
    : RowIndexes(Allocator::default_instance())
    , m_query(source.m_query, patch.m_query, mode)
    , m_start(source.m_start)
    , m_end(source.m_end)
    , m_limit(source.m_limit)
{
    source.take_in_row_changes();
    if (source.m_row_indexes.is_attached()) {
        // The rows change hands; the source starts over with an empty list.
        m_row_indexes.get_tree().init_from_ref(Allocator::default_instance(), source.m_row_indexes.get_ref());
        // Detached, not destroyed: the nodes now belong to the new view through the same ref.
        source.m_row_indexes.detach();
        source.ensure_row_list();
        m_num_detached = source.m_num_detached;
        source.m_num_detached = 0;
        // These entries name positions in the list just given away.
        source.m_restorable_entries.clear();
    }
    // Whether the source was current depends on versions only, not on its rows.
    patch.m_was_in_sync = source.is_in_sync();
    // Must follow the `is_in_sync` test above, which needs the version cleared here.
    source.m_last_seen_version.reset();
    source.generate_source_patches(patch);
}

void TableViewBase::generate_source_patches(TableViewHandoverPatch& patch) const
{
    Table::generate_handover_patch(m_table.get(), patch.m_table);
    // The link column is named by its index in this view's own table, the origin, where the
    // receiver looks it up again.
    if (m_linked_column) {
        RowAccessor::generate_patch(m_linked_row, patch.m_linked_row);
        patch.m_linked_col = m_linked_column->get_origin_column().get_column_index();
    }
    LinkView::generate_patch(m_linkview_source, patch.m_link_list);
    DescriptorOrdering::generate_patch(m_ordering, patch.m_ordering);
}

void TableViewBase::apply_handover_patch(std::unique_ptr<TableViewHandoverPatch>& patch, Group& group)
{
    // The old table must drop its pointer to this view before `m_table` is replaced.
    if (m_table)
        m_table->unregister_view(this);
    m_table = Table::create_from_handover_patch(patch->m_table, group);
    // Registering takes the rows as up to date. That holds because the group is at the source's
    // version and the source applied its logged changes before giving its rows.
    if (m_table)
        register_with_table();
    m_query.apply_patch(patch->m_query, group);
    m_linkview_source = LinkView::create_from_and_consume_patch(patch->m_link_list, group);
    if (m_table)
        m_ordering = DescriptorOrdering::create_from_and_consume_patch(patch->m_ordering, *m_table);
    // Needs the table bound above. The cast relies on the index having come from a backlink view,
    // whose column is a link column.
    if (patch->m_linked_row && m_table) {
        const ColumnBase& link = m_table->get_column_base(patch->m_linked_col);
        m_linked_column = &static_cast<const LinkColumnBase&>(link).get_backlink_column();
        m_linked_row.apply_patch(*patch->m_linked_row, group);
    }
    // Read only after table, list and linked row are bound, since the version is that of the
    // source they form in this group.
    if (patch->m_was_in_sync)
        m_last_seen_version = outside_version();
    else
        m_last_seen_version.reset();
    patch.reset();
}

std::unique_ptr<TableViewBase> TableView::clone_for_handover(std::unique_ptr<TableViewHandoverPatch>& patch,
                                                             ConstPayloadMode mode) const
{
    patch = std::make_unique<TableViewHandoverPatch>();
    // The inherited hand-over constructor is protected, so `std::make_unique` could not call it.
    return std::unique_ptr<TableViewBase>(new TableView(*this, *patch, mode));
}

std::unique_ptr<TableViewBase> TableView::clone_for_handover(std::unique_ptr<TableViewHandoverPatch>& patch,
                                                             MutablePayloadMode mode)
{
    patch = std::make_unique<TableViewHandoverPatch>();
    return std::unique_ptr<TableViewBase>(new TableView(*this, *patch, mode));
}

std::unique_ptr<TableViewBase> ConstTableView::clone_for_handover(std::unique_ptr<TableViewHandoverPatch>& patch,
                                                                  ConstPayloadMode mode) const
{
    patch = std::make_unique<TableViewHandoverPatch>();
    return std::unique_ptr<TableViewBase>(new ConstTableView(*this, *patch, mode));
}

std::unique_ptr<TableViewBase> ConstTableView::clone_for_handover(std::unique_ptr<TableViewHandoverPatch>& patch,
                                                                  MutablePayloadMode mode)
{
    patch = std::make_unique<TableViewHandoverPatch>();
    return std::unique_ptr<TableViewBase>(new ConstTableView(*this, *patch, mode));
}

} // namespace ombix
