// Searches and aggregates of a table over one whole column.

#include "core/table/table.hpp"

#include "core/column/column_basic.hpp"
#include "core/column/column_binary.hpp"
#include "core/column/column_integer.hpp"
#include "core/column/column_string.hpp"
#include "core/column/column_string_enum.hpp"
#include "core/column/column_timestamp.hpp"
#include "core/exceptions.hpp"
#include "core/table/column_backlink.hpp"

#include <cstring>
#include <type_traits>

namespace ombix {

namespace {

// The caller must have compared the lengths first: `size` stands for both buffers, and nothing
// here can detect a shorter one.
bool same_bytes(const char* a, const char* b, size_t size) noexcept
{
    // The zero test comes first because `memcmp` may not be given a null pointer even for zero
    // bytes, and an empty or null value may have no data pointer.
    return size == 0 || std::memcmp(a, b, size) == 0;
}

// The cast is unchecked, so `T` has to be the element type the column was created with; the
// callers choose it from their own type argument or name.
template <class T>
size_t find_first_basic(const ColumnBase& column, T value)
{
    return static_cast<const Column<T>&>(column).find_first(value);
}

// Scans from row 0 and stops at the first null, so the cost grows with the position of that null.
template <class T>
size_t find_first_basic_null(const ColumnBase& column)
{
    const auto& c = static_cast<const Column<T>&>(column);
    const size_t n = c.size();
    for (size_t row = 0; row < n; ++row) {
        if (c.is_null(row))
            return row;
    }
    return Table::npos;
}

/// Runs `f(row, value)` on every non-null value of a float or double column.
template <class T, class F>
void for_each_basic(const ColumnBase& column, F&& f)
{
    const auto& c = static_cast<const Column<T>&>(column);
    const size_t n = c.size();
    for (size_t row = 0; row < n; ++row) {
        const T v = c.get(row);
        // Null is recognised from the value itself, so the one read on the line before serves both
        // the test and the callback.
        if (!is_basic_null(v))
            f(row, v);
    }
}

template <class T>
double sum_basic(const ColumnBase& column)
{
    return static_cast<const Column<T>&>(column).sum();
}

// Adds up in double even for a float column and leaves nulls out of both the sum and the count.
// The values 1, null and 4 give sum 5, n 2 and result 2.5.
template <class T>
double average_basic(const ColumnBase& column, size_t* count)
{
    double sum = 0;
    size_t n = 0;
    for_each_basic<T>(column, [&](size_t, T v) {
        sum += v;
        ++n;
    });
    if (count)
        *count = n;
    // Dividing by 1 when there were no values gives 0; 0 divided by 0 would give a NaN.
    return sum / double(n == 0 ? 1 : n);
}

/// The first of the greatest (`max`) or smallest values; a NaN never becomes
/// the result. 0 and npos when there is none.
template <class T, bool max>
T extreme_basic(const ColumnBase& column, size_t* return_row)
{
    const auto& c = static_cast<const Column<T>&>(column);
    // Has no initial value: the last line reads it, so `maximum` and `minimum` must set it in
    // every case, to npos when they find nothing.
    size_t row;
    const size_t all = Table::npos;
    // The row goes into a local rather than straight into `return_row`, which may be null, because
    // the row is also what tells an empty result from a real one.
    const T result = max ? c.maximum(0, all, all, &row) : c.minimum(0, all, all, &row);
    if (return_row)
        *return_row = row;
    return row == Table::npos ? T(0) : result;
}

} // namespace

// The branch is picked at compile time from `T` alone. The column's stored type is not checked
// against it, so a caller passing the wrong `T` for `col` ends in a wrong cast.
template <class T>
size_t Table::find_first(size_t col, T value) const
{
    // A degenerate table has no column accessors, so this test must come before `m_cols` is
    // indexed.
    if (is_degenerate())
        return npos;
    const ColumnBase& column = *m_cols[col];
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int64_t>) {
        // A bool is searched as the integer 0 or 1, and the integer search also settles whether
        // the column is the nullable kind.
        return find_first_integer(col, int64_t(value));
    }
    else if constexpr (std::is_same_v<T, util::Optional<bool>> || std::is_same_v<T, util::Optional<int64_t>>) {
        // Rewraps the value so that one search serves both optional types: true becomes 1, and an
        // empty optional stays empty.
        const util::Optional<int64_t> v = value ? util::Optional<int64_t>(int64_t(*value)) : util::none;
        if (column.is_nullable())
            return static_cast<const IntNullColumn&>(column).find_first(v);
        // A column that is not nullable holds no nulls, so a search for null is answered with npos
        // without looking at it.
        return v ? static_cast<const IntegerColumn&>(column).find_first(*v) : npos;
    }
    else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        return find_first_basic<T>(column, value);
    }
    else if constexpr (std::is_same_v<T, util::Optional<float>> || std::is_same_v<T, util::Optional<double>>) {
        using V = std::decay_t<decltype(*value)>;
        // Null gets its own scan, which asks the column about each row instead of comparing
        // values.
        return value ? find_first_basic<V>(column, *value) : find_first_basic_null<V>(column);
    }
    else if constexpr (std::is_same_v<T, StringData>) {
        // Enumerated strings live in a different column class, so the schema has to be asked
        // before the cast.
        if (m_spec->get_column_type(col) == col_type_StringEnum)
            return static_cast<const StringEnumColumn&>(column).find_first(value);
        return static_cast<const StringColumn&>(column).find_first(value);
    }
    else if constexpr (std::is_same_v<T, BinaryData>) {
        const auto& c = static_cast<const BinaryColumn&>(column);
        for (size_t row = 0; row < m_size; ++row) {
            const BinaryData v = c.get(row);
            // Null and empty can both have size 0, so the null flags are compared too: a search
            // for an empty value passes over null cells. The size test stands before `same_bytes`,
            // which relies on equal lengths.
            if (v.size() == value.size() && v.is_null() == value.is_null() &&
                same_bytes(v.data(), value.data(), v.size()))
                return row;
        }
        return npos;
    }
    else {
        // Any other `T` stops the build here instead of falling into the timestamp code.
        static_assert(std::is_same_v<T, Timestamp>);
        const auto& c = static_cast<const TimestampColumn&>(column);
        for (size_t row = 0; row < m_size; ++row) {
            const Timestamp v = c.get(row);
            // The parts of a null timestamp read as 0, so without the null tests a null cell would
            // match a search for 0 seconds and 0 nanoseconds.
            if (value.is_null() ? v.is_null()
                                : !v.is_null() && v.get_seconds() == value.get_seconds() &&
                                      v.get_nanoseconds() == value.get_nanoseconds())
                return row;
        }
        return npos;
    }
}

// The template body is visible only in this source file, so other files can link only to the types
// instantiated here. A new type needs both a branch above and a line in this list.
template size_t Table::find_first(size_t, bool) const;
template size_t Table::find_first(size_t, int64_t) const;
template size_t Table::find_first(size_t, float) const;
template size_t Table::find_first(size_t, double) const;
template size_t Table::find_first(size_t, util::Optional<bool>) const;
template size_t Table::find_first(size_t, util::Optional<int64_t>) const;
template size_t Table::find_first(size_t, util::Optional<float>) const;
template size_t Table::find_first(size_t, util::Optional<double>) const;
template size_t Table::find_first(size_t, StringData) const;
template size_t Table::find_first(size_t, BinaryData) const;
template size_t Table::find_first(size_t, Timestamp) const;

size_t Table::find_first_integer(size_t col, int64_t value) const
{
    if (is_degenerate())
        return npos;
    const ColumnBase& column = *m_cols[col];
    // Nullable and plain integer columns are separate classes, and this flag is what decides which
    // cast is valid.
    if (column.is_nullable())
        return static_cast<const IntNullColumn&>(column).find_first(value);
    return static_cast<const IntegerColumn&>(column).find_first(value);
}

size_t Table::find_first_string(size_t col, StringData value) const
{
    return find_first<StringData>(col, value);
}

// Integer-backed types use the nullable column's own search; the remaining types are scanned row
// by row through the virtual-style `is_null` of the base column.
size_t Table::find_first_null(size_t col) const
{
    if (is_degenerate())
        return npos;
    const ColumnBase& column = *m_cols[col];
    switch (m_spec->get_column_type(col)) {
        case col_type_Int:
        case col_type_Bool:
        case col_type_OldDateTime:
            // Only the nullable integer column can hold null.
            if (!column.is_nullable())
                throw LogicError(LogicError::type_mismatch);
            return static_cast<const IntNullColumn&>(column).find_first(util::none);
        default:
            for (size_t row = 0; row < m_size; ++row) {
                if (column.is_null(row))
                    return row;
            }
            return npos;
    }
}

int64_t Table::sum_int(size_t col) const
{
    if (is_degenerate())
        return 0;
    const ColumnBase& column = *m_cols[col];
    if (column.is_nullable())
        return static_cast<const IntNullColumn&>(column).sum();
    return static_cast<const IntegerColumn&>(column).sum();
}

double Table::sum_float(size_t col) const
{
    return is_degenerate() ? 0 : sum_basic<float>(*m_cols[col]);
}

double Table::sum_double(size_t col) const
{
    return is_degenerate() ? 0 : sum_basic<double>(*m_cols[col]);
}

double Table::average_int(size_t col, size_t* count) const
{
    // Must precede the column access, since a degenerate table has no accessors to index.
    if (is_degenerate())
        return 0;
    const ColumnBase& column = *m_cols[col];
    int64_t sum;
    size_t n;
    if (column.is_nullable()) {
        const auto& c = static_cast<const IntNullColumn&>(column);
        sum = c.sum();
        // Nulls are left out of the divisor, so they do not pull the average towards 0.
        n = c.count_non_null();
    }
    else {
        const auto& c = static_cast<const IntegerColumn&>(column);
        sum = c.sum();
        n = c.count_non_null();
    }
    if (count)
        *count = n;
    // Both sides are converted before dividing to keep the fraction: sum 7 over 2 values gives
    // 3.5, not 3. With no values the divisor is 1.
    return double(sum) / double(n == 0 ? 1 : n);
}

double Table::average_float(size_t col, size_t* count) const
{
    return is_degenerate() ? 0 : average_basic<float>(*m_cols[col], count);
}

double Table::average_double(size_t col, size_t* count) const
{
    return is_degenerate() ? 0 : average_basic<double>(*m_cols[col], count);
}

int64_t Table::minimum_int(size_t col, size_t* row) const
{
    if (is_degenerate())
        return 0;
    const ColumnBase& column = *m_cols[col];
    if (column.is_nullable())
        return static_cast<const IntNullColumn&>(column).minimum(0, npos, npos, row);
    return static_cast<const IntegerColumn&>(column).minimum(0, npos, npos, row);
}

int64_t Table::maximum_int(size_t col, size_t* row) const
{
    if (is_degenerate())
        return 0;
    const ColumnBase& column = *m_cols[col];
    if (column.is_nullable())
        return static_cast<const IntNullColumn&>(column).maximum(0, npos, npos, row);
    return static_cast<const IntegerColumn&>(column).maximum(0, npos, npos, row);
}

// The `false` argument selects the minimum and `true` the maximum; the element type must match the
// column, as the cast inside is unchecked.
float Table::minimum_float(size_t col, size_t* row) const
{
    return is_degenerate() ? 0 : extreme_basic<float, false>(*m_cols[col], row);
}

float Table::maximum_float(size_t col, size_t* row) const
{
    return is_degenerate() ? 0 : extreme_basic<float, true>(*m_cols[col], row);
}

double Table::minimum_double(size_t col, size_t* row) const
{
    return is_degenerate() ? 0 : extreme_basic<double, false>(*m_cols[col], row);
}

double Table::maximum_double(size_t col, size_t* row) const
{
    return is_degenerate() ? 0 : extreme_basic<double, true>(*m_cols[col], row);
}

Timestamp Table::minimum_timestamp(size_t col, size_t* row) const
{
    // The result is a null timestamp, which stays distinct from the valid time 0.
    if (is_degenerate())
        return Timestamp();
    return static_cast<const TimestampColumn&>(*m_cols[col]).minimum(row);
}

Timestamp Table::maximum_timestamp(size_t col, size_t* row) const
{
    if (is_degenerate())
        return Timestamp();
    return static_cast<const TimestampColumn&>(*m_cols[col]).maximum(row);
}

// Follows the chain one column at a time, reading each index against the table reached so far.
// Only the last step may be a plain column, and then the result is the table holding it: for {2,
// 5}, with 2 a link and 5 an integer, that is the target of column 2. An empty chain gives this
// table.
Table* Table::get_link_chain_target(const std::vector<size_t>& chain)
{
    Table* table = this;
    for (size_t i = 0; i < chain.size(); ++i) {
        // Steps may be hidden backlink columns, so the stored column list (not the public count) bounds them.
        if (chain[i] >= table->m_spec->get_column_count())
            throw LogicError(LogicError::column_index_out_of_range);
        const ColumnType type = table->m_spec->get_column_type(chain[i]);
        if (type == col_type_Link || type == col_type_LinkList || type == col_type_BackLink)
            table = table->get_link_target_table(chain[i]);
        else if (i + 1 < chain.size())
            throw LogicError(LogicError::type_mismatch);
    }
    return table;
}

namespace {

/// Equal lengths and bytes; a null name equals only a null name.
bool same_name(StringData a, StringData b) noexcept
{
    return a.is_null() == b.is_null() && a.size() == b.size() && same_bytes(a.data(), b.data(), a.size());
}

} // namespace

// Walks the hidden backlink columns and matches the table name first, then the column name. The
// result pairs the origin table with the index of its linking column, or is empty when none
// matches.
std::optional<std::pair<TableRef, size_t>> Table::find_backlink_origin(StringData origin_table,
                                                                       StringData origin_column) const
{
    const size_t first = m_spec->get_public_column_count();
    const size_t end = m_spec->get_column_count();
    // Backlink columns follow the public ones: with 3 public columns out of 5, only 3 and 4 are
    // visited. The cast in the loop relies on this order.
    for (size_t col = first; col < end; ++col) {
        const auto& backlinks = static_cast<const BacklinkColumn&>(*m_cols[col]);
        TableRef origin(&static_cast<Table&>(backlinks.get_origin_table()));
        if (!same_name(origin->get_parent()->name_of_child(origin->get_index_in_group()), origin_table))
            continue;
        const size_t origin_col = m_spec->get_backlink_origin_column(col);
        // A mismatch here only moves on to the next column, as one origin table may link here
        // through several columns.
        if (same_name(origin->m_spec->get_column_name(origin_col), origin_column))
            return std::make_pair(std::move(origin), origin_col);
    }
    return std::nullopt;
}

} // namespace ombix
