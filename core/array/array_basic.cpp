/*
 * Stores float or double values back to back behind a node header, so a value's address is plain
 * index arithmetic on m_data. Edits first make the node writable, with room for any growth, and
 * then move bytes in place; that step may replace the node, so addresses into it are computed
 * afterwards. The count lives in both m_size and the header. When a leaf is full,
 * leaf_insert_or_split moves its tail to a new leaf and reports the cut in the insert state.
 */
#include "core/array/array_basic.hpp"

#include "core/array/bptree_insert_state.hpp"
#include "core/array/leaf_slice.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace ombix {

template <class T>
NodeHandle BasicArray<T>::create_node(size_t size, T value, Allocator& alloc)
{
    size_t payload;
    size_t byte_size;
    // Unchecked, a huge size could wrap to a small byte count, and the fill loop would write past
    // the node.
    if (__builtin_mul_overflow(size, sizeof(T), &payload) ||
        __builtin_add_overflow(payload, NodeHeader::header_size + 7, &byte_size))
        throw std::runtime_error("Byte size overflow");
    // With the 7 added above, this rounds up to a multiple of 8: 132 bytes become 139, then 136.
    byte_size &= ~size_t(7);
    // Tested before allocating, so a refused size leaves nothing to free.
    if (size > NodeHeader::max_size || byte_size > NodeHeader::max_capacity)
        throw std::length_error("Node of " + std::to_string(size) + " values is past the node limits");
    const size_t capacity = std::max<size_t>(byte_size, 128);

    NodeHandle node = alloc.allocate(capacity);
    char* header = node.m_addr;
    std::memset(header, 0, NodeHeader::header_size);
    NodeHeader::set_width_type(header, NodeHeader::WidthType::byte_count);
    NodeHeader::set_width(header, sizeof(T));
    NodeHeader::set_size(header, size);
    NodeHeader::set_capacity(header, capacity);
    char* data = header + NodeHeader::header_size;
    for (size_t i = 0; i < size; ++i)
        std::memcpy(data + i * sizeof(T), &value, sizeof(T));
    return node;
}

template <class T>
void BasicArray<T>::set(size_t ndx, T value)
{
    ensure_writable();
    std::memcpy(m_data + ndx * sizeof(T), &value, sizeof(T));
}

template <class T>
void BasicArray<T>::insert(size_t ndx, T value)
{
    // Also writes the new count to the header, so only m_size remains to be raised below.
    reserve(m_size + 1);
    char* at = m_data + ndx * sizeof(T);
    std::memmove(at + sizeof(T), at, (m_size - ndx) * sizeof(T));
    std::memcpy(at, &value, sizeof(T));
    ++m_size;
}

template <class T>
void BasicArray<T>::append_repeated(T value, size_t count)
{
    reserve(m_size + count);
    char* at = m_data + m_size * sizeof(T);
    for (size_t i = 0; i < count; ++i, at += sizeof(T))
        std::memcpy(at, &value, sizeof(T));
    m_size += count;
}

template <class T>
void BasicArray<T>::erase(size_t ndx)
{
    ensure_writable();
    char* at = m_data + ndx * sizeof(T);
    // Needs ndx < m_size, or the count wraps. Erasing index 1 of 4 values moves 2.
    std::memmove(at, at + sizeof(T), (m_size - ndx - 1) * sizeof(T));
    --m_size;
    set_header_size(m_size);
}

template <class T>
void BasicArray<T>::truncate(size_t new_size)
{
    // Returning early spares a read-only leaf a pointless copy.
    if (new_size == m_size)
        return;
    ensure_writable();
    m_size = new_size;
    set_header_size(new_size);
}

template <class T>
NodeRef BasicArray<T>::leaf_insert_or_split(size_t ndx, T value, BpTreeInsertState& state)
{
    const size_t n = m_size;
    size_t i = std::min(ndx, n);
    if (n < max_leaf_size) {
        insert(i, value);
        return 0;
    }
    // Writable first, so that cutting this leaf back below cannot fail once the
    // new leaf holds the moved values.
    ensure_writable();
    BasicArray fresh(*m_alloc);
    fresh.create();
    try {
        if (i == n) {
            fresh.add(value);
        }
        else {
            fresh.reserve(n - i);
            std::memcpy(fresh.m_data, m_data + i * sizeof(T), (n - i) * sizeof(T));
            fresh.m_size = n - i;
        }
    }
    catch (...) {
        // No value of this leaf has changed yet, so freeing the new leaf undoes the split.
        fresh.destroy_tree();
        throw;
    }
    if (i < n) {
        truncate(i);
        add(value);
        ++i;
    }
    // With 1000 values, inserting at 300 moves 700 out and leaves 301 here, so the offset is 301
    // of 1001. Inserting at 1000 leaves this leaf as it is, and the offset is 1000.
    state.m_split_offset = i;
    state.m_split_size = n + 1;
    return fresh.get_ref();
}

template <class T>
NodeHandle BasicArray<T>::slice(size_t offset, size_t count, Allocator& target) const
{
    BasicArray copy(target);
    copy.create();
    return _impl::copy_leaf_slice(*this, copy, offset, count);
}

template <class T>
size_t BasicArray<T>::find_first(T value, size_t begin, size_t end) const noexcept
{
    for (size_t i = begin; i < end; ++i) {
        // Numeric equality, so searching for 0.0 also finds -0.0.
        if (get(i) == value)
            return i;
    }
    return npos;
}

template <class T>
size_t BasicArray<T>::count_not_null(size_t begin, size_t end) const noexcept
{
    size_t n = 0;
    for (size_t i = begin; i < end; ++i)
        n += !is_null(i);
    return n;
}

template class BasicArray<float>;
template class BasicArray<double>;

} // namespace ombix
