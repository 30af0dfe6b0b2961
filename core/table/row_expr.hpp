#ifndef OMBIX_ROW_EXPR_HPP
#define OMBIX_ROW_EXPR_HPP

#include "core/exceptions.hpp"
#include "core/table/table.hpp"

#include <cstddef>
#include <cstdint>
#include <type_traits>

// A row named by value: a table and a row index, nothing registered with the
// table. Unlike `RowAccessor` it does not follow the row when rows move, so it
// is a transient form: what a list or a result set hands out for one read, and
// what callers pass back to name an object. One without a table is detached.
// The table pointer is not counted: the caller keeps the table alive (its
// group does while the transaction lasts).
//
// The typed reads and writes go to the table's getter or setter of the value
// type, with that getter's checks (detached accessor, row and column index,
// type mismatch). The value types are the ones a cell of a list or an object
// holds: bool, int64_t, float, double, StringData, BinaryData, Timestamp and
// util::Optional of the first four (empty for null).

namespace ombix {

namespace _impl {

template <class V>
struct is_row_value : std::false_type {
};
template <>
struct is_row_value<bool> : std::true_type {
};
template <>
struct is_row_value<int64_t> : std::true_type {
};
template <>
struct is_row_value<float> : std::true_type {
};
template <>
struct is_row_value<double> : std::true_type {
};
template <>
struct is_row_value<StringData> : std::true_type {
};
template <>
struct is_row_value<BinaryData> : std::true_type {
};
template <>
struct is_row_value<Timestamp> : std::true_type {
};
template <class V>
struct is_row_value<util::Optional<V>> : std::bool_constant<std::is_same_v<V, bool> || std::is_same_v<V, int64_t> ||
                                                            std::is_same_v<V, float> || std::is_same_v<V, double>> {
};

template <class V>
struct row_value_type {
    static constexpr DataType value = std::is_same_v<V, bool>         ? type_Bool
                                      : std::is_same_v<V, int64_t>    ? type_Int
                                      : std::is_same_v<V, float>      ? type_Float
                                      : std::is_same_v<V, double>     ? type_Double
                                      : std::is_same_v<V, StringData> ? type_String
                                      : std::is_same_v<V, BinaryData> ? type_Binary
                                                                      : type_Timestamp;
};
template <class V>
struct row_value_type<util::Optional<V>> : row_value_type<V> {
};

} // namespace _impl

/// The cell (`col`, `row`) of `table` as a `V`.
template <class V>
V get_cell(const Table& table, size_t col, size_t row)
{
    static_assert(_impl::is_row_value<V>::value, "not a cell value type");
    if constexpr (std::is_same_v<V, bool>)
        return table.get_bool(col, row);
    else if constexpr (std::is_same_v<V, int64_t>)
        return table.get_int(col, row);
    else if constexpr (std::is_same_v<V, float>)
        return table.get_float(col, row);
    else if constexpr (std::is_same_v<V, double>)
        return table.get_double(col, row);
    else if constexpr (std::is_same_v<V, StringData>)
        return table.get_string(col, row);
    else if constexpr (std::is_same_v<V, BinaryData>)
        return table.get_binary(col, row);
    else if constexpr (std::is_same_v<V, Timestamp>)
        return table.get_timestamp(col, row);
    else if constexpr (std::is_same_v<V, util::Optional<bool>>)
        return table.get_optional_bool(col, row);
    else if constexpr (std::is_same_v<V, util::Optional<int64_t>>)
        return table.get_optional_int(col, row);
    else if constexpr (std::is_same_v<V, util::Optional<float>>)
        return table.get_optional_float(col, row);
    else
        return table.get_optional_double(col, row);
}

/// Writes `value` into the cell (`col`, `row`) of `table` (a plain write, not
/// a default one).
template <class V>
void set_cell(Table& table, size_t col, size_t row, const V& value)
{
    static_assert(_impl::is_row_value<V>::value, "not a cell value type");
    if constexpr (std::is_same_v<V, bool>)
        table.set_bool(col, row, value);
    else if constexpr (std::is_same_v<V, int64_t>)
        table.set_int(col, row, value);
    else if constexpr (std::is_same_v<V, float>)
        table.set_float(col, row, value);
    else if constexpr (std::is_same_v<V, double>)
        table.set_double(col, row, value);
    else if constexpr (std::is_same_v<V, StringData>)
        table.set_string(col, row, value);
    else if constexpr (std::is_same_v<V, BinaryData>)
        table.set_binary(col, row, value);
    else if constexpr (std::is_same_v<V, Timestamp>)
        table.set_timestamp(col, row, value);
    else if constexpr (std::is_same_v<V, util::Optional<bool>>)
        table.set_optional_bool(col, row, value);
    else if constexpr (std::is_same_v<V, util::Optional<int64_t>>)
        table.set_optional_int(col, row, value);
    else if constexpr (std::is_same_v<V, util::Optional<float>>)
        table.set_optional_float(col, row, value);
    else
        table.set_optional_double(col, row, value);
}

/// The first row of `table` whose column `col` holds `value` (an empty
/// optional finds the first null), npos when none. The table's own search
/// trusts the column's kind; this one checks it first: LogicError detached
/// accessor, column index out of range, type mismatch.
template <class V>
size_t find_first_cell(const Table& table, size_t col, const V& value)
{
    static_assert(_impl::is_row_value<V>::value, "not a cell value type");
    if (!table.is_attached())
        throw LogicError(LogicError::detached_accessor);
    if (col >= table.get_column_count())
        throw LogicError(LogicError::column_index_out_of_range);
    if (table.get_column_type(col) != _impl::row_value_type<V>::value)
        throw LogicError(LogicError::type_mismatch);
    return table.find_first<V>(col, value);
}

template <class T>
class BasicRowExpr {
public:
    /// Detached: no table, row 0.
    constexpr BasicRowExpr() noexcept = default;
    constexpr BasicRowExpr(T* table, size_t row) noexcept
        : m_table(table)
        , m_row_ndx(row)
    {
    }
    /// A row of a mutable table also names the row read-only.
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    BasicRowExpr(const BasicRowExpr<U>& other) noexcept
        : m_table(other.get_table())
        , m_row_ndx(other.get_index())
    {
    }

    bool is_attached() const noexcept { return m_table != nullptr; }
    T* get_table() const noexcept { return m_table; }
    size_t get_index() const noexcept { return m_row_ndx; }

    /// Throws LogicError detached accessor when detached, then what the
    /// table's getter throws.
    template <class V>
    V get(size_t col) const
    {
        return get_cell<V>(table(), col, m_row_ndx);
    }
    template <class V, class U = T, class = std::enable_if_t<!std::is_const_v<U>>>
    void set(size_t col, const V& value) const
    {
        set_cell<V>(table(), col, m_row_ndx, value);
    }

    friend bool operator==(const BasicRowExpr& a, const BasicRowExpr& b) noexcept
    {
        return a.m_table == b.m_table && a.m_row_ndx == b.m_row_ndx;
    }
    friend bool operator!=(const BasicRowExpr& a, const BasicRowExpr& b) noexcept { return !(a == b); }

private:
    T* m_table = nullptr;
    size_t m_row_ndx = 0;

    T& table() const
    {
        if (!m_table)
            throw LogicError(LogicError::detached_accessor);
        return *m_table;
    }
};

using RowExpr = BasicRowExpr<Table>;
using ConstRowExpr = BasicRowExpr<const Table>;

} // namespace ombix

#endif
