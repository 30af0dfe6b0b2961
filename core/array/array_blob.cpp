#include "core/array/array_blob.hpp"

#include <algorithm>
#include <cstring>

namespace ombix {

NodeHandle ArrayBlob::create_node(Allocator& alloc)
{
    return Array::create_node(NodeType::plain, false, WidthType::raw_bytes, 0, 0, alloc);
}

void ArrayBlob::create()
{
    init_from_node(create_node(*m_alloc));
}

NodeRef ArrayBlob::create_in_chunks(Allocator& alloc, const char* data, size_t size, bool add_zero,
                                    size_t max_chunk, ChunkCopyObserver* observer)
{
    const size_t total = size + (add_zero ? 1 : 0);
    if (total <= max_chunk) {
        ArrayBlob blob(alloc);
        blob.create();
        try {
            blob.replace_small(0, 0, data, size, add_zero);
        }
        catch (...) {
            blob.destroy_tree();
            throw;
        }
        return blob.get_ref();
    }
    // The chunk refs are elements of a plain array: a blob accessor would size
    // its node for bytes.
    Array big(alloc);
    big.init_from_node(Array::create_node(NodeType::has_refs, true, WidthType::bit_count, 0, 0, alloc));
    try {
        size_t done = 0;
        while (done < total) {
            const size_t n = std::min(max_chunk, total - done);
            const bool zero_here = add_zero && done + n == total;
            ArrayBlob chunk(alloc);
            chunk.create();
            try {
                chunk.replace_small(0, 0, data + done, zero_here ? n - 1 : n, zero_here);
                big.insert(big.size(), int64_t(chunk.get_ref()));
            }
            catch (...) {
                chunk.destroy_tree();
                throw;
            }
            if (observer)
                observer->chunk_copied(done, chunk.get(0), zero_here ? n - 1 : n);
            done += n;
        }
    }
    catch (...) {
        if (observer)
            observer->copy_abandoned();
        big.destroy_tree();
        throw;
    }
    return big.get_ref();
}

NodeRef ArrayBlob::replace(size_t begin, size_t end, const char* data, size_t size, bool add_zero)
{
    if (!is_big())
        return replace_small(begin, end, data, size, add_zero);

    const size_t total = total_size();
    if (begin == total && end == total) {
        append_big(data, size, add_zero);
        return m_ref;
    }
    if (begin == 0 && end == total) {
        // Build the replacement first, so that a failure leaves the old value.
        ArrayBlob fresh(*m_alloc);
        fresh.create();
        try {
            fresh.replace(0, 0, data, size, add_zero);
        }
        catch (...) {
            fresh.destroy_tree();
            throw;
        }
        Array::destroy_tree();
        reattach({fresh.get_header(), fresh.get_ref()});
        return m_ref;
    }
    return m_ref;
}

NodeRef ArrayBlob::replace_small(size_t begin, size_t end, const char* data, size_t size, bool add_zero)
{
    const size_t removed = end - begin;
    const size_t added = size + (add_zero ? 1 : 0);
    const size_t new_size = m_size + added - removed;
    if (new_size > max_small_size) {
        Array big(*m_alloc);
        big.init_from_node(Array::create_node(NodeType::has_refs, true, WidthType::bit_count, 0, 0, *m_alloc));
        try {
            big.insert(0, int64_t(m_ref));
        }
        catch (...) {
            big.destroy_tree();
            throw;
        }
        // The small blob becomes the big blob's first chunk; parent and index
        // in parent stay, and the caller stores the returned ref.
        reattach({big.get_header(), big.get_ref()});
        return replace(begin, end, data, size, add_zero);
    }

    if (removed == added && is_read_only() && (size == 0 || std::memcmp(m_data + begin, data, size) == 0) &&
        (!add_zero || m_data[begin + size] == 0))
        return m_ref;

    // A read-only blob, which must be copied anyway, is rebuilt in one pass:
    // prefix, new bytes, suffix. Copying it whole first and then shifting the
    // suffix would move most of a leaf's bytes twice for one changed value.
    if (end < m_size && is_read_only()) {
        rebuild_with(begin, end, data, size, add_zero, new_size);
        return m_ref;
    }
    ensure_room(new_size, 1);
    set_width(1);
    if (end < m_size)
        std::memmove(m_data + begin + added, m_data + end, m_size - end);
    if (size)
        std::memcpy(m_data + begin, data, size);
    if (add_zero)
        m_data[begin + size] = 0;
    m_size = new_size;
    return m_ref;
}

void ArrayBlob::rebuild_with(size_t begin, size_t end, const char* data, size_t size, bool add_zero,
                             size_t new_size)
{
    const size_t needed = byte_size_for(new_size, 1);
    // As growing in place would, since the node changes shape.
    m_alloc->bump_layout_version();
    size_t new_cap = (needed + 7) & ~size_t(7);
    // Room for a few more bytes, as a copy-on-write leaves.
    if (new_cap < 0xFFFFBF)
        new_cap += 64;
    const NodeHandle fresh = m_alloc->allocate(new_cap);
    char* const old_header = get_header();
    const NodeRef old_ref = m_ref;
    std::memcpy(fresh.m_addr, old_header, NodeHeader::header_size);
    NodeHeader::set_capacity(fresh.m_addr, new_cap);
    NodeHeader::set_width(fresh.m_addr, 1);
    NodeHeader::set_size(fresh.m_addr, new_size);
    char* const dst = fresh.m_addr + NodeHeader::header_size;
    std::memcpy(dst, m_data, begin);
    if (size)
        std::memcpy(dst + begin, data, size);
    const size_t added = size + (add_zero ? 1 : 0);
    if (add_zero)
        dst[begin + size] = 0;
    std::memcpy(dst + begin + added, m_data + end, m_size - end);

    m_ref = fresh.m_ref;
    m_data = dst;
    set_width(1);
    m_size = new_size;
    m_capacity = element_capacity_for(new_cap, 1);
    if (m_parent)
        m_parent->update_child_ref(m_ndx_in_parent, m_ref);
    m_alloc->free(old_ref, old_header);
}

void ArrayBlob::append_big(const char* data, size_t size, bool add_zero)
{
    // The chunk refs are elements of a plain array: this accessor sizes its
    // node for bytes, and would write refs past the node's end. It follows
    // the list wherever growing moves it, also when an append fails.
    Array refs(*m_alloc);
    refs.init_from_node({get_header(), m_ref});
    struct Follow {
        ArrayBlob& blob;
        Array& refs;
        ~Follow()
        {
            blob.reattach({refs.get_header(), refs.get_ref()});
        }
    } follow{*this, refs};

    const size_t last = refs.size() - 1;
    ArrayBlob chunk(*m_alloc);
    chunk.set_parent(&refs, last);
    chunk.init_from_ref(NodeRef(refs.get(last)));
    // Appending to the last chunk never turns it into a big blob: it takes at
    // most what fits. A zero byte that does not fit goes to the next chunk.
    size_t room = max_small_size - chunk.size();
    size_t n = std::min(room, size);
    bool zero_here = add_zero && n == size && n < room;
    if (n || zero_here)
        chunk.replace_small(chunk.size(), chunk.size(), data, n, zero_here);
    if (zero_here)
        return;
    data += n;
    size -= n;
    while (size || add_zero) {
        n = std::min(max_small_size, size);
        zero_here = add_zero && n == size && n < max_small_size;
        ArrayBlob fresh(*m_alloc);
        fresh.create();
        try {
            fresh.replace_small(0, 0, data, n, zero_here);
            refs.insert(refs.size(), int64_t(fresh.get_ref()));
        }
        catch (...) {
            fresh.destroy_tree();
            throw;
        }
        if (zero_here)
            return;
        data += n;
        size -= n;
    }
}

BinaryData ArrayBlob::read_chunk_at(size_t& pos) const
{
    return read_chunk_at(get_header(), *m_alloc, pos);
}

BinaryData ArrayBlob::read_chunk_at(const char* header, Allocator& alloc, size_t& pos)
{
    size_t chunk = 0, chunk_begin = 0;
    return read_chunk_at(header, alloc, pos, chunk, chunk_begin);
}

BinaryData ArrayBlob::read_chunk_at(const char* header, Allocator& alloc, size_t& pos, size_t& chunk,
                                    size_t& chunk_begin)
{
    if (!NodeHeader::get_context_flag(header)) {
        if (!holds_bytes(header))
            alloc.report_damage("Blob shorter than its size");
        const size_t size = NodeHeader::get_size(header);
        const char* data = header + NodeHeader::header_size;
        const size_t p = pos;
        pos = 0;
        if (p >= size)
            return BinaryData("", 0);
        return BinaryData(data + p, size - p);
    }
    const size_t chunks = NodeHeader::get_size(header);
    // Searching from the first chunk on every call would make an in-order
    // read cost the square of the number of chunks.
    if (pos < chunk_begin || chunk >= chunks)
        chunk = chunk_begin = 0;
    size_t offset = pos - chunk_begin;
    for (size_t i = chunk; i < chunks; ++i) {
        const char* node = alloc.translate(NodeRef(Array::get_from_header(header, i)));
        if (!holds_bytes(node))
            alloc.report_damage("Blob shorter than its size");
        const size_t chunk_size = NodeHeader::get_size(node);
        if (offset < chunk_size) {
            const size_t len = chunk_size - offset;
            chunk = i;
            chunk_begin = pos - offset;
            pos = (i + 1 < chunks) ? pos + len : 0;
            return BinaryData(node + NodeHeader::header_size + offset, len);
        }
        offset -= chunk_size;
    }
    pos = 0;
    return BinaryData("", 0);
}

size_t ArrayBlob::total_size() const
{
    if (!is_big())
        return m_size;
    size_t total = 0;
    for (size_t i = 0; i < m_size; ++i)
        total += NodeHeader::get_size(m_alloc->translate(NodeRef(Array::get(i))));
    return total;
}

} // namespace ombix
