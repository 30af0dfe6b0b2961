#ifndef OMBIX_INDEX_STRING_HPP
#define OMBIX_INDEX_STRING_HPP

#include "core/array/array.hpp"
#include "core/column/column.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

// The search index of a column: a tree of nodes keyed level by level on four
// value bytes at a time. Every index node has the context flag set (a row list
// never has it) and element 0 holding the ref of its keys node, a 32-bit
// integer node of the node's keys in ascending signed order.
//
// In a leaf, the slot after key k holds either a tagged row (2 * row + 1), the
// ref of a row list (an integer B+tree of row numbers in value order, equal
// values in ascending row order), or the ref of a sub-index keyed four bytes
// further on. In an inner node the slot after key k refers to a child whose
// largest key is k. Sub-indexes stop at key offset 200: a list there may hold
// several values that share their first 204 bytes.
//
// The index stores row numbers only; a row's bytes are read back through the
// target column's `get_index_data`, so every match is confirmed against the
// column before it is reported. The column keeps the index in step with its
// rows and calls each change while the row still holds its old value.
//
// Allocation failures propagate; the index raises no errors of its own. Used by
// one thread at a time, changes inside a write transaction.

namespace ombix {

template <class T>
class BpTree;

/// Accessor of one index node; an `Array` with no behaviour of its own.
class IndexArray : public Array {
public:
    using Array::Array;
    ~IndexArray() override = default;
};

class SearchIndex {
public:
    /// Keys at deeper offsets than this are never made: the list there holds
    /// rows of every value that shares the first 204 bytes.
    static constexpr size_t max_key_offset = 200;
    /// Keys per index node.
    static constexpr size_t max_node_keys = 1000;

    /// What `find_all_no_copy` found.
    enum class FindResult { not_found = 0, single = 1, column = 2 };
    struct InternalFindResult {
        /// single: the row; column: the ref of the row list.
        int64_t payload = 0;
        /// column: the matching range [start_ndx, end_ndx) of the row list.
        size_t start_ndx = 0;
        size_t end_ndx = 0;
    };

    /// Attaches to the index tree at `ref`, whose ref the parent holds at
    /// `ndx_in_parent`. `target` supplies the indexed bytes.
    SearchIndex(NodeRef ref, ArrayParent* parent, size_t ndx_in_parent, const ColumnBase* target, Allocator& alloc);
    /// A new empty index (one leaf) in `alloc`, without a parent yet.
    SearchIndex(const ColumnBase* target, Allocator& alloc);

    /// A new index node: a has-refs leaf or an inner node, with the context flag
    /// and an empty 32-bit keys node as element 0.
    static std::unique_ptr<IndexArray> create_node(Allocator& alloc, bool is_leaf);
    /// The ref of a new empty leaf.
    static NodeRef create_empty(Allocator& alloc);

    /// The key of `value` at byte `offset` (0, 4, 8, ...): the four bytes there
    /// read big-endian; a shorter tail is followed by 'X' and zero bytes; null
    /// and offsets past the end give 0.
    static int32_t create_key(StringData value, size_t offset) noexcept;

    void set_target_column(const ColumnBase* target) noexcept { m_target_column = target; }
    const ColumnBase* get_target_column() const noexcept { return m_target_column; }
    /// The row's indexed bytes, read from the target column.
    StringData get(size_t row, ColumnBase::IndexDataBuffer& buffer) const
    {
        return m_target_column->get_index_data(row, buffer);
    }

    IndexArray& get_root_array() const noexcept { return *m_array; }
    NodeRef get_ref() const noexcept { return m_array->get_ref(); }
    void set_parent(ArrayParent* parent, size_t ndx_in_parent) noexcept
    {
        m_array->set_parent(parent, ndx_in_parent);
    }
    void set_ndx_in_parent(size_t ndx) noexcept { m_array->set_ndx_in_parent(ndx); }
    void update_from_parent(uint64_t old_baseline) { m_array->refresh_from_parent(old_baseline); }
    /// Re-attaches the root to the ref its parent now holds.
    void refresh_accessor_tree();
    /// Frees every node of the index; the root accessor is left detached.
    void destroy() noexcept { m_array->destroy_tree(); }

    // ---- keeping the index in step with the column

    /// Rows [row, row + count) were inserted holding `value`. Unless appending,
    /// every stored row >= row is first raised by count.
    void insert(size_t row, StringData value, size_t count, bool is_append);
    /// Adds one entry keyed from byte `offset` on.
    void insert_with_offset(size_t row, StringData value, size_t offset);
    /// The row (still holding its old value) is about to hold `value`.
    void set(size_t row, StringData value);
    void set_null(size_t row) { set(row, StringData()); }
    /// Removes the row's entry (the row still holds its value). Unless `is_last`,
    /// every stored row above it is lowered by one.
    void erase(size_t row, bool is_last);
    /// The entry of `old_row`, holding `value`, now names `new_row`.
    void update_ref(StringData value, size_t old_row, size_t new_row);
    /// Adds `diff` to every stored row >= `min_row`.
    void adjust_row_indexes(size_t min_row, int64_t diff);
    /// Removes every entry; the root becomes an empty leaf.
    void clear();

    // ---- lookups

    /// The first row holding `value`, or npos.
    size_t find_first(StringData value) const;
    /// Appends the rows holding `value` to `result` in ascending order; with
    /// `case_insensitive` ASCII letters match either case.
    void find_all(BpTree<int64_t>& result, StringData value, bool case_insensitive = false) const;
    /// The rows holding `value` without copying them: one row, or a range of a
    /// row list.
    FindResult find_all_no_copy(StringData value, InternalFindResult& result) const;
    /// Appends one row per distinct value, in key order.
    void distinct(BpTree<int64_t>& result) const;

    /// Total order of indexed values: null first, then bytes compared as signed
    /// 8-bit numbers, a proper prefix first.
    static bool value_less(StringData a, StringData b) noexcept;

private:
    std::unique_ptr<IndexArray> m_array;
    const ColumnBase* m_target_column;

    class Impl;
    friend class Impl;
};

} // namespace ombix

#endif
