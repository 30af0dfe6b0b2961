#ifndef OMBIX_TEST_COLUMN_TEST_UTIL_HPP
#define OMBIX_TEST_COLUMN_TEST_UTIL_HPP

#include "core/array.hpp"
#include "test/core/test_allocator.hpp"

#include <cstdlib>
#include <new>
#include <utility>

namespace ombix::test {

/// Holds a column's root ref the way a table's column-refs node would.
struct RootSlot : ArrayParent {
    NodeRef ref = 0;
    void update_child_ref(size_t, NodeRef new_ref) override { ref = new_ref; }
    NodeRef get_child_ref(size_t) const noexcept override { return ref; }
    std::pair<NodeRef, size_t> get_child_ref_and_index(size_t ndx) const noexcept override { return {0, ndx}; }
};

/// Read-only view of what a `MemoryWriter` wrote, addressed by the writer's
/// refs: the written bytes read back as a file's would be.
class WrittenAllocator : public Allocator {
public:
    explicit WrittenAllocator(const MemoryWriter& out)
        : m_out(out)
    {
        m_baseline = uint64_t(-1);
    }
    void verify() const override {}
    NodeHandle allocate(size_t) override { throw std::bad_alloc(); }
    NodeHandle reallocate(NodeRef, const char*, size_t, size_t) override { throw std::bad_alloc(); }
    void free(NodeRef, const char*) noexcept override { std::abort(); }
    char* translate(NodeRef ref) const noexcept override { return const_cast<char*>(m_out.at(ref)); }

private:
    const MemoryWriter& m_out;
};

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
