#ifndef OMBIX_INDEX_STRING_HPP
#define OMBIX_INDEX_STRING_HPP

#include "core/array.hpp"
#include "core/column.hpp"

#include <cstddef>
#include <memory>

// The search index of a column: a tree of nodes keyed level by level on four
// value bytes at a time. Every index node has the context flag set (a row list
// never has it) and element 0 holding the ref of its keys node, a 32-bit
// integer node of the node's keys in ascending signed order.
//
// The index stores row numbers only; a row's bytes are read back through the
// target column's `get_index_data`.

namespace ombix {

/// Accessor of one index node; an `Array` with no behaviour of its own.
class IndexArray : public Array {
public:
    using Array::Array;
    ~IndexArray() override = default;
};

class SearchIndex {
public:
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

    void set_target_column(const ColumnBase* target) noexcept { m_target_column = target; }
    const ColumnBase* get_target_column() const noexcept { return m_target_column; }
    /// The row's indexed bytes, read from the target column.
    StringData get(size_t row, ColumnBase::IndexDataBuffer& buffer) const noexcept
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
    void update_from_parent(uint64_t old_baseline) noexcept { m_array->refresh_from_parent(old_baseline); }
    /// Re-attaches the root to the ref its parent now holds.
    void refresh_accessor_tree() noexcept;
    /// Frees every node of the index; the root accessor is left detached.
    void destroy() noexcept { m_array->destroy_tree(); }

private:
    std::unique_ptr<IndexArray> m_array;
    const ColumnBase* m_target_column;
};

} // namespace ombix

#endif
