#include "core/query/view_dependencies.hpp"

#include "core/query/query.hpp"
#include "core/query/query_engine.hpp"
#include "core/query/views.hpp"
#include "core/table/table.hpp"

#include <algorithm>

namespace ombix {

void ViewDependencies::record(const Query& query, const DescriptorOrdering& ordering)
{
    forget();
    const Table& table = *query.get_table();
    std::vector<size_t> read;
    if (const ParentNode* root = query.root_node()) {
        if (!root->add_chain_read_columns(read))
            return;
    }
    for (size_t i = 0; i < ordering.size(); ++i) {
        for (const std::vector<size_t>& path : ordering[i].export_column_indices()) {
            // A key through a link reads another table.
            if (path.size() != 1)
                return;
            read.push_back(path[0]);
        }
    }
    std::sort(read.begin(), read.end());
    read.erase(std::unique(read.begin(), read.end()), read.end());
    for (size_t col : read) {
        if (col >= table.get_column_count() || !table.holds_values_only(col))
            return;
    }
    m_columns.reserve(read.size());
    for (size_t col : read)
        m_columns.emplace_back(col, table.get_column_stamp(col));
    m_rows_stamp = table.get_rows_stamp();
    m_known = true;
}

void ViewDependencies::forget() noexcept
{
    m_known = false;
    m_columns.clear();
}

bool ViewDependencies::unchanged(const Table& table) const noexcept
{
    if (!m_known || table.get_rows_stamp() != m_rows_stamp)
        return false;
    for (const auto& [col, stamp] : m_columns) {
        if (table.get_column_stamp(col) != stamp)
            return false;
    }
    return true;
}

} // namespace ombix
