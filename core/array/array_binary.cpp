/*
 * Adds nullness to a leaf of byte strings whose values are ranges within a blob. The base class
 * moves the bytes; insert, set and erase then make the matching change at the same index in
 * m_nulls, if the leaf has null flags, so that both stay aligned. An accessor must be attached
 * with init_from_node before use, while get_from_header reads a value straight from the node
 * headers.
 */
#include "core/array/array_binary.hpp"

#include "core/array/leaf_slice.hpp"
#include "core/array/leaf_split.hpp"
#include "core/exceptions.hpp"

namespace ombix {

NodeHandle ArrayBinary::create(size_t size, Allocator& alloc, BinaryData default_value)
{
    // Only whether the default is null matters; its bytes are not stored.
    return create_top(size, true, default_value.is_null() ? 1 : 0, alloc);
}

void ArrayBinary::init_from_node(NodeHandle node)
{
    Array::init_from_node(node);
    // Must follow the base call, because is_nullable reads the m_size set there.
    attach_children(is_nullable());
}

BinaryData ArrayBinary::get(size_t ndx) const
{
    if (is_null(ndx))
        return BinaryData();
    const auto [begin, end] = stored_range(ndx, 0);
    return BinaryData(m_blob.get(begin), end - begin);
}

BinaryData ArrayBinary::get_from_header(const char* header, size_t ndx, Allocator& alloc)
{
    if (NodeHeader::get_size(header) == 3) {
        const char* nulls = alloc.translate(NodeRef(Array::get_from_header(header, 2)));
        // The flags are a separate node with its own size, so the index is checked against that
        // before a flag is read.
        if (ndx >= NodeHeader::get_size(nulls))
            alloc.report_damage("Leaf of binaries whose null flags disagree with its size");
        if (Array::get_from_header(nulls, ndx))
            return BinaryData();
    }
    else if (NodeHeader::get_size(header) < 2) {
        alloc.report_damage("Leaf of binaries without its children");
    }
    const auto refs = Array::read_pair_from_header(header, 0);
    return stored_from_header(alloc.translate(NodeRef(refs.first)), alloc.translate(NodeRef(refs.second)), ndx,
                              0, alloc);
}

void ArrayBinary::check_null(BinaryData value) const
{
    if (value.is_null() && !is_nullable())
        throw LogicError(LogicError::column_not_nullable);
}

void ArrayBinary::insert(size_t ndx, BinaryData value, bool add_zero)
{
    check_null(value);
    // A null passes no bytes and drops add_zero, so it takes up no space in the blob; an empty
    // value with add_zero still stores its zero byte.
    if (value.is_null())
        insert_bytes(ndx, nullptr, 0, false);
    else
        insert_bytes(ndx, value.data(), value.size(), add_zero);
    if (is_nullable())
        m_nulls.insert(ndx, value.is_null() ? 1 : 0);
}

void ArrayBinary::set(size_t ndx, BinaryData value, bool add_zero)
{
    check_null(value);
    if (value.is_null())
        replace_bytes(ndx, nullptr, 0, false);
    else
        replace_bytes(ndx, value.data(), value.size(), add_zero);
    if (is_nullable())
        m_nulls.set(ndx, value.is_null() ? 1 : 0);
}

void ArrayBinary::erase(size_t ndx)
{
    erase_bytes(ndx);
    if (is_nullable())
        m_nulls.erase(ndx);
}

NodeRef ArrayBinary::leaf_insert_or_split(size_t ndx, BinaryData value, bool add_zero, BpTreeInsertState& state)
{
    const size_t n = size();
    if (n < max_leaf_size) {
        insert(std::min(ndx, n), value, add_zero);
        return 0;
    }
    // Done before the new leaf exists, since a throw after that point would leave it allocated
    // with no owner. The branch above relies on the same check inside insert.
    check_null(value);
    ArrayBinary fresh(*m_alloc);
    // create makes three children, so splitting a two-child leaf still gives a nullable new leaf.
    fresh.init_from_node(create(0, *m_alloc));
    // Moved values carry their stored bytes as they are.
    return _impl::split_full_leaf<_impl::CopiedValues>(
        *this, fresh, n, ndx, state, [&](ArrayBinary& to) { to.add(value, add_zero); },
        [&](size_t i) { cut_back(i, is_nullable()); });
}

NodeHandle ArrayBinary::slice(size_t offset, size_t count, Allocator& target) const
{
    ArrayBinary copy(target);
    copy.init_from_node(create(0, target));
    return _impl::copy_leaf_slice(*this, copy, offset, count);
}

} // namespace ombix
