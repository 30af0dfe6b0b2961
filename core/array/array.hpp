#ifndef OMBIX_ARRAY_HPP
#define OMBIX_ARRAY_HPP

#include "core/alloc/alloc.hpp"
#include "core/alloc/node_header.hpp"
#include "core/array/array_direct.hpp"
#include "core/array/query_state.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace ombix {

namespace _impl {
class ArrayWriterBase;
}
struct BpTreeInsertState;

/// What a parent node offers its child accessor: a place to read and store the
/// child's ref.
class ArrayParent {
public:
    virtual ~ArrayParent() = default;

    /// Stores a child's new ref (after the child moved).
    virtual void update_child_ref(size_t child_ndx, NodeRef new_ref) = 0;
    virtual NodeRef get_child_ref(size_t child_ndx) const = 0;
    /// The ref of the parent node that holds element `ndx`, and the element's index there.
    virtual std::pair<NodeRef, size_t> get_child_ref_and_index(size_t ndx) const = 0;
};

/// Short-lived accessor of one bit-packed node. The node's bytes belong to the
/// allocator: destroying the accessor leaves the node alone.
///
/// Rules every change keeps: a node below the allocator's baseline is never
/// written (it is copied first, with 64 bytes of headroom, and the parent gets the
/// new ref at once); a value that does not fit the width widens the whole node
/// first; storing an unchanged value does nothing. Widths only grow, except that
/// truncating to size 0 returns a node to width 0.
///
/// Indexes are never validated: callers keep them below the size. A node stays
/// within 0xFFFFF8 bytes and 2^24 - 1 elements; a change that would pass either
/// throws `std::length_error` and leaves the node as it was.
///
/// Used by one thread at a time; read-only nodes may be read by any number of
/// accessors in other threads at the same time.
class Array : public ArrayParent {
public:
    using WidthType = NodeHeader::WidthType;

    /// How creation and `set_type` set the inner (0x80) and has-refs (0x40) flags.
    enum class NodeType {
        plain = 0,             ///< neither
        inner_bptree_node = 1, ///< both: an inner node always has refs
        has_refs = 2,          ///< has refs only
    };

    static constexpr size_t npos = size_t(-1);
    /// A B+tree leaf holds at most this many elements.
    static constexpr size_t max_leaf_size = 1000;

    using Getter = int64_t (Array::*)(size_t) const noexcept;
    using ChunkGetter = void (Array::*)(size_t, int64_t[8]) const noexcept;
    using Setter = void (Array::*)(size_t, int64_t) noexcept;
    using Finder = bool (Array::*)(int64_t, size_t, size_t, size_t, QueryState<int64_t>&) const;

    /// The width-specific operations of one width, reached without a branch on it.
    struct VTable {
        Getter getter;
        ChunkGetter chunk_getter;
        Setter setter;
        /// The first-match finders of Equal, NotEqual, Greater and Less, in that order.
        Finder finders[4];
    };
    /// One constant table per width 0, 1, 2, 4, 8, 16, 32, 64.
    template <size_t W>
    struct VTableForWidth {
        static const VTable vtable;
    };

    /// Detached accessor on `alloc`.
    explicit Array(Allocator& alloc) noexcept : m_alloc(&alloc) {}
    ~Array() override = default;

    // ---- creation and attaching

    /// A new node of `size` elements, all equal to `value`, at the smallest width
    /// that holds `value`; capacity at least 128 bytes. Throws `std::runtime_error`
    /// "Byte size overflow" for a size whose byte size overflows, `std::length_error`
    /// for one past the node limits, and the allocator's errors.
    static NodeHandle create_node(NodeType type, bool context_flag, WidthType width_type, size_t size,
                                  int64_t value, Allocator& alloc);
    /// Attaches this accessor to a new empty bit-counted node of `type`.
    void create(NodeType type = NodeType::plain, bool context_flag = false);
    /// Attaches to an existing node; parent and index in parent stay as they were.
    void init_from_node(NodeHandle node) noexcept;
    void init_from_ref(NodeRef ref) { init_from_node({m_alloc->translate(ref), ref}); }
    /// Re-attaches to the ref the parent now holds, unless that is the same ref
    /// below `old_baseline` (then the node cannot have changed and false is returned).
    bool refresh_from_parent(uint64_t old_baseline);

    void set_parent(ArrayParent* parent, size_t ndx_in_parent) noexcept
    {
        m_parent = parent;
        m_ndx_in_parent = ndx_in_parent;
    }
    void set_ndx_in_parent(size_t ndx) noexcept { m_ndx_in_parent = ndx; }
    ArrayParent* get_parent() const noexcept { return m_parent; }
    size_t get_ndx_in_parent() const noexcept { return m_ndx_in_parent; }

    // ---- state

    bool is_attached() const noexcept { return m_data != nullptr; }
    bool is_read_only() const noexcept { return m_alloc->is_read_only(m_ref); }
    Allocator& get_alloc() const noexcept { return *m_alloc; }
    NodeRef get_ref() const noexcept { return m_ref; }
    char* get_header() const noexcept { return m_data - NodeHeader::header_size; }
    char* get_data() const noexcept { return m_data; }
    size_t size() const noexcept { return m_size; }
    bool is_empty() const noexcept { return m_size == 0; }
    size_t get_width() const noexcept { return m_width; }
    bool is_inner_bptree_node() const noexcept { return m_is_inner_bptree_node; }
    bool has_refs() const noexcept { return m_has_refs; }
    bool get_context_flag() const noexcept { return m_context_flag; }
    /// Bytes the node occupies: header plus payload, raised to a multiple of 8.
    size_t get_byte_size() const noexcept;

    /// Installs the bounds, table and getter of `width` (any width other than 1, 2,
    /// 4, 8, 16, 32, 64 counts as 0). Does not touch the node's bytes.
    void set_width(size_t width) noexcept;
    /// Sets the inner and has-refs flags (copying a read-only node first).
    void set_type(NodeType type);

    // ---- elements

    int64_t get(size_t ndx) const noexcept { return (this->*m_getter)(ndx); }
    template <size_t W>
    int64_t get(size_t ndx) const noexcept
    {
        return get_direct<W>(m_data, ndx);
    }
    /// The up to eight elements from `ndx` on; the rest of `res` is zero.
    void get_chunk(size_t ndx, int64_t res[8]) const noexcept { (this->*(m_vtable->chunk_getter))(ndx, res); }
    template <size_t W>
    void get_chunk(size_t ndx, int64_t res[8]) const noexcept;
    /// Stores `value` at `ndx`: nothing when it is already there, otherwise after
    /// copy-on-write and widening as needed.
    void set(size_t ndx, int64_t value);
    /// Stores the low W bits of `value`, which must lie within the width's bounds.
    template <size_t W>
    void set(size_t ndx, int64_t value) noexcept
    {
        set_direct<W>(m_data, ndx, value);
    }
    void set_ref(size_t ndx, NodeRef ref) { set(ndx, int64_t(ref)); }

    /// Inserts before `ndx` (ndx <= size).
    void insert(size_t ndx, int64_t value);
    /// Appends `count` copies of `value`, growing the node once.
    void append_repeated(int64_t value, size_t count);
    /// Appends `values[0]`, ..., `values[count - 1]`, widening and growing
    /// the node once.
    void append_values(const int64_t* values, size_t count);
    /// Removes element `ndx`, moving the later ones down.
    void erase(size_t ndx);
    /// Moves [begin, end) to start at `dest` (dest <= begin); the size stays.
    void move_range(size_t begin, size_t end, size_t dest);
    /// Shortens to `new_size` <= size; size 0 also returns the node to width 0.
    void truncate(size_t new_size);
    /// As `truncate`, releasing the subtrees of the removed elements first.
    void truncate_deep(size_t new_size);
    /// Adds `diff` to every element >= `limit`.
    void adjust_ge(int64_t limit, int64_t diff);
    /// Adds `diff` to elements [from, size), widening once where needed.
    void adjust(size_t from, int64_t diff);

    /// Widens the node to hold `value` (which does not fit the current width).
    void widen_for(int64_t value);
    /// Makes the node able to hold `count` elements of `width` and writes `count` as
    /// the header size; the accessor's own width and size are left to the caller.
    void ensure_room(size_t count, size_t width);
    /// Replaces a read-only node with a writable copy of at least `min_bytes`.
    void copy_on_write(size_t min_bytes = 0);

    // ---- ordered search (node sorted ascending)

    /// First index in [begin, min(end, size)) whose element is >= target, or npos.
    size_t find_first_ge(int64_t target, size_t begin = 0, size_t end = npos) const noexcept;
    /// Number of elements < value.
    size_t lower_bound(int64_t value) const noexcept;
    /// Number of elements <= value.
    size_t upper_bound(int64_t value) const noexcept;

    // ---- search (kernels and dispatch in core/array_search.cpp)

    /// Searches [start, end) (end npos: the node's end) for condition code
    /// `condition` and action code `action` with the kernel of this node's
    /// width, reporting position p as row `base + p`; see `search_payload` in
    /// core/array_search.hpp for the codes, nulls and the result.
    bool find(uint32_t condition, uint32_t action, int64_t value, size_t start, size_t end, size_t base,
              QueryState<int64_t>& state, bool nullable = false, bool find_null = false,
              IndexCallback callback = {}) const;
    /// The same for one condition C (Equal, NotEqual, Greater, Less, Always, NotNull).
    template <class C>
    bool find(uint32_t action, int64_t value, size_t start, size_t end, size_t base, QueryState<int64_t>& state,
              bool nullable = false, bool find_null = false, IndexCallback callback = {}) const;
    /// The kernel of condition C, action A and width W; W must be this node's width.
    template <class C, Action A, size_t W>
    bool find(int64_t value, size_t start, size_t end, size_t base, QueryState<int64_t>& state,
              IndexCallback callback, bool nullable, bool find_null) const;
    /// The first-match finder of condition C at width W (no nulls); `state`
    /// must be a FindFirst state.
    template <class C, Action A, size_t W>
    bool find(int64_t value, size_t start, size_t end, size_t base, QueryState<int64_t>& state) const;
    /// First position in [begin, end) (end npos: the size) holding `value`, or npos.
    size_t find_first(int64_t value, size_t begin = 0, size_t end = npos) const;

    /// Two's-complement sum of the elements of [start, end) (end npos: the size).
    int64_t sum(size_t start = 0, size_t end = npos) const noexcept;
    /// Largest (smallest) element of [start, end) and, when `index` is given, the
    /// position of its first occurrence; false, with the outputs untouched, for an
    /// empty node or range.
    bool maximum(int64_t& value, size_t start = 0, size_t end = npos, size_t* index = nullptr) const noexcept;
    bool minimum(int64_t& value, size_t start = 0, size_t end = npos, size_t* index = nullptr) const noexcept;

    // ---- B+tree leaf step

    /// Inserts `value` at `ndx` (npos or any index past the size appends) while the
    /// leaf holds fewer than 1000 elements and returns 0. A full leaf is split
    /// instead: the elements from the insertion point move to a new leaf, the value
    /// goes at the end of this one (or alone into the new one when appending), the
    /// state's split fields are filled and the new leaf's ref is returned.
    NodeRef leaf_insert_or_split(size_t ndx, int64_t value, BpTreeInsertState& state);

    // ---- copying

    /// A copy of elements [offset, offset + count) in `target`; child refs are
    /// copied as plain numbers.
    NodeHandle slice(size_t offset, size_t count, Allocator& target) const;
    /// As `slice`, but each child in the range is cloned into `target` too.
    NodeHandle slice_deep(size_t offset, size_t count, Allocator& target) const;
    /// A copy of the whole tree under `node` (of `source`) in `target`.
    static NodeHandle clone_tree(NodeHandle node, Allocator& source, Allocator& target);

    // ---- destruction

    /// Releases the node and its subtrees; the accessor becomes detached.
    void destroy_tree() noexcept;
    /// Releases the subtrees of elements [ndx, size); the node and its size stay.
    void destroy_children_from(size_t ndx) noexcept;
    /// Releases the node at `ref` and, when it has refs, its subtrees. A node
    /// that fails the allocator's checks is left alone (the allocator has
    /// recorded the damage, which refuses the commit).
    static void destroy_deep(NodeRef ref, Allocator& alloc) noexcept;

    // ---- writing

    /// Writes this node alone; returns the writer's ref.
    NodeRef write_shallow(_impl::ArrayWriterBase& writer) const;
    /// Writes the tree under this has-refs node, children first in element order.
    /// With `only_modified`, children below the baseline are already in the file and
    /// are referred to, not written. The node in memory keeps its old child refs.
    /// A tree nested deeper than any database nests its nodes (a damaged file,
    /// maybe with a node among its own descendants) is reported as damage.
    NodeRef write_deep(_impl::ArrayWriterBase& writer, bool only_modified) const
    {
        return write_deep(writer, only_modified, 0);
    }

    // ---- readers of a header alone (no accessor, no allocator)

    static int64_t get_from_header(const char* header, size_t ndx) noexcept
    {
        return get_direct(header + NodeHeader::header_size, NodeHeader::get_width(header), ndx);
    }
    static std::pair<int64_t, int64_t> read_pair_from_header(const char* header, size_t ndx) noexcept
    {
        return read_pair(header + NodeHeader::header_size, NodeHeader::get_width(header), ndx);
    }
    static std::pair<int64_t, int64_t> read_pair(const char* data, size_t width, size_t ndx) noexcept;
    static void read_triple_from_header(const char* header, size_t ndx, int64_t& v0, int64_t& v1,
                                        int64_t& v2) noexcept
    {
        read_triple(header + NodeHeader::header_size, NodeHeader::get_width(header), ndx, v0, v1, v2);
    }
    static void read_triple(const char* data, size_t width, size_t ndx, int64_t& v0, int64_t& v1,
                            int64_t& v2) noexcept;
    static size_t get_byte_size_from_header(const char* header) noexcept
    {
        return NodeHeader::get_byte_size(header);
    }

    /// The smallest width that holds `value`; negative values need at least 8.
    static size_t bit_width_for_value(int64_t value) noexcept;
    /// The largest value of `width` (0 for a width that does not exist).
    static int64_t max_value_for_width(size_t width) noexcept;

    // ---- ArrayParent

    void update_child_ref(size_t child_ndx, NodeRef new_ref) override { set(child_ndx, int64_t(new_ref)); }
    NodeRef get_child_ref(size_t child_ndx) const override { return NodeRef(get(child_ndx)); }
    std::pair<NodeRef, size_t> get_child_ref_and_index(size_t ndx) const override { return {m_ref, ndx}; }

    /// Bytes of a node of `count` elements of `width` (not aligned to 8).
    virtual size_t byte_size_for(size_t count, size_t width) const noexcept;
    /// Elements of `width` that fit in `bytes` (all ones for width 0).
    virtual size_t element_capacity_for(size_t bytes, size_t width) const noexcept;

protected:
    /// Copy-on-write when read-only.
    void ensure_writable()
    {
        if (is_read_only())
            copy_on_write();
    }
    void set_header_size(size_t size) noexcept { NodeHeader::set_size(get_header(), size); }

    Getter m_getter = nullptr;
    const VTable* m_vtable = nullptr;
    char* m_data = nullptr;
    int64_t m_lbound = 0;
    int64_t m_ubound = 0;
    size_t m_size = 0;
    size_t m_capacity = 0;
    Allocator* m_alloc;
    NodeRef m_ref = 0;
    ArrayParent* m_parent = nullptr;
    size_t m_ndx_in_parent = 0;
    uint8_t m_width = 0;
    bool m_is_inner_bptree_node = false;
    bool m_has_refs = false;
    bool m_context_flag = false;

private:
    // B+trees, search indexes and nested subtables stay far below this.
    static constexpr size_t max_tree_depth = 2048;
    // The nodes from the root of a tree being freed down to the one whose
    // children are freed, each a frame of the recursion.
    struct FreePath {
        NodeRef ref;
        const FreePath* up;
    };
    static void destroy_children(const char* header, size_t from, Allocator& alloc, const FreePath& path,
                                 size_t depth) noexcept;
    static void note_damage_of(Allocator& alloc, const char* what) noexcept;
    NodeRef write_deep(_impl::ArrayWriterBase& writer, bool only_modified, size_t depth) const;

    template <size_t W>
    size_t find_first_ge_impl(int64_t target, size_t begin, size_t end) const noexcept;
    template <size_t W, bool Upper>
    size_t bound_impl(int64_t value) const noexcept;
    template <size_t W>
    size_t adjust_ge_from(size_t ndx, int64_t limit, int64_t diff);
    template <size_t W>
    size_t adjust_from(size_t ndx, int64_t diff) noexcept;
    /// Rewrites every element in place from `old_getter`'s packing to the current
    /// width, from the back so that no element is overwritten before it is read.
    void rewrite_elements(Getter old_getter, size_t from, size_t to) noexcept;
    NodeType node_type() const noexcept;
};

// Defined in array.cpp, for the widths it names.
extern template struct Array::VTableForWidth<0>;
extern template struct Array::VTableForWidth<1>;
extern template struct Array::VTableForWidth<2>;
extern template struct Array::VTableForWidth<4>;
extern template struct Array::VTableForWidth<8>;
extern template struct Array::VTableForWidth<16>;
extern template struct Array::VTableForWidth<32>;
extern template struct Array::VTableForWidth<64>;

/// Index (0..63) of the lowest set bit of a non-zero word.
size_t lowest_set_bit64(uint64_t word) noexcept;

} // namespace ombix

#endif
