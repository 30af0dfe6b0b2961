#include "object-store/src/impl/deep_change_checker.hpp"

#include "core/table/link_view.hpp"
#include "core/table/table.hpp"

namespace ombix {
namespace _impl {

namespace {
constexpr size_t npos = size_t(-1);
}

void DeepChangeChecker::collect_linked_tables(std::vector<LinkedTable>& out, const Table& table)
{
    const size_t index = table.get_index_in_group();
    if (index == npos)
        return;
    for (const LinkedTable& t : out) {
        if (t.table_index == index)
            return; // a cycle of links
    }
    // By position: the recursion below may move `out`.
    const size_t pos = out.size();
    out.push_back({index, {}});
    for (size_t col = 0; col < table.get_column_count(); ++col) {
        const DataType type = table.get_column_type(col);
        if (type != type_Link && type != type_LinkList)
            continue;
        const Table& target = *table.get_link_target_table(col);
        out[pos].links.push_back({col, type == type_LinkList, target.get_index_in_group()});
        collect_linked_tables(out, target);
    }
}

DeepChangeChecker::DeepChangeChecker(TransactionChangeInfo& info, const Table& root_table,
                                     const std::vector<LinkedTable>& linked_tables)
    : m_info(info)
    , m_root_table(root_table)
    , m_linked_tables(linked_tables)
{
    const size_t r = root_table.get_index_in_group();
    if (r < info.tables.size())
        m_root_modifications = &info.tables[r].modifications;
}

bool DeepChangeChecker::operator()(size_t row)
{
    if (m_root_modifications && m_root_modifications->contains(row))
        return true;
    return row_changed(m_root_table, row, 0);
}

bool DeepChangeChecker::row_changed(const Table& table, size_t row, size_t depth)
{
    if (depth >= max_depth) {
        for (PathStep& step : m_path)
            step.cut_short = true;
        return false;
    }
    const size_t t = table.get_index_in_group();
    if (depth > 0 && t < m_info.tables.size() && m_info.tables[t].modifications.contains(row))
        return true;
    if (m_unchanged_rows.size() <= t)
        m_unchanged_rows.resize(t + 1);
    if (m_unchanged_rows[t].contains(row))
        return false;
    if (links_changed(t, table, row, depth))
        return true;
    // A row seen through a step that a cycle or the depth cut short may
    // still have changed further on: it is not remembered.
    if (depth == 0 || !m_path[depth - 1].cut_short)
        m_unchanged_rows[t].add(row);
    return false;
}

bool DeepChangeChecker::links_changed(size_t t, const Table& table, size_t row, size_t depth)
{
    const LinkedTable* entry = nullptr;
    for (const LinkedTable& linked : m_linked_tables) {
        if (linked.table_index == t) {
            entry = &linked;
            break;
        }
    }
    if (!entry)
        return false;
    for (const LinkColumn& link : entry->links) {
        bool on_path = false;
        for (size_t s = 0; s < depth; ++s) {
            if (m_path[s].table_index == t && m_path[s].row == row && m_path[s].column == link.column) {
                for (size_t k = s; k < depth; ++k)
                    m_path[k].cut_short = true;
                on_path = true;
                break;
            }
        }
        if (on_path)
            continue;
        m_path[depth] = {t, row, link.column, false};
        const Table& target = *table.get_link_target_table(link.column);
        if (link.is_list) {
            LinkViewRef list = const_cast<Table&>(table).get_linklist(link.column, row);
            for (size_t j = 0; j < list->size(); ++j) {
                if (row_changed(target, list->get(j), depth + 1))
                    return true;
            }
        }
        else {
            const size_t target_row = table.get_link(link.column, row);
            if (target_row != npos && row_changed(target, target_row, depth + 1))
                return true;
        }
    }
    return false;
}

} // namespace _impl
} // namespace ombix
