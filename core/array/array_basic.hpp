#ifndef OMBIX_ARRAY_BASIC_HPP
#define OMBIX_ARRAY_BASIC_HPP

#include "core/array/array.hpp"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace ombix {

/// The in-band null of float and double cells: one quiet NaN bit pattern.
/// Every other NaN is an ordinary value.
template <class T>
struct BasicNull;
template <>
struct BasicNull<float> {
    using Bits = uint32_t;
    static constexpr Bits bits = 0x7fc000aa;
};
template <>
struct BasicNull<double> {
    using Bits = uint64_t;
    static constexpr Bits bits = 0x7ff80000000000aa;
};

template <class T>
T basic_null_value() noexcept
{
    T v;
    const typename BasicNull<T>::Bits b = BasicNull<T>::bits;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

template <class T>
bool is_basic_null(T value) noexcept
{
    typename BasicNull<T>::Bits b;
    std::memcpy(&b, &value, sizeof b);
    return b == BasicNull<T>::bits;
}

/// Leaf of IEEE-754 values (T = float or double) at full width: the header has
/// width type "bytes per element" with a width of sizeof(T) and no other flag,
/// followed by the values little-endian. Unlike integer nodes the width never
/// changes, not even when the leaf is emptied.
///
/// Indexes are the caller's to keep in range. Allocation failures propagate; a
/// change that would pass the node limits throws `std::length_error` and leaves
/// the leaf as it was.
template <class T>
class BasicArray : public Array {
    static_assert(std::is_same<T, float>::value || std::is_same<T, double>::value, "float or double");

public:
    explicit BasicArray(Allocator& alloc) noexcept
        : Array(alloc)
    {
    }
    ~BasicArray() override = default;

    /// A new leaf of `size` copies of `value`; capacity its byte size, at least
    /// 128. Throws `std::runtime_error` "Byte size overflow" when the byte size
    /// does not fit 64 bits.
    static NodeHandle create_node(size_t size, T value, Allocator& alloc);
    /// Attaches to a new leaf as `create_node` makes it.
    void create(size_t size = 0, T value = T())
    {
        init_from_node(create_node(size, value, *m_alloc));
    }

    T get(size_t ndx) const noexcept
    {
        T v;
        std::memcpy(&v, m_data + ndx * sizeof(T), sizeof(T));
        return v;
    }
    static T get_from_header(const char* header, size_t ndx) noexcept
    {
        T v;
        std::memcpy(&v, header + NodeHeader::header_size + ndx * sizeof(T), sizeof(T));
        return v;
    }
    bool is_null(size_t ndx) const noexcept { return is_basic_null(get(ndx)); }

    /// Stores `value` unconditionally (after copy-on-write).
    void set(size_t ndx, T value);
    void set_null(size_t ndx) { set(ndx, basic_null_value<T>()); }
    /// Inserts before `ndx` (ndx <= size).
    void insert(size_t ndx, T value);
    /// Appends `count` copies of `value`, growing the node once.
    void append_repeated(T value, size_t count);
    void add(T value) { insert(m_size, value); }
    void erase(size_t ndx);
    /// Keeps the first `new_size` values; the width stays.
    void truncate(size_t new_size);
    void clear() { truncate(0); }

    /// B+tree leaf step: inserts at min(ndx, size) below 1000 values (returns
    /// 0), otherwise splits and returns the new leaf's ref.
    NodeRef leaf_insert_or_split(size_t ndx, T value, BpTreeInsertState& state);
    /// Values [offset, offset + count) in a new leaf of `target`.
    NodeHandle slice(size_t offset, size_t count, Allocator& target) const;

    /// First index in [begin, end) whose value compares equal to `value` as a
    /// floating-point number (so never a NaN, hence never a null), or npos.
    size_t find_first(T value, size_t begin, size_t end) const noexcept;
    /// Number of non-null values in [begin, end).
    size_t count_not_null(size_t begin, size_t end) const noexcept;

    size_t byte_size_for(size_t count, size_t) const noexcept override
    {
        return NodeHeader::header_size + count * sizeof(T);
    }
    size_t element_capacity_for(size_t bytes, size_t) const noexcept override
    {
        return (bytes - NodeHeader::header_size) / sizeof(T);
    }

private:
    /// Room for `count` values, the node made writable; the header size is set.
    void reserve(size_t count) { ensure_room(count, sizeof(T)); }
};

extern template class BasicArray<float>;
extern template class BasicArray<double>;

} // namespace ombix

#endif
