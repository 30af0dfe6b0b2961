/*
 * Moves table and row accessors between groups by position rather than by pointer. Generating
 * records a table's index in its group or, for a first-level subtable, the parent's index with the
 * cell's column and row; creating follows the same path in the target group and consumes the
 * patch. Row patches wrap a table patch and add the row index.
 */
#include "core/exceptions.hpp"
#include "core/group/group.hpp"
#include "core/table/handover_patch.hpp"
#include "core/table/row.hpp"
#include "core/table/table.hpp"

#include <stdexcept>

namespace ombix {

// ---- tables

void Table::generate_handover_patch(const Table* table, std::unique_ptr<TableHandoverPatch>& patch)
{
    if (!table) {
        patch.reset();
        return;
    }
    patch = std::make_unique<TableHandoverPatch>();
    const size_t ndx = table->get_index_in_group();
    if (ndx != npos) {
        patch->m_table_num = ndx;
        return;
    }
    patch->m_is_sub_table = true;
    // Only a subtable column's cell can be named by (table, column, row); a
    // mixed cell's table has no stable address.
    size_t col = npos;
    const Table* parent = table->get_parent_table(&col);
    if (!parent || parent->get_column_type(col) != type_Table)
        throw std::runtime_error("Table handover failed: not a group level table");
    const size_t parent_ndx = parent->get_index_in_group();
    if (parent_ndx == npos)
        throw std::runtime_error("Table handover failed: only first level subtables supported");
    // For the subtable in column 2, row 5 of group table 3, the patch holds 3, 2 and 5.
    patch->m_table_num = parent_ndx;
    patch->m_col_ndx = col;
    patch->m_row_ndx = table->get_parent_row_index();
}

TableRef Table::create_from_handover_patch(std::unique_ptr<TableHandoverPatch>& patch, Group& group)
{
    if (!patch)
        return TableRef();
    // Checked before the patch is touched, so a detached group leaves it intact for the caller.
    if (!group.is_attached())
        throw LogicError(LogicError::detached_accessor);
    TableRef table = group.get_table_by_index(patch->m_table_num);
    if (patch->m_is_sub_table)
        table = table->get_subtable(patch->m_col_ndx, patch->m_row_ndx);
    patch.reset();
    return table;
}

// ---- row accessors: their table's patch and their row

RowAccessor::RowAccessor(const RowAccessor& source, std::unique_ptr<RowAccessorHandoverPatch>& patch)
{
    generate_patch(source, patch);
}

void RowAccessor::generate_patch(const RowAccessor& source, std::unique_ptr<RowAccessorHandoverPatch>& patch)
{
    // Built apart and moved in last, so that if the table cannot be handed over, the exception
    // leaves the caller's patch as it was.
    auto fresh = std::make_unique<RowAccessorHandoverPatch>();
    Table::generate_handover_patch(source.m_table, fresh->m_table);
    fresh->m_row_ndx = source.m_row_ndx;
    patch = std::move(fresh);
}

void RowAccessor::apply_patch(RowAccessorHandoverPatch& patch, Group& group)
{
    TableRef table = Table::create_from_handover_patch(patch.m_table, group);
    reattach(table.get(), patch.m_row_ndx);
}

} // namespace ombix
