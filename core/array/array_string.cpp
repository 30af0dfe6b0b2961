/*
 * Reads and edits a leaf of equal-width slots, in which the last byte of a slot gives both the
 * string's length and its nullness. Edits funnel through `set`, which widens the whole leaf when a
 * value does not fit and then lets `store` write the slot. `insert` and `append_repeated` first
 * make the new slots well-formed, because `set` may widen and thereby read them. Reads, searches
 * and the prefix filter handle width 0 separately, as such a leaf has no slot bytes to look at.
 */
#include "core/array/array_string.hpp"

#include "core/array/leaf_slice.hpp"
#include "core/array/leaf_split.hpp"

#include <cstring>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "The prefix filter reads eight bytes of a slot as a little-endian word"
#endif

namespace ombix {

namespace {

/// The smallest slot width with room for `n` bytes and the spare-count byte.
size_t slot_width_for(size_t n) noexcept
{
    // A string needs n + 1 bytes, hence `<=`: 3 bytes fit a slot of 4, but 4 bytes need a slot of
    // 8.
    size_t w = 1;
    while (w <= n)
        w <<= 1;
    return w;
}

} // namespace

NodeHandle ArrayString::create_node(Allocator& alloc)
{
    // Starting at width 0 means that nulls (or empty strings, when not nullable) take no payload
    // until another value arrives.
    return Array::create_node(NodeType::plain, false, WidthType::byte_count, 0, 0, alloc);
}

void ArrayString::create()
{
    init_from_node(create_node(*m_alloc));
}

StringData ArrayString::get(size_t ndx) const
{
    const size_t w = m_width;
    if (w == 0)
        return m_nullable ? StringData() : StringData("", 0);
    const char* slot = m_data + ndx * w;
    const size_t spare = static_cast<unsigned char>(slot[w - 1]);
    // A count equal to the width marks null, which a leaf that is not nullable reads as empty; a
    // larger one cannot be produced by `store`. At width 8, a count of 4 gives a string of 8 - 1 -
    // 4 = 3 bytes.
    if (spare >= w) {
        if (spare > w)
            m_alloc->report_damage("Short string longer than its slot");
        return m_nullable ? StringData() : StringData("", 0);
    }
    return StringData(slot, w - 1 - spare);
}

void ArrayString::filter_prefix(size_t first, size_t count, const Prefix& prefix, uint8_t* matches) const
{
    const size_t w = m_width;
    if (w == 0) {
        // Every string is null, or empty when the leaf is not nullable.
        if (m_nullable || prefix.size != 0)
            std::memset(matches, 0, count);
        return;
    }
    // Size 8 is a separate case because shifting a 64-bit value by 64 is undefined. A prefix of 2
    // bytes gives the mask 0xFFFF.
    const uint64_t mask = prefix.size == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * prefix.size)) - 1;
    const char* slot = m_data + first * w;
    for (size_t i = 0; i < count; ++i, slot += w) {
        const size_t spare = static_cast<unsigned char>(slot[w - 1]);
        if (spare > w)
            m_alloc->report_damage("Short string longer than its slot");
        // A null slot reads as the empty string in a leaf that is not nullable.
        const size_t size = spare == w ? 0 : w - 1 - spare;
        bool passes = size >= prefix.size && (spare < w || !m_nullable);
        if (passes && prefix.size != 0) {
            // The prefix lies within the string, hence within the slot; a slot
            // of 8 bytes or more is read whole at once, little-endian.
            uint64_t bytes = 0;
            if (w >= 8) {
                std::memcpy(&bytes, slot, 8);
            }
            else {
                for (size_t k = 0; k < prefix.size; ++k)
                    bytes |= uint64_t(static_cast<unsigned char>(slot[k])) << (8 * k);
            }
            // Folding comes before the comparison: 'A' (0x41) or-ed with 0x20 is 0x61, which
            // cancels against 'a'. The mask then drops whatever follows the prefix, including the
            // spare count.
            passes = (((bytes | prefix.fold) ^ prefix.bytes) & mask) == 0;
        }
        // And-ing rather than assigning lets an entry cleared by an earlier test stay cleared.
        matches[i] &= uint8_t(passes);
    }
}

void ArrayString::widen(size_t new_width)
{
    const size_t old_width = m_width;
    ensure_room(m_size, new_width);
    set_width(new_width);
    if (old_width == 0) {
        // Every slot becomes the width-0 element: no bytes, all spare.
        std::memset(m_data, 0, m_size * new_width);
        for (size_t i = 0; i < m_size; ++i)
            m_data[i * new_width + new_width - 1] = char(new_width);
        return;
    }
    // Going from the last slot down keeps unread slots intact, since a new slot i never starts
    // before the old one and may cover old slots after it.
    for (size_t i = m_size; i-- > 0;) {
        char* dst = m_data + i * new_width;
        const char* src = m_data + i * old_width;
        // Read this before the move: for slot 0, source and target coincide, and the zero fill
        // below overwrites the old count.
        const unsigned spare = static_cast<unsigned char>(src[old_width - 1]);
        std::memmove(dst, src, old_width - 1);
        std::memset(dst + old_width - 1, 0, new_width - old_width);
        // Adding the growth keeps the length: "ab" has count 1 at width 4 and 1 + 4 = 5 at width
        // 8, again 2 bytes. Null stays null, since the old width becomes the new width.
        dst[new_width - 1] = char(spare + (new_width - old_width));
    }
}

// The slot must be writable and wider than the value, which `set` arranges; otherwise `w - 1 - n`
// would wrap around.
void ArrayString::store(size_t ndx, StringData value) noexcept
{
    const size_t w = m_width;
    char* slot = m_data + ndx * w;
    const size_t n = value.size();
    if (n)
        std::memcpy(slot, value.data(), n);
    std::memset(slot + n, 0, w - 1 - n);
    slot[w - 1] = char(value.is_null() ? w : w - 1 - n);
}

void ArrayString::set(size_t ndx, StringData value)
{
    OMBIX_ASSERT_DEBUG(value.size() <= max_string_size);
    // The slot already reads as this value, and there are no bytes to write.
    if (m_width == 0 && is_width0_value(value))
        return;
    // Equality also widens, because the last byte is reserved for the count. An empty string in a
    // nullable width-0 leaf takes this path too and gets width 1, which can tell it from null.
    if (value.size() >= m_width) {
        widen(slot_width_for(value.size()));
    }
    else if (is_read_only()) {
        const StringData old = get(ndx);
        if (old.is_null() == value.is_null() && old.size() == value.size() &&
            (old.size() == 0 || std::memcmp(old.data(), value.data(), old.size()) == 0))
            return;
        copy_on_write();
    }
    store(ndx, value);
}

void ArrayString::insert(size_t ndx, StringData value)
{
    OMBIX_ASSERT_DEBUG(ndx <= m_size);
    const size_t w = m_width;
    // Room comes before the shift, and `m_data` is read only afterwards, as making room may
    // relocate the node.
    ensure_room(m_size + 1, w);
    if (w && ndx < m_size)
        std::memmove(m_data + (ndx + 1) * w, m_data + ndx * w, (m_size - ndx) * w);
    ++m_size;
    if (w == 0 && is_width0_value(value))
        return;
    // The new slot still holds its right neighbour's old bytes: give it the
    // width-0 element first so that a widening carries a well-formed slot.
    if (w)
        m_data[ndx * w + w - 1] = char(w);
    set(ndx, value);
}

void ArrayString::append_repeated(StringData value, size_t count)
{
    const size_t first = m_size;
    ensure_room(first + count, m_width);
    // Each new slot starts as the width-0 element, which has no bytes at width 0.
    for (size_t i = first; m_width != 0 && i < first + count; ++i)
        m_data[i * m_width + m_width - 1] = char(m_width);
    m_size = first + count;
    // At width 0 the larger size alone represents the new elements.
    if (m_width == 0 && is_width0_value(value))
        return;
    for (size_t i = first; i < first + count; ++i)
        set(i, value);
}

void ArrayString::erase(size_t ndx)
{
    OMBIX_ASSERT_DEBUG(ndx < m_size);
    // The shift below writes in place, so the leaf must be writable first.
    ensure_writable();
    const size_t w = m_width;
    if (w)
        std::memmove(m_data + ndx * w, m_data + (ndx + 1) * w, (m_size - ndx - 1) * w);
    --m_size;
    set_header_size(m_size);
}

size_t ArrayString::find_first(StringData value, size_t begin, size_t end) const noexcept
{
    if (end == npos)
        end = m_size;
    const size_t w = m_width;
    if (w == 0) {
        const bool match = m_nullable ? value.is_null() : value.size() == 0;
        return match && begin < end ? begin : npos;
    }
    const size_t n = value.size();
    // A slot of width w holds at most w - 1 bytes, so no element can match.
    if (n >= w)
        return npos;
    const char* slot = m_data + begin * w;
    if (n > 0) {
        // One byte comparison rules out other lengths and nulls before the bytes are compared: at
        // width 8, a 3-byte value needs a count of 4.
        const char want_spare = char(w - 1 - n);
        for (size_t i = begin; i < end; ++i, slot += w) {
            if (slot[w - 1] == want_spare && std::memcmp(slot, value.data(), n) == 0)
                return i;
        }
        return npos;
    }
    // Empty or null: decided by the spare count alone.
    const bool want_null = m_nullable && value.is_null();
    // Without nullability, a slot marked null counts as empty, in line with `get`.
    const bool accept_null = !m_nullable;
    for (size_t i = begin; i < end; ++i, slot += w) {
        const size_t spare = static_cast<unsigned char>(slot[w - 1]);
        if (want_null ? spare == w : (spare == w - 1 || (accept_null && spare == w)))
            return i;
    }
    return npos;
}

NodeRef ArrayString::leaf_insert_or_split(size_t ndx, StringData value, BpTreeInsertState& state)
{
    if (m_size < max_leaf_size) {
        // An index beyond the end, such as npos, is clamped and appends.
        insert(std::min(ndx, m_size), value);
        return 0;
    }
    ArrayString fresh(*m_alloc, m_nullable);
    fresh.create();
    // The two callbacks let the shared split code add the value to the leaf it picks and cut this
    // leaf back.
    return _impl::split_full_leaf<_impl::CopiedValues>(
        *this, fresh, m_size, ndx, state, [&](ArrayString& to) { to.add(value); }, [&](size_t i) { truncate(i); });
}

NodeHandle ArrayString::slice(size_t offset, size_t count, Allocator& target) const
{
    ArrayString copy(target, m_nullable);
    copy.create();
    return _impl::copy_leaf_slice(*this, copy, offset, count);
}

} // namespace ombix
