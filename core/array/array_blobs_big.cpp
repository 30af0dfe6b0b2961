/*
 * Keeps each value in its own blob and only refs in the leaf, so leaf edits move refs while other
 * values' bytes stay put. write_blob makes a blob that no leaf owns until its ref is stored, and
 * insert and set destroy it when that store fails. When a value is dropped the order is reversed:
 * the leaf is changed first and the old blob freed after, so a failure in between cannot leave a
 * ref to freed memory. Searches and reads follow the refs, going chunk by chunk where a blob is
 * big.
 */
#include "core/array/array_blobs_big.hpp"

#include "core/array/leaf_split.hpp"

#include <algorithm>
#include <cstring>

namespace ombix {

namespace {

/// Whether the big blob at `header` holds `stored` bytes that start with the
/// bytes of `value`, compared chunk by chunk.
bool big_blob_matches(const char* header, Allocator& alloc, BinaryData value, size_t stored)
{
    // The total comes from the chunk headers alone, so a blob of the wrong length is rejected
    // before its content is compared.
    size_t total = 0;
    const size_t chunks = NodeHeader::get_size(header);
    for (size_t k = 0; k < chunks; ++k)
        total += NodeHeader::get_size(alloc.translate(NodeRef(Array::get_from_header(header, k))));
    if (total != stored)
        return false;
    // Only the value's own bytes are compared; a trailing zero byte was counted in the total. A
    // 5-byte value stored as 6 bytes in chunks of 4 and 2 compares 4 bytes, then min(2, 1) = 1.
    size_t pos = 0;
    size_t done = 0;
    while (done < value.size()) {
        const BinaryData piece = ArrayBlob::read_chunk_at(header, alloc, pos);
        const size_t n = std::min(piece.size(), value.size() - done);
        // An empty piece would make no progress, so it ends the loop as a mismatch.
        if (n == 0 || std::memcmp(piece.data(), value.data() + done, n) != 0)
            return false;
        done += n;
    }
    return true;
}

} // namespace

NodeHandle ArrayBigBlobs::create_node(Allocator& alloc)
{
    return Array::create_node(NodeType::has_refs, true, WidthType::bit_count, 0, 0, alloc);
}

void ArrayBigBlobs::create()
{
    init_from_node(create_node(*m_alloc));
}

NodeRef ArrayBigBlobs::write_blob(BinaryData value, bool add_zero, size_t max_chunk, ChunkCopyObserver* observer)
{
    if (value.is_null())
        return 0;
    // `observer` is used on this path only; with the default bound the blob is filled through
    // replace instead.
    if (max_chunk < ArrayBlob::max_small_size)
        return ArrayBlob::create_in_chunks(*m_alloc, value.data(), value.size(), add_zero, max_chunk, observer);
    ArrayBlob blob(*m_alloc);
    blob.create();
    try {
        // `blob` has no parent, so the returned ref is the only record passed on of where the node
        // ended up.
        return blob.replace(0, 0, value.data(), value.size(), add_zero);
    }
    catch (...) {
        blob.destroy_tree();
        throw;
    }
}

void ArrayBigBlobs::insert(size_t ndx, BinaryData value, bool add_zero, size_t max_chunk,
                           ChunkCopyObserver* observer)
{
    // Written before the leaf is touched: if this throws, the leaf still has its old elements.
    const NodeRef ref = write_blob(value, add_zero, max_chunk, observer);
    try {
        Array::insert(ndx, int64_t(ref));
    }
    catch (...) {
        // The observer has seen these chunks, so it must hear of their end before they are freed.
        if (observer)
            observer->copy_abandoned();
        if (ref) {
            Array blob(*m_alloc);
            blob.init_from_ref(ref);
            blob.destroy_tree();
        }
        throw;
    }
}

// Takes one of four paths: a fresh blob when the old element is null or chunks are bounded,
// nothing when null stays null, freeing the blob when the value becomes null, and otherwise a
// rewrite through the existing blob.
void ArrayBigBlobs::set(size_t ndx, BinaryData value, bool add_zero, size_t max_chunk)
{
    const NodeRef ref = NodeRef(Array::get(ndx));
    // A value in bounded chunks is written afresh: growing the old blob in
    // place could make one chunk of any size.
    if (!value.is_null() && (ref == 0 || max_chunk < ArrayBlob::max_small_size)) {
        const NodeRef fresh = write_blob(value, add_zero, max_chunk, nullptr);
        try {
            Array::set(ndx, int64_t(fresh)); // may copy this leaf; do it before the old blob is gone
        }
        catch (...) {
            // The element still names the old blob, so only the fresh one is freed and the old
            // value stays.
            Array blob(*m_alloc);
            blob.init_from_ref(fresh);
            blob.destroy_tree();
            throw;
        }
        if (ref) {
            Array blob(*m_alloc);
            blob.init_from_ref(ref);
            blob.destroy_tree();
        }
        return;
    }
    // Only a null value gets here with ref 0: null over null changes nothing.
    if (ref == 0)
        return;
    if (value.is_null()) {
        Array::set(ndx, 0); // may copy this leaf; do it before the blob is gone
        Array blob(*m_alloc);
        blob.init_from_ref(ref);
        blob.destroy_tree();
        return;
    }
    ArrayBlob blob(*m_alloc);
    blob.set_parent(this, ndx);
    blob.init_from_ref(ref);
    // The range from 0 to the total size is the one replacement that a big blob supports too.
    const NodeRef new_ref = blob.replace(0, blob.total_size(), value.data(), value.size(), add_zero);
    // Compared with the element as it is now, not with `ref`, because a moving blob may already
    // have updated it through the parent link. Skipping an equal ref avoids a write that may copy
    // this leaf.
    if (new_ref != NodeRef(Array::get(ndx)))
        Array::set(ndx, int64_t(new_ref));
}

void ArrayBigBlobs::erase(size_t ndx)
{
    const NodeRef ref = NodeRef(Array::get(ndx));
    Array::erase(ndx); // may copy this leaf; do it before the blob is gone
    if (ref) {
        Array blob(*m_alloc);
        blob.init_from_ref(ref);
        blob.destroy_tree();
    }
}

BinaryData ArrayBigBlobs::read_chunk_at(size_t ndx, size_t& pos) const
{
    const NodeRef ref = NodeRef(Array::get(ndx));
    if (ref == 0) {
        // The same end signal as after a last chunk, so a caller looping until `pos` is 0 stops.
        pos = 0;
        return BinaryData();
    }
    return ArrayBlob::read_chunk_at(m_alloc->translate(ref), *m_alloc, pos);
}

size_t ArrayBigBlobs::find_first(BinaryData value, bool add_zero, size_t begin, size_t end) const
{
    if (end == npos)
        end = m_size;
    if (value.is_null()) {
        for (size_t i = begin; i < end; ++i) {
            if (Array::get(i) == 0)
                return i;
        }
        return npos;
    }
    const size_t n = value.size();
    // Lengths are matched with the zero byte included: a 3-byte value with `add_zero` can only
    // equal a blob of 4 bytes.
    const size_t stored = n + (add_zero ? 1 : 0);
    for (size_t i = begin; i < end; ++i) {
        const NodeRef ref = NodeRef(Array::get(i));
        if (ref == 0)
            continue;
        const char* header = m_alloc->translate(ref);
        if (NodeHeader::get_context_flag(header)) {
            if (big_blob_matches(header, *m_alloc, value, stored))
                return i;
            continue;
        }
        if (NodeHeader::get_size(header) != stored)
            continue;
        if (!ArrayBlob::holds_bytes(header))
            m_alloc->report_damage("Blob shorter than its size");
        // For an empty value the size test has already decided, and memcmp is not called.
        if (n == 0 || std::memcmp(header + NodeHeader::header_size, value.data(), n) == 0)
            return i;
    }
    return npos;
}

NodeRef ArrayBigBlobs::leaf_insert_or_split(size_t ndx, BinaryData value, bool add_zero,
                                            BpTreeInsertState& state, size_t max_chunk,
                                            ChunkCopyObserver* observer)
{
    if (m_size < max_leaf_size) {
        // An `ndx` past the end, such as npos, appends. The 0 returned means that no leaf was
        // split off.
        insert(std::min(ndx, m_size), value, add_zero, max_chunk, observer);
        return 0;
    }
    // The new leaf inherits nullability, which the nodes do not record. This leaf is cut with
    // Array::truncate and not with erase, which would free blobs whose refs have moved to the
    // other leaf.
    ArrayBigBlobs fresh(*m_alloc, m_nullable);
    fresh.create();
    // A split moves refs only: the blobs stay where they are.
    return _impl::split_full_leaf<_impl::MovedElements>(
        *this, fresh, m_size, ndx, state,
        [&](ArrayBigBlobs& to) { to.insert(to.size(), value, add_zero, max_chunk, observer); },
        [&](size_t i) { Array::truncate(i); });
}

} // namespace ombix
