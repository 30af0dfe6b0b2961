// Searches and aggregates over the rows of a table view, as listed.

#include "core/query/table_view.hpp"

#include "core/column/column_basic.hpp"
#include "core/column/column_integer.hpp"
#include "core/column/column_timestamp.hpp"
#include "core/exceptions.hpp"

#include <cstring>
#include <type_traits>

namespace ombix {

namespace {

// Null and empty values stay distinct even when both have size 0, because the null flags must
// agree. At size 0 `memcmp` is skipped, as it does not accept a null data pointer.
template <class T>
bool bytes_match(T a, T b) noexcept
{
    return a.size() == b.size() && a.is_null() == b.is_null() &&
           (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// Two nulls match, so searching for a null optional finds the first null cell; a null never
// matches a value.
template <class T>
bool optional_match(const util::Optional<T>& cell, const util::Optional<T>& value) noexcept
{
    if (!cell || !value)
        return !cell && !value;
    return *cell == *value;
}

// The type of `value` alone picks the table getter, so it has to fit the column, nullability
// included. Floating-point cells compare with `==`, so a search for NaN finds nothing.
template <class T>
bool cell_matches(const Table& t, size_t col, size_t row, const T& value)
{
    if constexpr (std::is_same_v<T, int64_t>)
        return t.get_int(col, row) == value;
    else if constexpr (std::is_same_v<T, bool>)
        return t.get_bool(col, row) == value;
    else if constexpr (std::is_same_v<T, float>)
        return t.get_float(col, row) == value;
    else if constexpr (std::is_same_v<T, double>)
        return t.get_double(col, row) == value;
    else if constexpr (std::is_same_v<T, util::Optional<int64_t>>)
        return optional_match(t.get_optional_int(col, row), value);
    else if constexpr (std::is_same_v<T, util::Optional<bool>>)
        return optional_match(t.get_optional_bool(col, row), value);
    else if constexpr (std::is_same_v<T, util::Optional<float>>)
        return optional_match(t.get_optional_float(col, row), value);
    else if constexpr (std::is_same_v<T, util::Optional<double>>)
        return optional_match(t.get_optional_double(col, row), value);
    else if constexpr (std::is_same_v<T, StringData>)
        return bytes_match(t.get_string(col, row), value);
    else if constexpr (std::is_same_v<T, BinaryData>)
        return bytes_match(t.get_binary(col, row), value);
    else {
        // A type without a branch above stops the build here instead of being read as a timestamp.
        static_assert(std::is_same_v<T, Timestamp>);
        const Timestamp cell = t.get_timestamp(col, row);
        if (value.is_null())
            return cell.is_null();
        return !cell.is_null() && cell.get_seconds() == value.get_seconds() &&
               cell.get_nanoseconds() == value.get_nanoseconds();
    }
}

// Unwraps the values of a nullable integer column so that the aggregates handle `int64_t` for both
// kinds of integer column. Overload resolution prefers it to the template below for that type. The
// value must not be null, which `for_each_value` checks before calling.
int64_t plain(util::Optional<int64_t> v) noexcept
{
    return *v;
}

template <class T>
T plain(T v) noexcept
{
    return v;
}

} // namespace

template <class T>
size_t TableViewBase::find_first(size_t col, T value) const
{
    const size_t n = size();
    for (size_t i = 0; i < n; ++i) {
        const int64_t row = get_source_ndx(i);
        // A detached entry is skipped but still counts as a position: with entries 4, -1, 7 and
        // the match in row 7, the result is 2.
        if (row == -1)
            continue;
        // Tested only once there is a cell to read, so a view that is empty or has only detached
        // entries returns npos without needing a table.
        if (!m_table)
            throw LogicError(LogicError::detached_accessor);
        if (cell_matches(*m_table, col, size_t(row), value))
            return i;
    }
    return npos;
}

// The template body is visible only in this source file, so callers elsewhere can link just the
// types instantiated here. A further type needs a branch in `cell_matches` and a line in this
// list.
template size_t TableViewBase::find_first(size_t, int64_t) const;
template size_t TableViewBase::find_first(size_t, bool) const;
template size_t TableViewBase::find_first(size_t, float) const;
template size_t TableViewBase::find_first(size_t, double) const;
template size_t TableViewBase::find_first(size_t, util::Optional<int64_t>) const;
template size_t TableViewBase::find_first(size_t, util::Optional<bool>) const;
template size_t TableViewBase::find_first(size_t, util::Optional<float>) const;
template size_t TableViewBase::find_first(size_t, util::Optional<double>) const;
template size_t TableViewBase::find_first(size_t, StringData) const;
template size_t TableViewBase::find_first(size_t, BinaryData) const;
template size_t TableViewBase::find_first(size_t, Timestamp) const;

// Calls `f(position, value)` in view order for the entries that are attached and not null. `C`
// must be the column's real class, as the cast below is unchecked.
template <class C, class F>
void TableViewBase::for_each_value(size_t col, F&& f) const
{
    const size_t n = size();
    // With no attached entry the column is not even looked up, so the aggregates give their
    // no-value result without touching the table.
    if (n == get_num_detached())
        return;
    // `get_column_base` is not const, hence the const_cast; the column is only read.
    const C& column = static_cast<const C&>(const_cast<TableViewBase*>(this)->get_column_base(col));
    for (size_t i = 0; i < n; ++i) {
        const int64_t row = get_source_ndx(i);
        if (row == -1 || column.is_null(size_t(row)))
            continue;
        f(i, plain(column.get(size_t(row))));
    }
}

// Strict comparisons keep the first of equal extremes: for 3, 7, 7 the maximum is 7 at position 1.
// Whether a value was seen is told by `found`, not by `result`, so the initial 0 never competes:
// the maximum of -5, -2 is -2.
template <class C, bool max>
auto TableViewBase::extreme(size_t col, size_t* pos) const
{
    using V = decltype(plain(std::declval<const C&>().get(0)));
    V result = 0;
    size_t found = npos;
    for_each_value<C>(col, [&](size_t i, V v) {
        // A NaN is never an extreme: taken first, it would win every later
        // comparison, since all of them are false.
        if (v != v)
            return;
        if (found == npos || (max ? v > result : v < result)) {
            result = v;
            found = i;
        }
    });
    if (pos)
        *pos = found;
    return found == npos ? V(0) : result;
}

// Each value is converted before it is added, so integers cannot overflow the sum, though beyond
// 2^53 a double no longer holds every integer exactly.
template <class C>
double TableViewBase::average(size_t col, size_t* count) const
{
    double sum = 0;
    size_t n = 0;
    for_each_value<C>(col, [&](size_t, auto v) {
        sum += double(v);
        ++n;
    });
    if (count)
        *count = n;
    // Dividing by 1 when nothing was seen gives 0 instead of NaN. For the cells 1, null, 2 the sum
    // is 3 and `n` is 2, which gives 1.5.
    return sum / double(n == 0 ? 1 : n);
}

int64_t TableViewBase::sum_int(size_t col) const
{
    // Wraps on overflow, like the column sums.
    uint64_t sum = 0;
    // Added as unsigned because signed overflow is undefined. The largest `int64_t` plus 1 comes
    // out as the smallest.
    auto add = [&](size_t, int64_t v) { sum += uint64_t(v); };
    // Nullable integers live in a different column class, so nullability has to choose the class
    // `for_each_value` casts to; the other integer aggregates choose the same way.
    if (m_table && m_table->is_nullable(col))
        for_each_value<IntNullColumn>(col, add);
    else
        for_each_value<IntegerColumn>(col, add);
    return int64_t(sum);
}

double TableViewBase::sum_float(size_t col) const
{
    double sum = 0;
    // Summed in double to lose less precision than a float sum would. Unlike in the extremes, a
    // NaN is not skipped and makes the whole sum NaN.
    for_each_value<Column<float>>(col, [&](size_t, float v) { sum += v; });
    return sum;
}

double TableViewBase::sum_double(size_t col) const
{
    double sum = 0;
    for_each_value<Column<double>>(col, [&](size_t, double v) { sum += v; });
    return sum;
}

int64_t TableViewBase::maximum_int(size_t col, size_t* pos) const
{
    if (m_table && m_table->is_nullable(col))
        return extreme<IntNullColumn, true>(col, pos);
    return extreme<IntegerColumn, true>(col, pos);
}

int64_t TableViewBase::minimum_int(size_t col, size_t* pos) const
{
    if (m_table && m_table->is_nullable(col))
        return extreme<IntNullColumn, false>(col, pos);
    return extreme<IntegerColumn, false>(col, pos);
}

float TableViewBase::maximum_float(size_t col, size_t* pos) const
{
    return extreme<Column<float>, true>(col, pos);
}

float TableViewBase::minimum_float(size_t col, size_t* pos) const
{
    return extreme<Column<float>, false>(col, pos);
}

double TableViewBase::maximum_double(size_t col, size_t* pos) const
{
    return extreme<Column<double>, true>(col, pos);
}

double TableViewBase::minimum_double(size_t col, size_t* pos) const
{
    return extreme<Column<double>, false>(col, pos);
}

double TableViewBase::average_int(size_t col, size_t* count) const
{
    if (m_table && m_table->is_nullable(col))
        return average<IntNullColumn>(col, count);
    return average<IntegerColumn>(col, count);
}

double TableViewBase::average_float(size_t col, size_t* count) const
{
    return average<Column<float>>(col, count);
}

double TableViewBase::average_double(size_t col, size_t* count) const
{
    return average<Column<double>>(col, count);
}

namespace {

// Nanoseconds count only when the seconds are equal: (5, 10) is later than both (5, 9) and (4,
// 900). Equal timestamps are not later than each other, which lets the first listed one win below.
bool later(const Timestamp& a, const Timestamp& b) noexcept
{
    return a.get_seconds() > b.get_seconds() ||
           (a.get_seconds() == b.get_seconds() && a.get_nanoseconds() > b.get_nanoseconds());
}

} // namespace

Timestamp TableViewBase::maximum_timestamp(size_t col, size_t* pos) const
{
    Timestamp result;
    size_t found = npos;
    for_each_value<TimestampColumn>(col, [&](size_t i, Timestamp v) {
        // `found` is tested first, so the null timestamp that `result` starts with is never
        // compared.
        if (found == npos || later(v, result)) {
            result = v;
            found = i;
        }
    });
    if (pos)
        *pos = found;
    return result;
}

Timestamp TableViewBase::minimum_timestamp(size_t col, size_t* pos) const
{
    Timestamp result;
    size_t found = npos;
    for_each_value<TimestampColumn>(col, [&](size_t i, Timestamp v) {
        // Swapping the arguments turns the test into "earlier than", and a tie again leaves the
        // first listed in place.
        if (found == npos || later(result, v)) {
            result = v;
            found = i;
        }
    });
    if (pos)
        *pos = found;
    return result;
}

} // namespace ombix
