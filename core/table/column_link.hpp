#ifndef OMBIX_COLUMN_LINK_HPP
#define OMBIX_COLUMN_LINK_HPP

// One link per row: a cell is 0 for null, else the target row plus one. Every
// change keeps the paired backlink column in step; logging and cascading are
// the table's (`Table::set_link`).

#include "core/table/column_link_base.hpp"

#include <cstddef>

namespace ombix {

class LinkColumn : public LinkColumnBase {
public:
    /// An accessor on the column tree at `ref`, for column `column_ndx` of `origin_table`.
    LinkColumn(Allocator& alloc, NodeRef ref, LinkedTable* origin_table, size_t column_ndx)
        : LinkColumnBase(alloc, ref, origin_table, column_ndx)
    {
    }

    /// Nodes of a new column of `size` null links.
    static NodeRef create(Allocator& alloc, size_t size = 0) { return IntegerColumn::create(alloc, size); }

    /// The target row, or npos for null.
    size_t get_link(size_t row) const { return size_t(get(row)) - 1; }
    bool is_null_link(size_t row) const { return get(row) == 0; }
    /// Links `row` to `target_row` (npos: null) and answers the previous target
    /// (npos when it was null). `target_row` must exist in the target table.
    size_t set_link(size_t row, size_t target_row);
    /// Removes `row` from the backlinks of its target, when it has one.
    void drop_backlink(size_t row);

    bool is_nullable() const noexcept override { return true; }
    bool is_null(size_t row) const override { return is_null_link(row); }
    void set_null(size_t row) override { set_link(row, npos); }
    void insert_rows(size_t row, size_t count, size_t prior_num_rows, bool insert_nulls) override;
    void erase_rows(size_t row, size_t count, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    void move_last_row_over(size_t row, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    void clear(size_t num_rows, bool broken_reciprocal_backlinks) override;
    void swap_rows(size_t row_1, size_t row_2) override;
    void collect_cascade_from_row(size_t row, CascadeContext& context) override;
    void collect_cascade_from_all_rows(size_t num_rows, CascadeContext& context) override;

    void nullify_link(size_t row, size_t old_target_row) override;
    void retarget_link(size_t row, size_t, size_t new_target_row) override { set(row, int64_t(new_target_row) + 1); }
    void swap_link_targets(size_t row, size_t target_row_1, size_t target_row_2) override;
};

} // namespace ombix

#endif
