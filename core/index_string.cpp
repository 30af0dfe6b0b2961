/*
 * Creates the nodes of a column's search index and attaches an accessor to its root. An index
 * either adopts an existing tree through a ref and a parent slot, or starts as one empty leaf that
 * has no parent until set_parent() is called.
 */
#include "core/index_string.hpp"

namespace ombix {

SearchIndex::SearchIndex(NodeRef ref, ArrayParent* parent, size_t ndx_in_parent, const ColumnBase* target,
                         Allocator& alloc)
    : m_array(std::make_unique<IndexArray>(alloc))
    , m_target_column(target)
{
    m_array->init_from_ref(ref);
    m_array->set_parent(parent, ndx_in_parent);
}

SearchIndex::SearchIndex(const ColumnBase* target, Allocator& alloc)
    : m_array(create_node(alloc, true))
    , m_target_column(target)
{
}

std::unique_ptr<IndexArray> SearchIndex::create_node(Allocator& alloc, bool is_leaf)
{
    auto node = std::make_unique<IndexArray>(alloc);
    node->create(is_leaf ? Array::NodeType::has_refs : Array::NodeType::inner_bptree_node, true);
    Array keys(alloc);
    try {
        keys.create(Array::NodeType::plain);
        // Keys are signed 32-bit values; the node starts at that width so that
        // inserting keys never widens it.
        keys.widen_for(2147483647);
        // The ref is taken after widening, so it is the one the keys node ends up with. Until this
        // insert succeeds the node does not hold the keys, which is why the handler below frees
        // them separately.
        node->insert(0, int64_t(keys.get_ref()));
    }
    catch (...) {
        if (keys.is_attached())
            keys.destroy_tree();
        node->destroy_tree();
        throw;
    }
    return node;
}

NodeRef SearchIndex::create_empty(Allocator& alloc)
{
    // The accessor is gone on return, so the caller has to keep the ref.
    return create_node(alloc, true)->get_ref();
}

void SearchIndex::refresh_accessor_tree() noexcept
{
    // Needs a parent, whose slot must already hold the new ref.
    const NodeRef ref = m_array->get_parent()->get_child_ref(m_array->get_ndx_in_parent());
    m_array->init_from_ref(ref);
}

} // namespace ombix
