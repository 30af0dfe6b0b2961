#ifndef OMBIX_ARRAY_INTEGER_HPP
#define OMBIX_ARRAY_INTEGER_HPP

#include "core/array/array.hpp"
#include "core/array/query_state.hpp"
#include "core/util/optional.hpp"

namespace ombix {

/// Plain integer node (offsets, flags, values of non-nullable integer leaves).
class ArrayInteger : public Array {
public:
    using Array::Array;

    void add(int64_t value)
    {
        insert(m_size, value);
    }
};

/// Leaf of nullable integers with the null kept in band: element 0 holds a null
/// marker that no stored value equals, and value i (element i + 1) is null
/// exactly when it equals the marker. Below width 64 the marker is the width's
/// upper bound, so a value within the bounds and below it never collides; at
/// width 64 it is any value that differs from every stored one. Storing a value
/// that would collide or widen the node moves the marker (and every null) first.
///
/// Indexes count values, not elements; callers keep them within the size.
/// Allocation failures propagate from the allocator.
class ArrayIntNull : public Array {
public:
    using value_type = util::Optional<int64_t>;

    explicit ArrayIntNull(Allocator& alloc) noexcept
        : Array(alloc)
    {
    }

    /// A leaf of `size` values equal to `value` (all null when it is empty).
    static NodeHandle create_node(NodeType type, bool context_flag, size_t size, value_type value,
                                  Allocator& alloc);
    /// Attaches this accessor to a new leaf as `create_node` makes it.
    void create(NodeType type = NodeType::plain, bool context_flag = false, size_t size = 0,
                value_type value = util::none);
    /// Attaches; an empty node first gets its marker (its width's upper bound).
    void init_from_node(NodeHandle node);
    void init_from_ref(NodeRef ref)
    {
        init_from_node({m_alloc->translate(ref), ref});
    }

    size_t size() const noexcept
    {
        return m_size - 1;
    }
    bool is_empty() const noexcept
    {
        return m_size == 1;
    }
    int64_t null_value() const noexcept
    {
        return Array::get(0);
    }
    bool is_null(size_t ndx) const noexcept
    {
        return Array::get(ndx + 1) == null_value();
    }
    value_type get(size_t ndx) const noexcept
    {
        const int64_t v = Array::get(ndx + 1);
        return v == null_value() ? value_type() : value_type(v);
    }

    void set(size_t ndx, value_type value);
    void set_null(size_t ndx)
    {
        Array::set(ndx + 1, null_value());
    }
    /// Inserts before value `ndx` (ndx <= size).
    void insert(size_t ndx, value_type value);
    void add(value_type value)
    {
        insert(size(), value);
    }
    void erase(size_t ndx)
    {
        Array::erase(ndx + 1);
    }
    /// Keeps the first `new_size` values.
    void truncate(size_t new_size)
    {
        Array::truncate(new_size + 1);
    }

    /// Makes sure that storing `value` can neither collide with the marker nor
    /// need a wider node than the marker's width, moving the marker if needed.
    void choose_new_null_marker(int64_t value);
    /// Replaces the marker and every null with `new_marker`.
    void rewrite_nulls(int64_t new_marker);

    /// The equality kernel of the node's width, every argument passed on; with
    /// `nullable` element 0 is taken as the marker and positions count values.
    bool find_first_equal(int64_t value, size_t start, size_t end, size_t base, QueryState<int64_t>& state,
                          IndexCallback callback, bool nullable, bool find_null) const;

    /// B+tree leaf step: inserts below 1000 values (returns 0), otherwise splits
    /// and returns the new leaf's ref; the new leaf chooses its own marker.
    NodeRef leaf_insert_or_split(size_t ndx, value_type value, BpTreeInsertState& state);

    /// The marker and values [offset, offset + count) in a new node of `target`
    /// with this node's type and context flag; the copy keeps the marker.
    NodeHandle slice(size_t offset, size_t count, Allocator& target) const;
    NodeHandle slice_deep(size_t offset, size_t count, Allocator& target) const
    {
        return slice(offset, count, target);
    }

private:
    /// A marker that needs 64 bits and equals neither `value` nor any stored value.
    int64_t search_marker(int64_t value) const;
};

} // namespace ombix

#endif
