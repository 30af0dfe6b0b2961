#ifndef OMBIX_LEAF_SPLIT_HPP
#define OMBIX_LEAF_SPLIT_HPP

#include "core/alloc/alloc.hpp"
#include "core/array/bptree_insert_state.hpp"

#include <algorithm>
#include <cstddef>

namespace ombix::_impl {

/// How a split carries values between a leaf and its new sibling: as copies of
/// the values, which each leaf owns on its own.
struct CopiedValues {
    template <class Leaf>
    static void move_tail(Leaf& leaf, Leaf& fresh, size_t from)
    {
        const size_t n = leaf.size();
        for (size_t j = from; j < n; ++j)
            fresh.add(leaf.get(j));
    }
    template <class Leaf>
    static void put_back(Leaf& leaf, Leaf& fresh)
    {
        const size_t n = fresh.size();
        for (size_t j = 0; j < n; ++j)
            leaf.add(fresh.get(j));
    }
    template <class Leaf>
    static void discard(Leaf& fresh) noexcept
    {
        fresh.destroy_tree();
    }
};

/// As the elements themselves: integers, or refs of nodes that move with them
/// and stay the leaf's until the split is done.
struct MovedElements {
    template <class Leaf>
    static void move_tail(Leaf& leaf, Leaf& fresh, size_t from)
    {
        const size_t n = leaf.Array::size();
        for (size_t j = from; j < n; ++j)
            fresh.Array::insert(j - from, leaf.Array::get(j));
    }
    template <class Leaf>
    static void put_back(Leaf& leaf, Leaf& fresh)
    {
        const size_t n = fresh.Array::size();
        for (size_t j = 0; j < n; ++j)
            leaf.Array::insert(leaf.Array::size(), fresh.Array::get(j));
    }
    template <class Leaf>
    static void discard(Leaf& fresh) noexcept
    {
        fresh.Array::truncate(0); // what the elements refer to is the leaf's
        fresh.destroy_tree();
    }
};

/// Splits the full `leaf` to insert one value at `ndx` (clamped to its size).
/// `fresh` is a new empty leaf of the same kind: it takes the value alone when
/// the value goes at the end, otherwise the values from `ndx` on, after which
/// the leaf is cut back (`cut_back(i)` keeps the first i values) and takes the
/// value (`add_value(leaf)` appends it to a leaf). Fills in `state` and
/// answers the new leaf's ref.
///
/// Should anything fail, the leaf holds what it held and `fresh` is freed: the
/// cut-back leaf keeps its room, so putting the moved values back allocates
/// nothing.
template <class Transfer, class Leaf, class AddValue, class CutBack>
NodeRef split_full_leaf(Leaf& leaf, Leaf& fresh, size_t size, size_t ndx, BpTreeInsertState& state,
                        AddValue&& add_value, CutBack&& cut_back)
{
    size_t i = std::min(ndx, size);
    try {
        if (i == size)
            add_value(fresh);
        else
            Transfer::move_tail(leaf, fresh, i);
    }
    catch (...) {
        Transfer::discard(fresh);
        throw;
    }
    if (i < size) {
        cut_back(i);
        try {
            add_value(leaf);
        }
        catch (...) {
            cut_back(i); // whatever part of the value got in
            Transfer::put_back(leaf, fresh);
            Transfer::discard(fresh);
            throw;
        }
        ++i;
    }
    state.m_split_offset = i;
    state.m_split_size = size + 1;
    return fresh.get_ref();
}

} // namespace ombix::_impl

#endif
