/*
 * Tells whether a view's rows can still be valid by comparing change stamps instead of running the
 * query again. `record` and `record_list` gather what the conditions and ordering keys read and
 * keep the stamp of each such column and table, along with the row stamp of the listed table.
 * `unchanged` compares these with the current stamps. When the reads cannot be pinned down nothing
 * is kept, and `unchanged` answers false. The stamps have to describe the state the rows were
 * computed from, so no write may come between computing and recording.
 */
#include "core/query/view_dependencies.hpp"

#include "core/query/query.hpp"
#include "core/query/query_engine.hpp"
#include "core/query/views.hpp"

#include <algorithm>

namespace ombix {

namespace {

/// Adds what an ordering key reads; false for a key through anything but
/// single links.
bool add_key_reads(const Table& table, const std::vector<size_t>& path, QueryReads& reads)
{
    // Follows the links from table to table. Path {3} adds column 3 of `table`; path {2, 0} adds
    // the table that link column 2 points to, and not column 0, which belongs to that other table.
    const Table* at = &table;
    for (size_t step = 0; step + 1 < path.size(); ++step) {
        if (at->get_spec().get_column_type(path[step]) != col_type_Link)
            return false;
        at = at->get_link_target_table(path[step]);
        if (!at)
            return false;
        reads.tables.push_back(at);
    }
    if (path.size() == 1)
        reads.columns.push_back(path[0]);
    // An empty path names no key, so it counts as unknown.
    return !path.empty();
}

// Keeps one stamp per item however many conditions or keys read it: 3, 1, 3 becomes 1, 3.
template <class T>
void sort_unique(std::vector<T>& v)
{
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

} // namespace

void ViewDependencies::record(const Query& query, const DescriptorOrdering& ordering)
{
    forget();
    // `query` must have a table here, as it is dereferenced.
    m_known = record_reads(query, ordering, *query.get_table());
    // A failed attempt may already have set `m_reads_own_table`, so the state is cleared again.
    if (!m_known)
        forget();
}

void ViewDependencies::record_list(const Query& query, const DescriptorOrdering& ordering, const Table& target,
                                   const Table& origin, size_t list_col)
{
    forget();
    if (!record_reads(query, ordering, target)) {
        forget();
        return;
    }
    // The rows also depend on the list itself, which the origin's column and row stamps stand for.
    // The column stamp covers all rows, so a change to another row's list counts as a change too.
    m_list_origin = ConstTableRef(&origin);
    m_list_column = list_col;
    m_list_stamp = origin.get_column_stamp(list_col);
    m_list_rows_stamp = origin.get_rows_stamp();
    m_known = true;
}

bool ViewDependencies::record_reads(const Query& query, const DescriptorOrdering& ordering, const Table& table)
{
    QueryReads reads;
    // A query without a table has no conditions to read, which leaves only the ordering keys.
    if (const ParentNode* root = query.get_table() ? query.root_node() : nullptr) {
        if (!root->add_chain_reads(reads))
            return false;
    }
    for (size_t i = 0; i < ordering.size(); ++i) {
        for (const std::vector<size_t>& path : ordering[i].export_column_indices()) {
            if (!add_key_reads(table, path, reads))
                return false;
        }
    }
    sort_unique(reads.columns);
    sort_unique(reads.link_columns);
    sort_unique(reads.tables);
    sort_unique(reads.row_tables);
    // Refusing a column costs a repeated computation at most, whereas wrongly accepting one could
    // leave stale rows listed.
    for (size_t col : reads.columns) {
        if (col >= table.get_column_count() || !table.holds_values_only(col))
            return false;
    }
    for (size_t col : reads.link_columns) {
        if (col >= table.get_column_count())
            return false;
        const ColumnType type = table.get_spec().get_column_type(col);
        if (type != col_type_Link && type != col_type_LinkList)
            return false;
        // Remembers that the listed table is also reached through a link, so that removing its
        // rows may alter what the conditions see on the remaining ones.
        if (table.get_link_target_table(col) == &table)
            m_reads_own_table = true;
    }
    for (const Table* reached : reads.tables)
        m_reads_own_table = m_reads_own_table || reached == &table;
    for (const Table* reached : reads.row_tables)
        m_reads_own_table = m_reads_own_table || reached == &table;
    m_columns.reserve(reads.columns.size() + reads.link_columns.size());
    for (size_t col : reads.columns)
        m_columns.emplace_back(col, table.get_column_stamp(col));
    for (size_t col : reads.link_columns)
        m_columns.emplace_back(col, table.get_column_stamp(col));
    m_tables.reserve(reads.tables.size());
    for (const Table* reached : reads.tables)
        m_tables.emplace_back(ConstTableRef(reached), reached->get_own_stamp());
    m_row_tables.reserve(reads.row_tables.size());
    for (const Table* reached : reads.row_tables)
        m_row_tables.emplace_back(ConstTableRef(reached), reached->get_rows_stamp());
    m_rows_stamp = table.get_rows_stamp();
    return true;
}

void ViewDependencies::forget() noexcept
{
    m_known = false;
    m_reads_own_table = false;
    m_columns.clear();
    m_tables.clear();
    m_row_tables.clear();
    m_list_origin.reset();
}

bool ViewDependencies::unchanged(const Table& table) const noexcept
{
    // The rows first: a schema change, which may drop a link and then the
    // table it reached, always moves them.
    if (!m_known || table.get_rows_stamp() != m_rows_stamp)
        return false;
    // Compared by inequality only: any movement of a stamp counts, whatever its size or direction.
    for (const auto& [col, stamp] : m_columns) {
        if (table.get_column_stamp(col) != stamp)
            return false;
    }
    // An accessor detached since can no longer see the table's changes.
    for (const auto& [reached, stamp] : m_tables) {
        if (!reached->is_attached() || reached->get_own_stamp() != stamp)
            return false;
    }
    for (const auto& [reached, stamp] : m_row_tables) {
        if (!reached->is_attached() || reached->get_rows_stamp() != stamp)
            return false;
    }
    if (m_list_origin) {
        if (!m_list_origin->is_attached() || m_list_origin->get_rows_stamp() != m_list_rows_stamp ||
            m_list_origin->get_column_stamp(m_list_column) != m_list_stamp)
            return false;
    }
    return true;
}

// Accepts the current row stamp after removals the view has already accounted for, so that
// `unchanged` does not report them. If the conditions or keys reach the same table, the old stamp
// stays and the next check answers false. Column and table stamps are not renewed in either case.
void ViewDependencies::take_own_removals(const Table& table) noexcept
{
    if (m_known && !m_reads_own_table)
        m_rows_stamp = table.get_rows_stamp();
}

} // namespace ombix
