/*
 * Resolves a path of link columns to accessors and tables, then walks it from a row to the rows it
 * reaches. Binding fills parallel vectors: step i starts in m_tables[i], goes through
 * m_link_columns[i] and lands in m_tables[i + 1], so a bound path has one table more than it has
 * steps. Walks share two mutable members, the first step's leaf getter and the stack of steps
 * under way, so a map serves one walk at a time. verify_columns runs ahead of a search to drop the
 * leaf read last.
 */
#include "core/query/query_link_map.hpp"

#include "core/exceptions.hpp"
#include "core/query/query_description.hpp"
#include "core/query/view_dependencies.hpp"
#include "core/table/column_backlink.hpp"
#include "core/table/column_link.hpp"
#include "core/table/column_linklist.hpp"
#include "core/table/table.hpp"

#include <algorithm>

namespace ombix {

void verify_column_accessor(const Table* table, size_t col, const ColumnBase* column)
{
    if (!table || !column || col == Table::npos)
        return;
    const size_t count = table->get_column_accessor_count();
    if (col < count && table->get_column_accessor(col) == column)
        return;
    // The accessor may have moved to another index since `col` was noted, which is still valid. It
    // is compared by address only and not dereferenced, as it may be gone.
    for (size_t c = 0; c < count; ++c) {
        if (table->get_column_accessor(c) == column)
            return;
    }
    throw LogicError(LogicError::column_does_not_exist);
}

bool string_accessor_replaced(const Table& table, size_t col, const ColumnBase* column, StringData name)
{
    if (!column || col >= table.get_column_count())
        return false;
    const ColumnType type = table.get_spec().get_column_type(col);
    if ((type != col_type_String && type != col_type_StringEnum) || table.get_column_name(col) != name)
        return false;
    // Name and kind match at `col`, but an accessor still found in the table, at whatever index,
    // has not been replaced.
    const size_t count = table.get_column_accessor_count();
    for (size_t c = 0; c < count; ++c) {
        if (table.get_column_accessor(c) == column)
            return false;
    }
    return true;
}

LinkMap::LinkMap(const Table* base_table, std::vector<size_t> columns)
    : m_link_column_indexes(std::move(columns))
{
    set_table(base_table);
}

LinkMap::LinkMap(const LinkMap& other, QueryNodeHandoverPatches* patches)
    : LinkMap(other)
{
    if (!patches)
        return;
    // Must run before the accessors are dropped below, since they know the current indexes: a path
    // made with column 2 that now sits at 3 hands over 3.
    for (size_t i = 0; i < m_link_columns.size(); ++i)
        m_link_column_indexes[i] = m_link_columns[i]->get_column_index();
    m_tables.clear();
    m_link_columns.clear();
    m_link_types.clear();
    m_first_step.getter.init(nullptr);
}

void LinkMap::set_table(const Table* table)
{
    if (!table || (!m_tables.empty() && m_tables.front() == table))
        return;
    bind(table);
}

void LinkMap::bind(const Table* table)
{
    m_tables.assign(1, table);
    m_link_columns.clear();
    m_link_types.clear();
    m_only_unary_links = true;
    for (size_t col : m_link_column_indexes) {
        // Each index belongs to the table reached so far: with columns {2, 0}, 2 is looked up in
        // the base table and 0 in the table that column 2 leads to.
        const Table* from = m_tables.back();
        const ColumnSpec& spec = from->get_spec();
        if (col >= spec.get_column_count())
            throw LogicError(LogicError::column_index_out_of_range);
        const ColumnType type = spec.get_column_type(col);
        // A path is walked step by step, so every step must lead somewhere.
        if (type != col_type_Link && type != col_type_LinkList && type != col_type_BackLink)
            throw LogicError(LogicError::type_mismatch);
        m_link_types.push_back(type);
        m_link_columns.push_back(&from->get_column_base(col));
        if (type != col_type_Link)
            m_only_unary_links = false;
        m_tables.push_back(from->get_link_target_table(col));
    }
    const bool cells_are_links = !m_link_types.empty() && m_link_types[0] != col_type_BackLink;
    m_first_step.getter.init(cells_are_links ? static_cast<const IntegerColumn*>(m_link_columns[0]) : nullptr);
}

int64_t LinkMap::link_cell(size_t step, size_t row) const
{
    if (step > 0)
        return static_cast<const IntegerColumn*>(m_link_columns[step])->get(row);
    SequentialGetter<IntegerColumn>& getter = m_first_step.getter;
    // A row within the cached leaf is known to exist, so the column's size is asked only for rows
    // outside it.
    if ((row < getter.m_leaf_start || row >= getter.m_leaf_end) && row >= getter.m_column->size())
        return 0;
    return getter.leaf_int(getter.cache_next(row));
}

LinkMap::WalkStep LinkMap::start_step(size_t step, size_t row) const
{
    switch (m_link_types[step]) {
        case col_type_Link: {
            const int64_t cell = link_cell(step, row);
            return {row, cell, 0, cell == 0 ? 0u : 1u};
        }
        case col_type_LinkList: {
            // The list is read in place: a walk never changes it, and making a
            // shared view per row would cost an allocation.
            const int64_t cell = link_cell(step, row);
            const auto& column = static_cast<const LinkListColumn&>(*m_link_columns[step]);
            return {row, cell, 0, cell == 0 ? 0 : _impl::row_list_size(column.get_alloc(), NodeRef(cell))};
        }
        default:
            // Backlinks are looked up by row, so the cell stays 0 and step_target reads `row`
            // instead.
            return {row, 0, 0, static_cast<const BacklinkColumn&>(*m_link_columns[step]).get_backlink_count(row)};
    }
}

size_t LinkMap::step_target(size_t step, const WalkStep& walk, size_t k) const
{
    switch (m_link_types[step]) {
        case col_type_Link:
            // A link cell holds the target row plus one, leaving 0 for null: cell 8 leads to row
            // 7.
            return size_t(walk.cell - 1);
        case col_type_LinkList: {
            const auto& column = static_cast<const LinkListColumn&>(*m_link_columns[step]);
            return _impl::row_list_get(column.get_alloc(), NodeRef(walk.cell), k);
        }
        default:
            return static_cast<const BacklinkColumn&>(*m_link_columns[step]).get_backlink(walk.row, k);
    }
}

// Depth first with a stack of its own, one entry per step under way, rather
// than one call per step: a path may be as long as its maker makes it.
void LinkMap::map_links(size_t step, size_t row, LinkMapFunction& function) const
{
    const size_t last = m_link_columns.size() - 1;
    std::vector<WalkStep>& walk = m_walk;
    walk.clear();
    walk.push_back(start_step(step, row));
    // The stack's depth tells which step is under way. With two link-list steps where row 0 lists
    // {3, 4}, row 3 lists {7} and row 4 lists {7, 9}, the function receives 7, 7, 9.
    while (!walk.empty()) {
        WalkStep& current = walk.back();
        if (current.next == current.end) {
            walk.pop_back();
            continue;
        }
        const size_t at = step + walk.size() - 1;
        // `next` advances before the push below, which may reallocate the stack and invalidate
        // `current`.
        const size_t target = step_target(at, current, current.next++);
        // Only rows reached by the last step go to the function. Answering false uses up that
        // step's entry alone, so the function can be called again for a later target of an earlier
        // step.
        if (at < last)
            walk.push_back(start_step(at + 1, target));
        else if (!function.consume(target))
            current.next = current.end;
    }
}

void LinkMap::collect_targets(size_t row, std::vector<size_t>& targets) const
{
    targets.clear();
    MakeLinkVector collect(targets);
    map_links(0, row, collect);
}

// Holds only when only_unary_links() does, since every cell is decoded as row plus one. A path
// without steps returns `row` itself.
size_t LinkMap::single_target(size_t row) const
{
    for (size_t step = 0; step < m_link_columns.size(); ++step) {
        const int64_t cell = link_cell(step, row);
        if (cell == 0)
            return Table::npos;
        row = size_t(cell - 1);
    }
    return row;
}

bool LinkMap::add_reads(QueryReads& reads, size_t column) const
{
    if (m_tables.empty())
        return false;
    if (m_link_types.empty()) {
        reads.columns.push_back(column);
        return true;
    }
    if (std::find(m_tables.begin(), m_tables.end(), nullptr) != m_tables.end())
        return false;
    for (size_t step = 0; step < m_link_types.size(); ++step) {
        switch (m_link_types[step]) {
            case col_type_Link:
                // A link set moves its table's rows' stamp.
                break;
            case col_type_LinkList:
                // A list change moves its column's stamp, and so its table's
                // own stamp, which is what counts for the tables reached.
                if (step == 0) {
                    const size_t col = m_link_columns[0]->get_column_index();
                    reads.link_columns.push_back(col == Table::npos ? m_link_column_indexes[0] : col);
                }
                break;
            case col_type_BackLink:
                // Changes with the links of the origin table, which is reached.
                break;
            default:
                return false;
        }
    }
    // The base table is left out; only a list column it starts with is named, above. A path from A
    // through list column 2 to B and on to C adds link column 2 and tables B and C.
    reads.tables.insert(reads.tables.end(), m_tables.begin() + 1, m_tables.end());
    return true;
}

void LinkMap::verify_columns() const
{
    m_first_step.getter.reset();
    for (size_t i = 0; i < m_link_columns.size(); ++i)
        verify_column_accessor(m_tables[i], m_link_column_indexes[i], m_link_columns[i]);
}

std::string LinkMap::describe(SerialisationState& state) const
{
    std::string out;
    for (size_t i = 0; i < m_link_columns.size(); ++i) {
        if (i > 0)
            out += util::serializer::value_separator;
        // The accessor knows the column's index now; the one the path was
        // made with is stale once a column is inserted or removed before it.
        size_t col = m_link_columns[i]->get_column_index();
        if (col == Table::npos)
            col = m_link_column_indexes[i];
        // The name is looked up in the table the step starts from, as `col` means nothing in the
        // others.
        out += state.get_column_name(*m_tables[i], col);
    }
    return out;
}

} // namespace ombix
