/*
 * Stores subtables as integer cells holding node refs, and maps rows to the accessors open on
 * them, so a listed row gets its existing accessor back. Changes go to the integer storage first
 * in most row operations, then the map is rewritten through one function that renumbers or
 * detaches accessors. While the map has entries, the column holds a single reference on its owning
 * table, dropped when the map empties. The mutex guarding the map is recursive, so a call that
 * comes back into the column on the same thread does not deadlock. The second class adds a schema
 * shared by all rows and frees subtable nodes.
 */
#include "core/table/column_table.hpp"

#include "core/column/spec.hpp"

#include <memory>

namespace ombix {

SubtableColumnBase::SubtableColumnBase(Allocator& alloc, NodeRef ref, Table* table, size_t column_ndx)
    : IntegerColumn(alloc, ref, column_ndx)
    , m_table(table)
{
}

SubtableColumnBase::~SubtableColumnBase() noexcept
{
    // Accessors that outlive the column must not keep it as their parent, so they are detached
    // while the map still exists.
    discard_child_accessors();
}

void SubtableColumnBase::register_subtable(size_t row, Table* table)
{
    // The map stores a plain pointer and takes no reference on the accessor, so an accessor that
    // goes away has to be taken out through forget_child_accessor.
    m_map.push_back({row, table});
    // Only the step from zero to one entry binds the owning table: with three subtables open the
    // column still holds one reference.
    if (m_map.size() == 1 && m_table)
        m_table->bind_ref();
}

// Counterpart of the bind in register_subtable. Callers run it after their lock scope has closed,
// because giving up the last reference could end the table together with this column and its
// mutex.
void SubtableColumnBase::release_table_if(bool emptied) noexcept
{
    if (emptied && m_table)
        m_table->unbind_ref();
}

TableRef SubtableColumnBase::get_subtable_tableref(size_t row)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (const Entry& e : m_map) {
        if (e.row == row)
            return TableRef(e.table);
    }
    m_map.reserve(m_map.size() + 1); // registering cannot fail after this
    // The unique_ptr owns the new table until the TableRef takes over, so a throwing init_from_ref
    // frees it and leaves the map as it was.
    auto table = std::make_unique<Table>(get_alloc());
    table->init_from_ref(NodeRef(get(row)), this, row);
    TableRef ref(table.release());
    register_subtable(row, ref.get());
    return ref;
}

Table* SubtableColumnBase::get_subtable_accessor(size_t row) const noexcept
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (const Entry& e : m_map) {
        if (e.row == row) {
            // The caller receives a reference it must give back; set_null shows the pattern, with
            // a TableRef for its own hold and an unbind_ref for this one.
            e.table->bind_ref();
            return e.table;
        }
    }
    return nullptr;
}

// Calls f once on each entry's old row and stores the row it answers, or detaches the accessor
// when the answer is npos. The result is true only when this call took the map from filled to
// empty; an already empty map gives false, so the table's reference is not dropped twice. The
// caller holds the mutex.
template <class F>
bool SubtableColumnBase::adjust_map(F&& f, bool renumber) noexcept
{
    if (m_map.empty())
        return false;
    // Detached accessors are released once the map is consistent again: a
    // release may destroy one, and its destruction must not find it here.
    std::vector<TableRef> detached;
    for (size_t i = 0; i < m_map.size();) {
        Entry& e = m_map[i];
        const size_t row = f(e.row);
        if (row == npos) {
            try {
                detached.emplace_back(e.table);
            }
            catch (...) {
                // Out of memory: the accessor is detached without being held.
                e.table->detach();
                e = m_map.back();
                m_map.pop_back();
                continue;
            }
            detached.back()->detach();
            // The last entry fills the gap and i stays put, so the moved entry is examined next.
            // Map order therefore carries no meaning.
            e = m_map.back();
            m_map.pop_back();
            continue;
        }
        e.row = row;
        // Callers that leave surviving rows unchanged pass false, which spares the accessors a
        // needless index update.
        if (renumber)
            e.table->set_ndx_in_parent(row);
        ++i;
    }
    return m_map.empty();
}

void SubtableColumnBase::discard_subtable_accessor(size_t row) noexcept
{
    bool emptied;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        emptied = adjust_map([row](size_t r) { return r == row ? npos : r; }, false);
    }
    release_table_if(emptied);
}

bool SubtableColumnBase::discard_child_accessors() noexcept
{
    // Reached as a forked child lets go of what it inherited: there the map,
    // and the subtables listed in it, stay as they are when a thread of the
    // opener held the mutex at the fork.
    if (!lock_map())
        return false;
    bool emptied;
    {
        // lock_map has already taken the mutex; adopt_lock only makes the guard release it.
        std::lock_guard<std::recursive_mutex> lock(m_mutex, std::adopt_lock);
        emptied = adjust_map([](size_t) { return npos; }, false);
    }
    release_table_if(emptied);
    return true;
}

// With an owning table the attempt goes through that table and may fail, which callers must check.
// A free-standing column simply blocks until it has the mutex.
bool SubtableColumnBase::lock_map() noexcept
{
    if (m_table)
        return m_table->lock_accessor_management(m_mutex);
    m_mutex.lock();
    return true;
}

void SubtableColumnBase::insert_rows(size_t row, size_t count, size_t prior_num_rows, bool insert_nulls)
{
    IntegerColumn::insert_rows(row, count, prior_num_rows, insert_nulls);
    // An append puts the new rows behind every existing one, so no accessor has to move.
    if (row != prior_num_rows)
        adjust_accessors_insert_rows(row, count);
}

void SubtableColumnBase::erase_rows(size_t row, size_t count, size_t prior_num_rows, bool broken_reciprocal_backlinks)
{
    IntegerColumn::erase_rows(row, count, prior_num_rows, broken_reciprocal_backlinks);
    bool emptied;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // Erasing 3 rows at row 2 leaves an accessor at row 1 alone, detaches those at 2 to 4, and
        // turns row 5 into row 2.
        emptied = adjust_map(
            [=](size_t r) {
                if (r < row)
                    return r;
                return r < row + count ? npos : r - count;
            },
            true);
    }
    release_table_if(emptied);
}

void SubtableColumnBase::move_last_row_over(size_t row, size_t prior_num_rows, bool broken_reciprocal_backlinks)
{
    IntegerColumn::move_last_row_over(row, prior_num_rows, broken_reciprocal_backlinks);
    // Needs at least one row. With 5 rows and row 1 removed, the accessor at 1 is detached and the
    // one at 4 becomes 1.
    adjust_accessors_move_over(prior_num_rows - 1, row);
}

void SubtableColumnBase::clear(size_t num_rows, bool broken_reciprocal_backlinks)
{
    discard_child_accessors();
    IntegerColumn::clear(num_rows, broken_reciprocal_backlinks);
    // An inner root gives way to a plain leaf; cells hold refs again later.
    if (!get_root_array().has_refs())
        get_root_array().set_type(Array::NodeType::has_refs);
}

void SubtableColumnBase::swap_rows(size_t row_1, size_t row_2)
{
    IntegerColumn::swap_rows(row_1, row_2);
    adjust_accessors_swap_rows(row_1, row_2);
}

void SubtableColumnBase::update_from_parent(uint64_t old_baseline)
{
    // The column's own nodes are brought up to date before the subtables, whose refs are held in
    // its cells.
    IntegerColumn::update_from_parent(old_baseline);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (const Entry& e : m_map)
        e.table->update_from_parent(old_baseline);
}

void SubtableColumnBase::refresh_accessor_tree(size_t column_ndx, const ColumnSpec& spec)
{
    IntegerColumn::refresh_accessor_tree(column_ndx, spec);
    refresh_subtable_accessors();
}

void SubtableColumnBase::refresh_subtable_accessors()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (size_t i = m_map.size(); i-- > 0;) {
        Table& table = *m_map[i].table;
        // The row index is set before either refresh, since the subtable finds its cell in this
        // column by it.
        table.set_ndx_in_parent(m_map[i].row);
        if (table.get_dirty_mark()) {
            table.refresh_accessor_tree();
            table.bump_version(false);
        }
        else {
            table.refresh_spec_from_parent();
        }
    }
}

void SubtableColumnBase::adjust_accessors_insert_rows(size_t row, size_t count) noexcept
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // No row maps to npos here, so the map cannot become empty and the result is ignored. The same
    // holds for swapping and moving rows.
    adjust_map([=](size_t r) { return r >= row ? r + count : r; }, true);
}

void SubtableColumnBase::adjust_accessors_erase_row(size_t row) noexcept
{
    bool emptied;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        emptied = adjust_map(
            [=](size_t r) {
                if (r == row)
                    return npos;
                return r > row ? r - 1 : r;
            },
            true);
    }
    release_table_if(emptied);
}

void SubtableColumnBase::adjust_accessors_move_over(size_t from, size_t to) noexcept
{
    bool emptied;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        emptied = adjust_map(
            [=](size_t r) {
                // Testing the target first matters when from equals to, as in removing the last
                // row: the accessor is then detached instead of kept.
                if (r == to)
                    return npos;
                return r == from ? to : r;
            },
            true);
    }
    release_table_if(emptied);
}

void SubtableColumnBase::adjust_accessors_swap_rows(size_t row_1, size_t row_2) noexcept
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    adjust_map(
        [=](size_t r) {
            if (r == row_1)
                return row_2;
            return r == row_2 ? row_1 : r;
        },
        true);
}

void SubtableColumnBase::adjust_accessors_move_row(size_t from, size_t to) noexcept
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The rows between the two positions shift by one towards the gap. Moving 1 to 3 sends 1, 2, 3
    // to 3, 1, 2; moving 3 to 1 sends 1, 2, 3 to 2, 3, 1.
    adjust_map(
        [=](size_t r) {
            if (r == from)
                return to;
            if (from < r && r <= to)
                return r - 1;
            if (to <= r && r < from)
                return r + 1;
            return r;
        },
        true);
}

void SubtableColumnBase::adjust_accessors_clear() noexcept
{
    bool emptied;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        emptied = adjust_map([](size_t) { return npos; }, false);
    }
    release_table_if(emptied);
}

void SubtableColumnBase::mark(int flags) noexcept
{
    // Subtables are marked only when the lowest bit of flags is set; other bits have no effect
    // here.
    if (!(flags & 1))
        return;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (const Entry& e : m_map)
        e.table->mark_recursive();
}

void SubtableColumnBase::update_subtable_accessors(const size_t* path_begin, const size_t* path_end,
                                                   Table::AccessorUpdater& updater)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (const Entry& e : m_map)
        e.table->update_accessors(path_begin, path_end, updater);
}

// Answers the leaf holding the row's cell and the position inside that leaf. When the root is
// itself a leaf, the position is the row number unchanged.
std::pair<NodeRef, size_t> SubtableColumnBase::get_child_ref_and_index(size_t row) const
{
    const BpTree<int64_t>& tree = get_tree();
    if (tree.root_is_leaf())
        return {tree.get_ref(), row};
    const std::pair<NodeHandle, size_t> leaf = tree.root_as_node().get_bptree_leaf(row);
    return {leaf.first.m_ref, leaf.second};
}

Table* SubtableColumnBase::owning_table(size_t* column_ndx) noexcept
{
    if (column_ndx)
        *column_ndx = m_column_ndx;
    return m_table;
}

// Drops one accessor from the map without touching the accessor itself. An unknown table changes
// nothing, and emptied stays false, so the owning table keeps its reference.
void SubtableColumnBase::forget_child_accessor(Table* table) noexcept
{
    bool emptied = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        for (size_t i = 0; i < m_map.size(); ++i) {
            if (m_map[i].table == table) {
                m_map[i] = m_map.back();
                m_map.pop_back();
                emptied = m_map.empty();
                break;
            }
        }
    }
    release_table_if(emptied);
}

size_t* SubtableColumnBase::write_subtable_path(size_t* begin, size_t* end) const noexcept
{
    // A null result means the buffer has no room left for this column's index.
    if (begin == end)
        return nullptr;
    *begin = m_column_ndx;
    // The table writes its own index in its parent, then lets the parent go on.
    return m_table->log_record_path(begin + 1, end);
}


// ---- shared-schema subtables

size_t SubtableColumn::subspec_ndx() const noexcept
{
    // npos marks an index not looked up yet. The result is cached until refresh_accessor_tree
    // replaces it, which must happen whenever columns shift.
    if (m_subspec_ndx == npos)
        m_subspec_ndx = m_table->get_spec().get_subspec_ndx(m_column_ndx);
    return m_subspec_ndx;
}

ColumnSpec* SubtableColumn::shared_subtable_spec()
{
    return m_table->get_spec().get_subspec_by_ndx(subspec_ndx());
}

TableRef SubtableColumn::get_subtable_tableref(size_t row)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (const Entry& e : m_map) {
        if (e.row == row)
            return TableRef(e.table);
    }
    ColumnSpec* spec = shared_subtable_spec();
    // Room is made before the table exists, so the push_back in register_subtable cannot throw
    // once the accessor is attached.
    m_map.reserve(m_map.size() + 1);
    auto table = std::make_unique<Table>(get_alloc());
    table->init_subtable(spec, this, row);
    TableRef ref(table.release());
    register_subtable(row, ref.get());
    return ref;
}

size_t SubtableColumn::get_subtable_size(size_t row) const
{
    const NodeRef ref = NodeRef(get(row));
    // A zero cell is an empty subtable without nodes. Other sizes are read straight from the
    // nodes, and no accessor is created.
    if (ref == 0)
        return 0;
    const ColumnSpec* spec = const_cast<SubtableColumn*>(this)->shared_subtable_spec();
    return Table::get_size_from_ref(spec->get_ref(), ref, get_alloc());
}

// Frees the nodes but leaves the old ref in the cell, so the caller must remove or overwrite the
// cell right afterwards.
void SubtableColumn::destroy_subtable(size_t row)
{
    const NodeRef ref = NodeRef(get(row));
    if (ref == 0)
        return;
    Array::destroy_deep(NodeRef(ref), get_alloc());
}

void SubtableColumn::set_null(size_t row)
{
    // The cell goes to 0 first, so a failure cannot leave it naming freed nodes.
    const NodeRef ref = NodeRef(get(row));
    set(row, 0);
    if (ref != 0) {
        Array::destroy_deep(NodeRef(ref), get_alloc());
    }
    // An open accessor survives and stays in the map; it is refreshed to match the zero cell, and
    // its version is bumped so the change can be noticed.
    if (Table* table = get_subtable_accessor(row)) {
        TableRef hold(table);
        table->unbind_ref();
        table->refresh_accessor_tree();
        table->bump_version(false);
    }
}

void SubtableColumn::erase_rows(size_t row, size_t count, size_t prior_num_rows, bool broken_reciprocal_backlinks)
{
    // The refs must be read and their nodes freed before the base class removes the cells, which
    // are the only place here that names them.
    for (size_t r = row; r < row + count; ++r)
        destroy_subtable(r);
    SubtableColumnBase::erase_rows(row, count, prior_num_rows, broken_reciprocal_backlinks);
}

void SubtableColumn::move_last_row_over(size_t row, size_t prior_num_rows, bool broken_reciprocal_backlinks)
{
    // Only the overwritten row loses its subtable; the last row's ref moves along with its cell
    // and its nodes stay.
    destroy_subtable(row);
    SubtableColumnBase::move_last_row_over(row, prior_num_rows, broken_reciprocal_backlinks);
}

void SubtableColumn::refresh_accessor_tree(size_t column_ndx, const ColumnSpec& spec)
{
    // Subtables read their schema through the subspec index, so it comes first.
    m_subspec_ndx = spec.get_subspec_ndx(column_ndx);
    SubtableColumnBase::refresh_accessor_tree(column_ndx, spec);
}

} // namespace ombix
