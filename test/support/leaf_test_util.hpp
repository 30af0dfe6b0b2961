#ifndef OMBIX_TEST_LEAF_TEST_UTIL_HPP
#define OMBIX_TEST_LEAF_TEST_UTIL_HPP

#include "core/alloc/alloc.hpp"
#include "core/alloc/node_header.hpp"
#include "core/array/bptree_insert_state.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace ombix::test {

/// Flags, size and payload of a node: every byte that belongs to the file
/// format, without the capacity (which depends on allocation history) and
/// with the unused bits after the last sub-byte element cleared.
inline std::vector<uint8_t> node_bytes(const char* header)
{
    const auto type = NodeHeader::get_width_type(header);
    const size_t size = NodeHeader::get_size(header);
    const size_t width = NodeHeader::get_width(header);
    const size_t payload = NodeHeader::payload_size(type, size, width);
    std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(header) + 4,
                               reinterpret_cast<const uint8_t*>(header) + NodeHeader::header_size + payload);
    const size_t used_bits = (size * width) % 8;
    if (type == NodeHeader::WidthType::bit_count && used_bits)
        bytes.back() &= uint8_t((1u << used_bits) - 1);
    return bytes;
}

/// Forwards to the default allocator but counts every node as read-only, so
/// that an accessor on it must copy before any change.
class FrozenAllocator : public Allocator {
public:
    FrozenAllocator() noexcept
    {
        m_baseline = ~uint64_t(0);
    }
    void verify() const override {}
    NodeHandle allocate(size_t size) override
    {
        return Allocator::default_instance().allocate(size);
    }
    NodeHandle reallocate(NodeRef ref, const char* addr, size_t old_size, size_t new_size) override
    {
        return Allocator::default_instance().reallocate(ref, addr, old_size, new_size);
    }
    void free(NodeRef ref, const char* addr) noexcept override
    {
        Allocator::default_instance().free(ref, addr);
    }
    char* translate(NodeRef ref) const noexcept override
    {
        return Allocator::default_instance().translate(ref);
    }
};

/// Drives a chain of leaves the way a B+tree does (insertions through the
/// leaf step, new leaves linked in after the one that split) next to a plain
/// vector, and compares them. `Ops` knows one leaf kind:
///   Value; NodeRef create(); void destroy(NodeRef); size_t size(NodeRef);
///   Value get(NodeRef, size_t); NodeRef insert_or_split(NodeRef&, size_t, const Value&, BpTreeInsertState&);
///   void set(NodeRef&, size_t, const Value&); bool can_erase; void erase(NodeRef&, size_t);
///   Value random_value(std::mt19937&).
template <class Ops>
void run_leaf_differential(Ops& ops, unsigned seed, size_t n_ops)
{
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::vector<typename Ops::Value> model;
    std::vector<NodeRef> leaves{ops.create()};
    size_t splits = 0;

    auto locate = [&](size_t g, size_t& k) {
        k = 0;
        while (k + 1 < leaves.size() && g >= ops.size(leaves[k])) {
            g -= ops.size(leaves[k]);
            ++k;
        }
        return g;
    };
    auto verify = [&] {
        size_t g = 0;
        for (NodeRef leaf : leaves) {
            const size_t n = ops.size(leaf);
            for (size_t i = 0; i < n; ++i, ++g) {
                ASSERT_LT(g, model.size());
                ASSERT_EQ(ops.get(leaf, i), model[g]) << "at " << g;
            }
        }
        ASSERT_EQ(g, model.size());
    };

    for (size_t op = 0; op < n_ops; ++op) {
        const unsigned kind = rng() % 10;
        if (model.empty() || kind < 6) {
            const size_t g = rng() % (model.size() + 1);
            const auto value = ops.random_value(rng);
            size_t k;
            size_t local = locate(g, k);
            const size_t old_size = ops.size(leaves[k]);
            if (local == old_size && rng() % 2)
                local = size_t(-1); // "append" as the tree says it
            BpTreeInsertState state;
            const NodeRef fresh = ops.insert_or_split(leaves[k], local, value, state);
            if (fresh) {
                ++splits;
                ASSERT_EQ(old_size, 1000u);
                ASSERT_EQ(state.m_split_size, old_size + 1);
                ASSERT_EQ(state.m_split_offset, ops.size(leaves[k]));
                ASSERT_EQ(ops.size(leaves[k]) + ops.size(fresh), old_size + 1);
                leaves.insert(leaves.begin() + k + 1, fresh);
            }
            model.insert(model.begin() + g, value);
        }
        else if (kind < 9 || !ops.can_erase) {
            const size_t g = rng() % model.size();
            const auto value = ops.random_value(rng);
            size_t k;
            const size_t local = locate(g, k);
            if (local >= ops.size(leaves[k]))
                continue; // an emptied last leaf
            ops.set(leaves[k], local, value);
            model[g] = value;
        }
        else {
            const size_t g = rng() % model.size();
            size_t k;
            const size_t local = locate(g, k);
            if (local >= ops.size(leaves[k]))
                continue;
            ops.erase(leaves[k], local);
            model.erase(model.begin() + g);
        }
        if (op % 256 == 0)
            verify();
        if (::testing::Test::HasFatalFailure())
            break;
    }
    verify();
    EXPECT_GT(splits, 0u) << "the run never reached a full leaf";
    for (NodeRef leaf : leaves)
        ops.destroy(leaf);
}

inline unsigned test_seed()
{
    return std::random_device{}();
}

} // namespace ombix::test

#endif
