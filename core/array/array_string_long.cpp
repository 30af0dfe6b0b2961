#include "core/array/array_string_long.hpp"

#include "core/array/leaf_slice.hpp"
#include "core/array/leaf_split.hpp"

#include <cstring>

namespace ombix {

NodeHandle ArrayStringLong::create(size_t size, Allocator& alloc, bool nullable)
{
    ArrayStringLong leaf(alloc, nullable);
    leaf.init_from_node(create_top(0, nullable, 0, alloc));
    try {
        for (size_t i = 0; i < size; ++i)
            leaf.add(StringData());
    }
    catch (...) {
        leaf.destroy_tree();
        throw;
    }
    return {leaf.get_header(), leaf.get_ref()};
}

void ArrayStringLong::init_from_node(NodeHandle node)
{
    Array::init_from_node(node);
    attach_children(m_nullable);
}

StringData ArrayStringLong::get(size_t ndx) const
{
    if (is_null(ndx))
        return StringData();
    const auto [begin, end] = stored_range(ndx, 1);
    return StringData(m_blob.get(begin), end - begin - 1);
}

StringData ArrayStringLong::get_from_header(const char* header, size_t ndx, Allocator& alloc,
                                            bool nullable)
{
    int64_t offsets_ref, blob_ref, nulls_ref;
    if (nullable) {
        if (NodeHeader::get_size(header) < 3)
            alloc.report_damage("Leaf of strings without its children");
        Array::read_triple_from_header(header, 0, offsets_ref, blob_ref, nulls_ref);
        const char* nulls = alloc.translate(NodeRef(nulls_ref));
        if (ndx >= NodeHeader::get_size(nulls))
            alloc.report_damage("Leaf of strings whose null flags disagree with its size");
        if (Array::get_from_header(nulls, ndx) == 0)
            return StringData();
    }
    else {
        if (NodeHeader::get_size(header) < 2)
            alloc.report_damage("Leaf of strings without its children");
        const auto refs = Array::read_pair_from_header(header, 0);
        offsets_ref = refs.first;
        blob_ref = refs.second;
    }
    const BinaryData stored =
        stored_from_header(alloc.translate(NodeRef(offsets_ref)), alloc.translate(NodeRef(blob_ref)), ndx, 1,
                           alloc);
    return StringData(stored.data(), stored.size() - 1);
}

void ArrayStringLong::insert(size_t ndx, StringData value)
{
    insert_bytes(ndx, value.data(), value.size(), true);
    if (m_nullable)
        m_nulls.insert(ndx, value.is_null() ? 0 : 1);
}

void ArrayStringLong::set(size_t ndx, StringData value)
{
    replace_bytes(ndx, value.data(), value.size(), true);
    if (m_nullable)
        m_nulls.set(ndx, value.is_null() ? 0 : 1);
}

void ArrayStringLong::erase(size_t ndx)
{
    erase_bytes(ndx);
    if (m_nullable)
        m_nulls.erase(ndx);
}

size_t ArrayStringLong::find_first(StringData value, size_t begin, size_t end) const
{
    if (end == npos)
        end = size();
    const size_t n = value.size();
    for (size_t i = begin; i < end; ++i) {
        const StringData v = get(i);
        if (v.size() == n && v.is_null() == value.is_null() && (n == 0 || std::memcmp(v.data(), value.data(), n) == 0))
            return i;
    }
    return npos;
}

NodeRef ArrayStringLong::leaf_insert_or_split(size_t ndx, StringData value, BpTreeInsertState& state)
{
    const size_t n = size();
    if (n < max_leaf_size) {
        insert(std::min(ndx, n), value);
        return 0;
    }
    ArrayStringLong fresh(*m_alloc, m_nullable);
    fresh.create();
    return _impl::split_full_leaf<_impl::CopiedValues>(
        *this, fresh, n, ndx, state, [&](ArrayStringLong& to) { to.add(value); },
        [&](size_t i) { cut_back(i, m_nullable); });
}

NodeHandle ArrayStringLong::slice(size_t offset, size_t count, Allocator& target) const
{
    ArrayStringLong copy(target, m_nullable);
    copy.create();
    return _impl::copy_leaf_slice(*this, copy, offset, count);
}

} // namespace ombix
