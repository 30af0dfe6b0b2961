/*
 * Edits leaves that pack variable-length values into one blob, located by cumulative end offsets,
 * so a change of bytes in the blob is paired with a shift of the offsets behind it. create_top
 * builds the nodes, and attach_children must bind the accessors before the editing calls, which
 * work through them. Inserting, replacing and erasing leave the null flags to the caller; cut_back
 * can trim them too. stored_from_header reads a value from node headers alone, with no accessor
 * attached.
 */
#include "core/array/array_blob_leaf.hpp"

namespace ombix {

NodeHandle ArrayBlobLeafBase::create_top(size_t size, bool with_nulls, int64_t flag, Allocator& alloc)
{
    Array top(alloc);
    top.create(NodeType::has_refs);
    // Until its ref is in `top` a child belongs to no tree, so a failed insert frees it here; once
    // inserted, it is reached by the destroy_tree below.
    auto add_child = [&](NodeHandle child) {
        try {
            top.insert(top.size(), int64_t(child.m_ref));
        }
        catch (...) {
            alloc.free(child.m_ref, child.m_addr);
            throw;
        }
    };
    try {
        add_child(Array::create_node(NodeType::plain, false, WidthType::bit_count, size, 0, alloc));
        add_child(ArrayBlob::create_node(alloc));
        if (with_nulls)
            add_child(Array::create_node(NodeType::plain, false, WidthType::bit_count, size, flag, alloc));
    }
    catch (...) {
        top.destroy_tree();
        throw;
    }
    return {top.get_header(), top.get_ref()};
}

// Offsets are checked as values are read (`stored_range`); here only what
// costs nothing: the children exist and the flags cover every value.
void ArrayBlobLeafBase::attach_children(bool with_nulls)
{
    // Qualified because the class's own size() counts values through m_offsets, which is not
    // attached yet.
    if (Array::size() < (with_nulls ? 3u : 2u))
        m_alloc->report_damage("Leaf of strings or binaries without its children");
    m_offsets.init_from_ref(NodeRef(Array::get(0)));
    m_blob.init_from_ref(NodeRef(Array::get(1)));
    // The offsets index the payload directly, whereas a big blob's payload is refs, so only a
    // small blob can serve.
    if (m_blob.is_big() || m_blob.size() > ArrayBlob::max_small_size || !ArrayBlob::holds_bytes(m_blob.get_header()))
        m_alloc->report_damage("Leaf of strings or binaries with a bad blob");
    if (with_nulls) {
        m_nulls.init_from_ref(NodeRef(Array::get(2)));
        if (m_nulls.size() != m_offsets.size())
            m_alloc->report_damage("Leaf of strings or binaries whose null flags disagree with its size");
    }
}

void ArrayBlobLeafBase::report_bad_offsets() const
{
    m_alloc->report_damage("Bad offsets in a leaf of strings or binaries");
}

void ArrayBlobLeafBase::shift_offsets(size_t from, int64_t diff)
{
    m_offsets.adjust(from, diff);
}

void ArrayBlobLeafBase::insert_bytes(size_t ndx, const char* data, size_t size, bool add_zero)
{
    // For `ndx` equal to the size this is the last end offset, which makes the insert an append.
    const size_t pos = begin_of(ndx);
    if (pos > m_blob.size())
        report_bad_offsets();
    const size_t stored = size + (add_zero ? 1 : 0);
    // Values are read straight from the payload: the blob must stay small.
    OMBIX_ASSERT(stored <= ArrayBlob::max_small_size - m_blob.size());
    if (stored)
        m_blob.replace(pos, pos, data, size, add_zero);
    // The new entry is already final, so the shift starts after it. Inserting 2 bytes as value 1
    // into offsets 3, 5: pos is 3, the entry 5 gives 3, 5, 5, and the shift gives 3, 5, 7.
    m_offsets.insert(ndx, int64_t(pos + stored));
    shift_offsets(ndx + 1, int64_t(stored));
}

void ArrayBlobLeafBase::replace_bytes(size_t ndx, const char* data, size_t size, bool add_zero)
{
    const auto [begin, end] = stored_range(ndx, 0);
    const size_t stored = size + (add_zero ? 1 : 0);
    // The old bytes leave as the new ones arrive, so they count as room; stored_range has ensured
    // that neither subtraction wraps.
    OMBIX_ASSERT(stored <= ArrayBlob::max_small_size - (m_blob.size() - (end - begin)));
    m_blob.replace(begin, end, data, size, add_zero);
    // Starts at `ndx` itself, whose end moves while its begin, kept in the entry before, does not.
    // Signed, as the value may shrink.
    shift_offsets(ndx, int64_t(stored) - int64_t(end - begin));
}

void ArrayBlobLeafBase::erase_bytes(size_t ndx)
{
    // The range must be read before its offset is erased. Erasing value 1 from offsets 3, 5, 9
    // leaves 3, 9, then shifting by -2 gives 3, 7.
    const auto [begin, end] = stored_range(ndx, 0);
    if (end > begin)
        m_blob.replace(begin, end, nullptr, 0, false);
    m_offsets.erase(ndx);
    shift_offsets(ndx, -int64_t(end - begin));
}

void ArrayBlobLeafBase::cut_back(size_t ndx, bool with_nulls)
{
    const size_t bytes = begin_of(ndx);
    m_offsets.truncate(ndx);
    if (with_nulls)
        m_nulls.truncate(ndx);
    m_blob.truncate(bytes);
}

BinaryData ArrayBlobLeafBase::stored_from_header(const char* offsets_header, const char* blob_header,
                                                 size_t ndx, size_t min_size, Allocator& alloc)
{
    if (ndx >= NodeHeader::get_size(offsets_header))
        alloc.report_damage("Leaf of strings or binaries shorter than its parent says");
    size_t begin = 0, end;
    if (ndx == 0) {
        end = size_t(Array::get_from_header(offsets_header, 0));
    }
    else {
        const auto pair = Array::read_pair_from_header(offsets_header, ndx - 1);
        begin = size_t(pair.first);
        end = size_t(pair.second);
    }
    // A negative offset became a huge size_t and fails these tests; order is tested before the
    // subtraction, which could otherwise wrap.
    if (!ArrayBlob::holds_bytes(blob_header) || end > NodeHeader::get_size(blob_header) || end < begin || end - begin < min_size)
        alloc.report_damage("Bad offsets in a leaf of strings or binaries");
    return BinaryData(blob_header + NodeHeader::header_size + begin, end - begin);
}

} // namespace ombix
