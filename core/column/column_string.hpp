#ifndef OMBIX_COLUMN_STRING_HPP
#define OMBIX_COLUMN_STRING_HPP

#include "core/column/bptree.hpp"
#include "core/column/column.hpp"
#include "core/column/index_string.hpp"

#include <cstddef>
#include <memory>

// A table column of strings (not enumerated): a B+tree whose leaves come in
// three kinds, chosen by the longest value a leaf has had to hold:
//
//   short   values of 0..15 bytes in fixed-width slots   (`ArrayString`)
//   medium  values of 0..63 bytes, offsets and one blob   (`ArrayStringLong`)
//   long    any value, one blob per row                   (`ArrayBigBlobs`)
//
// Leaves only grow in kind; a split leaf keeps its kind. A short leaf of a
// non-nullable column reads a null slot as the empty string. Equality and the
// enumeration order compare raw bytes; only `compare_values` uses collation.
//
// Row numbers, nullability and value sizes are the table's to check before it
// calls. Views returned by `get` point into node memory and are invalidated by
// the next change of the column. Allocation failures propagate; a change that
// fails part-way is not undone.

namespace ombix {

class ArrayString;

class StringColumn : public ColumnBaseSimple {
public:
    enum class LeafType { small = 0, medium = 1, big = 2 };

    /// Attaches to the column tree at `ref`.
    StringColumn(Allocator& alloc, NodeRef ref, bool nullable = false, size_t column_ndx = npos);
    ~StringColumn() override;

    /// The root of a new column of `size` rows: short leaves of width 0, so the
    /// rows read as null (nullable) or empty.
    static NodeRef create(Allocator& alloc, size_t size = 0);

    size_t size() const override;
    bool is_nullable() const noexcept override { return m_nullable; }
    bool is_null(size_t row) const override { return m_nullable && get(row).is_null(); }

    StringData get(size_t row) const;
    StringData get_index_data(size_t row, IndexDataBuffer&) const override { return get(row); }
    /// A new accessor (owned by the caller) of the leaf that holds `row`, the
    /// row's index in it and the leaf's kind.
    std::unique_ptr<Array> get_leaf(size_t row, size_t& ndx_in_leaf, LeafType& type) const;

    /// Stores `value` (keeping the index in step), upgrading the leaf when needed.
    void set(size_t row, StringData value);
    void set_string(size_t row, StringData value) override { set(row, value); }
    /// Throws LogicError "Attempted to insert null into non-nullable column"
    /// unless the column is nullable.
    void set_null(size_t row) override;
    /// Inserts `num_rows` copies of `value` before `row`; npos or the size appends.
    void insert(size_t row, StringData value, size_t num_rows = 1);
    void add(StringData value) { insert(npos, value); }
    /// For an owner that is the only accessor of the column's nodes: its sets
    /// and inserts then keep the cursors of other trees (see `BpTreeCursor`).
    void count_own_changes() noexcept { m_cursor.count_own_changes(); }
    /// Removes `row`; `is_last` tells that it is the last row.
    void erase(size_t row, bool is_last);
    /// The value of `last_row` replaces `row`'s, then the last row is removed.
    void move_last_over(size_t row, size_t last_row);

    void insert_rows(size_t row, size_t count, size_t prior_num_rows, bool insert_nulls) override;
    void erase_rows(size_t row, size_t count, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    void move_last_row_over(size_t row, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    void clear(size_t num_rows, bool broken_reciprocal_backlinks) override;
    void swap_rows(size_t row_1, size_t row_2) override;

    /// First row in [begin, end) equal to `value`, or npos; end npos is the size.
    /// The whole column is searched through the index when there is one.
    size_t find_first(StringData value, size_t begin = 0, size_t end = npos) const;
    /// The index's rows for `value`; the column must have an index.
    SearchIndex::FindResult find_all_no_copy(StringData value, SearchIndex::InternalFindResult& result) const;
    /// First row not less than `value` in the index's value order (null first,
    /// signed bytes); meaningful on a column sorted in that order.
    size_t lower_bound_string(StringData value) const;
    /// Builds sorted distinct keys and one key index per row, unless (without
    /// `enforce`) the keys would number more than half the rows. On true the
    /// caller owns both new trees.
    bool auto_enumerate(NodeRef& keys_ref, NodeRef& key_indexes_ref, bool enforce) const;
    int compare_values(size_t row_1, size_t row_2) const override;

    bool supports_search_index() const noexcept override { return true; }
    SearchIndex* create_search_index() override;
    void destroy_search_index() noexcept override { m_search_index.reset(); }
    const SearchIndex* get_search_index() const noexcept override { return m_search_index.get(); }
    SearchIndex* get_search_index() noexcept override { return m_search_index.get(); }
    void set_search_index_ref(NodeRef ref, ArrayParent* parent, size_t ndx_in_parent) override;
    /// Hands the index accessor to the caller; the column keeps none.
    std::unique_ptr<SearchIndex> release_search_index() noexcept { return std::move(m_search_index); }
    /// Inserts every row, in order, into the current index.
    void populate_search_index();

    void destroy() noexcept override;
    NodeRef write(size_t slice_offset, size_t slice_size, size_t table_size,
                  _impl::ArrayWriterBase& out) const override;
    void set_ndx_in_parent(size_t ndx) noexcept override;
    void update_from_parent(uint64_t old_baseline) override;
    void refresh_accessor_tree(size_t column_ndx, const ColumnSpec& spec) override;
    /// Re-attaches the root accessor to the node its parent now holds.
    void refresh_root_accessor();

    void verify() const override {}
    void diagnostic_hook_a() const override {}
    void diagnostic_hook_b() const override {}
    void diagnostic_hook_c() const override {}

    /// The kind of the leaf whose header is `header`.
    static LeafType leaf_type_of(const char* header) noexcept
    {
        if (!NodeHeader::get_has_refs(header))
            return LeafType::small;
        return NodeHeader::get_context_flag(header) ? LeafType::big : LeafType::medium;
    }
    /// Value `ndx` of the leaf whose header is `header`, of any kind.
    static StringData get_from_leaf(const char* header, size_t ndx, Allocator& alloc, bool nullable);
    /// The header of the leaf that holds `row` (below the size), and in
    /// [begin, end) the rows it holds: reads of the rows beside it through
    /// `get_from_leaf` skip the descent `get` makes for each.
    const char* get_leaf_header(size_t row, size_t& begin, size_t& end) const;

private:
    std::unique_ptr<SearchIndex> m_search_index;
    const bool m_nullable;
    /// Values that fit a short leaf are set through the cursor when the leaf
    /// of their row is short.
    BpTreeCursor m_cursor;
    std::unique_ptr<ArrayString> m_cursor_leaf;

    class LeafInserter;
    class LeafRunAppender;
    class SetLeafElem;
    class EraseLeafElem;
    class CreateHandler;
    class SliceHandler;

    /// Upgrades a root leaf that cannot hold `value_size` bytes; answers its kind.
    LeafType upgrade_root_leaf(size_t value_size);
    void set_without_index(size_t row, StringData value);
    void insert_without_index(size_t row, StringData value, size_t num_rows, bool is_append);
    /// Seeks the leaf of `row` and holds it when it is short; answers whether it is.
    bool hold_short_leaf(BpTreeNode& root, size_t row);
    void erase_without_index(size_t row, bool is_last);
    NodeHandle slice_leaf(NodeHandle mem, size_t offset, size_t count, Allocator& target) const;
};

} // namespace ombix

#endif
