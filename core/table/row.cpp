#include "core/table/row.hpp"

#include "core/table/table.hpp"

namespace ombix {

RowAccessor::RowAccessor(Table& table, size_t row)
{
    bind_new(table, row);
}

RowAccessor::RowAccessor(const RowAccessor& other)
{
    if (other.m_table)
        bind_new(*other.m_table, other.m_row_ndx);
}

RowAccessor& RowAccessor::operator=(const RowAccessor& other)
{
    if (this != &other)
        reattach(other.m_table, other.m_row_ndx);
    return *this;
}

RowAccessor::~RowAccessor() noexcept
{
    detach();
}

void RowAccessor::attach(Table* table, size_t row)
{
    if (!table)
        return;
    // An accessor is on at most one table's list.
    detach();
    bind_new(*table, row);
}

// A new accessor is on no table's list, not even an erased row's: nothing to
// leave first.
inline void RowAccessor::bind_new(Table& table, size_t row)
{
    table.bind_ref();
    m_row_ndx = row;
    table.register_row_accessor(this); // sets m_table under the table's mutex
}

void RowAccessor::reattach(Table* table, size_t row)
{
    if (table && table == m_table) {
        // The registry files accessors by row, so the row changes under its lock.
        table->move_row_accessor(this, row);
        return;
    }
    detach();
    m_row_ndx = row;
    if (table) {
        table->bind_ref();
        table->register_row_accessor(this);
    }
}

void RowAccessor::detach() noexcept
{
    // The table may drop this accessor concurrently only from its own thread, so
    // reading m_table here is safe; the registry itself is changed under the mutex.
    if (Table* table = m_table) {
        table->unregister_row_accessor(this);
        table->unbind_ref();
    }
    else if (m_erased) {
        m_erased->table->forget_erased_row_accessor(this);
    }
}

} // namespace ombix
