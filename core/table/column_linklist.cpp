/*
 * Stores each row's links as an integer tree whose ref sits in the row's cell, and keeps
 * backlinks, cells and cached views in step as rows move. Row operations work in that order,
 * because the backlink step reads the cells at their old rows and a view finds its list through
 * its cell. Views are cached weakly in a vector sorted by row, which the entry helpers search and
 * renumber. Views detached by a row removal are noted by write and removal number, so a rollback
 * can attach them again. During replay mostly the cache keys change, and refresh_accessor_tree
 * then binds the views to them.
 */
#include "core/table/column_linklist.hpp"

#include "core/exceptions.hpp"
#include "core/impl/replication.hpp"
#include "core/table/column_backlink.hpp"

#include <algorithm>

namespace ombix {

LinkListColumn::LinkListColumn(Allocator& alloc, NodeRef ref, LinkedTable* origin_table, size_t column_ndx)
    : LinkColumnBase(alloc, ref, origin_table, column_ndx)
{
}

// A view can be held longer than this accessor and was made with a reference to it, so the live
// ones are cut loose before the members go.
LinkListColumn::~LinkListColumn()
{
    discard_views();
}

NodeRef LinkListColumn::create(Allocator& alloc, size_t size)
{
    return IntegerColumn::create(alloc, size, 0, Array::NodeType::has_refs);
}

// Reads the nodes directly, without making a view. The ref and the size are taken once, so `f`
// must not change this row's list. A target linked twice is passed twice.
template <class F>
void LinkListColumn::for_each_target(size_t row, F&& f) const
{
    const int64_t cell = IntegerColumn::get(row);
    if (cell == 0)
        return;
    Allocator& alloc = get_alloc();
    const NodeRef ref = NodeRef(cell);
    const char* header = alloc.translate(ref);
    // A list held in one leaf is read straight from its header; an inner root needs the tree
    // helpers below.
    if (!NodeHeader::get_is_inner_bptree_node(header)) {
        const size_t n = NodeHeader::get_size(header);
        for (size_t i = 0; i < n; ++i)
            f(size_t(Array::get_from_header(header, i)));
        return;
    }
    const size_t n = _impl::row_list_size(alloc, ref);
    for (size_t i = 0; i < n; ++i)
        f(_impl::row_list_get(alloc, ref, i));
}

// The cell still names the freed nodes afterwards, so the caller must drop or overwrite it before
// anything reads the list again.
void LinkListColumn::free_list(size_t row)
{
    const int64_t cell = IntegerColumn::get(row);
    if (cell != 0)
        _impl::row_list_destroy(get_alloc(), NodeRef(cell));
}

// ---- the view cache

size_t LinkListColumn::lower_entry(size_t row) const noexcept
{
    // With entries for rows 2, 5 and 9, row 5 gives 1, row 6 gives 2, and row 10 gives 3, which is
    // the size. Callers therefore test the index before using it.
    auto i = std::lower_bound(m_views.begin(), m_views.end(), row,
                              [](const ViewEntry& e, size_t r) { return e.row < r; });
    return size_t(i - m_views.begin());
}

size_t LinkListColumn::find_entry(size_t row) const noexcept
{
    const size_t i = lower_entry(row);
    return i < m_views.size() && m_views[i].row == row ? i : npos;
}

void LinkListColumn::prune_view_cache()
{
    // The flag is cleared before the scan, so a view that sets it during the scan leaves it set
    // for the next prune. The acquire pairs with the release in note_expired_view.
    if (!m_views_expired->exchange(false, std::memory_order_acquire))
        return;
    m_views.erase(std::remove_if(m_views.begin(), m_views.end(), [](const ViewEntry& e) { return e.view.expired(); }),
                  m_views.end());
}

LinkViewRef LinkListColumn::get(size_t row)
{
    const size_t i = lower_entry(row);
    // An entry can outlast its view. When the lock fails, a new view is made below and takes over
    // the same entry.
    if (i < m_views.size() && m_views[i].row == row) {
        if (LinkViewRef view = m_views[i].view.lock())
            return view;
    }
    // The cache holds the view weakly, so the caller's reference keeps it alive. Reusing a
    // neighbour keeps the order: with row 3 live and row 7 dead, asking for row 5 turns the entry
    // of 7 into 5; with 3 dead and 7 live, the entry of 3 becomes 5.
    auto view = std::make_shared<LinkView>(LinkView::Token(), *m_origin_table, *this, row);
    // A dead entry at or just before the place is reused, so that views coming
    // and going for nearby rows do not shift the vector.
    if (i < m_views.size() && m_views[i].view.expired())
        m_views[i] = {row, view};
    else if (i == 0 || !m_views[i - 1].view.expired())
        m_views.insert(m_views.begin() + std::ptrdiff_t(i), {row, view});
    else
        m_views[i - 1] = {row, view};
    return view;
}

// The notes in m_erased_views stay, so views kept before this call can still be restored.
void LinkListColumn::discard_views() noexcept
{
    for (ViewEntry& e : m_views) {
        if (LinkViewRef view = e.view.lock())
            view->detach();
    }
    m_views.clear();
}

// Must run while the cache still holds the view, since it is looked up there. Without a
// replication nothing is kept.
void LinkListColumn::keep_erased_view(size_t row, uint64_t removal)
{
    Replication* repl = get_alloc().get_replication();
    if (!repl)
        return;
    const size_t i = find_entry(row);
    if (i == npos)
        return;
    LinkViewRef view = m_views[i].view.lock();
    if (!view)
        return;
    // The notes all belong to one write, so the front one tells whether they are stale.
    const uint64_t write = repl->write_count();
    // Those of an earlier write are past rolling back.
    if (!m_erased_views.empty() && m_erased_views.front().write != write)
        m_erased_views.clear();
    m_erased_views.push_back({write, removal, row, std::move(view)});
}

void LinkListColumn::number_cleared_views(uint64_t removal) noexcept
{
    // Only the run of zeros at the back belongs to the clear just logged: removals 4, 0, 0
    // numbered with 5 become 4, 5, 5.
    for (auto it = m_erased_views.rbegin(); it != m_erased_views.rend() && it->removal == 0; ++it)
        it->removal = removal;
}

void LinkListColumn::restore_erased_views(uint64_t write, uint64_t removal) noexcept
{
    if (!m_erased_views.empty() && m_erased_views.front().write != write) {
        m_erased_views.clear();
        return;
    }
    // Kept in the order of the removals, which are undone last first: those
    // of `removal` are at the back (behind any of a clear never logged).
    while (!m_erased_views.empty() &&
           (m_erased_views.back().removal >= removal || m_erased_views.back().removal == 0)) {
        // With notes numbered 4, 5, 5, 0, undoing removal 5 drops the 0, handles both 5s and
        // leaves the 4 for a later call. A note is taken off before its view is examined, so a
        // skipped one is not tried again.
        const ErasedView erased = std::move(m_erased_views.back());
        m_erased_views.pop_back();
        if (erased.removal != removal)
            continue;
        LinkViewRef view = erased.view.lock();
        if (!view || view->is_attached())
            continue;
        const size_t i = lower_entry(erased.row);
        // A row has one live view at most. If another was made for it meanwhile, that one stays
        // and the erased view remains detached.
        if (i < m_views.size() && m_views[i].row == erased.row) {
            if (!m_views[i].view.expired())
                continue;
            m_views[i].view = view;
        }
        else {
            m_views.insert(m_views.begin() + std::ptrdiff_t(i), {erased.row, view});
        }
        view->reattach(*m_origin_table, erased.row);
    }
}

// Needs the other entries to be sorted already, and moves the entry with a single rotation,
// without allocating. With rows 2, 5, 9, 12, giving entry 3 the row 4 yields 2, 4, 5, 9; giving
// entry 0 the row 10 yields 5, 9, 10, 12.
void LinkListColumn::rekey_entry(size_t i, size_t row) noexcept
{
    m_views[i].row = row;
    auto it = m_views.begin() + std::ptrdiff_t(i);
    auto less = [](const ViewEntry& a, const ViewEntry& b) { return a.row < b.row; };
    auto to = std::upper_bound(m_views.begin(), it, *it, less);
    if (to != it) {
        std::rotate(to, it, it + 1);
        return;
    }
    to = std::lower_bound(it + 1, m_views.end(), *it, less);
    std::rotate(it, it + 1, to);
}

// Entries change in place and are not sorted again, so the caller must have cleared the rows they
// move into or rekey the one entry in the way. An `end` of npos reaches to the last entry.
void LinkListColumn::shift_entries(size_t begin, size_t end, int64_t diff, bool rebind) noexcept
{
    for (size_t i = lower_entry(begin); i < m_views.size() && m_views[i].row < end; ++i) {
        ViewEntry& e = m_views[i];
        e.row = size_t(int64_t(e.row) + diff);
        if (rebind) {
            if (LinkViewRef view = e.view.lock())
                view->set_origin_row(e.row);
        }
    }
}

void LinkListColumn::drop_entry(size_t row) noexcept
{
    const size_t i = find_entry(row);
    if (i == npos)
        return;
    if (LinkViewRef view = m_views[i].view.lock())
        view->detach();
    m_views.erase(m_views.begin() + std::ptrdiff_t(i));
}

void LinkListColumn::move_entry_over(size_t from, size_t to, bool rebind) noexcept
{
    size_t i = find_entry(to);
    if (i != npos) {
        if (LinkViewRef view = m_views[i].view.lock())
            view->detach();
        m_views[i].view.reset();
        // The view may still be held elsewhere, in which case no expiry announces the dead entry;
        // setting the flag here lets the next prune find it.
        note_expired_view();
    }
    // The removed row was itself the last one, so nothing takes its place.
    if (from == to)
        return;
    const size_t j = find_entry(from);
    if (j == npos)
        return;
    LinkViewRef view = m_views[j].view.lock();
    if (view && rebind)
        view->set_origin_row(to);
    // Index `i` is still valid because the entry of `to` was only emptied, not erased.
    if (i != npos) {
        // The dead entry of `to` takes the moved view in its place.
        m_views[i].view = std::move(m_views[j].view);
        m_views.erase(m_views.begin() + std::ptrdiff_t(j));
    }
    else {
        rekey_entry(j, to);
    }
}

void LinkListColumn::swap_entries(size_t row_1, size_t row_2, bool rebind) noexcept
{
    const size_t i = find_entry(row_1);
    const size_t j = find_entry(row_2);
    // Both views are locked for the whole swap, so neither can expire between the tests and the
    // rebinding, which no longer depends on where the entries ended up.
    LinkViewRef view_1 = i == npos ? nullptr : m_views[i].view.lock();
    LinkViewRef view_2 = j == npos ? nullptr : m_views[j].view.lock();
    if (view_1 && view_2) {
        std::swap(m_views[i].view, m_views[j].view);
    }
    else if (view_1 || view_2) {
        const size_t k = view_1 ? i : j;
        const size_t other = view_1 ? j : i;
        if (other != npos) {
            // The other row's entry is dead: the two entries trade places.
            std::swap(m_views[k].view, m_views[other].view);
        }
        else {
            // The other row has no entry at all, so the key changes instead of the pointer.
            rekey_entry(k, view_1 ? row_2 : row_1);
        }
    }
    if (rebind) {
        if (view_1)
            view_1->set_origin_row(row_2);
        if (view_2)
            view_2->set_origin_row(row_1);
    }
}

// ---- rows

void LinkListColumn::set_null(size_t)
{
    // A cell of 0 already means an empty list, which leaves no value to stand for null.
    throw LogicError(LogicError::column_not_nullable);
}

void LinkListColumn::insert_rows(size_t row, size_t count, size_t prior_num_rows, bool insert_nulls)
{
    // Appended rows move no existing row, so backlinks and cache keys stay right.
    if (row == prior_num_rows) {
        IntegerColumn::insert_rows(row, count, prior_num_rows, insert_nulls);
        return;
    }
    // Highest row first, so that a renumbered row never meets one not yet renumbered.
    for (size_t r = prior_num_rows; r-- > row;)
        for_each_target(r, [&](size_t t) { m_backlink_column->replace_origin_row(t, r, r + count); });
    // Inserting 2 rows at row 3 of 6 has by now renumbered the backlinks 5 to 7, 4 to 6 and 3 to
    // 5. The cells shift only now, since that loop read them at their old rows.
    IntegerColumn::insert_rows(row, count, prior_num_rows, insert_nulls);
    prune_view_cache();
    shift_entries(row, npos, int64_t(count), true);
}

void LinkListColumn::erase_rows(size_t row, size_t count, size_t prior_num_rows, bool broken_reciprocal_backlinks)
{
    const size_t end = row + count;
    for (size_t r = row; r < end; ++r) {
        // With `broken_reciprocal_backlinks` the erased rows' backlinks are left alone;
        // collect_cascade_from_row, for one, removes them itself.
        if (!broken_reciprocal_backlinks)
            for_each_target(r, [&](size_t t) { m_backlink_column->remove_origin_row(t, r); });
        free_list(r);
    }
    // Lowest row first here, the reverse of an insertion. Erasing rows 3 and 4 of 8 renumbers 5 to
    // 3, 6 to 4 and 7 to 5, and by then no backlink says 5 for the old row.
    for (size_t r = end; r < prior_num_rows; ++r)
        for_each_target(r, [&](size_t t) { m_backlink_column->replace_origin_row(t, r, r - count); });
    IntegerColumn::erase_rows(row, count, prior_num_rows, broken_reciprocal_backlinks);

    prune_view_cache();
    Replication* repl = get_alloc().get_replication();
    // The views are noted before the loop below detaches them and their entries go.
    for (size_t r = row; repl && r < end; ++r)
        keep_erased_view(r, repl->row_removals());
    const size_t first = lower_entry(row);
    size_t last = first;
    for (; last < m_views.size() && m_views[last].row < end; ++last) {
        if (LinkViewRef view = m_views[last].view.lock())
            view->detach();
    }
    m_views.erase(m_views.begin() + std::ptrdiff_t(first), m_views.begin() + std::ptrdiff_t(last));
    shift_entries(end, npos, -int64_t(count), true);
}

void LinkListColumn::move_last_row_over(size_t row, size_t prior_num_rows, bool broken_reciprocal_backlinks)
{
    if (!broken_reciprocal_backlinks)
        for_each_target(row, [&](size_t t) { m_backlink_column->remove_origin_row(t, row); });
    free_list(row);
    const size_t last = prior_num_rows - 1;
    // When `row` is the last row its list was just freed while the cell still names it, so it must
    // not be walked again.
    if (row != last)
        for_each_target(last, [&](size_t t) { m_backlink_column->replace_origin_row(t, last, row); });
    IntegerColumn::move_last_row_over(row, prior_num_rows, broken_reciprocal_backlinks);

    prune_view_cache();
    if (Replication* repl = get_alloc().get_replication())
        keep_erased_view(row, repl->row_removals());
    move_entry_over(last, row, true);
}

void LinkListColumn::clear(size_t num_rows, bool broken_reciprocal_backlinks)
{
    // The paired backlink column lists rows of this column only.
    if (!broken_reciprocal_backlinks)
        m_backlink_column->clear_origin_rows(m_target_table->link_row_count());
    IntegerColumn::clear(num_rows, broken_reciprocal_backlinks);
    // An emptied inner root gives way to a plain leaf, which must hold refs again.
    get_root_array().set_type(Array::NodeType::has_refs);
    // The table logs the clear after the rows it took with it (see Table::clear).
    for (size_t i = 0; i < m_views.size(); ++i)
        keep_erased_view(m_views[i].row, 0);
    // Comes after the loop above, which finds the views through the cache this empties.
    discard_views();
}

void LinkListColumn::swap_rows(size_t row_1, size_t row_2)
{
    // A target of both lists is swapped once, so each of its backlinks moves once.
    std::vector<size_t> targets;
    for_each_target(row_1, [&](size_t t) { targets.push_back(t); });
    for_each_target(row_2, [&](size_t t) { targets.push_back(t); });
    // With lists 4, 7 and 7, 7 the targets come down to 4 and 7. Swapping target 7 a second time
    // would undo the first swap.
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    for (size_t t : targets)
        m_backlink_column->swap_origin_rows(t, row_1, row_2);
    IntegerColumn::swap_rows(row_1, row_2);

    prune_view_cache();
    swap_entries(row_1, row_2, true);
}

void LinkListColumn::update_from_parent(uint64_t old_baseline)
{
    // The column's own tree comes first, because each view reads the ref of its list from it.
    IntegerColumn::update_from_parent(old_baseline);
    for (ViewEntry& e : m_views) {
        if (LinkViewRef view = e.view.lock())
            view->update_from_parent(old_baseline);
    }
}

void LinkListColumn::refresh_accessor_tree(size_t column_ndx, const ColumnSpec& spec)
{
    prune_view_cache();
    LinkColumnBase::refresh_accessor_tree(column_ndx, spec);
    for (ViewEntry& e : m_views) {
        if (LinkViewRef view = e.view.lock()) {
            // The replay may have changed the key alone, so the view learns its row before it
            // reads the list found there.
            view->set_origin_row(e.row);
            view->refresh_list();
        }
    }
}

// ---- cascade

void LinkListColumn::collect_cascade_from_row(size_t row, CascadeContext& context)
{
    if (row == context.skip_list_row && this == context.skip_list_column)
        return;
    const bool follow = cascades(context);
    const size_t target_table_ndx = m_target_table->link_index_in_group();
    // The backlink goes before the cascade looks at the target, which then no longer counts this
    // link. A target linked twice loses one backlink per call.
    for_each_target(row, [&](size_t t) {
        m_backlink_column->remove_origin_row(t, row);
        if (follow)
            cascade_to_target(target_table_ndx, t, context);
    });
}

void LinkListColumn::collect_cascade_from_all_rows(size_t num_rows, CascadeContext& context)
{
    // All backlinks go in one call, so the walk over the cells is needed only when the links
    // cascade.
    m_backlink_column->clear_origin_rows(m_target_table->link_row_count());
    if (!cascades(context))
        return;
    const size_t target_table_ndx = m_target_table->link_index_in_group();
    for (size_t row = 0; row < num_rows; ++row)
        for_each_target(row, [&](size_t t) { cascade_to_target(target_table_ndx, t, context); });
}

// ---- replayed changes

void LinkListColumn::adjust_accessors_insert_rows(size_t row, size_t count) noexcept
{
    mark_target();
    prune_view_cache();
    shift_entries(row, npos, int64_t(count), false);
}

void LinkListColumn::adjust_accessors_erase_row(size_t row) noexcept
{
    mark_target();
    prune_view_cache();
    // The entry goes before the shift; otherwise the entry of the next row would take the same
    // key.
    drop_entry(row);
    shift_entries(row + 1, npos, -1, false);
}

void LinkListColumn::adjust_accessors_move_over(size_t from, size_t to) noexcept
{
    mark_target();
    prune_view_cache();
    move_entry_over(from, to, false);
}

void LinkListColumn::adjust_accessors_swap_rows(size_t row_1, size_t row_2) noexcept
{
    mark_target();
    prune_view_cache();
    swap_entries(row_1, row_2, false);
}

void LinkListColumn::adjust_accessors_move_row(size_t from, size_t to) noexcept
{
    mark_target();
    prune_view_cache();
    if (from == to)
        return;
    // The moved row keeps its list, so its view follows it like a row accessor.
    const size_t i = find_entry(from);
    // Moving row 2 to 5 turns entries 3, 4, 5 into 2, 3, 4, and the moved entry then gets 5. The
    // shift changes keys but no positions, so `i` still names the moved entry.
    if (from < to)
        shift_entries(from + 1, to + 1, -1, false);
    else
        shift_entries(to, from, 1, false);
    if (i != npos)
        rekey_entry(i, to);
}

void LinkListColumn::adjust_accessors_merge_rows(size_t old_row, size_t new_row) noexcept
{
    prune_view_cache();
    const size_t i = find_entry(old_row);
    if (i == npos)
        return;
    // Locked before the rekey, after which `i` may name another entry.
    LinkViewRef view = m_views[i].view.lock();
    rekey_entry(i, new_row);
    if (view)
        view->set_origin_row(new_row);
}

void LinkListColumn::adjust_accessors_clear() noexcept
{
    mark_target();
    discard_views();
}

// ---- called by the backlink column

void LinkListColumn::nullify_link(size_t row, size_t old_target_row)
{
    get(row)->nullify_target(old_target_row);
}

// The view returned by `get` lives to the end of the statement. If nobody else holds it, it leaves
// a dead entry that a later `get` or prune clears up.
void LinkListColumn::retarget_link(size_t row, size_t old_target_row, size_t new_target_row)
{
    get(row)->retarget(old_target_row, new_target_row);
}

void LinkListColumn::swap_link_targets(size_t row, size_t target_row_1, size_t target_row_2)
{
    get(row)->swap_targets(target_row_1, target_row_2);
}

std::pair<NodeRef, size_t> LinkListColumn::get_child_ref_and_index(size_t row) const
{
    const BpTree<int64_t>& tree = get_tree();
    // A root that is a leaf holds all rows, so the row is its own index. Otherwise the index
    // counts from the start of the leaf: if the first leaf held 1000 rows, row 1003 would be index
    // 3 of the second.
    if (tree.root_is_leaf())
        return {tree.get_ref(), row};
    const std::pair<NodeHandle, size_t> leaf = tree.root_as_node().get_bptree_leaf(row);
    return {leaf.first.m_ref, leaf.second};
}

} // namespace ombix
