/*
 * Changes a column of single links, where a cell is the target row plus one and 0 is null, and
 * mirrors each change in the paired backlink column. Inserts and removals fix the backlinks first,
 * while cells can still be read at their old indexes, and then let IntegerColumn move the cells.
 * In a cascade, the collect methods take the backlinks away and plan targets, so the row removal
 * that follows passes broken_reciprocal_backlinks. nullify_link and swap_link_targets run the
 * other way, called by the backlink column, and touch cells only.
 */
#include "core/table/column_link.hpp"

#include "core/impl/replication.hpp"
#include "core/table/column_backlink.hpp"

namespace ombix {

size_t LinkColumn::set_link(size_t row, size_t target_row)
{
    const int64_t old = get(row);
    if (old != 0)
        m_backlink_column->remove_origin_row(size_t(old) - 1, row);
    set(row, int64_t(target_row + 1)); // npos + 1 is 0, the null link
    if (target_row != npos)
        m_backlink_column->add_origin_row(target_row, row);
    // For a null cell, 0 - 1 wraps to npos.
    return size_t(old) - 1;
}

void LinkColumn::drop_backlink(size_t row)
{
    const int64_t cell = get(row);
    if (cell != 0)
        m_backlink_column->remove_origin_row(size_t(cell) - 1, row);
}

void LinkColumn::insert_rows(size_t row, size_t count, size_t prior_num_rows, bool insert_nulls)
{
    // Highest row first, so that a renumbered row never meets one not yet renumbered.
    for (size_t r = prior_num_rows; r-- > row;) {
        const int64_t cell = get(r);
        if (cell != 0)
            m_backlink_column->replace_origin_row(size_t(cell) - 1, r, r + count);
    }
    IntegerColumn::insert_rows(row, count, prior_num_rows, insert_nulls);
}

void LinkColumn::erase_rows(size_t row, size_t count, size_t prior_num_rows, bool broken_reciprocal_backlinks)
{
    // With broken backlinks the entries of the removed rows are already gone, and
    // remove_origin_row expects an entry to exist.
    if (!broken_reciprocal_backlinks) {
        for (size_t r = row; r < row + count; ++r)
            drop_backlink(r);
    }
    // Lowest row first, the reverse of insertion: erasing row 1 of 4 renumbers 2 to 1, then 3 to
    // 2, so each new number is already vacant.
    for (size_t r = row + count; r < prior_num_rows; ++r) {
        const int64_t cell = get(r);
        if (cell != 0)
            m_backlink_column->replace_origin_row(size_t(cell) - 1, r, r - count);
    }
    IntegerColumn::erase_rows(row, count, prior_num_rows, broken_reciprocal_backlinks);
}

void LinkColumn::move_last_row_over(size_t row, size_t prior_num_rows, bool broken_reciprocal_backlinks)
{
    if (!broken_reciprocal_backlinks)
        drop_backlink(row);
    const size_t last = prior_num_rows - 1;
    // When the removed row is itself the last, its backlink is gone by now and there is nothing to
    // renumber.
    if (row != last) {
        const int64_t cell = get(last);
        if (cell != 0)
            m_backlink_column->replace_origin_row(size_t(cell) - 1, last, row);
    }
    IntegerColumn::move_last_row_over(row, prior_num_rows, broken_reciprocal_backlinks);
}

void LinkColumn::clear(size_t num_rows, bool broken_reciprocal_backlinks)
{
    // The paired backlink column lists rows of this column only.
    if (!broken_reciprocal_backlinks)
        m_backlink_column->clear_origin_rows(m_target_table->link_row_count());
    IntegerColumn::clear(num_rows, broken_reciprocal_backlinks);
}

void LinkColumn::swap_rows(size_t row_1, size_t row_2)
{
    // Two rows linking to the same target swap twice there, which leaves it right.
    const int64_t cell_1 = get(row_1);
    const int64_t cell_2 = get(row_2);
    if (cell_1 != 0)
        m_backlink_column->swap_origin_rows(size_t(cell_1) - 1, row_1, row_2);
    if (cell_2 != 0)
        m_backlink_column->swap_origin_rows(size_t(cell_2) - 1, row_1, row_2);
    set(row_1, cell_2);
    set(row_2, cell_1);
}

void LinkColumn::collect_cascade_from_row(size_t row, CascadeContext& context)
{
    const int64_t cell = get(row);
    if (cell == 0)
        return;
    const size_t target_row = size_t(cell) - 1;
    // Must come before the cascade, which counts the strong backlinks left on the target: this
    // row's own entry would keep the target alive. Weak links need it too, as the later removal
    // skips drop_backlink.
    m_backlink_column->remove_origin_row(target_row, row);
    if (cascades(context))
        cascade_to_target(m_target_table->link_index_in_group(), target_row, context);
}

void LinkColumn::collect_cascade_from_all_rows(size_t num_rows, CascadeContext& context)
{
    // Emptied in one go before any target is examined, so links from these rows no longer count.
    // Of two rows linking to one target, the first plans it and the second finds it planned.
    m_backlink_column->clear_origin_rows(m_target_table->link_row_count());
    if (!cascades(context))
        return;
    const size_t target_table_ndx = m_target_table->link_index_in_group();
    for (size_t row = 0; row < num_rows; ++row) {
        const int64_t cell = get(row);
        if (cell != 0)
            cascade_to_target(target_table_ndx, size_t(cell) - 1, context);
    }
}

// The old target is not needed, since a row has only one link to lose.
void LinkColumn::nullify_link(size_t row, size_t)
{
    if (Replication* repl = get_alloc().get_replication())
        repl->nullify_link(m_origin_table->link_log_table(), get_column_index(), row);
    // The backlink is left to the calling backlink column, which is removing it.
    set(row, 0);
}

void LinkColumn::swap_link_targets(size_t row, size_t target_row_1, size_t target_row_2)
{
    // With targets 3 and 8, cell 4 becomes 9 and cell 9 becomes 4; other cells stay.
    const int64_t cell = get(row);
    if (cell == int64_t(target_row_1) + 1)
        set(row, int64_t(target_row_2) + 1);
    else if (cell == int64_t(target_row_2) + 1)
        set(row, int64_t(target_row_1) + 1);
}

} // namespace ombix
