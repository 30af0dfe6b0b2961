#ifndef OMBIX_ARRAY_BLOB_LEAF_HPP
#define OMBIX_ARRAY_BLOB_LEAF_HPP

#include "core/array/array_blob.hpp"
#include "core/array/array_integer.hpp"

namespace ombix {

/// What the binary and long-string leaves share: a has-refs top node holding
/// (0) an integer node of end offsets, (1) one small blob with every value's
/// stored bytes back to back and, in nullable leaves, (2) an integer node of
/// 0/1 flags. Value i occupies blob bytes [offsets[i - 1], offsets[i]). The
/// child accessors have the top node as parent, so a child that moves updates it.
class ArrayBlobLeafBase : public Array {
public:
    /// Number of values.
    size_t size() const
    {
        return m_offsets.size();
    }
    bool is_empty() const
    {
        return m_offsets.size() == 0;
    }

protected:
    explicit ArrayBlobLeafBase(Allocator& alloc) noexcept
        : Array(alloc)
        , m_offsets(alloc)
        , m_blob(alloc)
        , m_nulls(alloc)
    {
        m_offsets.set_parent(this, 0);
        m_blob.set_parent(this, 1);
        m_nulls.set_parent(this, 2);
    }

    /// A top node with offsets (`size` zeros), an empty blob and, when
    /// `with_nulls`, `size` flags equal to `flag`.
    static NodeHandle create_top(size_t size, bool with_nulls, int64_t flag, Allocator& alloc);
    void attach_children(bool with_nulls);

    size_t begin_of(size_t ndx) const noexcept
    {
        return ndx ? size_t(m_offsets.get(ndx - 1)) : 0;
    }
    /// Value `ndx`'s bytes [first, second) in the blob, at least `min_size` of
    /// them; offsets out of order or past the blob are damage.
    std::pair<size_t, size_t> stored_range(size_t ndx, size_t min_size) const
    {
        const size_t begin = begin_of(ndx);
        const size_t end = size_t(m_offsets.get(ndx));
        if (end > m_blob.size() || end < begin || end - begin < min_size)
            report_bad_offsets();
        return {begin, end};
    }
    /// Adds `diff` to offsets [from, size).
    void shift_offsets(size_t from, int64_t diff);
    /// Stores `data` (+ a zero byte) as value `ndx`'s bytes, `ndx` new or existing.
    void insert_bytes(size_t ndx, const char* data, size_t size, bool add_zero);
    void replace_bytes(size_t ndx, const char* data, size_t size, bool add_zero);
    void erase_bytes(size_t ndx);
    /// Keeps the first `ndx` values.
    void cut_back(size_t ndx, bool with_nulls);
    /// Reads value `ndx`'s stored bytes from a top header alone.
    static BinaryData stored_from_header(const char* offsets_header, const char* blob_header, size_t ndx,
                                         size_t min_size, Allocator& alloc);

    [[noreturn]] void report_bad_offsets() const;

    ArrayInteger m_offsets;
    ArrayBlob m_blob;
    ArrayInteger m_nulls;
};

} // namespace ombix

#endif
