// The table side of moving accessors to another version of the database: the
// adjustments a replayed log asks for, the dirty-mark protocol, and re-reading
// nodes after an advance or after the group's own commit.

#include "core/table/table.hpp"

#include "core/impl/transact_log_parser.hpp"
#include "core/table/column_linklist.hpp"
#include "core/table/descriptor.hpp"
#include "core/util/assert.hpp"

#include <optional>

namespace ombix {

template <class F>
void Table::for_each_column(F&& f) noexcept
{
    for (auto& col : m_cols)
        if (col)
            f(*col);
}

bool Table::is_cross_table_link_target() const noexcept
{
    const size_t ndx = get_index_in_group();
    const size_t n = m_spec->get_column_count();
    for (size_t c = m_spec->get_public_column_count(); c < n; ++c) {
        if (m_spec->get_column_type(c) == col_type_BackLink && m_spec->get_link_target_table_index(c) != ndx)
            return true;
    }
    return false;
}

void Table::refresh_accessor_tree()
{
    if (!is_root_table()) {
        refresh_subtable_accessor_tree();
        return;
    }
    const ArrayParent* parent = m_top.get_parent();
    m_top.init_from_ref(parent->get_child_ref(m_top.get_ndx_in_parent()));
    // The descriptor reads through the same ColumnSpec accessor, so it follows
    // too; subdescriptors read subspec accessors that are made anew.
    if (m_spec->init_from_ref(NodeRef(m_top.get(table_slot::spec)))) {
        if (DescriptorRef desc = m_descriptor.lock())
            desc->detach_subdesc_accessors();
    }
    m_columns.init_from_ref(NodeRef(m_top.get(table_slot::columns)));
    // The slots were moved along with the replayed schema changes; a log that
    // does not describe the change of the schema leaves them out of step.
    if (m_cols.size() != m_spec->get_column_count())
        throw _impl::TransactLogParser::BadTransactLog();
    build_column_accessors(0);
    m_dirty_mark = false;
}

void Table::update_from_parent(uint64_t old_baseline)
{
    if (!is_root_table()) {
        update_subtable_from_parent(old_baseline);
        return;
    }
    if (!m_top.refresh_from_parent(old_baseline))
        return;
    const bool spec_changed = m_spec->update_from_parent(old_baseline);
    if (spec_changed) {
        if (DescriptorRef desc = m_descriptor.lock())
            desc->detach_subdesc_accessors();
    }
    if (m_columns.refresh_from_parent(old_baseline))
        for_each_column([=](ColumnBase& col) { col.update_from_parent(old_baseline); });
    // Subtables borrow subspec accessors, which a moved schema has made anew.
    if (spec_changed)
        refresh_spec_from_parent();
}

void Table::mark_recursive() noexcept
{
    m_dirty_mark = true;
    for_each_column([](ColumnBase& col) { col.mark(1); });
}

void Table::mark_link_targets_from(size_t first) noexcept
{
    for (size_t c = first; c < m_cols.size(); ++c)
        if (m_cols[c])
            m_cols[c]->mark(2);
}

void Table::mark_linked_tables() noexcept
{
    for_each_column([](ColumnBase& col) { col.mark(2 | 4); });
}

void Table::adjust_accessors_for_insert_rows(size_t row, size_t count, size_t prior_num_rows) noexcept
{
    // Rows added at the end move no row a view or accessor is on (as when this
    // session adds them), and a walk over them all would make following
    // another session's appends cost what they hold.
    if (row < prior_num_rows)
        adjust_row_accessors_for_insert_rows(row, count);
    for_each_column([=](ColumnBase& col) { col.adjust_accessors_insert_rows(row, count); });
}

void Table::restore_erased_views(uint64_t write, uint64_t removal, size_t row) noexcept
{
    size_t restored = 0;
    std::optional<RowChange> restore;
    {
        std::lock_guard<std::mutex> lock(m_accessor_mutex);
        restored = m_row_accessors.restore(*this, write, removal);
        // Only a clear takes more than one row, and its rows come back at 0.
        if (const RowChangeLog::Restorable* r = m_row_changes.restorable(write, removal))
            restore = r->rows == 1 ? RowChange{RowChange::Kind::restore_row, row, size_t(r->position)}
                                   : RowChange{RowChange::Kind::restore_cleared, r->rows, size_t(r->position)};
    }
    if (restore)
        log_row_change(*restore);
    // Each accessor holds a reference, as when it was first bound.
    for (size_t i = 0; i < restored; ++i)
        bind_ref();
    for_each_column([=](ColumnBase& col) {
        if (auto links = dynamic_cast<LinkListColumn*>(&col))
            links->restore_erased_views(write, removal);
    });
}

void Table::adjust_accessors_for_erase_row(size_t row) noexcept
{
    adjust_row_accessors_for_erase_row(row);
    for_each_column([=](ColumnBase& col) { col.adjust_accessors_erase_row(row); });
}

void Table::adjust_accessors_for_move_last_over(size_t from, size_t to) noexcept
{
    adjust_row_accessors_for_move_last_over(from, to);
    for_each_column([=](ColumnBase& col) { col.adjust_accessors_move_over(from, to); });
}

void Table::adjust_accessors_for_swap_rows(size_t row_1, size_t row_2) noexcept
{
    adjust_row_accessors_for_swap_rows(row_1, row_2);
    for_each_column([=](ColumnBase& col) { col.adjust_accessors_swap_rows(row_1, row_2); });
}

void Table::adjust_accessors_for_move_row(size_t from, size_t to) noexcept
{
    adjust_row_accessors_for_move_row(from, to);
    for_each_column([=](ColumnBase& col) { col.adjust_accessors_move_row(from, to); });
}

void Table::adjust_accessors_for_merge_rows(size_t old_row, size_t new_row) noexcept
{
    // Views are left alone: the removal that follows in the log detaches their
    // entries of the merged row, where a redirection would list the survivor twice.
    redirect_row_accessors(old_row, new_row);
    for_each_column([=](ColumnBase& col) { col.adjust_accessors_merge_rows(old_row, new_row); });
}

void Table::adjust_accessors_for_clear() noexcept
{
    detach_row_accessors();
    for_each_column([](ColumnBase& col) { col.adjust_accessors_clear(); });
    log_row_change(RowChange{RowChange::Kind::clear, 0, 0});
}

size_t Table::follow_column_shifts(size_t col, size_t seen) const noexcept
{
    // While the column is gone, the shift that removed it: a rollback may
    // bring it back.
    size_t removed_by = npos;
    for (size_t i = seen; i < m_column_shifts.size(); ++i) {
        const ColumnShift& shift = m_column_shifts[i];
        if (removed_by != npos) {
            if (shift.undoes == removed_by) {
                col = shift.col;
                removed_by = npos;
            }
        }
        else if (shift.inserted && shift.col <= col) {
            ++col;
        }
        else if (!shift.inserted && shift.col == col) {
            removed_by = i;
        }
        else if (!shift.inserted && shift.col < col) {
            --col;
        }
    }
    return removed_by == npos ? col : npos;
}

// A rollback takes back the shifts of its write, which are the last ones, in
// reverse order: this one takes back the shift before those already taken
// back, when it is that shift's inverse.
void Table::note_undo_shift(size_t col, bool inserted)
{
    size_t next = m_column_shifts.size();
    if (next > 0 && m_column_shifts[next - 1].undo && m_column_shifts[next - 1].undoes != npos)
        next = m_column_shifts[next - 1].undoes;
    size_t undoes = npos;
    if (next > 0) {
        const ColumnShift& shift = m_column_shifts[next - 1];
        if (!shift.undo && shift.col == col && shift.inserted != inserted)
            undoes = next - 1;
    }
    m_column_shifts.push_back({col, inserted, true, undoes});
}

void Table::insert_column_accessor_slot(size_t col, bool undo)
{
    if (undo)
        note_undo_shift(col, true);
    else
        m_column_shifts.push_back({col, true});
    if (!m_columns.is_attached())
        return;
    m_cols.insert(m_cols.begin() + std::ptrdiff_t(col), nullptr);
    // The accessors after it move to indices that may have no stamp slot.
    if (m_column_stamps.size() < m_cols.size())
        m_value_stamp_limit = 0;
}

void Table::erase_column_accessor(size_t col, bool undo) noexcept
{
    if (undo)
        note_undo_shift(col, false);
    else
        m_column_shifts.push_back({col, false});
    if (!m_columns.is_attached())
        return;
    if (m_cols[col])
        m_cols[col]->discard_child_accessors();
    m_cols.erase(m_cols.begin() + std::ptrdiff_t(col));
}

void Table::drop_column_accessors() noexcept
{
    detach_row_accessors();
    for_each_column([](ColumnBase& col) { col.discard_child_accessors(); });
    m_cols.clear();
    ArrayParent* parent = m_columns.get_parent();
    const size_t ndx = m_columns.get_ndx_in_parent();
    m_columns = Array(get_alloc());
    m_columns.set_parent(parent, ndx);
    m_size = 0;
}

} // namespace ombix
