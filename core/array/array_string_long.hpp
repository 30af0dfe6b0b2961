#ifndef OMBIX_ARRAY_STRING_LONG_HPP
#define OMBIX_ARRAY_STRING_LONG_HPP

#include "core/array/array_blob_leaf.hpp"
#include "core/util/string_data.hpp"

namespace ombix {

struct BpTreeInsertState;

/// Leaf of strings too long for the short-string leaf (see `ArrayBlobLeafBase`
/// for the layout). Every value stores its bytes and a zero byte, so offsets
/// of neighbours differ by at least 1. Nullability is the owner's knowledge:
/// a nullable leaf has the nulls child, whose flag 1 means not null; a null
/// stores the zero byte alone, like the empty string. A null stored into a
/// non-nullable leaf becomes the empty string.
///
/// The stored bytes stay within one small blob (at most 0xFFFFF0 bytes), a
/// limit the leaf's users keep. Allocation failures propagate.
class ArrayStringLong : public ArrayBlobLeafBase {
public:
    ArrayStringLong(Allocator& alloc, bool nullable) noexcept
        : ArrayBlobLeafBase(alloc)
        , m_nullable(nullable)
    {
    }

    /// A leaf of `size` values, null when nullable and empty otherwise (each
    /// stores its zero byte, so the offsets describe valid strings).
    static NodeHandle create(size_t size, Allocator& alloc, bool nullable);
    void create()
    {
        init_from_node(create(0, *m_alloc, m_nullable));
    }
    void init_from_node(NodeHandle node);
    void init_from_ref(NodeRef ref)
    {
        init_from_node({m_alloc->translate(ref), ref});
    }

    bool is_nullable() const noexcept
    {
        return m_nullable;
    }
    StringData get(size_t ndx) const;
    bool is_null(size_t ndx) const
    {
        return m_nullable && m_nulls.get(ndx) == 0;
    }
    /// The value as `get` gives it, from the top node's header alone.
    static StringData get_from_header(const char* header, size_t ndx, Allocator& alloc, bool nullable);

    void add(StringData value)
    {
        insert(size(), value);
    }
    void insert(size_t ndx, StringData value);
    void set(size_t ndx, StringData value);
    void erase(size_t ndx);

    /// First index in [begin, end) holding `value` (a null matches only nulls
    /// of a nullable leaf), or npos; end = npos means the size.
    size_t find_first(StringData value, size_t begin = 0, size_t end = npos) const;

    NodeRef leaf_insert_or_split(size_t ndx, StringData value, BpTreeInsertState& state);
    NodeHandle slice(size_t offset, size_t count, Allocator& target) const;

private:
    bool m_nullable;
};

} // namespace ombix

#endif
