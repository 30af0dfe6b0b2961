#ifndef OMBIX_COLUMN_INTEGER_HPP
#define OMBIX_COLUMN_INTEGER_HPP

#include "core/array/query_state.hpp"
#include "core/column/bptree.hpp"
#include "core/column/column.hpp"
#include "core/column/index_string.hpp"
#include "core/util/optional.hpp"

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Integer columns: `Column<int64_t>` (no null; also the base of the columns
// whose cells hold row numbers or refs) and `Column<util::Optional<int64_t>>`
// (each leaf keeps its own in-band null marker, see `ArrayIntNull`). Both keep
// an optional search index in step with every change, keyed on the 8 value
// bytes in memory order (null rows on the null key).
//
// Rows and counts are trusted: the table checks them. Allocation failures of
// the node layer propagate.

namespace ombix {

template <class T>
class Column;

using IntegerColumn = Column<int64_t>;
using IntNullColumn = Column<util::Optional<int64_t>>;

/// What the two integer columns share; `T` is int64_t or util::Optional<int64_t>.
template <class T>
class IntegerColumnBase : public ColumnBaseWithIndex {
public:
    using value_type = T;
    static constexpr bool nullable = !std::is_same_v<T, int64_t>;

    /// Supplies leaves of `count` copies of one value (for a nullable column a
    /// value or null) to `ColumnBase::create`.
    class CreateHandler final : public ColumnBase::CreateHandler {
    public:
        CreateHandler(Allocator& alloc, Array::NodeType leaf_type, T value) noexcept
            : m_alloc(alloc)
            , m_leaf_type(leaf_type)
            , m_value(value)
        {
        }
        NodeRef create_leaf(size_t count) override;

    private:
        Allocator& m_alloc;
        const Array::NodeType m_leaf_type;
        const T m_value;
    };

    /// Builds the nodes of a new column of `size` rows holding `value`; answers
    /// the root ref.
    static NodeRef create(Allocator& alloc, size_t size = 0, T value = T(),
                          Array::NodeType leaf_type = Array::NodeType::plain);
    /// Row count of the column whose root is `ref`.
    static size_t get_size_from_ref(NodeRef ref, const Allocator& alloc);

    T get(size_t row) const { return m_tree.get(row); }
    /// Stores `value` (a nullable column: none stores null).
    void set(size_t row, T value);
    /// Inserts `count` copies of `value` before `row`; npos or the size appends.
    void insert(size_t row, T value, size_t count = 1);
    /// Appends values[0..count) as rows, a leaf at a time.
    void append(const T* values, size_t count);
    /// Removes one row.
    void erase(size_t row);

    /// First row of [begin, end) holding `value` (none: a null row), or npos; end
    /// npos means the size. The search index answers for the whole column.
    size_t find_first(T value, size_t begin = 0, size_t end = npos) const;
    /// Whether the column has a search index of its own values.
    bool has_value_index() const noexcept { return value_index() != nullptr; }
    /// The rows holding `value` as that index lists them, without copying
    /// them; needs `has_value_index()`.
    SearchIndex::FindResult find_all_no_copy(T value, SearchIndex::InternalFindResult& result) const;
    /// The search index of this column's values, null when it has none.
    const SearchIndex* search_index_of_values() const noexcept { return value_index(); }
    /// The index key of `value` (null: a null key), kept in `buffer`.
    static StringData key_of(T value, IndexDataBuffer& buffer) noexcept;
    /// Appends to `result` the rows of [begin, end) holding `value`, at most `limit`.
    void find_all(Column<int64_t>& result, T value, size_t begin = 0, size_t end = npos,
                  size_t limit = npos) const;
    /// Rows of [begin, end) holding `value`.
    size_t count(T value, size_t begin = 0, size_t end = npos) const;

    // Aggregates over the values of [begin, end) that are not null, using at
    // most `limit` of them. Sums wrap around on overflow. With no value taken,
    // maximum and minimum answer 0 and `return_ndx` gets npos, average 0. The
    // average is the sum over the number of values taken, which `value_count`
    // gets.
    int64_t sum(size_t begin = 0, size_t end = npos, size_t limit = npos) const;
    int64_t maximum(size_t begin = 0, size_t end = npos, size_t limit = npos, size_t* return_ndx = nullptr) const;
    int64_t minimum(size_t begin = 0, size_t end = npos, size_t limit = npos, size_t* return_ndx = nullptr) const;
    double average(size_t begin = 0, size_t end = npos, size_t limit = npos, size_t* value_count = nullptr) const;
    /// Values of [begin, end) that are not null, stopping at `limit`.
    size_t count_non_null(size_t begin = 0, size_t end = npos, size_t limit = npos) const;

    /// For an owner that is the only accessor of the column's nodes: its sets
    /// and inserts then keep the cursors of other trees (see `BpTreeCursor`).
    void count_own_changes() noexcept { m_tree.count_own_changes(); }
    /// The tree; the query engine reads its root accessor and leaves directly.
    const BpTree<T>& get_tree() const noexcept { return m_tree; }
    BpTree<T>& get_tree() noexcept { return m_tree; }
    Array& get_root_array() const noexcept { return m_tree.root(); }

    /// Frees this column's nodes and takes over `other`'s index and tree; the
    /// tree keeps this column's place in its parent. `other` is left unusable.
    void move_assign(IntegerColumnBase& other);

    size_t size() const override { return m_tree.size(); }
    void insert_rows(size_t row, size_t count, size_t prior_num_rows, bool insert_nulls) override;
    void erase_rows(size_t row, size_t count, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    void move_last_row_over(size_t row, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    void clear(size_t num_rows, bool broken_reciprocal_backlinks) override;
    void swap_rows(size_t row_1, size_t row_2) override;
    void destroy() noexcept override;

    StringData get_index_data(size_t row, IndexDataBuffer& buffer) const override;
    SearchIndex* create_search_index() override;

    Allocator& get_alloc() const noexcept override { return m_tree.get_alloc(); }
    NodeRef get_ref() const noexcept override { return m_tree.get_ref(); }
    NodeHandle get_mem() const noexcept override { return m_tree.get_mem(); }
    void replace_root_array(std::unique_ptr<Array> new_root) override { m_tree.replace_root(std::move(new_root)); }
    NodeHandle clone_deep(Allocator& alloc) const override;
    void detach() noexcept override { m_tree.detach(); }
    bool is_attached() const noexcept override { return m_tree.is_attached(); }
    NodeRef write(size_t slice_offset, size_t slice_size, size_t table_size,
                  _impl::ArrayWriterBase& out) const override
    {
        return m_tree.write(slice_offset, slice_size, table_size, out);
    }
    void set_parent(ArrayParent* parent, size_t ndx_in_parent) noexcept override
    {
        m_tree.set_parent(parent, ndx_in_parent);
    }
    size_t get_ndx_in_parent() const noexcept override { return m_tree.get_ndx_in_parent(); }
    void set_ndx_in_parent(size_t ndx) noexcept override;
    void update_from_parent(uint64_t old_baseline) override;
    int compare_values(size_t row_1, size_t row_2) const override;
    void refresh_accessor_tree(size_t column_ndx, const ColumnSpec& spec) override;
    void verify() const override {}
    void diagnostic_hook_a() const override {}
    void diagnostic_hook_b() const override {}
    void diagnostic_hook_c() const override {}

protected:
    /// A column without nodes; attach it with `get_tree().init_from_ref`.
    explicit IntegerColumnBase(Allocator& alloc);
    /// A column on the existing tree at `ref`.
    IntegerColumnBase(Allocator& alloc, NodeRef ref, size_t column_ndx);

    BpTree<T> m_tree;
    /// False when the search index holds something other than this tree's
    /// values (an enumerated string column's index holds its strings): the
    /// value operations above then leave it alone and search the tree.
    bool m_index_holds_values = true;

private:
    SearchIndex* value_index() const noexcept { return m_index_holds_values ? m_search_index.get() : nullptr; }
    /// Runs the kernel of condition C with `action` over the rows [begin, end),
    /// leaf by leaf, until the state says stop.
    template <class C>
    void search(uint32_t action, int64_t value, bool find_null, size_t begin, size_t end,
                QueryState<int64_t>& state) const;
    template <Action A>
    int64_t aggregate(size_t begin, size_t end, size_t limit, size_t* return_ndx) const;
};

extern template class IntegerColumnBase<int64_t>;
extern template class IntegerColumnBase<util::Optional<int64_t>>;

/// Column of signed 64-bit integers without null. It is also the sink of the
/// search kernels' find-all action.
template <>
class Column<int64_t> : public IntegerColumnBase<int64_t>, public IntegerSink {
public:
    /// A column without nodes.
    explicit Column(Allocator& alloc)
        : IntegerColumnBase(alloc)
    {
    }
    Column(Allocator& alloc, NodeRef ref, size_t column_ndx = npos)
        : IntegerColumnBase(alloc, ref, column_ndx)
    {
    }

    using IntegerColumnBase::append;
    /// Appends one row (the index, when there is one, gets its entry).
    void append(int64_t value) override { insert(npos, value, 1); }
};

/// Column of optional signed 64-bit integers.
template <>
class Column<util::Optional<int64_t>> : public IntegerColumnBase<util::Optional<int64_t>> {
public:
    explicit Column(Allocator& alloc)
        : IntegerColumnBase(alloc)
    {
    }
    Column(Allocator& alloc, NodeRef ref, size_t column_ndx = npos)
        : IntegerColumnBase(alloc, ref, column_ndx)
    {
    }

    using IntegerColumnBase::append;
    void append(util::Optional<int64_t> value) { insert(npos, value, 1); }
    util::Optional<int64_t> read_optional(size_t row) const { return get(row); }

    bool is_nullable() const noexcept override { return true; }
    bool is_null(size_t row) const override { return !get(row); }
    void set_null(size_t row) override { set(row, util::none); }
};

} // namespace ombix

#endif
