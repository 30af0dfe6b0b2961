#ifndef OMBIX_ARRAY_BINARY_HPP
#define OMBIX_ARRAY_BINARY_HPP

#include "core/array/array_blob_leaf.hpp"

namespace ombix {

struct BpTreeInsertState;

/// Leaf of binary values (see `ArrayBlobLeafBase` for the layout). A value
/// stores exactly its bytes (plus a zero byte when `add_zero` is asked for). A
/// top node of three children is nullable, flag 1 meaning null (a null stores
/// no bytes); a top node of two children, found only in existing files, is not.
/// New leaves always get all three children.
///
/// Storing a null into a leaf without nulls throws `LogicError` (column not
/// nullable) before any change. The leaf's stored bytes stay within one small
/// blob (at most 0xFFFFF0 bytes), a limit its users keep. Allocation failures
/// propagate.
class ArrayBinary : public ArrayBlobLeafBase {
public:
    explicit ArrayBinary(Allocator& alloc) noexcept
        : ArrayBlobLeafBase(alloc)
    {
    }

    /// A leaf of `size` empty values, or nulls when `default_value` is null.
    static NodeHandle create(size_t size, Allocator& alloc, BinaryData default_value = BinaryData());
    void init_from_node(NodeHandle node);
    void init_from_ref(NodeRef ref)
    {
        init_from_node({m_alloc->translate(ref), ref});
    }

    bool is_nullable() const noexcept
    {
        return m_size != 2;
    }
    BinaryData get(size_t ndx) const;
    bool is_null(size_t ndx) const
    {
        return is_nullable() && m_nulls.get(ndx) != 0;
    }
    /// The value as `get` gives it, from the top node's header alone.
    static BinaryData get_from_header(const char* header, size_t ndx, Allocator& alloc);

    void add(BinaryData value, bool add_zero = false)
    {
        insert(size(), value, add_zero);
    }
    void insert(size_t ndx, BinaryData value, bool add_zero = false);
    void set(size_t ndx, BinaryData value, bool add_zero = false);
    void erase(size_t ndx);

    /// B+tree leaf step: inserts below 1000 values (returns 0), otherwise
    /// splits and returns the new leaf's ref.
    NodeRef leaf_insert_or_split(size_t ndx, BinaryData value, bool add_zero, BpTreeInsertState& state);
    /// Values [offset, offset + count) in a new nullable leaf of `target`.
    NodeHandle slice(size_t offset, size_t count, Allocator& target) const;

private:
    void check_null(BinaryData value) const;
};

} // namespace ombix

#endif
