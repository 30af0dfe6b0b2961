#ifndef OMBIX_COLUMN_BASIC_HPP
#define OMBIX_COLUMN_BASIC_HPP

#include "core/array/array_basic.hpp"
#include "core/column/bptree.hpp"
#include "core/column/column.hpp"

#include <cstddef>
#include <cstring>
#include <memory>

// Float and double columns: one IEEE-754 value per row in a B+tree of
// `BasicArray` leaves, null kept in band as one fixed NaN bit pattern (see
// `BasicNull`). Every other NaN is a value.
//
// Stores follow one equality rule: a value that compares equal to the stored
// one as a floating-point number is not written, so +0.0 and -0.0 never replace
// each other and an unchanged store never copies a committed leaf. A NaN (the
// null included) compares unequal to everything, so storing over it always
// writes. `set_null` writes unconditionally.
//
// Rows and counts are trusted (the table checks them); allocation failures of
// the node layer propagate.

namespace ombix {

/// Float and double column (`Column<float>`, `Column<double>`). Never has a
/// search index: `create_search_index` answers none.
template <class T>
class BasicColumn : public ColumnBaseWithIndex {
public:
    using value_type = T;

    /// Attaches to the column tree at `ref`.
    BasicColumn(Allocator& alloc, NodeRef ref, size_t column_ndx = npos);
    ~BasicColumn() override = default;

    /// Nodes of a new column of `size` rows, each holding `value` (pass
    /// `null_value()` for null rows). Answers the root ref.
    static NodeRef create(Allocator& alloc, size_t size, T value = T());
    static T null_value() noexcept { return basic_null_value<T>(); }

    T get(size_t row) const { return m_tree.get(row); }
    void set(size_t row, T value) { m_tree.set(row, value); }
    /// Inserts `count` copies at `row` (npos appends).
    void insert(size_t row, T value, size_t count = 1) { m_tree.insert(row, value, count); }
    void add(T value) { m_tree.insert(npos, value); }
    size_t find_first(T value, size_t begin = 0, size_t end = npos) const
    {
        return m_tree.find_first(value, begin, end);
    }
    /// Non-null values in [begin, end) up to `limit` (the count of an average).
    size_t count_not_null(size_t begin = 0, size_t end = npos, size_t limit = npos) const
    {
        return m_tree.count_not_null(begin, end, limit);
    }
    const BpTree<T>& get_tree() const noexcept { return m_tree; }
    /// For an owner that is the only accessor of the column's nodes: its sets
    /// and inserts then keep the cursors of other trees (see `BpTreeCursor`).
    void count_own_changes() noexcept { m_tree.count_own_changes(); }

    // Aggregates over the non-null values of rows [start, end) (end npos: the
    // size), taking at most `limit` values. A NaN that is not null is a value:
    // it makes a sum NaN and never becomes the maximum or minimum. The sum is
    // formed in double precision; `return_ndx` gets the number of values added.
    // The maximum starts from -infinity (the minimum from +infinity) and
    // `return_ndx` gets the first row holding the result, npos when no value
    // other than NaNs was taken.
    double sum(size_t start = 0, size_t end = npos, size_t limit = npos, size_t* return_ndx = nullptr) const;
    T maximum(size_t start = 0, size_t end = npos, size_t limit = npos, size_t* return_ndx = nullptr) const;
    T minimum(size_t start = 0, size_t end = npos, size_t limit = npos, size_t* return_ndx = nullptr) const;
    /// The sum over the number of values taken (0 when none), which
    /// `value_count` gets.
    double average(size_t start = 0, size_t end = npos, size_t limit = npos, size_t* value_count = nullptr) const;

    size_t size() const override { return m_tree.size(); }
    bool is_nullable() const noexcept override { return true; }
    bool is_null(size_t row) const override { return m_tree.is_null(row); }
    void set_null(size_t row) override { m_tree.set_null(row); }
    void insert_rows(size_t row, size_t count, size_t prior_num_rows, bool insert_nulls) override;
    void erase_rows(size_t row, size_t count, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    void move_last_row_over(size_t row, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    void clear(size_t num_rows, bool broken_reciprocal_backlinks) override;
    void swap_rows(size_t row_1, size_t row_2) override;
    void destroy() noexcept override;

    /// The value's bytes (never asked for: the column has no index).
    StringData get_index_data(size_t row, IndexDataBuffer& buffer) const override;
    bool supports_search_index() const noexcept override { return false; }
    SearchIndex* create_search_index() override { return nullptr; }

    Allocator& get_alloc() const noexcept override { return m_tree.get_alloc(); }
    NodeRef get_ref() const noexcept override { return m_tree.get_ref(); }
    NodeHandle get_mem() const noexcept override { return m_tree.get_mem(); }
    void replace_root_array(std::unique_ptr<Array> new_root) override { m_tree.replace_root(std::move(new_root)); }
    NodeHandle clone_deep(Allocator& alloc) const override;
    void detach() noexcept override;
    bool is_attached() const noexcept override { return m_tree.is_attached(); }
    NodeRef write(size_t slice_offset, size_t slice_size, size_t table_size,
                  _impl::ArrayWriterBase& out) const override
    {
        return m_tree.write(slice_offset, slice_size, table_size, out);
    }
    void set_parent(ArrayParent* parent, size_t ndx_in_parent) noexcept override
    {
        m_tree.set_parent(parent, ndx_in_parent);
    }
    size_t get_ndx_in_parent() const noexcept override { return m_tree.get_ndx_in_parent(); }
    void set_ndx_in_parent(size_t ndx) noexcept override;
    void update_from_parent(uint64_t old_baseline) override;

    /// Nulls first; then the IEEE comparison (a NaN value sorts after everything).
    int compare_values(size_t row_1, size_t row_2) const override;
    void refresh_accessor_tree(size_t column_ndx, const ColumnSpec& spec) override;
    void verify() const override {}
    void diagnostic_hook_a() const override {}
    void diagnostic_hook_b() const override {}
    void diagnostic_hook_c() const override {}

private:
    BpTree<T> m_tree;

    class CreateHandler;
    /// A root leaf is checked once, when it is attached; leaves below an inner
    /// root are checked where they are reached.
    void check_root() const
    {
        if (m_tree.is_attached() && m_tree.root_is_leaf())
            m_tree.check_leaf(m_tree.root().get_header());
    }
};

extern template class BasicColumn<float>;
extern template class BasicColumn<double>;

template <class T>
class Column;

template <>
class Column<float> final : public BasicColumn<float> {
public:
    using BasicColumn::BasicColumn;
};

template <>
class Column<double> final : public BasicColumn<double> {
public:
    using BasicColumn::BasicColumn;
};

} // namespace ombix

#endif
