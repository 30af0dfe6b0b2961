#ifndef OMBIX_LEAF_SLICE_HPP
#define OMBIX_LEAF_SLICE_HPP

#include "core/alloc/alloc.hpp"

#include <cstddef>

namespace ombix::_impl {

/// Appends values [offset, offset + count) of `from` to `copy`, a new empty
/// leaf of the same kind, and answers the copy's node. Should an append fail,
/// the copy is freed.
template <class Leaf>
NodeHandle copy_leaf_slice(const Leaf& from, Leaf& copy, size_t offset, size_t count)
{
    try {
        for (size_t i = 0; i < count; ++i)
            copy.add(from.get(offset + i));
    }
    catch (...) {
        copy.destroy_tree();
        throw;
    }
    return {copy.get_header(), copy.get_ref()};
}

} // namespace ombix::_impl

#endif
