/*
 * Reads a table's schema through a `ColumnSpec` pointer and sends every schema change to the root
 * table, which does the actual work. A change runs in a fixed order: check, table call, then
 * renumbering of the cached subdescriptors, so that each stays on its own column. Subdescriptors
 * are built on demand, point at the subspec inside the parent's spec and share its root table.
 * Detaching runs down the tree and clears the pointers that the checks here test.
 */
#include "core/table/descriptor.hpp"

#include "core/column/spec.hpp"
#include "core/exceptions.hpp"

namespace ombix {

Descriptor::Descriptor(PrivateTag, Table& root_table, ColumnSpec& spec, DescriptorRef parent) noexcept
    : m_root_table(&root_table)
    , m_parent(std::move(parent))
    , m_spec(&spec)
{
}

Descriptor::~Descriptor() noexcept = default;

void Descriptor::check_attached() const
{
    if (!m_root_table)
        throw LogicError(LogicError::detached_accessor);
}

void Descriptor::check_changeable() const
{
    check_attached();
    m_root_table->get_alloc().check_writable();
}

const ColumnSpec& Descriptor::get_spec() const
{
    if (!m_spec)
        throw LogicError(LogicError::detached_accessor);
    return *m_spec;
}

ColumnSpec& Descriptor::get_spec_for_update()
{
    if (!m_spec)
        throw LogicError(LogicError::detached_accessor);
    return *m_spec;
}

// The zero for a detached descriptor also guards the readers that compare an index with this
// count: every index is then out of range, so they stop before using the null `m_spec`.
size_t Descriptor::get_column_count() const noexcept
{
    return m_spec ? m_spec->get_public_column_count() : 0;
}

DataType Descriptor::get_column_type(size_t col) const
{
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

// A detached descriptor answers npos here instead of throwing.
size_t Descriptor::get_column_index(StringData name) const
{
    return m_spec ? m_spec->get_column_index(name) : Table::npos;
}

bool Descriptor::is_nullable(size_t col) const
{
    if (col >= get_column_count())
        throw LogicError(LogicError::column_index_out_of_range);
    // A Link column counts as nullable whatever its attributes say.
    return (m_spec->get_column_attr(col) & col_attr_Nullable) != 0 || m_spec->get_column_type(col) == col_type_Link;
}

bool Descriptor::has_search_index(size_t col) const noexcept
{
    if (col >= get_column_count())
        return false;
    return (m_spec->get_column_attr(col) & col_attr_Indexed) != 0;
}

void Descriptor::insert_column(size_t col, DataType type, StringData name, bool nullable)
{
    insert_column(col, type, name, nullptr, nullable);
}

void Descriptor::insert_column(size_t col, DataType type, StringData name, DescriptorRef* subdesc, bool nullable)
{
    check_changeable();
    // An index equal to the count is accepted and appends.
    if (col > get_column_count())
        throw LogicError(LogicError::column_index_out_of_range);
    // Link kinds are refused because no argument here names a target table.
    if (type == type_Link || type == type_LinkList)
        throw LogicError(LogicError::illegal_type);
    m_root_table->do_insert_column(*this, col, type, name, nullable);
    // Renumbering must come before the lookup below. With a subdescriptor cached for column 2, an
    // insert at 2 moves it to 3; otherwise the new column would be given the old column's
    // subdescriptor.
    adjust_for_inserted_column(col);
    if (subdesc && type == type_Table)
        *subdesc = get_subdescriptor(col);
}

size_t Descriptor::add_column(DataType type, StringData name, bool nullable)
{
    return add_column(type, name, nullptr, nullable);
}

size_t Descriptor::add_column(DataType type, StringData name, DescriptorRef* subdesc, bool nullable)
{
    // The count before the insert is the new column's index. When detached it is 0, and
    // `insert_column` throws.
    const size_t col = get_column_count();
    insert_column(col, type, name, subdesc, nullable);
    return col;
}

void Descriptor::remove_column(size_t col)
{
    check_changeable();
    if (col >= get_column_count())
        throw LogicError(LogicError::column_index_out_of_range);
    m_root_table->erase_column_via_descriptor(*this, col);
    // Runs only once the table has erased the column, so an exception from there leaves the cache
    // as it was.
    adjust_for_erased_column(col);
}

DescriptorRef Descriptor::get_subdesc_accessor(size_t col) noexcept
{
    for (size_t i = 0; i < m_subdesc_map.size();) {
        DescriptorRef desc = m_subdesc_map[i].m_subdesc.lock();
        if (!desc) {
            // An expired entry is overwritten by the last one, and `i` stays put so that the moved
            // entry is examined too. Entry order carries no meaning.
            m_subdesc_map[i] = std::move(m_subdesc_map.back());
            m_subdesc_map.pop_back();
            continue;
        }
        if (m_subdesc_map[i].m_column_ndx == col)
            return desc;
        ++i;
    }
    return nullptr;
}

DescriptorRef Descriptor::get_subdescriptor(size_t col)
{
    check_attached();
    if (col >= get_column_count())
        throw LogicError(LogicError::column_index_out_of_range);
    if (m_spec->get_column_type(col) != col_type_Table)
        throw LogicError(LogicError::type_mismatch);
    // A failed lookup has also swept out all expired entries, so the push below keeps the map at
    // one entry per column.
    if (DescriptorRef desc = get_subdesc_accessor(col))
        return desc;
    ColumnSpec& subspec = *m_spec->get_subspec_by_ndx(m_spec->get_subspec_ndx(col));
    // The child holds its parent strongly while the map holds the child weakly, so the two form no
    // ownership cycle.
    auto desc = std::make_shared<Descriptor>(PrivateTag{}, *m_root_table, subspec, shared_from_this());
    m_subdesc_map.push_back({col, desc});
    return desc;
}

void Descriptor::adjust_for_inserted_column(size_t col) noexcept
{
    for (SubdescEntry& e : m_subdesc_map) {
        if (e.m_column_ndx >= col)
            ++e.m_column_ndx;
    }
}

// Erasing column 1 with entries for 0, 1 and 3 detaches and drops the entry for 1, turns 3 into 2
// and leaves 0 alone. The entry is removed after the loop so that the iterators stay valid during
// it.
void Descriptor::adjust_for_erased_column(size_t col) noexcept
{
    auto erased = m_subdesc_map.end();
    for (auto it = m_subdesc_map.begin(); it != m_subdesc_map.end(); ++it) {
        if (it->m_column_ndx == col) {
            if (DescriptorRef desc = it->m_subdesc.lock())
                desc->detach();
            erased = it;
        }
        else if (it->m_column_ndx > col) {
            --it->m_column_ndx;
        }
    }
    if (erased != m_subdesc_map.end())
        m_subdesc_map.erase(erased);
}

void Descriptor::detach_subdesc_accessors() noexcept
{
    for (SubdescEntry& e : m_subdesc_map) {
        if (DescriptorRef desc = e.m_subdesc.lock())
            desc->detach();
    }
    m_subdesc_map.clear();
}

void Descriptor::add_search_index(size_t col)
{
    check_changeable();
    // The index range and the column's kind are not checked here but left to the table.
    m_root_table->add_search_index_via_descriptor(*this, col);
}

void Descriptor::remove_search_index(size_t col)
{
    check_changeable();
    m_root_table->remove_search_index_via_descriptor(*this, col);
}

// Answers null when the buffer is too small. For a subdescriptor at column 1 under column 3 of the
// root, 1 is written at end - 1, then 3 at end - 2, and end - 2 is returned.
size_t* Descriptor::record_subdescriptor_path(size_t* begin, size_t* end) const noexcept
{
    size_t* pos = end;
    for (const Descriptor* desc = this; desc->m_parent; desc = desc->m_parent.get()) {
        if (pos == begin)
            return nullptr;
        size_t col = Table::npos;
        // A descriptor does not store its own column; only the parent's map, renumbered on each
        // insert and erase, knows it.
        for (const SubdescEntry& e : desc->m_parent->m_subdesc_map) {
            if (e.m_subdesc.lock().get() == desc) {
                col = e.m_column_ndx;
                break;
            }
        }
        *--pos = col;
    }
    return pos;
}

void Descriptor::detach() noexcept
{
    detach_subdesc_accessors();
    m_root_table.reset();
    m_parent.reset();
    // The schema accessor may go with the table or the column it belongs to; a
    // detached descriptor then describes no columns.
    m_spec = nullptr;
}

} // namespace ombix
