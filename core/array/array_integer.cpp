/*
 * Keeps nullable integers in a node whose element 0 is the null marker, so value i sits in element
 * i + 1 and a null is a copy of the marker. Storing a real value first goes through
 * choose_new_null_marker, which may pick another marker and have rewrite_nulls move the nulls to
 * it; the raw store follows. Slicing skips that path and copies raw elements along with their
 * marker.
 */
#include "core/array/array_integer.hpp"

#include "core/array/array_search.hpp"
#include "core/array/leaf_split.hpp"

#include <atomic>
#include <random>

namespace ombix {

namespace {

bool fits_32_bits(int64_t v) noexcept
{
    return v >= INT32_MIN && v <= INT32_MAX;
}

/// Where a marker search starts: different from run to run, so that no stored
/// value can be chosen to collide with it on purpose.
uint64_t marker_search_start() noexcept
{
    static std::atomic<uint64_t> next{std::random_device{}() | (uint64_t(std::random_device{}()) << 32)};
    // Relaxed order is enough: callers need different starts, and no other data is published
    // through the counter.
    return next.fetch_add(0x9E3779B97F4A7C15, std::memory_order_relaxed);
}

} // namespace

NodeHandle ArrayIntNull::create_node(NodeType type, bool context_flag, size_t size, value_type value,
                                     Allocator& alloc)
{
    // Without a value the elements all hold 0, marker included, so they already read as null.
    const int64_t d = value ? *value : 0;
    NodeHandle node = Array::create_node(type, context_flag, WidthType::bit_count, size + 1, d, alloc);
    if (!value)
        return node;
    Array a(alloc);
    a.init_from_node(node);
    const size_t width = a.get_width();
    int64_t marker;
    if (width == 64) {
        // The stored values all equal d, so flipping one bit avoids them without a search.
        marker = d ^ 1;
    }
    else {
        marker = max_value_for_width(width);
        // A d at the upper bound needs the next width: d = 1 at width 1 gives width 2 and marker
        // 3. Below width 64, d + 1 cannot overflow.
        if (d == marker)
            marker = max_value_for_width(bit_width_for_value(d + 1));
    }
    try {
        a.set(0, marker);
    }
    catch (...) {
        a.destroy_tree();
        throw;
    }
    // Taken from the accessor, not from `node`, because storing the marker may have moved the
    // node.
    return {a.get_header(), a.get_ref()};
}

void ArrayIntNull::create(NodeType type, bool context_flag, size_t size, value_type value)
{
    init_from_node(create_node(type, context_flag, size, value, *m_alloc));
}

void ArrayIntNull::init_from_node(NodeHandle node)
{
    Array::init_from_node(node);
    if (m_size == 0)
        Array::insert(0, max_value_for_width(m_width));
}

void ArrayIntNull::set(size_t ndx, value_type value)
{
    if (!value) {
        set_null(ndx);
        return;
    }
    // Must precede the store: a value equal to the old marker would read as null.
    choose_new_null_marker(*value);
    Array::set(ndx + 1, *value);
}

void ArrayIntNull::insert(size_t ndx, value_type value)
{
    if (!value) {
        Array::insert(ndx + 1, null_value());
        return;
    }
    choose_new_null_marker(*value);
    Array::insert(ndx + 1, *value);
}

void ArrayIntNull::choose_new_null_marker(int64_t value)
{
    int64_t marker;
    if (m_width == 64) {
        if (null_value() != value)
            return;
        marker = search_marker(value);
    }
    else {
        // The upper bound is excluded because it is the marker.
        if (m_lbound <= value && value < m_ubound)
            return;
        size_t c = bit_width_for_value(value);
        marker = max_value_for_width(c);
        // Storing 127 at width 8 gives c = 8 and marker 127, a collision, so c becomes 16 and the
        // marker 32767.
        if (c < 64 && value == marker) {
            c = c == 0 ? 1 : 2 * c;
            marker = max_value_for_width(c);
        }
        if (c == 64)
            marker = search_marker(value);
    }
    rewrite_nulls(marker);
}

int64_t ArrayIntNull::search_marker(int64_t value) const
{
    // The step is odd, so the candidates run through every 64-bit value; at
    // most size + 2 of them can be taken.
    uint64_t candidate = marker_search_start();
    for (;; candidate += 0xFFFFFFFB) {
        const int64_t c = int64_t(candidate);
        // A marker within 32 bits would not force the node to width 64.
        if (c == value || fits_32_bits(c))
            continue;
        QueryState<int64_t> state(Action::FindFirst);
        // Nulls do not match here, so the current marker would pass as unused. The test above has
        // already skipped it: at width 64 it equals `value`, and below that it fits 32 bits.
        find_first_equal(c, 0, npos, 0, state, {}, true, false);
        if (state.m_match_count == 0)
            return c;
    }
}

void ArrayIntNull::rewrite_nulls(int64_t new_marker)
{
    // Read before element 0 is overwritten, as the loop finds the nulls by it. Width and data are
    // read after the set, which may widen the node.
    const int64_t old_marker = null_value();
    Array::set(0, new_marker);
    dispatch_width(m_width, [&](auto w) {
        constexpr size_t W = decltype(w)::value;
        for (size_t i = 1; i < m_size; ++i) {
            if (get_direct<W>(m_data, i) == old_marker)
                set_direct<W>(m_data, i, new_marker);
        }
    });
}

bool ArrayIntNull::find_first_equal(int64_t value, size_t start, size_t end, size_t base,
                                    QueryState<int64_t>& state, IndexCallback callback, bool nullable,
                                    bool find_null) const
{
    return search_payload<Equal>(uint32_t(Action::FindFirst), m_data, m_size, m_width, value, start, end, base,
                                 state, nullable, find_null, callback);
}

NodeRef ArrayIntNull::leaf_insert_or_split(size_t ndx, value_type value, BpTreeInsertState& state)
{
    const size_t n = size();
    if (n < max_leaf_size) {
        insert(std::min(ndx, n), value);
        return 0;
    }
    ArrayIntNull fresh(*m_alloc);
    fresh.create();
    // Both callbacks count values, so truncate(i) keeps element 0 as well.
    return _impl::split_full_leaf<_impl::CopiedValues>(
        *this, fresh, n, ndx, state, [&](ArrayIntNull& to) { to.add(value); }, [&](size_t i) { truncate(i); });
}

NodeHandle ArrayIntNull::slice(size_t offset, size_t count, Allocator& target) const
{
    const NodeType type = m_is_inner_bptree_node ? NodeType::inner_bptree_node
                          : m_has_refs           ? NodeType::has_refs
                                                 : NodeType::plain;
    Array copy(target);
    copy.create(type, m_context_flag);
    try {
        copy.insert(0, null_value());
        // Offset 2 and count 3 copy elements 3 to 5 into 1 to 3; nulls stay valid because the
        // marker is the same.
        for (size_t i = 0; i < count; ++i)
            copy.insert(i + 1, Array::get(offset + 1 + i));
    }
    catch (...) {
        copy.destroy_tree();
        throw;
    }
    return {copy.get_header(), copy.get_ref()};
}

} // namespace ombix
