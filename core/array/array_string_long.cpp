/*
 * Keeps longer strings in one shared blob, with a child array of end offsets and, in a nullable
 * leaf, a third child of flags where 0 means null. String i runs from the end of string i - 1 to
 * its own end, including one trailing zero byte. Edits change offsets and blob together and then
 * the flags, so that all children stay aligned by index. `get_from_header` follows the same layout
 * from a raw node header, without building an accessor.
 */
#include "core/array/array_string_long.hpp"

#include "core/array/array_direct.hpp"
#include "core/array/leaf_slice.hpp"
#include "core/array/leaf_split.hpp"

#include <cstring>

namespace ombix {

NodeHandle ArrayStringLong::create(size_t size, Allocator& alloc, bool nullable)
{
    ArrayStringLong leaf(alloc, nullable);
    leaf.init_from_node(create_top(0, nullable, 0, alloc));
    try {
        // A default `StringData` becomes null in a nullable leaf and an empty string otherwise.
        for (size_t i = 0; i < size; ++i)
            leaf.add(StringData());
    }
    catch (...) {
        // Adding may fail halfway; the partly built tree is freed before the exception goes on,
        // since no caller has its ref yet.
        leaf.destroy_tree();
        throw;
    }
    return {leaf.get_header(), leaf.get_ref()};
}

void ArrayStringLong::init_from_node(NodeHandle node)
{
    Array::init_from_node(node);
    // The children are found through refs in the top node, so that node has to be attached first.
    attach_children(m_nullable);
}

StringData ArrayStringLong::get(size_t ndx) const
{
    if (is_null(ndx))
        return StringData();
    // With end offsets 4 and 5, string 0 occupies bytes 0 to 3 and has length 3, and string 1
    // occupies byte 4 alone and is empty.
    const auto [begin, end] = stored_range(ndx, 1);
    return StringData(m_blob.get(begin), end - begin - 1);
}

StringData ArrayStringLong::get_from_header(const char* header, size_t ndx, Allocator& alloc,
                                            bool nullable)
{
    // A random row's read costs a few dozen instructions besides the two or
    // three translates: each node's width is switched on once, inline, and
    // every ref, size and offset is still checked before it is used.
    if (NodeHeader::get_size(header) < (nullable ? 3u : 2u))
        alloc.report_damage("Leaf of strings without its children");
    const char* refs = header + NodeHeader::header_size;
    int64_t offsets_ref = 0, blob_ref = 0, nulls_ref = 0;
    dispatch_width(NodeHeader::get_width(header), [&](auto w) {
        constexpr size_t W = decltype(w)::value;
        offsets_ref = get_direct<W>(refs, 0);
        blob_ref = get_direct<W>(refs, 1);
        if (nullable)
            nulls_ref = get_direct<W>(refs, 2);
    });
    // Flags are consulted first, so a null row is answered without translating the offsets or the
    // blob.
    if (nullable) {
        const char* nulls = alloc.translate(NodeRef(nulls_ref));
        if (ndx >= NodeHeader::get_size(nulls))
            alloc.report_damage("Leaf of strings whose null flags disagree with its size");
        const char* flags = nulls + NodeHeader::header_size;
        const bool is_null = dispatch_width(NodeHeader::get_width(nulls), [&](auto w) {
            return get_direct<decltype(w)::value>(flags, ndx) == 0;
        });
        if (is_null)
            return StringData();
    }
    const char* offsets = alloc.translate(NodeRef(offsets_ref));
    if (ndx >= NodeHeader::get_size(offsets))
        alloc.report_damage("Leaf of strings or binaries shorter than its parent says");
    const char* ends = offsets + NodeHeader::header_size;
    // String 0 has no predecessor, so its start stays 0. A negative stored offset turns into a
    // huge `size_t` here and is caught by the range checks below.
    size_t begin = 0, end = 0;
    dispatch_width(NodeHeader::get_width(offsets), [&](auto w) {
        constexpr size_t W = decltype(w)::value;
        if (ndx != 0)
            begin = size_t(get_direct<W>(ends, ndx - 1));
        end = size_t(get_direct<W>(ends, ndx));
    });
    const char* blob = alloc.translate(NodeRef(blob_ref));
    // A stored string holds at least its zero byte.
    if (!ArrayBlob::holds_bytes(blob) || end > NodeHeader::get_size(blob) || end <= begin)
        alloc.report_damage("Bad offsets in a leaf of strings or binaries");
    return StringData(blob + NodeHeader::header_size + begin, end - begin - 1);
}

void ArrayStringLong::insert(size_t ndx, StringData value)
{
    insert_bytes(ndx, value.data(), value.size(), true);
    // A null also takes an entry among the offsets, as an empty value; the flag is what tells the
    // two apart. Omitting this step would shift the flags of all later strings.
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
    // The flag must go as well, or later strings would take over their left neighbour's nullness.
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
        // Length and nullness are compared first, so null and empty stay distinct, and `memcmp` is
        // skipped when there are no bytes to compare.
        if (v.size() == n && v.is_null() == value.is_null() && (n == 0 || std::memcmp(v.data(), value.data(), n) == 0))
            return i;
    }
    return npos;
}

NodeRef ArrayStringLong::leaf_insert_or_split(size_t ndx, StringData value, BpTreeInsertState& state)
{
    const size_t n = size();
    if (n < max_leaf_size) {
        // The clamp turns an index past the end into an append.
        insert(std::min(ndx, n), value);
        return 0;
    }
    ArrayStringLong fresh(*m_alloc, m_nullable);
    fresh.create();
    // When this leaf is cut back, `cut_back` is told whether there are null flags to shorten too.
    return _impl::split_full_leaf<_impl::CopiedValues>(
        *this, fresh, n, ndx, state, [&](ArrayStringLong& to) { to.add(value); },
        [&](size_t i) { cut_back(i, m_nullable); });
}

NodeHandle ArrayStringLong::slice(size_t offset, size_t count, Allocator& target) const
{
    // The copy takes over this leaf's nullability, so nulls can be carried across as nulls.
    ArrayStringLong copy(target, m_nullable);
    copy.create();
    return _impl::copy_leaf_slice(*this, copy, offset, count);
}

} // namespace ombix
