#ifndef OMBIX_TEST_COLUMN_TEST_UTIL_HPP
#define OMBIX_TEST_COLUMN_TEST_UTIL_HPP

#include "core/alloc_slab.hpp"
#include "core/array.hpp"
#include "test/core/test_allocator.hpp"

#include <cstring>
#include <utility>

namespace ombix::test {

/// Holds a column's root ref the way a table's column-refs node would.
struct RootSlot : ArrayParent {
    NodeRef ref = 0;
    void update_child_ref(size_t, NodeRef new_ref) override { ref = new_ref; }
    NodeRef get_child_ref(size_t) const noexcept override { return ref; }
    std::pair<NodeRef, size_t> get_child_ref_and_index(size_t ndx) const noexcept override { return {0, ndx}; }
};

/// Turns what a `MemoryWriter` wrote into a database image whose top ref is
/// `ref` and attaches `alloc` to it, as a file written by a commit would be
/// attached; every node read back is then read-only.
inline NodeRef attach_written(MemoryWriter& out, NodeRef ref, SlabAlloc& alloc)
{
    SlabAlloc::Header h{};
    h.m_top_ref[0] = ref;
    std::memcpy(h.m_mnemonic, "Q-NX", 4);
    h.m_file_format[0] = 9;
    std::memcpy(out.m_buffer.data(), &h, sizeof h);
    return alloc.attach_buffer(out.m_buffer.data(), out.m_buffer.size());
}

/// Height of the tree under `ref` (1 for a leaf root) and its leaf count.
inline std::pair<size_t, size_t> tree_shape(const Allocator& alloc, NodeRef ref)
{
    const char* h = alloc.translate(ref);
    if (!NodeHeader::get_is_inner_bptree_node(h))
        return {1, 1};
    size_t height = 0, leaves = 0;
    for (size_t i = 1; i + 1 < NodeHeader::get_size(h); ++i) {
        auto sub = tree_shape(alloc, NodeRef(Array::get_from_header(h, i)));
        height = sub.first + 1;
        leaves += sub.second;
    }
    return {height, leaves};
}

} // namespace ombix::test

#endif
