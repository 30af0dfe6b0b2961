/*
 * Stands in for the table side of the link columns: LinkTable answers the calls the columns make
 * on their table, and LinkGroup owns the tables and the version counter they share. Adding a link
 * column also adds its partner backlink column to the target table. Cascading removals first
 * collect rows in a CascadeContext and then remove them. Version bumps travel through the columns
 * to other tables and stop at a table that already has the group's current number.
 */
#ifndef OMBIX_TEST_LINK_TEST_UTIL_HPP
#define OMBIX_TEST_LINK_TEST_UTIL_HPP

// A small group of tables made of link, link-list and backlink columns only:
// what the link columns need of a table, done the way the table does it
// (columns changed in column order, removals planned in one cascade context
// and carried out from the last planned row back).

#include "core/impl/transact_log_accessors.hpp"
#include "core/table/column_backlink.hpp"
#include "core/table/column_link.hpp"
#include "core/table/column_linklist.hpp"

#include <algorithm>
#include <memory>
#include <vector>

namespace ombix::test {

class LinkGroup;

class LinkTable final : public LinkedTable, public _impl::TransactLogTable {
public:
    LinkTable(LinkGroup& group, size_t ndx, Allocator& alloc)
        : m_group(group)
        , m_ndx(ndx)
        , m_columns(alloc)
    {
        m_columns.create(Array::NodeType::has_refs);
    }
    ~LinkTable() { destroy_columns(); }
    /// Frees the columns' nodes and accessors (which release their counted tables).
    void destroy_columns()
    {
        for (auto& col : m_cols)
            col->destroy();
        m_cols.clear();
        // Lets this run twice, as it does when ~LinkGroup calls it before the table's own
        // destructor.
        if (m_columns.is_attached()) {
            // The loop above has already freed the columns' nodes, so their refs are dropped
            // first; destroy_tree would otherwise follow them to freed nodes.
            m_columns.truncate(0);
            m_columns.destroy_tree();
        }
    }

    size_t size() const noexcept { return m_size; }
    size_t num_columns() const noexcept { return m_cols.size(); }
    ColumnBase& column(size_t col) const noexcept { return *m_cols[col]; }
    // This and the next two accessors cast without a check, so the caller must know the column's
    // kind.
    LinkColumn& link(size_t col) const noexcept { return static_cast<LinkColumn&>(*m_cols[col]); }
    LinkListColumn& list(size_t col) const noexcept { return static_cast<LinkListColumn&>(*m_cols[col]); }
    BacklinkColumn& backlinks(size_t col) const noexcept { return static_cast<BacklinkColumn&>(*m_cols[col]); }
    bool is_backlink_column(size_t col) const noexcept { return dynamic_cast<BacklinkColumn*>(m_cols[col].get()); }
    uint64_t version() const noexcept { return m_version; }
    bool dirty = false;
    // Mutable because the const bind and unbind calls change it. It is only a count: nothing is
    // freed when it reaches 0.
    mutable size_t ref_count = 0;

    /// Adds a column of `kind` (Link or LinkList) linking to `target`, and its
    /// backlink column there; answers the new column's index.
    size_t add_link_column(ColumnType kind, LinkTable& target, bool strong);

    void insert_rows(size_t row, size_t count)
    {
        for (auto& col : m_cols)
            col->insert_rows(row, count, m_size, false);
        // Changed after the loop because every column must be given the row count from before the
        // insertion; remove_row keeps the same order.
        m_size += count;
    }
    void swap_rows(size_t row_1, size_t row_2)
    {
        for (auto& col : m_cols)
            col->swap_rows(row_1, row_2);
    }
    /// A removal that cascades through strong links.
    void erase_row(size_t row, bool ordered)
    {
        CascadeContext context;
        // The first number packs the table index with the ordered flag in its lowest bit: table 3,
        // ordered, gives 7, which remove_cascade_rows splits into 3 and 1 again.
        context.rows.emplace_back(m_ndx << 1 | size_t(ordered), row);
        collect_cascade_rows(row, context);
        remove_cascade_rows(context);
    }
    void clear();
    /// One row removed, without planning (what `remove_cascade_rows` does per row).
    void remove_row(size_t row, bool ordered, bool broken_backlinks)
    {
        for (auto& col : m_cols) {
            // With four rows, an ordered removal of row 1 shifts rows 2 and 3 down, while an
            // unordered one moves row 3 into its place.
            if (ordered)
                col->erase_rows(row, 1, m_size, broken_backlinks);
            else
                col->move_last_row_over(row, m_size, broken_backlinks);
        }
        --m_size;
    }

    void link_bind_ref() const noexcept override { ++ref_count; }
    void link_unbind_ref() const noexcept override { --ref_count; }
    size_t link_row_count() const noexcept override { return m_size; }
    void link_bump_version(bool bump_global) const noexcept override;
    void link_list_changed(size_t) noexcept override { link_bump_version(true); }
    void link_mark_dirty() noexcept override { dirty = true; }
    size_t link_index_in_group() const noexcept override { return m_ndx; }
    const _impl::TransactLogTable& link_log_table() const noexcept override { return *this; }
    size_t get_backlink_count(size_t row, bool only_strong) const noexcept override
    {
        size_t n = 0;
        for (auto& col : m_cols) {
            if (auto* b = dynamic_cast<BacklinkColumn*>(col.get()); b && (!only_strong || b->origin_is_strong()))
                n += b->get_backlink_count(row);
        }
        return n;
    }
    void collect_cascade_rows(size_t row, CascadeContext& context) override
    {
        for (auto& col : m_cols)
            col->collect_cascade_from_row(row, context);
    }
    void remove_cascade_rows(const CascadeContext& context) override;
    void link_batch_erase_rows(const IntegerColumn& rows) override;

    size_t log_row_count() const noexcept override { return m_size; }
    size_t* log_record_path(size_t* begin, size_t* end) const noexcept override
    {
        // The path is this table's index alone. Null reports a buffer without room for it;
        // otherwise the result points just past the written element.
        if (begin == end)
            return nullptr;
        *begin++ = m_ndx;
        return begin;
    }
    size_t log_link_target_index(size_t col) const override
    {
        return static_cast<LinkColumnBase&>(*m_cols[col]).get_target_table().link_index_in_group();
    }
    size_t log_link_backlink_column(size_t col) const override { return m_backlink_of[col]; }
    size_t log_backlink_column(size_t, size_t) const override { return 0; }

private:
    LinkGroup& m_group;
    const size_t m_ndx;
    size_t m_size = 0;
    mutable uint64_t m_version = 0;
    Array m_columns;
    std::vector<std::unique_ptr<ColumnBase>> m_cols;
    std::vector<size_t> m_backlink_of;

    size_t append_column(std::unique_ptr<ColumnBase> col)
    {
        const size_t ndx = m_cols.size();
        m_columns.insert(ndx, int64_t(col->get_ref()));
        col->set_parent(&m_columns, ndx);
        col->set_column_index(ndx);
        m_cols.push_back(std::move(col));
        // A placeholder that keeps this vector as long as m_cols. add_link_column overwrites it
        // for a link column; a backlink column keeps the 0.
        m_backlink_of.push_back(0);
        return ndx;
    }
};

class LinkGroup {
public:
    explicit LinkGroup(Allocator& alloc, size_t num_tables)
    {
        for (size_t i = 0; i < num_tables; ++i)
            tables.push_back(std::make_unique<LinkTable>(*this, i, alloc));
    }
    ~LinkGroup()
    {
        // All tables drop their columns while every table still exists, because columns release
        // counts on tables other than their own. Destroying the tables one by one would let a
        // later one reach a table already gone.
        for (auto& t : tables)
            t->destroy_columns();
    }
    LinkTable& operator[](size_t ndx) { return *tables[ndx]; }

    std::vector<std::unique_ptr<LinkTable>> tables;
    uint64_t version_counter = 0;
};

inline size_t LinkTable::add_link_column(ColumnType kind, LinkTable& target, bool strong)
{
    Allocator& alloc = m_columns.get_alloc();
    std::unique_ptr<LinkColumnBase> col;
    // Both kinds start with m_size rows, so a column can be added to a table that has rows. The
    // npos index is provisional until append_column sets the real one.
    if (kind == col_type_Link)
        col = std::make_unique<LinkColumn>(alloc, LinkColumn::create(alloc, m_size), this, ColumnBase::npos);
    else
        col = std::make_unique<LinkListColumn>(alloc, LinkListColumn::create(alloc, m_size), this, ColumnBase::npos);
    col->set_weak_links(!strong);
    col->set_target_table(target);
    // Taken before the move below, which leaves `col` null.
    LinkColumnBase& link = *col;
    const size_t ndx = append_column(std::move(col));
    auto backlinks = std::make_unique<BacklinkColumn>(alloc, BacklinkColumn::create(alloc, target.m_size));
    backlinks->set_origin_table(*this);
    backlinks->set_origin_column(link);
    link.set_backlink_column(*backlinks);
    // If a table links to itself, append_column may reallocate m_backlink_of. C++17 evaluates the
    // right side of an assignment first, so the subscript on the left sees the new storage.
    m_backlink_of[ndx] = target.append_column(std::move(backlinks));
    return ndx;
}

inline void LinkTable::clear()
{
    CascadeContext context;
    context.skip_table = this;
    // Planning reads the links, so it must finish before the columns are cleared. The columns also
    // need the old m_size, which is reset only after that, and the planned rows go last.
    for (auto& col : m_cols)
        col->collect_cascade_from_all_rows(m_size, context);
    for (auto& col : m_cols)
        col->clear(m_size, true);
    m_size = 0;
    remove_cascade_rows(context);
}

inline void LinkTable::link_bump_version(bool bump_global) const noexcept
{
    if (bump_global)
        ++m_group.version_counter;
    if (m_version == m_group.version_counter)
        return;
    // Set before the loop because it ends the recursion when tables link in a circle: with the
    // counter at 5, a table takes 5 and passes the bump on, and if it comes back the test above
    // returns.
    m_version = m_group.version_counter;
    for (auto& col : m_cols)
        col->bump_link_origin_table_version();
}

inline void LinkTable::remove_cascade_rows(const CascadeContext& context)
{
    // Goes from the back so that earlier entries stay valid: with rows 2 and 5 of a table planned
    // in that order, removing 5 first leaves 2 in place, while removing 2 first could shift 5 to
    // 4. An empty plan does nothing.
    for (size_t i = context.rows.size(); i-- > 0;) {
        const auto& entry = context.rows[i];
        m_group[entry.first >> 1].remove_row(entry.second, (entry.first & 1) != 0, true);
    }
}

inline void LinkTable::link_batch_erase_rows(const IntegerColumn& rows)
{
    std::vector<size_t> list;
    for (size_t i = 0; i < rows.size(); ++i)
        list.push_back(size_t(rows.get(i)));
    CascadeContext context;
    for (size_t row : list) {
        // Links are followed only for rows that plan() accepts. Removal waits until the whole list
        // is planned, since removing in between would change the row numbers still to come.
        if (context.plan(m_ndx, row))
            collect_cascade_rows(row, context);
    }
    remove_cascade_rows(context);
}

} // namespace ombix::test

#endif
