/*
 * Gives range-checked access to a table's named columns and passes structural changes on to the
 * root table. Reads go straight to the ColumnSpec, while changes first require a root table and
 * then call it with this descriptor, so the schema is not edited here. Dropping the root table
 * pointer is what marks a descriptor as detached.
 */
#include "core/descriptor.hpp"

#include "core/exceptions.hpp"
#include "core/spec.hpp"

namespace ombix {

Descriptor::Descriptor(PrivateTag, Table& root_table, ColumnSpec& spec) noexcept
    : m_root_table(&root_table)
    , m_spec(&spec)
{
}

Descriptor::~Descriptor() noexcept = default;

void Descriptor::check_attached() const
{
    if (!m_root_table)
        throw LogicError(LogicError::detached_accessor);
}

size_t Descriptor::get_column_count() const noexcept
{
    return m_spec->get_public_column_count();
}

DataType Descriptor::get_column_type(size_t col) const
{
    // The limit is the count of named columns, so the index of a backlink column is rejected too.
    if (col >= get_column_count())
        throw LogicError(LogicError::column_index_out_of_range);
    return m_spec->get_public_column_type(col);
}

StringData Descriptor::get_column_name(size_t col) const
{
    if (col >= get_column_count())
        throw LogicError(LogicError::column_index_out_of_range);
    return m_spec->get_column_name(col);
}

size_t Descriptor::get_column_index(StringData name) const noexcept
{
    return m_spec->get_column_index(name);
}

bool Descriptor::is_nullable(size_t col) const
{
    if (col >= get_column_count())
        throw LogicError(LogicError::column_index_out_of_range);
    // A Link column counts as nullable whatever its attribute bits say; a LinkList depends on the
    // bit.
    return (m_spec->get_column_attr(col) & col_attr_Nullable) != 0 || m_spec->get_column_type(col) == col_type_Link;
}

bool Descriptor::has_search_index(size_t col) const noexcept
{
    // An index out of range answers false, since this method is noexcept and cannot throw as its
    // neighbours do.
    if (col >= get_column_count())
        return false;
    return (m_spec->get_column_attr(col) & col_attr_Indexed) != 0;
}

void Descriptor::insert_column(size_t col, DataType type, StringData name, bool nullable)
{
    check_attached();
    // An index equal to the count is allowed and appends: with 3 columns, 3 passes and 4 throws.
    if (col > get_column_count())
        throw LogicError(LogicError::column_index_out_of_range);
    if (type == type_Link || type == type_LinkList)
        throw LogicError(LogicError::illegal_type);
    m_root_table->do_insert_column(*this, col, type, name, nullable);
}

size_t Descriptor::add_column(DataType type, StringData name, bool nullable)
{
    // Taken before the insert, when the count equals the index the new column will get.
    const size_t col = get_column_count();
    insert_column(col, type, name, nullable);
    return col;
}

void Descriptor::remove_column(size_t col)
{
    check_attached();
    if (col >= get_column_count())
        throw LogicError(LogicError::column_index_out_of_range);
    m_root_table->erase_column_via_descriptor(*this, col);
}

void Descriptor::add_search_index(size_t col)
{
    check_attached();
    m_root_table->add_search_index_via_descriptor(*this, col);
}

void Descriptor::remove_search_index(size_t col)
{
    check_attached();
    m_root_table->remove_search_index_via_descriptor(*this, col);
}

size_t* Descriptor::record_subdescriptor_path(size_t*, size_t* end) const noexcept
{
    // Writes no path entries and leaves the buffer untouched.
    return end;
}

void Descriptor::detach() noexcept
{
    // From here on check_attached throws. m_spec keeps its old value, and a repeated call changes
    // nothing.
    m_root_table.reset();
}

} // namespace ombix
