#ifndef OMBIX_ROW_HPP
#define OMBIX_ROW_HPP

#include <cstddef>

// The base of every handle on one row of a table. A row accessor registers with
// its table, which keeps it on the row through insertions, removals, swaps and
// moves, and detaches it (drops its table) when the row goes away or the table
// is detached. Row accessors are used by the thread that owns their group; the
// table's accessor mutex guards the registry.

namespace ombix {

class Table;

class RowAccessor {
public:
    static constexpr size_t npos = size_t(-1);

    /// Detached accessor.
    RowAccessor() noexcept = default;
    /// Attached to `row` of `table` (which must be attached); takes a table reference.
    RowAccessor(Table& table, size_t row);
    RowAccessor(const RowAccessor& other);
    RowAccessor& operator=(const RowAccessor& other);
    virtual ~RowAccessor() noexcept;

    bool is_attached() const noexcept { return m_table != nullptr; }
    Table* get_table() const noexcept { return m_table; }
    /// The row, npos when detached.
    size_t get_index() const noexcept { return m_table ? m_row_ndx : npos; }

    /// Leaves the table (unregisters and releases the reference).
    void detach() noexcept;

private:
    Table* m_table = nullptr;
    size_t m_row_ndx = npos;
    RowAccessor* m_prev = nullptr;
    RowAccessor* m_next = nullptr;

    void attach(Table* table, size_t row);

    friend class Table;
};

} // namespace ombix

#endif
