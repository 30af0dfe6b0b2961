#ifndef OMBIX_COLUMN_BACKLINK_HPP
#define OMBIX_COLUMN_BACKLINK_HPP

// The reverse half of one link or link-list column: lives in the target table
// and lists, per target row, the origin rows linking to it. A cell is 0 (no
// backlink), 2 × r + 1 (the single origin row r), or the ref of an origin list
// (an integer tree of at least two origin rows, in the order the links were
// made; a row appears once per link it holds to the target). The column's
// nodes have refs, so freeing it frees the lists; each list has the column as
// parent, with the target row as its index there.
//
// The link side calls the origin-row operations; each expects the backlink its
// link implies to exist (the two sides only ever change together). Row changes
// of the target table make this column call back into the origin column.

#include "core/table/column_link_base.hpp"

#include <cstddef>
#include <utility>
#include <vector>

namespace ombix {

class BacklinkColumn : public IntegerColumn, public ArrayParent {
public:
    /// An accessor on the column tree at `ref`.
    BacklinkColumn(Allocator& alloc, NodeRef ref, size_t column_ndx = npos);
    ~BacklinkColumn() override = default;

    /// Nodes of a new column of `size` target rows without backlinks.
    static NodeRef create(Allocator& alloc, size_t size = 0);

    /// The table connects the accessor: the origin table and its link column.
    void set_origin_table(LinkedTable& table) noexcept { m_origin_table.reset(&table); }
    void set_origin_column(LinkColumnBase& column) noexcept { m_origin_column = &column; }
    LinkedTable& get_origin_table() const noexcept { return *m_origin_table; }
    /// Null while the table has not connected the accessor.
    LinkedTable* find_origin_table() const noexcept { return m_origin_table.get(); }
    LinkColumnBase& get_origin_column() const noexcept { return *m_origin_column; }
    /// Whether the backlinks of this column keep their target rows alive.
    bool origin_is_strong() const noexcept { return m_origin_column && !m_origin_column->get_weak_links(); }

    /// Backlinks of `row`; a list's count is read from its root node alone.
    size_t get_backlink_count(size_t row) const;
    /// The `n`-th origin row of `row` (n < count).
    size_t get_backlink(size_t row, size_t n) const;
    /// Appends every origin row of `row` to `out`, in list order, one entry per
    /// link (an origin list holding `row` twice gives its row twice).
    void append_origin_rows(size_t row, std::vector<size_t>& out) const;
    /// The same for each of `rows` in turn, quickest when they ascend, except
    /// that an origin row equal to the one appended just before it (or to
    /// the last of `out`) is left out: the many rows one origin links to give
    /// it once a run.
    void append_origin_rows(const std::vector<size_t>& rows, std::vector<size_t>& out) const;
    /// The backlinks of all of `rows` together, quickest when they ascend.
    /// `ascending` becomes false where their origins, in the order
    /// append_origin_rows gives them, may not ascend: a row with several
    /// origins among others is taken not to.
    size_t get_backlink_count(const std::vector<size_t>& rows, bool& ascending) const;

    void add_origin_row(size_t row, size_t origin_row);
    /// Removes the first occurrence of `origin_row` (a single backlink is removed
    /// whatever `origin_row` says).
    void remove_origin_row(size_t row, size_t origin_row);
    /// The first occurrence of `old_origin_row` becomes `new_origin_row`.
    void replace_origin_row(size_t row, size_t old_origin_row, size_t new_origin_row);
    /// Every `origin_row_1` becomes `origin_row_2` and the other way round.
    void swap_origin_rows(size_t row, size_t origin_row_1, size_t origin_row_2);
    /// The first `num_rows` cells become 0; their lists are freed.
    void clear_origin_rows(size_t num_rows);

    bool is_nullable() const noexcept override { return false; }
    bool is_null(size_t) const override { return false; }
    void insert_rows(size_t row, size_t count, size_t prior_num_rows, bool insert_nulls) override;
    void erase_rows(size_t row, size_t count, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    void move_last_row_over(size_t row, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    void clear(size_t num_rows, bool broken_reciprocal_backlinks) override;
    void swap_rows(size_t row_1, size_t row_2) override;

    void collect_cascade_from_row(size_t row, CascadeContext& context) override;
    void collect_cascade_from_all_rows(size_t num_rows, CascadeContext& context) override;
    void adjust_accessors_insert_rows(size_t, size_t) noexcept override { mark_origin(); }
    void adjust_accessors_erase_row(size_t) noexcept override { mark_origin(); }
    void adjust_accessors_move_over(size_t, size_t) noexcept override { mark_origin(); }
    void adjust_accessors_swap_rows(size_t, size_t) noexcept override { mark_origin(); }
    void adjust_accessors_move_row(size_t, size_t) noexcept override { mark_origin(); }
    void adjust_accessors_merge_rows(size_t, size_t) noexcept override { mark_origin(); }
    void adjust_accessors_clear() noexcept override { mark_origin(); }
    void mark(int flags) noexcept override;
    void bump_link_origin_table_version() noexcept override;
    /// Backlink cells do not order rows.
    int compare_values(size_t, size_t) const override { return 0; }

    void update_child_ref(size_t row, NodeRef new_ref) override { set(row, int64_t(new_ref)); }
    NodeRef get_child_ref(size_t row) const override { return NodeRef(get(row)); }
    std::pair<NodeRef, size_t> get_child_ref_and_index(size_t row) const override;

private:
    LinkedTableRef m_origin_table;
    LinkColumnBase* m_origin_column = nullptr;

    void mark_origin() noexcept
    {
        if (m_origin_table)
            m_origin_table->link_mark_dirty();
    }
    /// The rows of the origin table, past which no backlink may point.
    size_t origin_row_count() const;
    /// Appends the origins `cell` holds; with `runs_once`, leaving out each
    /// equal to the last of `out`.
    template <bool runs_once>
    void append_origins_of_cell(int64_t cell, size_t origin_rows, std::vector<size_t>& out) const;
    /// Calls `f` (cell) for the cell of each of `rows` in turn.
    template <class F>
    void for_each_cell(const std::vector<size_t>& rows, F&& f) const;
    /// Calls `f` (origin row) for every origin of `row`, in list order.
    template <class F>
    void for_each_origin(size_t row, F&& f) const;
    /// The cell of `row`, a target row read from a link: damage unless it exists.
    int64_t get_linked_cell(size_t row) const;
    /// Frees the list of `row` when the cell holds one (the cell is left as it is).
    void free_list(size_t row);
    /// Every link into `row` (a row being removed) is nullified; its list is freed.
    void nullify_links_into(size_t row);
};

} // namespace ombix

#endif
