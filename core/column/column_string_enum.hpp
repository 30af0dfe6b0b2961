#ifndef OMBIX_COLUMN_STRING_ENUM_HPP
#define OMBIX_COLUMN_STRING_ENUM_HPP

#include "core/column/column_integer.hpp"
#include "core/column/column_string.hpp"
#include "core/column/index_string.hpp"

#include <cstddef>
#include <memory>

// A string column that stores each distinct value once, in a key list, and per
// row only the index of its value in that list. Its public type is String.
//
//   key indexes   an integer column (this class's integer base), whose root
//                 ref the table's column-refs node holds
//   keys          a string column of distinct values, whose root ref the
//                 schema's enumeration-keys node holds
//
// Keys are never removed and new ones are appended, so a key index, once
// handed out, names the same string for as long as the column exists. The
// search index, when there is one, indexes the rows' strings (not their key
// indexes) and targets this column.
//
// The integer base's own value operations (`IntegerColumn::set`, `insert`,
// `find_first` of an integer) see key indexes and leave the search index
// alone: the query engine reads key indexes through them, writers use the
// string operations below. Row numbers are the table's to check. Views
// returned by `get` point into the key list's nodes and stay valid until the
// next change of the column.

namespace ombix {

class StringEnumColumn : public IntegerColumn {
public:
    /// Attaches to the key-index tree at `key_indexes_ref` and the key list at
    /// `keys_ref`. The table then gives the keys their parent (`get_keys`).
    StringEnumColumn(Allocator& alloc, NodeRef key_indexes_ref, NodeRef keys_ref, bool nullable,
                     size_t column_ndx = npos);
    ~StringEnumColumn() override;

    bool is_nullable() const noexcept override { return m_nullable; }
    bool is_null(size_t row) const override { return m_nullable && get(row).is_null(); }

    /// The row's string: the key at its key index.
    StringData get(size_t row) const
    {
        const size_t key = size_t(IntegerColumn::get(row));
        if (key >= m_keys.size())
            get_alloc().report_damage("Enumerated string without its key");
        return m_keys.get(key);
    }
    StringData get_index_data(size_t row, IndexDataBuffer&) const override { return get(row); }

    /// Stores `value`, adding it to the keys when it is new. Throws LogicError
    /// "Attempted to insert null into non-nullable column" for a null value in
    /// a non-nullable column, before changing anything.
    void set(size_t row, StringData value);
    void set_string(size_t row, StringData value) override { set(row, value); }
    void set_null(size_t row) override { set(row, StringData()); }
    /// Inserts `num_rows` copies of `value` before `row`; appends when
    /// `is_append`, or when `row` is npos or the size. Nothing for 0 rows.
    void insert(size_t row, StringData value, size_t num_rows = 1, bool is_append = false);
    void add(StringData value) { insert(npos, value, 1, true); }
    /// Removes `row`; `is_last` tells that it is the last row.
    void do_erase(size_t row, bool is_last);
    /// The value of `last_row` replaces `row`'s, then the last row is removed.
    void move_last_over(size_t row, size_t last_row);

    void insert_rows(size_t row, size_t count, size_t prior_num_rows, bool insert_nulls) override;
    void erase_rows(size_t row, size_t count, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    void move_last_row_over(size_t row, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    /// Removes every row; the key list keeps its keys.
    void clear(size_t num_rows, bool broken_reciprocal_backlinks) override;
    void swap_rows(size_t row_1, size_t row_2) override;

    /// The index of `value` in the key list, or npos.
    size_t get_key_ndx(StringData value) const;
    /// The index of `value` in the key list, appending it when missing.
    size_t get_key_ndx_or_add(StringData value);
    /// First row in [begin, end) holding `value`, or npos; end npos is the size.
    /// The whole column is searched through the index when there is one.
    size_t find_first(StringData value, size_t begin = 0, size_t end = npos) const;
    /// The index's rows for `value`; the column must have an index.
    SearchIndex::FindResult find_all_no_copy(StringData value, SearchIndex::InternalFindResult& result) const;
    /// Nulls first, equal bytes equal, otherwise the string collation.
    int compare_values(size_t row_1, size_t row_2) const override;

    /// The root of a new plain string column in `alloc` holding every row's
    /// string in row order: the way back from an enumerated column.
    NodeHandle clone_deep(Allocator& alloc) const override;

    /// A new index over the rows' strings, replacing any previous accessor.
    SearchIndex* create_search_index() override;
    /// Takes over an existing index accessor (the string column's, when the
    /// table enumerates an indexed column); its nodes stay where they are.
    void install_search_index(std::unique_ptr<SearchIndex> index) noexcept;

    const StringColumn& get_keys() const noexcept { return m_keys; }
    StringColumn& get_keys() noexcept { return m_keys; }
    /// Moves the keys within the enumeration-keys node by `diff` places.
    void adjust_keys_ndx_in_parent(ptrdiff_t diff) noexcept;

    /// Frees the key list, the search index and the key-index tree.
    void destroy() noexcept override;
    void update_from_parent(uint64_t old_baseline) override;
    void refresh_accessor_tree(size_t column_ndx, const ColumnSpec& spec) override;

private:
    StringColumn m_keys;
    const bool m_nullable;

    void check_value(StringData value) const;
};

} // namespace ombix

#endif
