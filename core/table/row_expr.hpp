#ifndef OMBIX_ROW_EXPR_HPP
#define OMBIX_ROW_EXPR_HPP

#include <cstddef>

// A row named by value: a table and a row index, as collections of objects
// hand out their elements. Unlike a `RowAccessor` it does not register with
// its table, so it is cheap to make and does not follow row moves: it is
// meant to be read at once or bound to an accessor.

namespace ombix {

class Table;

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

    T* get_table() const noexcept { return m_table; }
    size_t get_index() const noexcept { return m_row_ndx; }
    bool is_attached() const noexcept { return m_table != nullptr; }

    friend bool operator==(const BasicRowExpr& a, const BasicRowExpr& b) noexcept
    {
        return a.m_table == b.m_table && a.m_row_ndx == b.m_row_ndx;
    }
    friend bool operator!=(const BasicRowExpr& a, const BasicRowExpr& b) noexcept { return !(a == b); }

private:
    T* m_table = nullptr;
    size_t m_row_ndx = 0;
};

using RowExpr = BasicRowExpr<Table>;

} // namespace ombix

#endif
