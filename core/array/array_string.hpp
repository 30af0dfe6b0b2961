#ifndef OMBIX_ARRAY_STRING_HPP
#define OMBIX_ARRAY_STRING_HPP

#include "core/array/array.hpp"
#include "core/util/string_data.hpp"

namespace ombix {

/// Leaf of short strings (at most 63 bytes each): every string sits in a slot of
/// the node's width (0, 1, 2, 4, ... 64 bytes), so element i is found by one
/// multiplication. A slot of width w holds a string of n <= w - 1 bytes as the
/// bytes, zero fill, and in its last byte the spare count w - 1 - n; a last byte
/// equal to w marks null. In a width-0 leaf every element is null (nullable) or
/// empty (not nullable). Whether the leaf is nullable is the owner's knowledge,
/// not stored in the node: a non-nullable accessor reads nulls as empty strings.
///
/// Callers keep indexes within the size and never store 64 bytes or more.
/// Allocation failures propagate from the allocator.
class ArrayString : public Array {
public:
    static constexpr size_t max_string_size = 63;

    ArrayString(Allocator& alloc, bool nullable) noexcept
        : Array(alloc)
        , m_nullable(nullable)
    {
    }

    /// A new empty leaf (128 bytes, width 0) in `alloc`.
    static NodeHandle create_node(Allocator& alloc);
    /// Attaches this accessor to a new empty leaf.
    void create();

    bool is_nullable() const noexcept
    {
        return m_nullable;
    }

    StringData get(size_t ndx) const;
    /// Stores into an existing slot, widening every slot first when needed. An
    /// unchanged value never copies a read-only leaf.
    void set(size_t ndx, StringData value);
    /// Inserts before `ndx` (ndx <= size).
    void insert(size_t ndx, StringData value);
    /// Appends `count` copies of `value`, growing the node once.
    void append_repeated(StringData value, size_t count);
    void add(StringData value)
    {
        insert(m_size, value);
    }
    /// Removes one slot; the width stays, also when the leaf becomes empty.
    void erase(size_t ndx);

    /// First index in [begin, end) holding `value`, or npos; end = npos means the size.
    size_t find_first(StringData value, size_t begin = 0, size_t end = npos) const noexcept;

    /// A prefix of at most 8 bytes to test strings against, each byte exact or
    /// with the ASCII letter case ignored: string byte k matches when, or-ed
    /// with fold byte k, it equals byte k of `bytes` (a letter to be matched in
    /// either case is given in lower case with fold 0x20).
    struct Prefix {
        uint64_t bytes = 0;
        uint64_t fold = 0;
        size_t size = 0;
    };
    /// Clears matches[i], i < count, unless string `first + i` is not null and
    /// begins with `prefix`; leaves the other entries as they are.
    void filter_prefix(size_t first, size_t count, const Prefix& prefix, uint8_t* matches) const;

    /// B+tree leaf step: inserts below 1000 strings (returns 0), otherwise splits
    /// (see `Array::leaf_insert_or_split`) and returns the new leaf's ref.
    NodeRef leaf_insert_or_split(size_t ndx, StringData value, BpTreeInsertState& state);

    /// Strings [offset, offset + count) in a new leaf of `target`, at the width
    /// they need.
    NodeHandle slice(size_t offset, size_t count, Allocator& target) const;

    size_t byte_size_for(size_t count, size_t width) const noexcept override
    {
        return NodeHeader::header_size + count * width;
    }
    size_t element_capacity_for(size_t bytes, size_t width) const noexcept override
    {
        return width == 0 ? size_t(-1) : (bytes - NodeHeader::header_size) / width;
    }

private:
    bool m_nullable;

    bool is_width0_value(StringData value) const noexcept
    {
        return m_nullable ? value.is_null() : value.size() == 0;
    }
    /// Rewrites every slot for `new_width`, from the back, inside the node.
    void widen(size_t new_width);
    void store(size_t ndx, StringData value) noexcept;
};

} // namespace ombix

#endif
