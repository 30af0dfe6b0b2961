#include "core/array/array.hpp"

#include "core/array/array_writer.hpp"
#include "core/array/leaf_split.hpp"
#include "core/util/format.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace ombix {

template <size_t W>
void Array::get_chunk(size_t ndx, int64_t res[8]) const noexcept
{
    const size_t n = ndx < m_size ? std::min<size_t>(8, m_size - ndx) : 0;
    size_t k = 0;
    for (; k < n; ++k)
        res[k] = get_direct<W>(m_data, ndx + k);
    for (; k < 8; ++k)
        res[k] = 0;
}

template <size_t W>
const Array::VTable Array::VTableForWidth<W>::vtable = {
    &Array::get<W>,
    &Array::get_chunk<W>,
    &Array::set<W>,
    {&Array::find<Equal, Action::FindFirst, W>, &Array::find<NotEqual, Action::FindFirst, W>,
     &Array::find<Greater, Action::FindFirst, W>, &Array::find<Less, Action::FindFirst, W>},
};

template struct Array::VTableForWidth<0>;
template struct Array::VTableForWidth<1>;
template struct Array::VTableForWidth<2>;
template struct Array::VTableForWidth<4>;
template struct Array::VTableForWidth<8>;
template struct Array::VTableForWidth<16>;
template struct Array::VTableForWidth<32>;
template struct Array::VTableForWidth<64>;

template void Array::get_chunk<0>(size_t, int64_t[8]) const noexcept;
template void Array::get_chunk<1>(size_t, int64_t[8]) const noexcept;
template void Array::get_chunk<2>(size_t, int64_t[8]) const noexcept;
template void Array::get_chunk<4>(size_t, int64_t[8]) const noexcept;
template void Array::get_chunk<8>(size_t, int64_t[8]) const noexcept;
template void Array::get_chunk<16>(size_t, int64_t[8]) const noexcept;
template void Array::get_chunk<32>(size_t, int64_t[8]) const noexcept;
template void Array::get_chunk<64>(size_t, int64_t[8]) const noexcept;

namespace {

[[noreturn]] void throw_too_many_elements(size_t count)
{
    throw std::length_error(util::format("Array node cannot hold %1 elements (at most %2)",
                                         {uint64_t(count), uint64_t(NodeHeader::max_size)}));
}

[[noreturn]] void throw_too_many_bytes(size_t bytes)
{
    throw std::length_error(util::format("Array node cannot grow to %1 bytes (at most %2)",
                                         {uint64_t(bytes), uint64_t(NodeHeader::max_capacity)}));
}

// What write_deep assembles parents in, kept by each thread from one commit to
// the next rather than allocated for every parent: a list of values for each
// depth (a parent's children are written, deeper, while it gathers them), and
// one node, used once all of a parent's children are written.
struct WriteScratch {
    std::deque<std::vector<int64_t>> values;
    std::vector<char> node;
};
thread_local WriteScratch t_write_scratch;

// Lends a scratch vector, and lets go of its memory on return when it grew
// past what parents of a usual size need.
template <class V>
class TrimOnExit {
public:
    explicit TrimOnExit(V& v) noexcept
        : m_v(v)
    {
    }
    ~TrimOnExit()
    {
        if (m_v.capacity() * sizeof(typename V::value_type) > kept_bytes)
            V().swap(m_v);
    }
    TrimOnExit(const TrimOnExit&) = delete;
    TrimOnExit& operator=(const TrimOnExit&) = delete;
    V* operator->() const noexcept { return &m_v; }
    V& operator*() const noexcept { return m_v; }

private:
    static constexpr size_t kept_bytes = size_t(64) << 10;
    V& m_v;
};

bool is_child_ref(int64_t v) noexcept
{
    return v != 0 && (v & 1) == 0;
}

// Sub-byte elements are shifted as a little-endian bit string, eight bytes at a
// time, instead of element by element.

/// Moves elements [ndx, size) of width W (1, 2 or 4) up by one place; the bytes
/// for size + 1 elements must be allocated.
template <size_t W>
void shift_up_one(char* data, size_t ndx, size_t size) noexcept
{
    auto p = reinterpret_cast<unsigned char*>(data);
    const size_t first = ndx * W / 8;
    size_t k = ((size + 1) * W + 7) / 8;
    // Top down, so each byte is read before the one above it is rewritten and
    // takes the top W bits of the byte below it.
    while (k >= first + 9) {
        k -= 8;
        uint64_t word;
        std::memcpy(&word, p + k, 8);
        word = (word << W) | (p[k - 1] >> (8 - W));
        std::memcpy(p + k, &word, 8);
    }
    for (; k > first + 1; --k)
        p[k - 1] = uint8_t((p[k - 1] << W) | (p[k - 2] >> (8 - W)));
    const unsigned low = (1u << ((ndx * W) & 7)) - 1; // elements before ndx stay
    p[first] = uint8_t((p[first] & low) | ((p[first] & ~low) << W));
}

/// Moves elements [ndx + 1, size) of width W (1, 2 or 4) down by one place.
template <size_t W>
void shift_down_one(char* data, size_t ndx, size_t size) noexcept
{
    auto p = reinterpret_cast<unsigned char*>(data);
    const size_t first = ndx * W / 8;
    const size_t end = (size * W + 7) / 8;
    auto above = [&](size_t k) { return k < end ? p[k] : 0u; };
    const unsigned low = (1u << ((ndx * W) & 7)) - 1;
    p[first] = uint8_t((p[first] & low) | ((p[first] >> W) & ~low) | (above(first + 1) << (8 - W)));
    // Bottom up, so each byte is read before the one below it takes its low bits.
    size_t k = first + 1;
    for (; k + 8 < end; k += 8) {
        uint64_t word;
        std::memcpy(&word, p + k, 8);
        word = (word >> W) | (uint64_t(p[k + 8]) << (64 - W));
        std::memcpy(p + k, &word, 8);
    }
    for (; k < end; ++k)
        p[k] = uint8_t((p[k] >> W) | (above(k + 1) << (8 - W)));
}

} // namespace

// ---- sizing

size_t Array::byte_size_for(size_t count, size_t width) const noexcept
{
    return NodeHeader::header_size + ((count * width + 7) >> 3);
}

size_t Array::element_capacity_for(size_t bytes, size_t width) const noexcept
{
    return width == 0 ? size_t(-1) : (bytes * 8 - 64) / width;
}

size_t Array::get_byte_size() const noexcept
{
    return NodeHeader::byte_size(NodeHeader::get_width_type(get_header()), m_size, m_width);
}

size_t Array::bit_width_for_value(int64_t value) noexcept
{
    static constexpr uint8_t small[16] = {0, 1, 2, 2, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
    if (uint64_t(value) < 16)
        return small[value];
    const uint64_t x = value < 0 ? ~uint64_t(value) : uint64_t(value);
    if (x < 0x80)
        return 8;
    if (x < 0x8000)
        return 16;
    if (x < 0x80000000)
        return 32;
    return 64;
}

int64_t Array::max_value_for_width(size_t width) noexcept
{
    switch (width) {
        case 1: return ubound_for_width<1>();
        case 2: return ubound_for_width<2>();
        case 4: return ubound_for_width<4>();
        case 8: return ubound_for_width<8>();
        case 16: return ubound_for_width<16>();
        case 32: return ubound_for_width<32>();
        case 64: return ubound_for_width<64>();
        default: return 0;
    }
}

// ---- creation and attaching

NodeHandle Array::create_node(NodeType type, bool context_flag, WidthType width_type, size_t size, int64_t value,
                              Allocator& alloc)
{
    const size_t width = value == 0 ? 0 : bit_width_for_value(value);

    size_t payload = 0;
    bool overflow = false;
    switch (width_type) {
        case WidthType::bit_count:
            if (width >= 8)
                overflow = __builtin_mul_overflow(size, width / 8, &payload);
            else if (width > 0)
                payload = size / (8 / width) + (size % (8 / width) != 0);
            break;
        case WidthType::byte_count:
            overflow = __builtin_mul_overflow(size, width, &payload);
            break;
        case WidthType::raw_bytes:
            payload = size;
            break;
    }
    if (overflow || payload > size_t(-16))
        throw std::runtime_error("Byte size overflow");
    if (size > NodeHeader::max_size)
        throw_too_many_elements(size);
    const size_t byte_size = (NodeHeader::header_size + payload + 7) & ~size_t(7);
    if (byte_size > NodeHeader::max_capacity)
        throw_too_many_bytes(byte_size);
    const size_t capacity = std::max<size_t>(byte_size, 128);

    NodeHandle node = alloc.allocate(capacity);
    char* header = node.m_addr;
    std::memset(header, 0, NodeHeader::header_size);
    NodeHeader::set_flag(header, NodeHeader::flag_inner_bptree_node, type == NodeType::inner_bptree_node);
    NodeHeader::set_flag(header, NodeHeader::flag_has_refs, type != NodeType::plain);
    NodeHeader::set_flag(header, NodeHeader::flag_context, context_flag);
    NodeHeader::set_width_type(header, width_type);
    NodeHeader::set_width(header, width);
    NodeHeader::set_size(header, size);
    NodeHeader::set_capacity(header, capacity);

    if (value != 0) {
        char* data = header + NodeHeader::header_size;
        if (width == 8) {
            std::memset(data, int(int8_t(value)), size);
        }
        else {
            dispatch_width(width, [&](auto w) {
                for (size_t i = 0; i < size; ++i)
                    set_direct<decltype(w)::value>(data, i, value);
            });
        }
    }
    return node;
}

void Array::create(NodeType type, bool context_flag)
{
    init_from_node(create_node(type, context_flag, WidthType::bit_count, 0, 0, *m_alloc));
}

void Array::init_from_node(NodeHandle node) noexcept
{
    const char* header = node.m_addr;
    m_is_inner_bptree_node = NodeHeader::get_is_inner_bptree_node(header);
    m_has_refs = NodeHeader::get_has_refs(header);
    m_context_flag = NodeHeader::get_context_flag(header);
    const size_t width = NodeHeader::get_width(header);
    m_size = NodeHeader::get_size(header);
    // A written node holds the checksum word where the capacity was, so a
    // read-only node's capacity is taken to be its size.
    m_capacity = m_alloc->is_read_only(node.m_ref) ? m_size
                                                    : element_capacity_for(NodeHeader::get_capacity(header), width);
    m_ref = node.m_ref;
    m_data = node.m_addr + NodeHeader::header_size;
    set_width(width);
}

bool Array::refresh_from_parent(uint64_t old_baseline)
{
    const NodeRef ref = m_parent->get_child_ref(m_ndx_in_parent);
    if (ref < old_baseline && ref == m_ref)
        return false;
    init_from_ref(ref);
    return true;
}

void Array::set_width(size_t width) noexcept
{
    auto install = [this](auto w) {
        constexpr size_t W = decltype(w)::value;
        m_vtable = &VTableForWidth<W>::vtable;
        m_getter = m_vtable->getter;
        m_lbound = lbound_for_width<W>();
        m_ubound = ubound_for_width<W>();
        m_width = uint8_t(W);
    };
    switch (width) {
        case 1: install(std::integral_constant<size_t, 1>{}); break;
        case 2: install(std::integral_constant<size_t, 2>{}); break;
        case 4: install(std::integral_constant<size_t, 4>{}); break;
        case 8: install(std::integral_constant<size_t, 8>{}); break;
        case 16: install(std::integral_constant<size_t, 16>{}); break;
        case 32: install(std::integral_constant<size_t, 32>{}); break;
        case 64: install(std::integral_constant<size_t, 64>{}); break;
        default: install(std::integral_constant<size_t, 0>{}); break;
    }
}

Array::NodeType Array::node_type() const noexcept
{
    if (m_is_inner_bptree_node)
        return NodeType::inner_bptree_node;
    return m_has_refs ? NodeType::has_refs : NodeType::plain;
}

void Array::set_type(NodeType type)
{
    ensure_writable();
    m_is_inner_bptree_node = type == NodeType::inner_bptree_node;
    m_has_refs = type != NodeType::plain;
    NodeHeader::set_flag(get_header(), NodeHeader::flag_inner_bptree_node, m_is_inner_bptree_node);
    NodeHeader::set_flag(get_header(), NodeHeader::flag_has_refs, m_has_refs);
}

// ---- growth, widening and copy-on-write

void Array::copy_on_write(size_t min_bytes)
{
    if (min_bytes > NodeHeader::max_capacity)
        throw_too_many_bytes(min_bytes);
    const size_t used = byte_size_for(m_size, m_width);
    char* const old_header = get_header();
    // A header whose width type makes the node longer than this kind of node
    // is (an integer leaf counting its width in bytes) comes from a damaged
    // file: the copy would be shorter than what moves and the commit then read.
    // Widths in bits, by far the most nodes, never claim more than the base rule.
    const NodeHeader::WidthType type = NodeHeader::get_width_type(old_header);
    if (type != NodeHeader::WidthType::bit_count &&
        NodeHeader::header_size + NodeHeader::payload_size(type, m_size, m_width) > used)
        m_alloc->report_damage("Node at " + util::to_string(m_ref) + " has a width type its kind never has");
    size_t new_cap = (std::max(used, min_bytes) + 7) & ~size_t(7);
    // Headroom for a few more elements, as long as the capacity field holds it.
    if (new_cap < 0xFFFFBF)
        new_cap += 64;

    NodeHandle copy = m_alloc->allocate(new_cap);
    const NodeRef old_ref = m_ref;
    std::memcpy(copy.m_addr, old_header, used);
    NodeHeader::set_capacity(copy.m_addr, new_cap);

    m_ref = copy.m_ref;
    m_data = copy.m_addr + NodeHeader::header_size;
    m_capacity = element_capacity_for(new_cap, m_width);
    if (m_parent)
        m_parent->update_child_ref(m_ndx_in_parent, m_ref);
    m_alloc->free(old_ref, old_header);
}

void Array::ensure_room(size_t count, size_t width)
{
    // A node that grows in place changes shape for every accessor kept on it.
    m_alloc->bump_layout_version();
    // Both limits are checked before anything changes, so a refused growth leaves
    // the node as it was instead of wrapping the 24-bit header fields.
    if (count > NodeHeader::max_size)
        throw_too_many_elements(count);
    const size_t needed = byte_size_for(count, width);
    if (needed > NodeHeader::max_capacity)
        throw_too_many_bytes(needed);

    if (is_read_only())
        copy_on_write(needed);

    char* header = get_header();
    if (m_capacity >= count && width == m_width) {
        NodeHeader::set_size(header, count);
        return;
    }

    const size_t cap = NodeHeader::get_capacity(header);
    if (cap >= needed) {
        m_capacity = element_capacity_for(cap, width);
        NodeHeader::set_width(header, width);
        NodeHeader::set_size(header, count);
        return;
    }

    size_t new_cap = std::min(cap * 2, NodeHeader::max_capacity);
    if (new_cap < needed)
        new_cap = (needed + 7) & ~size_t(7);
    NodeHandle moved = m_alloc->reallocate(m_ref, header, cap, new_cap);
    NodeHeader::set_width(moved.m_addr, width);
    NodeHeader::set_size(moved.m_addr, count);
    NodeHeader::set_capacity(moved.m_addr, new_cap);
    m_ref = moved.m_ref;
    m_data = moved.m_addr + NodeHeader::header_size;
    m_capacity = element_capacity_for(new_cap, width);
    if (m_parent)
        m_parent->update_child_ref(m_ndx_in_parent, m_ref);
}

void Array::rewrite_elements(Getter old_getter, size_t from, size_t to) noexcept
{
    const Setter setter = m_vtable->setter;
    for (size_t i = to; i > from; --i)
        (this->*setter)(i - 1, (this->*old_getter)(i - 1));
}

void Array::widen_for(int64_t value)
{
    const size_t width = bit_width_for_value(value);
    const Getter old_getter = m_getter;
    const size_t old_width = m_width;
    ensure_room(m_size, width);
    set_width(width);
    // Width 0 holds only zeros, which are zero bits at every width.
    if (old_width == 0)
        std::memset(m_data, 0, (m_size * width + 7) / 8);
    else
        rewrite_elements(old_getter, 0, m_size);
}

void Array::set(size_t ndx, int64_t value)
{
    if (get(ndx) == value)
        return;
    ensure_writable();
    if (value < m_lbound || value > m_ubound)
        widen_for(value);
    (this->*(m_vtable->setter))(ndx, value);
}

// ---- editing

void Array::append_repeated(int64_t value, size_t count)
{
    if (count == 0)
        return;
    if (value < m_lbound || value > m_ubound)
        widen_for(value);
    ensure_room(m_size + count, m_width);
    // Width 0 holds zeros without bytes.
    if (m_width != 0) {
        const Setter setter = m_vtable->setter;
        for (size_t i = m_size; i < m_size + count; ++i)
            (this->*setter)(i, value);
    }
    m_size += count;
}

void Array::append_values(const int64_t* values, size_t count)
{
    if (count == 0)
        return;
    const auto [lo, hi] = std::minmax_element(values, values + count);
    if (*lo < m_lbound || *lo > m_ubound)
        widen_for(*lo);
    if (*hi < m_lbound || *hi > m_ubound)
        widen_for(*hi);
    ensure_room(m_size + count, m_width);
    // Width 0 holds zeros without bytes.
    if (m_width != 0) {
        const Setter setter = m_vtable->setter;
        for (size_t i = 0; i < count; ++i)
            (this->*setter)(m_size + i, values[i]);
    }
    m_size += count;
}

void Array::insert(size_t ndx, int64_t value)
{
    const Getter old_getter = m_getter;
    const bool widen = value < m_lbound || value > m_ubound;
    if (widen) {
        const size_t width = bit_width_for_value(value);
        ensure_room(m_size + 1, width);
        set_width(width);
        // Everything moves to the new width: the tail one place up, then the head in place.
        const Setter setter = m_vtable->setter;
        for (size_t i = m_size; i > ndx; --i)
            (this->*setter)(i, (this->*old_getter)(i - 1));
        (this->*setter)(ndx, value);
        rewrite_elements(old_getter, 0, ndx);
        ++m_size;
        return;
    }

    ensure_room(m_size + 1, m_width);
    if (m_width >= 8) {
        const size_t w = m_width / 8;
        std::memmove(m_data + (ndx + 1) * w, m_data + ndx * w, (m_size - ndx) * w);
    }
    else if (m_width > 0) {
        dispatch_width(m_width, [&](auto w) {
            constexpr size_t W = decltype(w)::value;
            if constexpr (W > 0 && W < 8)
                shift_up_one<W>(m_data, ndx, m_size);
        });
    }
    (this->*(m_vtable->setter))(ndx, value);
    ++m_size;
}

void Array::erase(size_t ndx)
{
    if (m_width >= 8 || m_width == 0 || NodeHeader::get_width_type(get_header()) != WidthType::bit_count) {
        move_range(ndx + 1, m_size, ndx);
    }
    else {
        ensure_writable();
        dispatch_width(m_width, [&](auto w) {
            constexpr size_t W = decltype(w)::value;
            if constexpr (W > 0 && W < 8)
                shift_down_one<W>(m_data, ndx, m_size);
        });
    }
    truncate(m_size - 1);
}

void Array::move_range(size_t begin, size_t end, size_t dest)
{
    ensure_writable();
    const bool bytes = NodeHeader::get_width_type(get_header()) == WidthType::byte_count;
    const size_t bits = bytes ? size_t(m_width) * 8 : m_width;
    if (bits >= 8) {
        const size_t w = bits / 8;
        std::memmove(m_data + dest * w, m_data + begin * w, (end - begin) * w);
        return;
    }
    // The destination lies below the source, so copying upwards never reads an
    // element already overwritten.
    dispatch_width(bits, [&](auto w) {
        constexpr size_t W = decltype(w)::value;
        for (size_t k = 0; k < end - begin; ++k)
            set_direct<W>(m_data, dest + k, get_direct<W>(m_data, begin + k));
    });
}

void Array::truncate(size_t new_size)
{
    if (new_size == m_size)
        return;
    ensure_writable();
    m_size = new_size;
    set_header_size(new_size);
    if (new_size == 0) {
        char* header = get_header();
        m_capacity = element_capacity_for(NodeHeader::get_capacity(header), 0);
        set_width(0);
        NodeHeader::set_width(header, 0);
    }
}

void Array::truncate_deep(size_t new_size)
{
    if (new_size == m_size)
        return;
    // Made writable before any child goes, so a failing copy leaves the tree whole.
    ensure_writable();
    if (m_has_refs)
        destroy_children_from(new_size);
    truncate(new_size);
}

template <size_t W>
size_t Array::adjust_ge_from(size_t ndx, int64_t limit, int64_t diff)
{
    for (; ndx < m_size; ++ndx) {
        const int64_t e = get_direct<W>(m_data, ndx);
        if (e < limit)
            continue;
        const int64_t v = int64_t(uint64_t(e) + uint64_t(diff));
        if (v < lbound_for_width<W>() || v > ubound_for_width<W>()) {
            // The caller resumes at this index with the new width.
            widen_for(v);
            return ndx;
        }
        ensure_writable();
        set_direct<W>(m_data, ndx, v);
    }
    return ndx;
}

void Array::adjust_ge(int64_t limit, int64_t diff)
{
    if (diff == 0)
        return;
    size_t ndx = 0;
    while (ndx < m_size)
        ndx = dispatch_width(m_width, [&](auto w) { return adjust_ge_from<decltype(w)::value>(ndx, limit, diff); });
}

namespace {

// Adds `step` to the `n` elements of type U at `base`, wrapping at the width,
// sixteen bytes at a time; answers whether no element, read as signed,
// overflowed.
template <class U>
bool add_wrapping(char* base, size_t n, U step) noexcept
{
    typedef U Vector __attribute__((vector_size(16)));
    constexpr size_t lanes = 16 / sizeof(U);
    constexpr U sign = U(U(1) << (8 * sizeof(U) - 1));
    const Vector steps = Vector{} + step;
    Vector overflow = {};
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        Vector v;
        std::memcpy(&v, base + i * sizeof(U), sizeof v);
        const Vector sum = v + steps;
        overflow |= (v ^ sum) & (steps ^ sum);
        std::memcpy(base + i * sizeof(U), &sum, sizeof sum);
    }
    U any = 0;
    for (; i < n; ++i) {
        U v;
        std::memcpy(&v, base + i * sizeof(U), sizeof v);
        const U sum = U(v + step);
        any |= U((v ^ sum) & (step ^ sum));
        std::memcpy(base + i * sizeof(U), &sum, sizeof sum);
    }
    for (size_t k = 0; k < lanes; ++k)
        any |= overflow[k];
    return (any & sign) == 0;
}

} // namespace

// The node is made writable once and each element is rewritten in place at the
// node's width: a leaf's offsets move by one call per edit, not one per element.
// At whole bytes per element the values move sixteen bytes at a time: a
// string leaf's offsets after the one written all move at each write, up to a
// thousand of them, as when rows made empty are filled in order. Where a value
// no longer fits, the addition is taken back (it wraps, so subtracting
// restores it) and the values are moved one by one up to it.
template <size_t W>
size_t Array::adjust_from(size_t ndx, int64_t diff) noexcept
{
    if constexpr (W >= 8) {
        using U = std::conditional_t<
            W == 8, uint8_t, std::conditional_t<W == 16, uint16_t, std::conditional_t<W == 32, uint32_t, uint64_t>>>;
        char* const base = m_data + ndx * sizeof(U);
        const size_t n = ndx < m_size ? m_size - ndx : 0;
        const U step = U(uint64_t(diff));
        if constexpr (W == 64) {
            // Every sum fits at this width.
            add_wrapping<U>(base, n, step);
            return m_size;
        }
        else if (diff >= lbound_for_width<W>() && diff <= ubound_for_width<W>()) {
            if (add_wrapping<U>(base, n, step))
                return m_size;
            add_wrapping<U>(base, n, U(U(0) - step));
        }
    }
    for (; ndx < m_size; ++ndx) {
        const int64_t v = int64_t(uint64_t(get_direct<W>(m_data, ndx)) + uint64_t(diff));
        if (v < lbound_for_width<W>() || v > ubound_for_width<W>())
            return ndx;
        set_direct<W>(m_data, ndx, v);
    }
    return ndx;
}

void Array::adjust(size_t from, int64_t diff)
{
    if (diff == 0 || from >= m_size)
        return;
    ensure_writable();
    size_t ndx = from;
    while (true) {
        ndx = dispatch_width(m_width, [&](auto w) { return adjust_from<decltype(w)::value>(ndx, diff); });
        if (ndx == m_size)
            return;
        // The caller resumes at this index with the new width.
        widen_for(int64_t(uint64_t(get(ndx)) + uint64_t(diff)));
    }
}

// ---- ordered search

template <size_t W>
size_t Array::find_first_ge_impl(int64_t target, size_t begin, size_t end) const noexcept
{
    end = std::min(end, m_size);
    if constexpr (W == 0) {
        return target <= 0 && begin < end ? begin : npos;
    }
    else {
        // Elements of widths 1, 2 and 4 are never negative, so a signed comparison
        // is right for every width (and for a negative target).
        if (target > ubound_for_width<W>() || begin >= end)
            return npos;
        auto at = [this](size_t i) { return get_direct<W>(m_data, i); };
        // Callers mostly look for a target near the start: probe, then gallop.
        if (begin + 2 < end) {
            if (at(begin) >= target)
                return begin;
            if (at(begin + 1) >= target)
                return begin + 1;
            begin += 2;
        }
        if (at(end - 1) < target)
            return npos;
        size_t step = 1;
        while (begin + step < end && at(begin + step) < target) {
            begin += step;
            step *= 2;
        }
        size_t hi = std::min(end, begin + step + 1);
        while (begin < hi) {
            const size_t mid = (begin + hi - 1) / 2;
            if (at(mid) < target)
                begin = mid + 1;
            else
                hi = mid;
        }
        return hi;
    }
}

size_t Array::find_first_ge(int64_t target, size_t begin, size_t end) const noexcept
{
    return dispatch_width(m_width,
                          [&](auto w) { return find_first_ge_impl<decltype(w)::value>(target, begin, end); });
}

template <size_t W, bool Upper>
size_t Array::bound_impl(int64_t value) const noexcept
{
    if constexpr (W == 0) {
        return (Upper ? value < 0 : value <= 0) ? 0 : m_size;
    }
    else {
        auto before = [&](size_t i) {
            const int64_t e = get_direct<W>(m_data, i);
            return Upper ? e <= value : e < value;
        };
        size_t low = 0;
        size_t n = m_size;
        // Conditional additions only, so the loop has no data-dependent branch.
        auto halve = [&] {
            const size_t half = n / 2;
            low = before(low + half) ? low + (n - half) : low;
            n = half;
        };
        while (n >= 8) {
            halve();
            halve();
            halve();
        }
        while (n > 0)
            halve();
        return low;
    }
}

size_t Array::lower_bound(int64_t value) const noexcept
{
    return dispatch_width(m_width, [&](auto w) { return bound_impl<decltype(w)::value, false>(value); });
}

size_t Array::upper_bound(int64_t value) const noexcept
{
    return dispatch_width(m_width, [&](auto w) { return bound_impl<decltype(w)::value, true>(value); });
}

size_t lowest_set_bit64(uint64_t word) noexcept
{
    static constexpr int32_t table[32] = {0,  1,  28, 2,  29, 14, 24, 3,  30, 22, 20, 15, 25, 17, 4,  8,
                                          31, 27, 13, 23, 21, 19, 16, 7,  26, 12, 18, 6,  11, 5,  10, 9};
    auto low32 = [](uint32_t x) { return size_t(table[uint32_t((x & (0u - x)) * 0x077CB531u) >> 27]); };
    const uint32_t lo = uint32_t(word);
    if (lo != 0)
        return low32(lo);
    return low32(uint32_t(word >> 32)) + 32;
}

// ---- B+tree leaf step

NodeRef Array::leaf_insert_or_split(size_t ndx, int64_t value, BpTreeInsertState& state)
{
    if (m_size < max_leaf_size) {
        insert(std::min(ndx, m_size), value);
        return 0;
    }
    Array fresh(*m_alloc);
    fresh.create(m_has_refs ? NodeType::has_refs : NodeType::plain);
    return _impl::split_full_leaf<_impl::MovedElements>(
        *this, fresh, m_size, ndx, state, [&](Array& to) { to.insert(to.size(), value); },
        [&](size_t i) { truncate(i); });
}

// ---- copying

NodeHandle Array::slice(size_t offset, size_t count, Allocator& target) const
{
    Array copy(target);
    copy.create(node_type(), m_context_flag);
    try {
        for (size_t k = 0; k < count; ++k)
            copy.insert(k, get(offset + k));
    }
    catch (...) {
        target.free(copy.get_ref(), copy.get_header());
        throw;
    }
    return {copy.get_header(), copy.get_ref()};
}

NodeHandle Array::slice_deep(size_t offset, size_t count, Allocator& target) const
{
    if (!m_has_refs)
        return slice(offset, count, target);

    Array copy(target);
    copy.create(node_type(), m_context_flag);
    try {
        for (size_t k = 0; k < count; ++k) {
            const int64_t v = get(offset + k);
            if (!is_child_ref(v)) {
                copy.insert(k, v);
                continue;
            }
            const NodeRef child = NodeRef(v);
            const NodeHandle clone = clone_tree({m_alloc->translate(child), child}, *m_alloc, target);
            try {
                copy.insert(k, int64_t(clone.m_ref));
            }
            catch (...) {
                destroy_deep(clone.m_ref, target);
                throw;
            }
        }
    }
    catch (...) {
        copy.destroy_tree();
        throw;
    }
    return {copy.get_header(), copy.get_ref()};
}

NodeHandle Array::clone_tree(NodeHandle node, Allocator& source, Allocator& target)
{
    if (NodeHeader::get_has_refs(node.m_addr)) {
        Array a(source);
        a.init_from_node(node);
        return a.slice_deep(0, a.size(), target);
    }
    const size_t bytes = NodeHeader::get_byte_size(node.m_addr);
    NodeHandle copy = target.allocate(bytes);
    std::memcpy(copy.m_addr, node.m_addr, bytes);
    NodeHeader::set_capacity(copy.m_addr, bytes);
    return copy;
}

// ---- destruction

void Array::destroy_deep(NodeRef ref, Allocator& alloc) noexcept
{
    char* header = alloc.translate_or_null(ref);
    if (!header)
        return;
    if (NodeHeader::get_has_refs(header)) {
        const FreePath root{ref, nullptr};
        destroy_children(header, 0, alloc, root, 1);
    }
    alloc.free(ref, header);
}

// A damaged file may hold any number where a child ref belongs, the ref of
// the node itself or of one above it too: each ref is checked by the
// allocator before it is followed, and one naming a node on the way down from
// the root, or lying deeper than any database nests, is not followed. The
// damage is recorded, which refuses the commit; freeing ends within the depth
// bound, on a stack of that depth, whatever the file holds.
void Array::destroy_children(const char* header, size_t from, Allocator& alloc, const FreePath& path,
                             size_t depth) noexcept
{
    const size_t size = NodeHeader::get_size(header);
    const size_t width = NodeHeader::get_width(header);
    const char* data = header + NodeHeader::header_size;
    for (size_t i = from; i < size; ++i) {
        const int64_t v = get_direct(data, width, i);
        if (!is_child_ref(v))
            continue;
        const NodeRef ref = NodeRef(v);
        char* child = alloc.translate_or_null(ref);
        if (!child)
            continue;
        if (NodeHeader::get_has_refs(child)) {
            bool on_path = depth >= max_tree_depth;
            for (const FreePath* p = &path; p && !on_path; p = p->up)
                on_path = p->ref == ref;
            if (on_path) {
                note_damage_of(alloc, "A node among its own descendants, or nested deeper than any database "
                                      "nests them");
                continue;
            }
            const FreePath here{ref, &path};
            destroy_children(child, 0, alloc, here, depth + 1);
        }
        alloc.free(ref, child);
    }
}

void Array::note_damage_of(Allocator& alloc, const char* what) noexcept
{
    try {
        alloc.report_damage(what);
    }
    catch (...) {
    }
}

void Array::destroy_children_from(size_t ndx) noexcept
{
    if (!m_has_refs)
        return;
    const FreePath root{m_ref, nullptr};
    destroy_children(get_header(), ndx, *m_alloc, root, 1);
}

void Array::destroy_tree() noexcept
{
    if (!m_data)
        return;
    destroy_children_from(0);
    m_alloc->free(m_ref, get_header());
    m_data = nullptr;
}

// ---- writing

NodeRef Array::write_shallow(_impl::ArrayWriterBase& writer) const
{
    return writer.write_array(get_header(), get_byte_size(), NodeHeader::checksum_word);
}

NodeRef Array::write_deep(_impl::ArrayWriterBase& writer, bool only_modified, size_t depth) const
{
    OMBIX_ASSERT_DEBUG(m_has_refs);
    if (depth == max_tree_depth)
        m_alloc->report_damage("Nodes nested deeper than any database nests them");
    // The written parent must hold the children's new refs while this node keeps
    // the old ones, so the parent is assembled in scratch memory once the
    // children are written, at the width their refs need.
    WriteScratch& scratch = t_write_scratch;
    if (scratch.values.size() <= depth)
        scratch.values.resize(depth + 1);
    const TrimOnExit<std::vector<int64_t>> values(scratch.values[depth]);
    values->resize(m_size);
    // The width a value needs grows with the value from zero upwards, and with
    // its complement below zero: the extremes decide it.
    int64_t highest = 0;
    int64_t lowest = 0;
    for (size_t i = 0; i < m_size; ++i) {
        int64_t v = get(i);
        if (is_child_ref(v) && !(only_modified && m_alloc->is_read_only(NodeRef(v)))) {
            const NodeRef child = NodeRef(v);
            char* header = m_alloc->translate(child);
            if (NodeHeader::get_has_refs(header)) {
                Array sub(*m_alloc);
                sub.init_from_node({header, child});
                v = int64_t(sub.write_deep(writer, only_modified, depth + 1));
            }
            else {
                v = int64_t(writer.write_array(header, NodeHeader::get_byte_size(header), NodeHeader::checksum_word));
            }
        }
        (*values)[i] = v;
        highest = std::max(highest, v);
        lowest = std::min(lowest, v);
    }
    const int64_t widest = bit_width_for_value(lowest) > bit_width_for_value(highest) ? lowest : highest;
    const size_t width = widest == 0 ? 0 : bit_width_for_value(widest);
    char head[NodeHeader::header_size] = {};
    NodeHeader::set_flag(head, NodeHeader::flag_inner_bptree_node, m_is_inner_bptree_node);
    NodeHeader::set_flag(head, NodeHeader::flag_has_refs, true);
    NodeHeader::set_flag(head, NodeHeader::flag_context, m_context_flag);
    NodeHeader::set_width_type(head, NodeHeader::WidthType::bit_count);
    NodeHeader::set_width(head, width);
    NodeHeader::set_size(head, m_size);
    const size_t byte_size = NodeHeader::get_byte_size(head);
    if (byte_size > NodeHeader::max_capacity)
        throw_too_many_bytes(byte_size);
    const TrimOnExit<std::vector<char>> node(scratch.node);
    if (node->size() < byte_size)
        node->resize(byte_size);
    char* header = node->data();
    std::memcpy(header, head, sizeof head);
    char* data = header + NodeHeader::header_size;
    // Entries narrower than a byte share bytes, which are set bit by bit.
    if (width < 8)
        std::memset(data, 0, byte_size - NodeHeader::header_size);
    dispatch_width(width, [&](auto w) {
        constexpr size_t W = decltype(w)::value;
        for (size_t i = 0; i < m_size; ++i)
            set_direct<W>(data, i, (*values)[i]);
    });
    return writer.write_array(header, byte_size, NodeHeader::checksum_word);
}

// ---- readers of a header alone

std::pair<int64_t, int64_t> Array::read_pair(const char* data, size_t width, size_t ndx) noexcept
{
    return dispatch_width(width, [&](auto w) {
        constexpr size_t W = decltype(w)::value;
        return std::pair<int64_t, int64_t>(get_direct<W>(data, ndx), get_direct<W>(data, ndx + 1));
    });
}

void Array::read_triple(const char* data, size_t width, size_t ndx, int64_t& v0, int64_t& v1, int64_t& v2) noexcept
{
    dispatch_width(width, [&](auto w) {
        constexpr size_t W = decltype(w)::value;
        v0 = get_direct<W>(data, ndx);
        v1 = get_direct<W>(data, ndx + 1);
        v2 = get_direct<W>(data, ndx + 2);
    });
}

} // namespace ombix
