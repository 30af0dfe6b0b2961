/*
 * Each row of the column holds an integer, the position of its string in the key list `m_keys`. A
 * write first looks its string up there, appends it when it is missing, then stores the position
 * in `m_tree`. Erasing or clearing rows leaves the keys in place, so a key may have no row. An
 * attached search index works on the strings rather than the positions, so changes to it are
 * ordered around those to the tree.
 */
#include "core/column/column_string_enum.hpp"

#include "core/column/spec.hpp"
#include "core/exceptions.hpp"
#include "core/util/collation.hpp"

namespace ombix {

// In a nullable column null is a key like any other string, so a row's integer is a position even
// when the row is null.
StringEnumColumn::StringEnumColumn(Allocator& alloc, NodeRef key_indexes_ref, NodeRef keys_ref, bool nullable,
                                   size_t column_ndx)
    : IntegerColumn(alloc, key_indexes_ref, column_ndx)
    , m_keys(alloc, keys_ref, nullable)
    , m_nullable(nullable)
{
    m_index_holds_values = false;
}

StringEnumColumn::~StringEnumColumn() = default;

void StringEnumColumn::check_value(StringData value) const
{
    if (value.is_null() && !m_nullable)
        throw LogicError(LogicError::column_not_nullable);
}

size_t StringEnumColumn::get_key_ndx(StringData value) const
{
    // A non-nullable key list reads its null slots as empty strings; a null is
    // never one of its keys.
    if (value.is_null() && !m_nullable)
        return npos;
    return m_keys.find_first(value);
}

// New keys go at the end, so positions already stored in rows stay right. With keys "a" and "b",
// adding "c" returns 2.
size_t StringEnumColumn::get_key_ndx_or_add(StringData value)
{
    const size_t key = m_keys.find_first(value);
    if (key != npos)
        return key;
    const size_t new_key = m_keys.size();
    m_keys.insert(npos, value);
    return new_key;
}

// The index is told of every change while the rows it reads back through
// `get_index_data` still hold what it has recorded for them. A `value` that is
// already a key may point into the key list; it is only appended to the keys
// when it is not one, so it stays valid throughout.

void StringEnumColumn::set(size_t row, StringData value)
{
    // Checked before anything changes: a refused null leaves index, keys and rows as they were.
    check_value(value);
    if (m_search_index)
        m_search_index->set(row, value);
    m_tree.set(row, int64_t(get_key_ndx_or_add(value)));
}

void StringEnumColumn::insert(size_t row, StringData value, size_t num_rows, bool is_append)
{
    // Returning before the key lookup keeps an insert of no rows from adding a key.
    if (num_rows == 0)
        return;
    const int64_t key = int64_t(get_key_ndx_or_add(value));
    // Taken before the tree grows: an append to 4 rows is reported to the index as row 4, even
    // when `row` is npos.
    const size_t old_size = size();
    is_append = is_append || row == npos || row == old_size;
    m_tree.insert(is_append ? npos : row, key, num_rows);
    if (m_search_index)
        m_search_index->insert(is_append ? old_size : row, value, num_rows, is_append);
}

void StringEnumColumn::do_erase(size_t row, bool is_last)
{
    if (m_search_index)
        m_search_index->erase(row, is_last);
    m_tree.erase(row, is_last);
}

void StringEnumColumn::move_last_over(size_t row, size_t last_row)
{
    if (m_search_index) {
        // Passing true keeps the index from renumbering later rows, since none shift here.
        // Removing row 1 of 5 drops its entry, then renumbers the entry of row 4 to 1; the tree
        // must still hold row 4's key for that.
        m_search_index->erase(row, true);
        if (row != last_row)
            m_search_index->update_ref(get(last_row), last_row, row);
    }
    m_tree.move_last_over(row, last_row);
}

void StringEnumColumn::insert_rows(size_t row, size_t count, size_t prior_num_rows, bool)
{
    const StringData value = m_nullable ? StringData() : StringData("", 0);
    insert(row, value, count, row == prior_num_rows);
}

void StringEnumColumn::erase_rows(size_t row, size_t count, size_t prior_num_rows, bool)
{
    const bool is_last = row + count == prior_num_rows;
    // Runs from the highest row down, so the rows still to be erased keep their numbers. With 10
    // rows, erasing 3 from row 7 takes 9, 8, 7, each the last row at its turn.
    for (size_t i = row + count; i-- > row;)
        do_erase(i, is_last);
}

void StringEnumColumn::move_last_row_over(size_t row, size_t prior_num_rows, bool)
{
    move_last_over(row, prior_num_rows - 1);
}

void StringEnumColumn::clear(size_t, bool)
{
    if (m_search_index)
        m_search_index->clear();
    m_tree.clear();
}

void StringEnumColumn::swap_rows(size_t row_1, size_t row_2)
{
    const int64_t key_1 = IntegerColumn::get(row_1);
    const int64_t key_2 = IntegerColumn::get(row_2);
    if (key_1 == key_2)
        return;
    // The strings live in the key list, which no step below changes.
    if (m_search_index)
        m_search_index->set(row_1, m_keys.get(size_t(key_2)));
    m_tree.set(row_1, key_2);
    if (m_search_index)
        m_search_index->set(row_2, m_keys.get(size_t(key_1)));
    m_tree.set(row_2, key_1);
}

size_t StringEnumColumn::find_first(StringData value, size_t begin, size_t end) const
{
    if (m_search_index && begin == 0 && end == npos)
        return m_search_index->find_first(value);
    // The string is matched once against the keys, then rows are compared as integers. A value
    // that is no key ends the search without reading a row.
    const size_t key = get_key_ndx(value);
    if (key == npos)
        return npos;
    return m_tree.find_first(int64_t(key), begin, end);
}

// The column must have an index; it is used here without a check.
SearchIndex::FindResult StringEnumColumn::find_all_no_copy(StringData value,
                                                           SearchIndex::InternalFindResult& result) const
{
    if (value.is_null() && !m_nullable)
        return SearchIndex::FindResult::not_found;
    return m_search_index->find_all_no_copy(value, result);
}

// Null against a string gives 1, a string against null -1, two nulls 0. Otherwise the sign is the
// opposite of the collation result.
int StringEnumColumn::compare_values(size_t row_1, size_t row_2) const
{
    const StringData a = get(row_1);
    const StringData b = get(row_2);
    if (a.is_null() || b.is_null()) {
        if (!b.is_null())
            return 1;
        return a.is_null() ? 0 : -1;
    }
    return -utf8_collate_compare(a, b);
}

// The copy is a plain string column with each row's string written out, not an enumerated one. The
// caller receives its root; on failure the partial copy is destroyed first.
NodeHandle StringEnumColumn::clone_deep(Allocator& alloc) const
{
    StringColumn copy(alloc, StringColumn::create(alloc), m_nullable);
    try {
        const size_t n = size();
        for (size_t row = 0; row < n; ++row)
            copy.insert(npos, get(row));
    }
    catch (...) {
        copy.destroy();
        throw;
    }
    return copy.get_mem();
}

SearchIndex* StringEnumColumn::create_search_index()
{
    // Filled before it replaces the old one, so a failure leaves the column as it was.
    auto index = std::make_unique<SearchIndex>(this, get_alloc());
    try {
        const size_t n = size();
        for (size_t row = 0; row < n; ++row)
            index->insert_with_offset(row, get(row), 0);
    }
    catch (...) {
        index->destroy();
        throw;
    }
    m_search_index = std::move(index);
    return m_search_index.get();
}

// No rows are inserted, so the index must already match this column's strings and row numbers.
// Retargeting makes it read rows back from here.
void StringEnumColumn::install_search_index(std::unique_ptr<SearchIndex> index) noexcept
{
    index->set_target_column(this);
    m_search_index = std::move(index);
}

void StringEnumColumn::adjust_keys_ndx_in_parent(ptrdiff_t diff) noexcept
{
    // The signed arithmetic lets `diff` be negative: slot 3 with -1 becomes 2.
    m_keys.set_ndx_in_parent(size_t(ptrdiff_t(m_keys.get_ndx_in_parent()) + diff));
}

void StringEnumColumn::destroy() noexcept
{
    m_keys.destroy();
    IntegerColumn::destroy();
}

void StringEnumColumn::update_from_parent(uint64_t old_baseline)
{
    IntegerColumn::update_from_parent(old_baseline);
    m_keys.update_from_parent(old_baseline);
}

void StringEnumColumn::refresh_accessor_tree(size_t column_ndx, const ColumnSpec& spec)
{
    m_tree.init_from_parent();
    m_column_ndx = column_ndx;
    // The key list's slot comes from the spec and is set before the refresh that attaches through
    // it.
    m_keys.set_ndx_in_parent(spec.get_enumkeys_ndx(column_ndx));
    m_keys.refresh_accessor_tree(npos, spec);
    if (m_search_index) {
        // The index root sits in the slot right after the row tree's: tree in 4, index in 5.
        m_search_index->set_ndx_in_parent(m_tree.get_ndx_in_parent() + 1);
        m_search_index->refresh_accessor_tree();
    }
}

} // namespace ombix
