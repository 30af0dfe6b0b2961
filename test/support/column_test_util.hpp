#ifndef OMBIX_TEST_COLUMN_TEST_UTIL_HPP
#define OMBIX_TEST_COLUMN_TEST_UTIL_HPP

#include "core/alloc/alloc_slab.hpp"
#include "core/array/array.hpp"
#include "test/support/test_allocator.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

namespace ombix::test {

/// Turns the last child slot of a tree's inner root to a copy of that child
/// (the tree's last leaf), so that a change that descends from the root lands
/// in the copy while one made through a kept path to the leaf lands in the
/// leaf itself. Works through the tree's own root accessor `root`; the copy is
/// left to the allocator's end.
class DecoyLastLeaf {
public:
    /// Makes the copy; the root is widened for its ref now, if it must be, and
    /// not when the copy goes in.
    explicit DecoyLastLeaf(Array& root)
        : m_root(root)
        , m_slot(root.size() - 2)
    {
        Allocator& alloc = root.get_alloc();
        const NodeRef leaf = NodeRef(root.get(m_slot));
        m_decoy = Array::clone_tree({alloc.translate(leaf), leaf}, alloc, alloc).m_ref;
        root.set(m_slot, int64_t(m_decoy));
        root.set(m_slot, int64_t(leaf));
    }
    /// The copy goes in the leaf's slot.
    void aim()
    {
        m_leaf = NodeRef(m_root.get(m_slot));
        m_root.set(m_slot, int64_t(m_decoy));
    }
    /// The leaf goes back, unless a change moved it (its new ref is in the slot then).
    void restore()
    {
        if (NodeRef(m_root.get(m_slot)) == m_decoy)
            m_root.set(m_slot, int64_t(m_leaf));
    }

private:
    Array& m_root;
    const size_t m_slot;
    NodeRef m_leaf = 0, m_decoy = 0;
};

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

/// Every node of the tree under `ref` in pre-order: its size, and for an
/// inner node the elements that are not child refs (the form word or the
/// offsets, and the total). Trees of the same layout give equal lists.
inline void tree_layout(const Allocator& alloc, NodeRef ref, std::vector<int64_t>& out)
{
    const char* h = alloc.translate(ref);
    const size_t n = NodeHeader::get_size(h);
    out.push_back(int64_t(n));
    if (!NodeHeader::get_is_inner_bptree_node(h))
        return;
    const int64_t first = Array::get_from_header(h, 0);
    if (first & 1) {
        out.push_back(first);
    }
    else {
        const char* off = alloc.translate(NodeRef(first));
        for (size_t i = 0; i < NodeHeader::get_size(off); ++i)
            out.push_back(Array::get_from_header(off, i));
    }
    out.push_back(Array::get_from_header(h, n - 1));
    for (size_t i = 1; i + 1 < n; ++i)
        tree_layout(alloc, NodeRef(Array::get_from_header(h, i)), out);
}

inline std::vector<int64_t> tree_layout(const Allocator& alloc, NodeRef ref)
{
    std::vector<int64_t> out;
    tree_layout(alloc, ref, out);
    return out;
}

/// The row operations of the column differential tests that keep no value:
/// for `kind` below 13 an erase of up to 3 rows (`grow`) or 200, below 15 a
/// move of the last row over a random one, else a swap; applied to the column
/// and to its model alike. `model` must not be empty.
template <class Col, class Model, class Rng>
void erase_move_or_swap_rows(Col& col, Model& model, Rng& rng, unsigned kind, bool grow)
{
    const size_t n = model.size();
    if (kind < 13) {
        const size_t row = rng() % n;
        const size_t count = std::min(n - row, size_t(1 + rng() % (grow ? 3 : 200)));
        col.erase_rows(row, count, n, false);
        model.erase(model.begin() + row, model.begin() + row + count);
    }
    else if (kind < 15) {
        const size_t row = rng() % n;
        col.move_last_row_over(row, n, false);
        model[row] = model.back();
        model.pop_back();
    }
    else {
        const size_t a = rng() % n, b = rng() % n;
        col.swap_rows(a, b);
        std::swap(model[a], model[b]);
    }
}

} // namespace ombix::test

#endif
