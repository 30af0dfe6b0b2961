#ifndef OMBIX_COLUMN_LINK_BASE_HPP
#define OMBIX_COLUMN_LINK_BASE_HPP

// Links between the rows of two tables. A link column of the origin table
// holds, per row, links into the target table; the target table holds one
// backlink column paired with it, which lists per target row the origin rows
// linking there. Both halves are always changed together: the link side keeps
// the backlinks in step with every link change and every renumbering of its own
// rows; the backlink side calls back into its link column (nullify, retarget,
// swap) whenever target rows disappear, move or swap.
//
// The table creates the accessors, then connects them: the link column learns
// its target table and backlink column, the backlink column its origin table and
// origin column. Until then neither may be used. Columns are used by the thread
// that owns their group.

#include "core/column/column_integer.hpp"
#include "core/table/cascade.hpp"

#include <cstddef>

namespace ombix {

namespace _impl {
class TransactLogTable;
}
class BacklinkColumn;

namespace _impl {
// Row lists: the integer trees that backlink and link-list cells refer to.
/// Element count, from the root node alone.
size_t row_list_size(Allocator& alloc, NodeRef ref);
/// Element `n` (n < size).
size_t row_list_get(Allocator& alloc, NodeRef ref, size_t n);
/// Frees every node of the list.
void row_list_destroy(Allocator& alloc, NodeRef ref) noexcept;
} // namespace _impl

/// What link, link-list and backlink columns and link views need of the tables
/// they join. `Table` implements it.
class LinkedTable {
public:
    /// Counted reference: a bound table stays alive.
    virtual void link_bind_ref() const noexcept = 0;
    virtual void link_unbind_ref() const noexcept = 0;
    virtual size_t link_row_count() const noexcept = 0;
    /// `Table::bump_version`: adopts the allocator's version counter (advancing it
    /// first when `bump_global`) and passes a new version on to linked tables.
    virtual void link_bump_version(bool bump_global) const noexcept = 0;
    /// A link list of column `col` changed: as `link_bump_version(true)`,
    /// and the column's stamp moves.
    virtual void link_list_changed(size_t col) noexcept = 0;
    /// Sets the table's dirty mark: its accessors are refreshed after a replayed log.
    virtual void link_mark_dirty() noexcept = 0;
    virtual size_t link_index_in_group() const noexcept = 0;
    /// The table as the transaction log knows it.
    virtual const _impl::TransactLogTable& link_log_table() const noexcept = 0;

    /// Backlinks of `row` summed over the table's backlink columns; with
    /// `only_strong`, only over those whose origin column has strong links
    /// (`BacklinkColumn::get_backlink_count`, `BacklinkColumn::origin_is_strong`).
    virtual size_t get_backlink_count(size_t row, bool only_strong) const = 0;
    /// `collect_cascade_from_row` (row, context) on every column, in column order.
    virtual void collect_cascade_rows(size_t row, CascadeContext& context) = 0;
    /// Removes the planned rows from the last entry to the first, each from the
    /// table with that index in this table's group: by ordered erase when the
    /// entry's bit is 1, else by moving the last row over it, always with broken
    /// backlinks.
    virtual void remove_cascade_rows(const CascadeContext& context) = 0;
    /// Removes the rows whose indexes `rows` holds (duplicates once) by moving the
    /// last row over each (`Table::batch_erase_rows`); `rows` may change meanwhile,
    /// so it is read completely first.
    virtual void link_batch_erase_rows(const IntegerColumn& rows) = 0;

protected:
    ~LinkedTable() = default;
};

/// Counted reference to a `LinkedTable`.
class LinkedTableRef {
public:
    LinkedTableRef() noexcept = default;
    explicit LinkedTableRef(LinkedTable* table) noexcept
        : m_table(table)
    {
        if (m_table)
            m_table->link_bind_ref();
    }
    LinkedTableRef(const LinkedTableRef&) = delete;
    LinkedTableRef& operator=(const LinkedTableRef&) = delete;
    ~LinkedTableRef() noexcept { reset(); }

    void reset(LinkedTable* table = nullptr) noexcept
    {
        if (table)
            table->link_bind_ref();
        LinkedTable* old = m_table;
        m_table = table;
        if (old)
            old->link_unbind_ref();
    }
    LinkedTable* get() const { return m_table; }
    LinkedTable* operator->() const noexcept { return m_table; }
    LinkedTable& operator*() const noexcept { return *m_table; }
    explicit operator bool() const noexcept { return m_table != nullptr; }

private:
    LinkedTable* m_table = nullptr;
};

/// Common base of `LinkColumn` and `LinkListColumn`. Link columns never have a
/// search index.
class LinkColumnBase : public IntegerColumn {
public:
    ~LinkColumnBase() override = default;

    /// The table connects the accessor: its target table and the target table's
    /// backlink column paired with it.
    void set_target_table(LinkedTable& table) noexcept { m_target_table.reset(&table); }
    void set_backlink_column(BacklinkColumn& column) noexcept { m_backlink_column = &column; }
    LinkedTable& get_origin_table() const noexcept { return *m_origin_table; }
    LinkedTable& get_target_table() const noexcept { return *m_target_table; }
    /// Null while the table has not connected the accessor (a damaged file can
    /// leave it so).
    LinkedTable* find_target_table() const noexcept { return m_target_table.get(); }
    BacklinkColumn& get_backlink_column() const noexcept { return *m_backlink_column; }
    bool is_paired_with(const BacklinkColumn& column) const noexcept { return m_backlink_column == &column; }
    /// Links are weak unless the column's schema attributes carry `col_attr_StrongLinks`.
    bool get_weak_links() const noexcept { return m_weak_links; }
    void set_weak_links(bool weak) noexcept { m_weak_links = weak; }

    bool supports_search_index() const noexcept override { return false; }
    SearchIndex* create_search_index() override { return nullptr; }

    void adjust_accessors_insert_rows(size_t, size_t) noexcept override { mark_target(); }
    void adjust_accessors_erase_row(size_t) noexcept override { mark_target(); }
    void adjust_accessors_move_over(size_t, size_t) noexcept override { mark_target(); }
    void adjust_accessors_swap_rows(size_t, size_t) noexcept override { mark_target(); }
    void adjust_accessors_move_row(size_t, size_t) noexcept override { mark_target(); }
    void adjust_accessors_merge_rows(size_t, size_t) noexcept override {}
    void adjust_accessors_clear() noexcept override { mark_target(); }
    void mark(int flags) noexcept override;
    void bump_link_origin_table_version() noexcept override;
    /// Integer-column refresh, then the weak-links flag is read again.
    void refresh_accessor_tree(size_t column_ndx, const ColumnSpec& spec) override;

    // Called only by the paired backlink column, when target rows go, move or swap.
    /// The link of `row` to `old_target_row` (a row being removed) goes; logged.
    virtual void nullify_link(size_t row, size_t old_target_row) = 0;
    /// A target row moved: `row`'s link to the old position follows it. Not logged.
    virtual void retarget_link(size_t row, size_t old_target_row, size_t new_target_row) = 0;
    /// Two target rows swapped places: `row`'s links to either follow. Not logged.
    virtual void swap_link_targets(size_t row, size_t target_row_1, size_t target_row_2) = 0;

    /// The one decision point of a cascade: a row being removed held a link to
    /// `target_row` of the table with group index `target_table_ndx` (this
    /// column's target). Plans that row, and collects from it, unless it is
    /// planned already or another strong link still keeps it.
    void cascade_to_target(size_t target_table_ndx, size_t target_row, CascadeContext& context);

protected:
    /// An accessor on the column tree at `ref`, for column `column_ndx` of `origin_table`.
    LinkColumnBase(Allocator& alloc, NodeRef ref, LinkedTable* origin_table, size_t column_ndx);

    void mark_target() noexcept
    {
        if (m_target_table)
            m_target_table->link_mark_dirty();
    }
    /// Whether the links of a removed row are followed into the target table.
    bool cascades(const CascadeContext& context) const noexcept
    {
        return !m_weak_links && context.skip_table != m_target_table.get();
    }

    LinkedTable* m_origin_table;
    LinkedTableRef m_target_table;
    BacklinkColumn* m_backlink_column = nullptr;
    bool m_weak_links = false;
};

} // namespace ombix

#endif
