// Reading and writing the cells of a table, with their checks, unique-value
// merging and log entries.

#include "core/table/table.hpp"

#include "core/column/column_basic.hpp"
#include "core/column/column_string_enum.hpp"
#include "core/exceptions.hpp"
#include "core/impl/replication.hpp"
#include "core/table/column_linklist.hpp"
#include "core/table/column_mixed.hpp"

#include <algorithm>

namespace ombix {

namespace {

// The flag changes only which instruction goes into the log; the setters store a default value the
// same way as an ordinary one.
_impl::Instruction variant_of(bool is_default) noexcept
{
    return is_default ? _impl::instr_SetDefault : _impl::instr_Set;
}

} // namespace

// ---- cells

void Table::do_set_int(size_t col, size_t row, int64_t value)
{
    // Does no checks and no logging: callers must have verified the cell and the integer type.
    // Nullable and plain integer columns are different classes, so the nullability test has to
    // pick the cast; the wrong one would be undefined behaviour.
    ColumnBase& column = *m_cols[col];
    if (column.is_nullable())
        static_cast<IntNullColumn&>(column).set(row, value);
    else
        static_cast<IntegerColumn&>(column).set(row, value);
}

void Table::do_set_null(size_t col, size_t row)
{
    m_cols[col]->set_null(row);
}

// Sets the order that the integer and string setters follow: check, announce to replication, bump
// the version, write, then log. A failed check therefore leaves both the cell and the log as they
// were, and the log entry is made only once the write has returned.
void Table::set_int(size_t col, size_t row, int64_t value, bool is_default)
{
    check_cell_for_write(col, row);
    int_column_type(col);
    if (Replication* repl = get_repl())
        repl->prepare_set_int(*this, col, row, value);
    bump_value_version(col);
    do_set_int(col, row, value);
    if (Replication* repl = get_repl())
        repl->set_int(*this, col, row, value, variant_of(is_default));
}

void Table::set_bool(size_t col, size_t row, bool value, bool is_default)
{
    check_cell_for_write(col, row);
    int_column_type(col);
    // Booleans live in integer columns as 1 or 0, so the announcement uses the integer form, while
    // the final log entry keeps the boolean kind.
    if (Replication* repl = get_repl())
        repl->prepare_set_int(*this, col, row, value ? 1 : 0);
    bump_value_version(col);
    do_set_int(col, row, value ? 1 : 0);
    if (Replication* repl = get_repl())
        repl->set_bool(*this, col, row, value, variant_of(is_default));
}

void Table::set_null(size_t col, size_t row, bool is_default)
{
    check_cell_for_write(col, row);
    // This test makes every optional setter refuse an empty value on a column that is not
    // nullable, since they all pass it on to this method.
    if (!is_nullable(col))
        throw LogicError(LogicError::column_not_nullable);
    prepare_set_null(col, row);
    bump_cell_version(col);
    do_set_null(col, row);
    if (Replication* repl = get_repl())
        repl->set_null(*this, col, row, variant_of(is_default));
}

// Cells of the other kinds are announced for none of their writes.
void Table::prepare_set_null(size_t col, size_t row)
{
    Replication* repl = get_repl();
    if (!repl)
        return;
    // Null is announced in the form that suits the column: a default StringData for both string
    // layouts, an empty optional for integers and booleans.
    const ColumnType type = m_spec->get_column_type(col);
    if (type == col_type_String || type == col_type_StringEnum)
        repl->prepare_set_string(*this, col, row, StringData());
    else if (type == col_type_Int || type == col_type_Bool)
        repl->prepare_set_int(*this, col, row, util::none);
}

// An empty optional becomes a null write and is logged as one; a present value, zero included,
// takes the ordinary integer path.
void Table::set_optional_int(size_t col, size_t row, util::Optional<int64_t> value, bool is_default)
{
    if (value)
        set_int(col, row, *value, is_default);
    else
        set_null(col, row, is_default);
}

void Table::set_optional_bool(size_t col, size_t row, util::Optional<bool> value, bool is_default)
{
    if (value)
        set_bool(col, row, *value, is_default);
    else
        set_null(col, row, is_default);
}

// Shared by the float and double setters, with T deduced from the value argument. It checks, bumps
// the version and writes but does not log, so each caller must add its own typed log entry
// afterwards.
template <class T>
void Table::set_basic(size_t col, size_t row, T value)
{
    check_cell_for_write(col, row);
    // The static_cast below is valid only if the column's element type is T, which this check
    // establishes.
    check_type(col, std::is_same_v<T, float> ? col_type_Float : col_type_Double);
    bump_value_version(col);
    static_cast<Column<T>&>(*m_cols[col]).set(row, value);
}

void Table::set_float(size_t col, size_t row, float value, bool is_default)
{
    set_basic(col, row, value);
    if (Replication* repl = get_repl())
        repl->set_float(*this, col, row, value, variant_of(is_default));
}

void Table::set_double(size_t col, size_t row, double value, bool is_default)
{
    set_basic(col, row, value);
    if (Replication* repl = get_repl())
        repl->set_double(*this, col, row, value, variant_of(is_default));
}

void Table::set_optional_float(size_t col, size_t row, util::Optional<float> value, bool is_default)
{
    if (value)
        set_float(col, row, *value, is_default);
    else
        set_null(col, row, is_default);
}

void Table::set_optional_double(size_t col, size_t row, util::Optional<double> value, bool is_default)
{
    if (value)
        set_double(col, row, *value, is_default);
    else
        set_null(col, row, is_default);
}

// T cannot be deduced from the arguments here, so callers name it. As in set_basic, the type check
// is what makes the cast valid.
template <class T>
T Table::get_basic(size_t col, size_t row) const
{
    check_cell(col, row);
    check_type(col, std::is_same_v<T, float> ? col_type_Float : col_type_Double);
    return static_cast<const Column<T>&>(*m_cols[col]).get(row);
}

float Table::get_float(size_t col, size_t row) const
{
    return get_basic<float>(col, row);
}

double Table::get_double(size_t col, size_t row) const
{
    return get_basic<double>(col, row);
}

// Null is encoded in the floating-point value itself, so the cell is read as usual and the result
// tested. get_float skips that test and hands out the encoded value as it is.
util::Optional<float> Table::get_optional_float(size_t col, size_t row) const
{
    const float value = get_basic<float>(col, row);
    if (is_basic_null(value))
        return util::none;
    return value;
}

util::Optional<double> Table::get_optional_double(size_t col, size_t row) const
{
    const double value = get_basic<double>(col, row);
    if (is_basic_null(value))
        return util::none;
    return value;
}

// Reads the old value, adds and writes back the sum. The announcement carries the resulting value,
// whereas the log entry carries only the delta.
void Table::add_int(size_t col, size_t row, int64_t delta)
{
    check_cell_for_write(col, row);
    int_column_type(col);
    ColumnBase& column = *m_cols[col];
    int64_t value;
    if (column.is_nullable()) {
        // A null cell has no number to add to, so it is refused rather than counted as zero. The
        // throw comes before the announcement and the version bump.
        util::Optional<int64_t> old = static_cast<IntNullColumn&>(column).get(row);
        if (!old)
            throw LogicError(LogicError::illegal_combination);
        value = *old;
    }
    else {
        value = static_cast<IntegerColumn&>(column).get(row);
    }
    // The sum is taken in unsigned arithmetic because signed overflow is undefined in C++. The
    // result wraps: adding 1 to the largest int64_t gives the smallest.
    value = int64_t(uint64_t(value) + uint64_t(delta));
    if (Replication* repl = get_repl())
        repl->prepare_set_int(*this, col, row, value);
    bump_value_version(col);
    do_set_int(col, row, value);
    if (Replication* repl = get_repl())
        repl->add_int(*this, col, row, delta);
}

// Preconditions of the unique setters beyond the ordinary cell checks: the column must have a
// search index, and the row being written must hold no links in its public link lists.
void Table::check_unique_write(size_t col, size_t row) const
{
    if (!m_cols[col]->has_search_index())
        throw LogicError(LogicError::no_search_index);
    // A merge removes the row, and the links of its lists would go with it.
    for (size_t c = 0; c < m_spec->get_public_column_count(); ++c) {
        if (m_spec->get_column_type(c) != col_type_LinkList)
            continue;
        const NodeRef list = static_cast<const LinkListColumn&>(*m_cols[c]).get_child_ref(row);
        // A zero ref means the list has no node yet; it counts as empty and must not be passed on
        // to the size lookup.
        if (list != 0 && IntegerColumn::get_size_from_ref(list, get_alloc()) != 0)
            throw LogicError(LogicError::illegal_combination);
    }
}

// Writes the value and merges the rows that already hold it. The returned index is where the row
// ended up, so callers must use it in place of the row they passed in, which may be gone or hold
// other data.
size_t Table::set_int_unique(size_t col, size_t row, int64_t value)
{
    check_cell_for_write(col, row);
    int_column_type(col);
    check_unique_write(col, row);
    // Announced for the original row, before the merge can erase or move it.
    if (Replication* repl = get_repl())
        repl->prepare_set_int(*this, col, row, value);
    bump_version();
    const std::pair<size_t, bool> merged = merge_rows_holding_value(row, [&](size_t begin) {
        return do_find_first_int(col, value, begin);
    });
    // Must target merged.first, not row. After a merge the survivor already holds the value;
    // without one, merged.first equals row and this is the actual write.
    do_set_int(col, merged.first, value);
    // After a merge the removals have logged themselves.
    if (!merged.second) {
        if (Replication* repl = get_repl())
            repl->set_int(*this, col, merged.first, value, _impl::instr_SetUnique);
    }
    return merged.first;
}

size_t Table::set_null_unique(size_t col, size_t row)
{
    check_cell_for_write(col, row);
    if (!is_nullable(col))
        throw LogicError(LogicError::column_not_nullable);
    const ColumnType type = m_spec->get_column_type(col);
    const bool is_string = type == col_type_String || type == col_type_StringEnum;
    // Columns that are not strings must pass the integer check, because the search below has just
    // two branches, string and integer.
    if (!is_string)
        int_column_type(col);
    check_unique_write(col, row);
    prepare_set_null(col, row);
    bump_version();
    const std::pair<size_t, bool> merged = merge_rows_holding_value(row, [&](size_t begin) {
        // The merge may search from one past the end, for instance from row + 1 when row is the
        // last one, or after erasing the last row. That has to read as not found.
        if (begin >= m_size)
            return npos;
        if (is_string)
            return do_find_first_string(col, StringData(), begin);
        return do_find_first_int(col, util::none, begin);
    });
    do_set_null(col, merged.first);
    if (!merged.second) {
        if (Replication* repl = get_repl())
            repl->set_null(*this, col, merged.first, _impl::instr_SetUnique);
    }
    return merged.first;
}

// Checks shared by the plain and the unique string setter. The size limit is exclusive: the
// longest accepted string has max_string_size - 1 bytes.
void Table::check_string_write(size_t col, size_t row, StringData value) const
{
    check_cell_for_write(col, row);
    check_string_type(col);
    if (value.is_null() && !is_nullable(col))
        throw LogicError(LogicError::column_not_nullable);
    if (value.size() >= max_string_size)
        throw LogicError(LogicError::string_too_big);
}

void Table::set_string(size_t col, size_t row, StringData value, bool is_default)
{
    check_string_write(col, row, value);
    if (Replication* repl = get_repl())
        repl->prepare_set_string(*this, col, row, value);
    bump_value_version(col);
    // Goes through the virtual-style call on the base column, so plain and enumerated string
    // columns need no separate branch here.
    m_cols[col]->set_string(row, value);
    if (Replication* repl = get_repl())
        repl->set_string(*this, col, row, value, variant_of(is_default));
}

size_t Table::set_string_unique(size_t col, size_t row, StringData value)
{
    // Tested ahead of the cell checks, so an oversized value reports string_too_big even if the
    // column or row is invalid too.
    if (value.size() >= max_string_size)
        throw LogicError(LogicError::string_too_big);
    check_string_write(col, row, value);
    check_unique_write(col, row);
    // The value may point into this table's nodes, which the merge changes.
    const std::string copy = value.is_null() ? std::string() : std::string(value.data(), value.size());
    // Null is kept apart from the empty string: building the StringData from the empty copy would
    // lose the difference. The copy must outlive the merge, the write and the log call, all of
    // which use this view.
    const StringData stable = value.is_null() ? StringData() : StringData(copy);
    if (Replication* repl = get_repl())
        repl->prepare_set_string(*this, col, row, stable);
    bump_version();
    const std::pair<size_t, bool> merged = merge_rows_holding_value(row, [&](size_t begin) {
        return begin < m_size ? do_find_first_string(col, stable, begin) : npos;
    });
    m_cols[col]->set_string(merged.first, stable);
    if (!merged.second) {
        if (Replication* repl = get_repl())
            repl->set_string(*this, col, merged.first, stable, _impl::instr_SetUnique);
    }
    return merged.first;
}

void Table::set_binary(size_t col, size_t row, BinaryData value, bool is_default)
{
    // The size comes first, so binary_too_big takes precedence over a bad column, row or type.
    if (value.size() >= max_binary_size)
        throw LogicError(LogicError::binary_too_big);
    check_cell_for_write(col, row);
    check_type(col, col_type_Binary);
    if (value.is_null() && !is_nullable(col))
        throw LogicError(LogicError::column_not_nullable);
    bump_value_version(col);
    static_cast<BinaryColumn&>(*m_cols[col]).set(row, value);
    if (Replication* repl = get_repl())
        repl->set_binary(*this, col, row, value, variant_of(is_default));
}

void Table::set_timestamp(size_t col, size_t row, Timestamp value, bool is_default)
{
    check_cell_for_write(col, row);
    check_type(col, col_type_Timestamp);
    if (value.is_null() && !is_nullable(col))
        throw LogicError(LogicError::column_not_nullable);
    bump_value_version(col);
    static_cast<TimestampColumn&>(*m_cols[col]).set(row, value);
    if (Replication* repl = get_repl()) {
        // A null timestamp has no seconds or nanoseconds to log, so it is recorded as a null
        // write.
        if (value.is_null())
            repl->set_null(*this, col, row, variant_of(is_default));
        else
            repl->set_timestamp(*this, col, row, value.get_seconds(), value.get_nanoseconds(),
                                variant_of(is_default));
    }
}

Timestamp Table::get_timestamp(size_t col, size_t row) const
{
    check_cell(col, row);
    check_type(col, col_type_Timestamp);
    return static_cast<const TimestampColumn&>(*m_cols[col]).get(row);
}

BinaryData Table::get_binary(size_t col, size_t row) const
{
    check_cell(col, row);
    check_type(col, col_type_Binary);
    return static_cast<const BinaryColumn&>(*m_cols[col]).get(row);
}

StringData Table::get_string(size_t col, size_t row) const
{
    check_cell(col, row);
    // The type is read once, for the check and the column's kind alike.
    const ColumnType type = m_spec->get_column_type(col);
    if (type == col_type_String)
        return static_cast<const StringColumn&>(*m_cols[col]).get(row);
    if (type != col_type_StringEnum)
        throw_logic(LogicError::type_mismatch);
    return static_cast<const StringEnumColumn&>(*m_cols[col]).get(row);
}

// Unchecked read for callers that have already verified the cell and the string type. Anything
// other than an enumerated column is cast to StringColumn, so another type must never get here.
StringData Table::do_get_string(size_t col, size_t row) const
{
    if (m_spec->get_column_type(col) == col_type_StringEnum)
        return static_cast<const StringEnumColumn&>(*m_cols[col]).get(row);
    return static_cast<const StringColumn&>(*m_cols[col]).get(row);
}

// Like do_get_string, it expects a string column already checked by the caller. It does not bound
// begin, which the unique setters do in their lambdas.
size_t Table::do_find_first_string(size_t col, StringData value, size_t begin) const
{
    if (m_spec->get_column_type(col) == col_type_StringEnum)
        return static_cast<const StringEnumColumn&>(*m_cols[col]).find_first(value, begin);
    return static_cast<const StringColumn&>(*m_cols[col]).find_first(value, begin);
}

void Table::set_mixed(size_t col, size_t row, Mixed value, bool is_default)
{
    check_cell_for_write(col, row);
    check_type(col, col_type_Mixed);
    // A string or binary value may point into this very column, whose payloads
    // the write releases or moves: it is copied first.
    std::string copy;
    // Validates by the kind of the value, before the version or the column is touched. A null
    // string is refused, while a null binary passes through uncopied.
    switch (value.get_type()) {
        case type_String: {
            const StringData s = value.get_string();
            if (s.is_null())
                throw LogicError(LogicError::column_not_nullable);
            if (s.size() >= max_string_size)
                throw LogicError(LogicError::string_too_big);
            copy.assign(s.data(), s.size());
            value = Mixed(StringData(copy));
            break;
        }
        case type_Binary: {
            const BinaryData b = value.get_binary();
            if (b.size() >= max_binary_size)
                throw LogicError(LogicError::binary_too_big);
            if (!b.is_null()) {
                copy.assign(b.data(), b.size());
                value = Mixed(BinaryData(copy.data(), copy.size()));
            }
            break;
        }
        case type_OldDateTime:
            MixedColumn::check_olddatetime(value.get_olddatetime());
            break;
        default:
            break;
    }
    bump_version();
    MixedColumn& column = static_cast<MixedColumn&>(*m_cols[col]);
    // A table value brings no content with it: the cell receives a newly built empty table.
    if (value.get_type() == type_Table) {
        const NodeRef top = make_empty_table_nodes(get_alloc());
        try {
            column.set_subtable(row, top);
        }
        catch (...) {
            // If set_subtable throws, the column has not taken over the new nodes and nothing else
            // refers to them, so the whole tree is freed here before the exception goes on.
            Array nodes(get_alloc());
            nodes.init_from_ref(top);
            nodes.destroy_tree();
            throw;
        }
    }
    else
        column.set(row, value);
    if (Replication* repl = get_repl())
        repl->set_mixed(*this, col, row, value, variant_of(is_default));
}

Mixed Table::get_mixed(size_t col, size_t row) const
{
    check_cell(col, row);
    check_type(col, col_type_Mixed);
    return static_cast<const MixedColumn&>(*m_cols[col]).get(row);
}

DataType Table::get_mixed_type(size_t col, size_t row) const
{
    check_cell(col, row);
    check_type(col, col_type_Mixed);
    return static_cast<const MixedColumn&>(*m_cols[col]).get_type(row);
}

// Builds the new text in a local string and writes it back whole; only the position and the
// inserted text are logged. A position equal to the old size appends.
void Table::insert_substring(size_t col, size_t row, size_t pos, StringData text)
{
    check_cell_for_write(col, row);
    check_string_type(col);
    const StringData old = do_get_string(col, row);
    if (pos > old.size())
        throw LogicError(LogicError::string_position_out_of_range);
    // The limit is rearranged into a subtraction so that adding two sizes cannot overflow. If the
    // old text is 3 bytes short of max_string_size, at most 2 bytes may be added, leaving the
    // result one below the limit.
    if (text.size() > max_string_size - 1 - old.size())
        throw LogicError(LogicError::string_too_big);
    // A null cell has no data pointer, so it is treated as empty text; the same goes for a null
    // argument in the insertion below.
    std::string value(old.data() ? old.data() : "", old.size());
    value.insert(pos, text.data() ? text.data() : "", text.size());
    if (Replication* repl = get_repl())
        repl->prepare_set_string(*this, col, row, StringData(value));
    bump_value_version(col);
    m_cols[col]->set_string(row, StringData(value));
    if (Replication* repl = get_repl())
        repl->insert_substring(*this, col, row, pos, text);
}

void Table::remove_substring(size_t col, size_t row, size_t pos, size_t size)
{
    check_cell_for_write(col, row);
    check_string_type(col);
    const StringData old = do_get_string(col, row);
    if (pos > old.size())
        throw LogicError(LogicError::string_position_out_of_range);
    std::string value(old.data() ? old.data() : "", old.size());
    // The count is clamped to what follows pos, and the clamped number is what gets logged. For
    // "hello" with pos 3 and size 10, removed is 2 and "hel" remains. With pos at the end nothing
    // is removed.
    const size_t removed = std::min(size, old.size() - pos);
    value.erase(pos, removed);
    if (Replication* repl = get_repl())
        repl->prepare_set_string(*this, col, row, StringData(value));
    bump_value_version(col);
    m_cols[col]->set_string(row, StringData(value));
    if (Replication* repl = get_repl())
        repl->erase_substring(*this, col, row, pos, removed);
}

// Unchecked search used by find_first_int and the unique setters. Looking for null in a column
// that is not nullable can match nothing, so it returns npos without a search.
size_t Table::do_find_first_int(size_t col, util::Optional<int64_t> value, size_t begin) const
{
    const ColumnBase& column = *m_cols[col];
    if (column.is_nullable())
        return static_cast<const IntNullColumn&>(column).find_first(value, begin, npos);
    if (!value)
        return npos;
    return static_cast<const IntegerColumn&>(column).find_first(*value, begin, npos);
}

// Folds the rows holding a value into the first such row other than `row`, then erases `row`
// itself. `find(begin)` must return the first match at or after begin, or npos. The result is the
// final index and whether a merge took place. Example: values 7, 3, 7, 5, 7 with row 1 about to
// become 7. Row 0 survives; erasing row 2 moves the last 7 into its place, which is erased in
// turn; then row 1 goes, leaving 7, 5 and the result {0, true}.
template <class Find>
std::pair<size_t, bool> Table::merge_rows_holding_value(size_t row, Find&& find)
{
    size_t found = find(0);
    // The row may already hold the value; it does not count as its own duplicate, so the search
    // goes on behind it.
    if (found == row)
        found = find(row + 1);
    if (found == npos)
        return {row, false};

    // This index stays valid through the loop: the rows erased there lie behind it, so the
    // survivor is never the last row that gets moved.
    const size_t survivor = found;
    size_t next = find(survivor + 1);
    while (next != npos) {
        if (next == row) {
            next = find(row + 1);
            continue;
        }
        // Has to be determined before the erase, which shrinks m_size. If `row` was last,
        // move-last-over puts it at `next`, and the index is updated to follow it.
        const bool row_was_last = row == m_size - 1;
        // Accessors have to be redirected while the duplicate still exists; after the erase its
        // index may belong to another row.
        redirect_row_accessors(next, survivor);
        erase_row(next, true);
        if (row_was_last)
            row = next;
        // The former last row now sits at `next`.
        next = find(next);
    }
    // Removing `row` by move-last-over moves a last-row survivor into its
    // place; the accessors of `row` join the survivor first, so that they move
    // with it instead of going with the removed row.
    const size_t result = survivor == m_size - 1 ? row : survivor;
    redirect_row_accessors(row, survivor);
    erase_row(row, true);
    return {result, true};
}

// Null reads as 0 here, so it cannot be told from a stored zero; get_optional_int keeps the two
// apart.
int64_t Table::get_int(size_t col, size_t row) const
{
    check_cell(col, row);
    int_column_type(col);
    const ColumnBase& column = *m_cols[col];
    if (column.is_nullable())
        return static_cast<const IntNullColumn&>(column).get(row).value_or(0);
    return static_cast<const IntegerColumn&>(column).get(row);
}

bool Table::get_bool(size_t col, size_t row) const
{
    // Null reads as false, because get_int turns it into 0.
    return get_int(col, row) != 0;
}

int64_t Table::get_int_or_zero(size_t col, size_t row) const
{
    return get_int(col, row);
}

// In a column that is not nullable the plain value is wrapped, so the result is never empty there.
util::Optional<int64_t> Table::get_optional_int(size_t col, size_t row) const
{
    check_cell(col, row);
    int_column_type(col);
    const ColumnBase& column = *m_cols[col];
    if (column.is_nullable())
        return static_cast<const IntNullColumn&>(column).get(row);
    return static_cast<const IntegerColumn&>(column).get(row);
}

util::Optional<bool> Table::get_optional_bool(size_t col, size_t row) const
{
    // Null has to be passed on before the comparison; a nonzero integer then counts as true.
    util::Optional<int64_t> value = get_optional_int(col, row);
    if (!value)
        return util::none;
    return *value != 0;
}

bool Table::is_null(size_t col, size_t row) const
{
    check_cell(col, row);
    // A column that is not nullable answers false without its cell being consulted, though the
    // cell must still exist.
    if (!is_nullable(col))
        return false;
    return m_cols[col]->is_null(row);
}

size_t Table::find_first_int(size_t col, int64_t value, size_t begin) const
{
    check_column(col);
    int_column_type(col);
    // A start at or past the end, which includes any search in an empty table, is reported as not
    // found rather than as an error.
    if (begin >= m_size)
        return npos;
    return do_find_first_int(col, value, begin);
}

} // namespace ombix
