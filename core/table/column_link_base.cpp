#include "core/table/column_link_base.hpp"

#include "core/column/spec.hpp"
#include "core/table/column_backlink.hpp"

namespace ombix {

size_t _impl::row_list_size(Allocator& alloc, NodeRef ref)
{
    const char* header = alloc.translate(ref);
    const size_t n = NodeHeader::get_size(header);
    if (NodeHeader::get_is_inner_bptree_node(header))
        return size_t(Array::get_from_header(header, n - 1) >> 1);
    return n;
}

size_t _impl::row_list_get(Allocator& alloc, NodeRef ref, size_t n)
{
    const char* header = alloc.translate(ref);
    if (!NodeHeader::get_is_inner_bptree_node(header))
        return size_t(Array::get_from_header(header, n));
    BpTreeNode root(alloc);
    root.init_from_ref(ref);
    const std::pair<NodeHandle, size_t> leaf = root.get_bptree_leaf(n);
    return size_t(Array::get_from_header(leaf.first.m_addr, leaf.second));
}

void _impl::row_list_destroy(Allocator& alloc, NodeRef ref) noexcept
{
    Array::destroy_deep(NodeRef(ref), alloc);
}

LinkColumnBase::LinkColumnBase(Allocator& alloc, NodeRef ref, LinkedTable* origin_table, size_t column_ndx)
    : IntegerColumn(alloc, ref, column_ndx)
    , m_origin_table(origin_table)
{
}

void LinkColumnBase::mark(int flags) noexcept
{
    if (flags & 2)
        mark_target();
}

void LinkColumnBase::bump_link_origin_table_version() noexcept
{
    // The global counter was advanced by the change that started this; a table
    // already at the counter stops the walk, so cycles of links end.
    if (m_target_table)
        m_target_table->link_bump_version(false);
}

void LinkColumnBase::refresh_accessor_tree(size_t column_ndx, const ColumnSpec& spec)
{
    IntegerColumn::refresh_accessor_tree(column_ndx, spec);
    m_weak_links = (spec.get_column_attr(column_ndx) & col_attr_StrongLinks) == 0;
}

void LinkColumnBase::cascade_to_target(size_t target_table_ndx, size_t target_row, CascadeContext& context)
{
    if (target_row >= m_backlink_column->size())
        get_alloc().report_damage("Link to a row that does not exist");
    if (context.is_planned(target_table_ndx, target_row))
        return;
    if (m_target_table->get_backlink_count(target_row, true) != 0)
        return;
    // Planned before its own columns are asked, so a cycle ends at the first row met twice.
    context.plan(target_table_ndx, target_row);
    m_target_table->collect_cascade_rows(target_row, context);
}

} // namespace ombix
