#include "core/table/row.hpp"

#include "core/table/table.hpp"

namespace ombix {

RowAccessor::RowAccessor(Table& table, size_t row)
{
    attach(&table, row);
}

RowAccessor::RowAccessor(const RowAccessor& other)
{
    attach(other.m_table, other.m_row_ndx);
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

RowAccessor::RowAccessor(const RowAccessor& source, std::unique_ptr<RowAccessorHandoverPatch>& patch)
{
    generate_patch(source, patch);
}

void RowAccessor::attach(Table* table, size_t row)
{
    if (!table)
        return;
    // An accessor is on at most one table's list.
    detach();
    table->bind_ref();
    m_row_ndx = row;
    table->register_row_accessor(this); // sets m_table under the table's mutex
}

void RowAccessor::reattach(Table* table, size_t row)
{
    if (table != m_table) {
        detach();
        if (table) {
            table->bind_ref();
            m_row_ndx = row;
            table->register_row_accessor(this);
        }
    }
    m_row_ndx = row;
}

void RowAccessor::detach() noexcept
{
    // The table may drop this accessor concurrently only from its own thread, so
    // reading m_table here is safe; the registry itself is changed under the mutex.
    if (Table* table = m_table) {
        table->unregister_row_accessor(this);
        table->unbind_ref();
    }
}

void RowAccessor::generate_patch(const RowAccessor& source, std::unique_ptr<RowAccessorHandoverPatch>& patch)
{
    auto fresh = std::make_unique<RowAccessorHandoverPatch>();
    Table::generate_handover_patch(source.m_table, fresh->m_table);
    fresh->m_row_ndx = source.m_row_ndx;
    patch = std::move(fresh);
}

void RowAccessor::apply_patch(RowAccessorHandoverPatch& patch, Group& group)
{
    TableRef table = Table::create_from_handover_patch(patch.m_table, group);
    reattach(table.get(), patch.m_row_ndx);
}

} // namespace ombix
