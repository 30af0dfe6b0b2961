/*
 * Edits one row's link list while keeping three things in agreement: the integer tree with the
 * target rows, the backlinks recorded for those targets, and the replication log. A changing call
 * first checks its arguments, then updates these and bumps the origin table's version, and for
 * lost strong links ends by removing target rows nothing strong points to. The tree node exists
 * only from the first insert until the list is dropped, so attachment of the view and attachment
 * of its list are separate states. The calls made by the column when target rows move leave the
 * backlinks to their caller.
 */
#include "core/table/link_view.hpp"

#include "core/exceptions.hpp"
#include "core/impl/replication.hpp"
#include "core/table/column_backlink.hpp"
#include "core/table/column_linklist.hpp"
#include "core/table/table.hpp"

#include <algorithm>

namespace ombix {

LinkView::LinkView(Token, LinkedTable& origin_table, LinkListColumn& column, size_t row)
    : m_origin_table(&origin_table)
    , m_origin_column(&column)
    , m_column_views_expired(column.expired_views_flag())
    , m_row_indexes(column.get_alloc())
{
    // The parent must be set first, since `refresh_list` reads the list's ref from that cell.
    m_row_indexes.get_tree().set_parent(&column, row);
    refresh_list();
}

// Origin table, column and expired flag stay null; the destructor touches the flag only for an
// attached view.
LinkView::LinkView(Token)
    : m_row_indexes(Allocator::default_instance())
{
}

LinkView::~LinkView()
{
    if (is_attached()) {
        unselect_in_replication();
        m_column_views_expired->store(true, std::memory_order_release);
    }
}

std::shared_ptr<LinkView> LinkView::new_detached()
{
    return std::make_shared<LinkView>(Token());
}

size_t LinkView::size() const
{
    return is_attached() && list_attached() ? m_row_indexes.size() : 0;
}

size_t LinkView::find(size_t target_row) const
{
    return list_attached() ? m_row_indexes.find_first(int64_t(target_row)) : npos;
}

uint64_t LinkView::sync_if_needed() const
{
    // A view without an origin table has no version to report, so this test must precede the
    // dereference below.
    if (!is_attached())
        return uint64_t(npos);
    // Lists are only made over the link-list columns of tables.
    const Table& origin = dynamic_cast<const Table&>(*m_origin_table);
    origin.get_alloc().observe_content_version();
    return origin.get_version();
}

LinkedTable& LinkView::get_target_table() const noexcept
{
    return m_origin_column->get_target_table();
}

const _impl::TransactLogTable& LinkView::log_origin_table() const noexcept
{
    return m_origin_table->link_log_table();
}

size_t LinkView::log_origin_column() const noexcept
{
    return m_origin_column->get_column_index();
}

const _impl::TransactLogTable& LinkView::log_target_table() const noexcept
{
    return get_target_table().link_log_table();
}

void LinkView::refresh_list()
{
    m_row_indexes.get_tree().init_from_parent();
}

void LinkView::update_from_parent(uint64_t old_baseline)
{
    if (list_attached())
        m_row_indexes.update_from_parent(old_baseline);
}

void LinkView::drop_list()
{
    // The cell is zeroed before the nodes are freed, so it does not refer to freed nodes. The view
    // itself stays attached to its row: `size` then answers 0, and the next `insert` creates a new
    // node.
    m_origin_column->set(get_origin_row(), 0);
    m_row_indexes.destroy();
    m_row_indexes.detach();
}

void LinkView::insert(size_t link_ndx, size_t target_row)
{
    check_changeable();
    // An index equal to the size appends, so 0 is valid for an empty list.
    if (link_ndx > size())
        throw LogicError(LogicError::link_index_out_of_range);
    // The last argument check; a refused call has changed nothing up to here.
    check_target_row(target_row);
    m_origin_table->link_list_changed(m_origin_column->get_column_index());
    const size_t origin_row = get_origin_row();
    if (!list_attached()) {
        // The first link needs a node. Its ref goes into the origin cell, from where
        // `refresh_list` attaches the tree.
        const NodeRef ref = IntegerColumn::create(m_row_indexes.get_alloc());
        try {
            m_origin_column->set(origin_row, int64_t(ref));
        }
        catch (...) {
            // The cell did not take the ref, so nothing else would free this node.
            _impl::row_list_destroy(m_row_indexes.get_alloc(), ref);
            throw;
        }
        refresh_list();
    }
    m_row_indexes.insert(link_ndx, int64_t(target_row));
    m_origin_column->get_backlink_column().add_origin_row(target_row, origin_row);
    // Logged after the change: the encoder reads the size before it as size - 1.
    if (Replication* repl = get_repl())
        repl->link_list_insert(*this, link_ndx, target_row);
}

void LinkView::set(size_t link_ndx, size_t target_row)
{
    check_link_index(link_ndx);
    check_target_row(target_row);
    // Logged while the list still holds the old target.
    if (Replication* repl = get_repl())
        repl->link_list_set(*this, link_ndx, target_row);
    const size_t origin_row = get_origin_row();
    const size_t old_target_row = get(link_ndx);
    BacklinkColumn& backlinks = m_origin_column->get_backlink_column();
    backlinks.remove_origin_row(old_target_row, origin_row);
    // Adding before the cascade check matters when old and new target are the same row: its
    // backlink is back in place, so the row is not taken for unlinked and removed.
    backlinks.add_origin_row(target_row, origin_row);
    m_row_indexes.set(link_ndx, int64_t(target_row));
    m_origin_table->link_list_changed(m_origin_column->get_column_index());
    // Comes last because the cascade can remove rows, possibly this list's own origin row.
    cascade_from_lost_link(old_target_row);
}

// With targets A, B, C, D, moving 0 to 2 erases A, giving B, C, D, then inserts it at 2, giving B,
// C, A, D. The same rows stay linked, so the backlinks need no change.
void LinkView::move(size_t from, size_t to)
{
    check_link_index(from);
    check_link_index(to);
    if (from == to)
        return;
    m_origin_table->link_list_changed(m_origin_column->get_column_index());
    const int64_t target_row = m_row_indexes.get(from);
    m_row_indexes.erase_rows(from, 1, m_row_indexes.size(), false);
    m_row_indexes.insert(to, target_row);
    if (Replication* repl = get_repl())
        repl->link_list_move(*this, from, to);
}

void LinkView::swap(size_t link_ndx_1, size_t link_ndx_2)
{
    check_link_index(link_ndx_1);
    check_link_index(link_ndx_2);
    if (link_ndx_1 == link_ndx_2)
        return;
    // The column and the log both receive the smaller index first, whichever way the caller passed
    // them.
    const size_t lo = std::min(link_ndx_1, link_ndx_2);
    const size_t hi = std::max(link_ndx_1, link_ndx_2);
    m_origin_table->link_list_changed(m_origin_column->get_column_index());
    m_row_indexes.swap_rows(lo, hi);
    if (Replication* repl = get_repl())
        repl->link_list_swap(*this, lo, hi);
}

void LinkView::remove(size_t link_ndx)
{
    check_link_index(link_ndx);
    if (Replication* repl = get_repl())
        repl->link_list_erase(*this, link_ndx);
    // The target must be read before the erase, as both the backlink removal and the cascade need
    // it.
    const size_t old_target_row = get(link_ndx);
    m_origin_column->get_backlink_column().remove_origin_row(old_target_row, get_origin_row());
    m_row_indexes.erase_rows(link_ndx, 1, m_row_indexes.size(), false);
    m_origin_table->link_list_changed(m_origin_column->get_column_index());
    cascade_from_lost_link(old_target_row);
}

void LinkView::cascade_from_lost_link(size_t target_row)
{
    if (m_origin_column->get_weak_links())
        return;
    LinkedTable& target_table = get_target_table();
    // Another strong link keeps the row. If two lists link to it and one drops its link, the count
    // is still 1 and nothing is removed.
    if (target_table.get_backlink_count(target_row, true) != 0)
        return;
    CascadeContext context;
    context.rows.emplace_back(target_table.link_index_in_group() << 1, target_row);
    target_table.collect_cascade_rows(target_row, context);
    target_table.remove_cascade_rows(context);
}

void LinkView::clear()
{
    check_changeable();
    if (!list_attached())
        return;
    // Logged first, while the list still has its links and its size.
    if (Replication* repl = get_repl())
        repl->link_list_clear(*this);
    const size_t origin_row = get_origin_row();
    BacklinkColumn& backlinks = m_origin_column->get_backlink_column();
    const size_t n = m_row_indexes.size();
    // Weak links keep no row alive, so only the backlinks have to go, read from the list before it
    // is dropped.
    if (m_origin_column->get_weak_links()) {
        for (size_t i = 0; i < n; ++i)
            backlinks.remove_origin_row(size_t(m_row_indexes.get(i)), origin_row);
        drop_list();
        m_origin_table->link_list_changed(m_origin_column->get_column_index());
        return;
    }
    // The list is not collected again should the cascade come back to its row.
    CascadeContext context;
    context.skip_list_column = m_origin_column;
    context.skip_list_row = origin_row;
    LinkedTable& target_table = get_target_table();
    const size_t target_table_ndx = target_table.link_index_in_group();
    for (size_t i = 0; i < n; ++i) {
        const size_t target_row = size_t(m_row_indexes.get(i));
        // One backlink goes for each link, duplicates included. If a list holds row 5 twice and
        // nothing else links to it, the first pass leaves a count of 1 and the second reaches 0,
        // which plans the row.
        backlinks.remove_origin_row(target_row, origin_row);
        if (target_table.get_backlink_count(target_row, true) == 0 && context.plan(target_table_ndx, target_row))
            target_table.collect_cascade_rows(target_row, context);
    }
    drop_list();
    m_origin_table->link_list_changed(m_origin_column->get_column_index());
    // Rows are removed only after the list is dropped and the version bumped, so the removal does
    // not meet a half-cleared list, and no member of the view is used afterwards.
    target_table.remove_cascade_rows(context);
}

void LinkView::remove_all_target_rows()
{
    check_changeable();
    // Logging, version and backlinks are left to the target table's batch erase; a list without a
    // node has nothing to remove.
    if (list_attached())
        get_target_table().link_batch_erase_rows(m_row_indexes);
}

void LinkView::nullify_target(size_t old_target_row)
{
    // Only the first match goes, so a row linked twice takes two calls. A missing match means list
    // and backlinks disagree, which is reported as damage.
    const size_t ndx = m_row_indexes.find_first(int64_t(old_target_row));
    if (ndx == npos)
        m_row_indexes.get_alloc().report_damage("Link list without a link its backlinks record");
    if (Replication* repl = get_repl())
        repl->link_list_nullify(*this, ndx);
    // No version bump: the removal that caused this bumps the versions.
    if (m_row_indexes.size() == 1) {
        drop_list();
        return;
    }
    m_row_indexes.erase_rows(ndx, 1, m_row_indexes.size(), false);
}

void LinkView::retarget(size_t old_target_row, size_t new_target_row)
{
    const size_t ndx = m_row_indexes.find_first(int64_t(old_target_row));
    if (ndx == npos)
        m_row_indexes.get_alloc().report_damage("Link list without a link its backlinks record");
    // The position in the list is kept; only the stored row number changes.
    m_row_indexes.set(ndx, int64_t(new_target_row));
}

// One pass with an either-or test, so a link just changed is not changed back: swapping 3 and 7
// turns 3, 7, 3 into 7, 3, 7.
void LinkView::swap_targets(size_t target_row_1, size_t target_row_2)
{
    const int64_t a = int64_t(target_row_1), b = int64_t(target_row_2);
    const size_t n = m_row_indexes.size();
    for (size_t i = 0; i < n; ++i) {
        const int64_t t = m_row_indexes.get(i);
        if (t == a)
            m_row_indexes.set(i, b);
        else if (t == b)
            m_row_indexes.set(i, a);
    }
}

void LinkView::detach() noexcept
{
    if (!is_attached())
        return;
    // Must precede the resets, because the log is reached through the list's allocator and is
    // handed this view while it still has its origin.
    unselect_in_replication();
    m_origin_table.reset();
    m_row_indexes.detach();
}

// Relies on `detach` having kept `m_origin_column`. Only the parent link is restored here, so the
// list reads as empty until `refresh_list` runs.
void LinkView::reattach(LinkedTable& origin_table, size_t row) noexcept
{
    m_origin_table.reset(&origin_table);
    m_row_indexes.get_tree().set_parent(m_origin_column, row);
}

void LinkView::unselect_in_replication() const noexcept
{
    if (Replication* repl = get_repl())
        repl->on_link_list_destroyed(*this);
}

// The changing calls check their arguments in every build: the object store's
// lists and the sync applier pass them on from outside.
void LinkView::check_changeable() const
{
    if (!is_attached())
        throw LogicError(LogicError::detached_accessor);
    m_row_indexes.get_alloc().check_writable();
}

void LinkView::check_link_index(size_t link_ndx) const
{
    // Includes the attachment and write checks, so callers need only this one. An empty list
    // refuses every index.
    check_changeable();
    if (link_ndx >= size())
        throw LogicError(LogicError::link_index_out_of_range);
}

// Must follow a check that the view is attached: the target table is reached through
// `m_origin_column`, which is null in a view created detached.
void LinkView::check_target_row(size_t target_row) const
{
    if (target_row >= get_target_table().link_row_count())
        throw LogicError(LogicError::target_row_index_out_of_range);
}

} // namespace ombix
