#ifndef OMBIX_COLUMN_TIMESTAMP_HPP
#define OMBIX_COLUMN_TIMESTAMP_HPP

#include "core/column/bptree.hpp"
#include "core/column/column.hpp"
#include "core/timestamp.hpp"

#include <cstddef>
#include <memory>

// Column of timestamps, stored as two parallel integer trees under a has-refs
// root node of two elements: (0) the seconds, a tree of nullable integers that
// also carries the null state, and (1) the nanoseconds, a tree of plain
// integers (0 in a null row). Both trees always hold the same number of rows.
//
// The search index keys on 12 bytes per row: the seconds little-endian, then
// the nanoseconds little-endian (a null row: the null value). With an index,
// every change updates the index before the trees, because the index reads a
// row's current value back through the column.
//
// Rows and nullability are trusted (the table checks them); allocation failures
// propagate, and a partly done change is not undone.

namespace ombix {

class TimestampColumn : public ColumnBaseSimple {
public:
    /// Attaches to the column at `ref`: the root node, then both trees.
    TimestampColumn(bool nullable, Allocator& alloc, NodeRef ref, size_t column_ndx = npos);
    ~TimestampColumn() override;

    /// Nodes of a new column of `size` rows: null rows when `nullable`,
    /// otherwise 0 seconds and 0 nanoseconds. Answers the root ref.
    static NodeRef create(Allocator& alloc, size_t size, bool nullable);
    /// Row count of the column stored at `ref`.
    static size_t get_size_from_ref(NodeRef ref, Allocator& alloc);

    size_t size() const override { return m_seconds.size(); }
    bool is_nullable() const noexcept override { return m_nullable; }
    bool is_null(size_t row) const override { return !m_seconds.get(row); }

    Timestamp get(size_t row) const
    {
        const util::Optional<int64_t> seconds = m_seconds.get(row);
        if (!seconds)
            return Timestamp();
        return Timestamp(*seconds, int32_t(m_nanoseconds.get(row)));
    }
    /// A null value is `set_null`. No nullability check.
    void set(size_t row, Timestamp value);
    /// No nullability check.
    void set_null(size_t row) override;
    /// Erases one row (the last when `is_last`), index entry first.
    void erase(size_t row, bool is_last);

    /// The largest (smallest) non-null value by seconds, then nanoseconds, and
    /// its first row; null and npos when there is none.
    Timestamp maximum(size_t* return_ndx = nullptr) const;
    Timestamp minimum(size_t* return_ndx = nullptr) const;

    void insert_rows(size_t row, size_t count, size_t prior_num_rows, bool insert_nulls) override;
    void erase_rows(size_t row, size_t count, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    void move_last_row_over(size_t row, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    void clear(size_t num_rows, bool broken_reciprocal_backlinks) override;
    void swap_rows(size_t row_1, size_t row_2) override;
    /// Frees both trees, the root node and the search index's nodes.
    void destroy() noexcept override;

    /// The row's 12-byte key in `buffer`, or a null `StringData` for null.
    StringData get_index_data(size_t row, IndexDataBuffer& buffer) const override;
    bool supports_search_index() const noexcept override { return true; }
    bool has_search_index() const noexcept override { return m_search_index != nullptr; }
    /// A new index filled from every row; replaces any index accessor held.
    SearchIndex* create_search_index() override;
    void destroy_search_index() noexcept override;
    const SearchIndex* get_search_index() const noexcept override { return m_search_index.get(); }
    SearchIndex* get_search_index() noexcept override { return m_search_index.get(); }
    void set_search_index_ref(NodeRef ref, ArrayParent* parent, size_t ndx_in_parent) override;
    /// Inserts every row, in row order, into the current index.
    void populate_search_index();

    void replace_root_array(std::unique_ptr<Array> new_root) override;
    /// Writes rows [slice_offset, slice_offset + slice_size) as a self-contained
    /// column: a new root over written slices of both trees.
    NodeRef write(size_t slice_offset, size_t slice_size, size_t table_size,
                  _impl::ArrayWriterBase& out) const override;
    /// The index root follows the column's root in the column-refs node.
    void set_ndx_in_parent(size_t ndx) noexcept override;
    void update_from_parent(uint64_t old_baseline) override;
    void refresh_accessor_tree(size_t column_ndx, const ColumnSpec& spec) override;

    /// Nulls first; then seconds, then nanoseconds, both signed.
    int compare_values(size_t row_1, size_t row_2) const override;
    void verify() const override {}
    void diagnostic_hook_a() const override {}
    void diagnostic_hook_b() const override {}
    void diagnostic_hook_c() const override {}

private:
    BpTree<util::Optional<int64_t>> m_seconds;
    BpTree<int64_t> m_nanoseconds;
    std::unique_ptr<SearchIndex> m_search_index;
    const bool m_nullable;

    template <class Tree>
    class CreateHandler;

    /// Gives both trees the root node as parent and re-reads them from it.
    void attach_trees();
    template <bool Greater>
    Timestamp extreme(size_t* return_ndx) const;
};

/// The 12 index bytes of a non-null timestamp in `buffer`.
StringData timestamp_index_bytes(Timestamp value, ColumnBase::IndexDataBuffer& buffer) noexcept;

} // namespace ombix

#endif
