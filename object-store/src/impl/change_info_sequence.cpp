#include "object-store/src/impl/change_info_sequence.hpp"

#include "object-store/src/impl/collection_notifier.hpp"

#include <algorithm>

namespace ombix {
namespace _impl {

ChangeInfoSequence::ChangeInfoSequence(SharedGroup& sg, std::vector<std::shared_ptr<CollectionNotifier>>& notifiers)
    : m_sg(sg)
{
    if (notifiers.empty())
        return;
    std::sort(notifiers.begin(), notifiers.end(),
              [](auto& a, auto& b) { return a->version().version < b->version().version; });
    size_t distinct = 1;
    for (size_t i = 1; i < notifiers.size(); ++i)
        distinct += notifiers[i - 1]->version().version < notifiers[i]->version().version;
    m_infos.reserve(distinct);
    m_infos.emplace_back();
    m_current = &m_infos.back();
}

void ChangeInfoSequence::advance_step(VersionID version)
{
    if (m_sg.get_version_of_current_transaction().version == version.version)
        return;
    transaction::advance_collecting_changes(m_sg, *m_current, version);
    TransactionChangeInfo next;
    next.observed_tables = m_current->observed_tables;
    next.tables_needing_moves = m_current->tables_needing_moves;
    next.readers = m_current->readers;
    // The earlier notifiers' lists go on recording into the newest record.
    next.lists = std::move(m_current->lists);
    m_current->lists.clear();
    m_infos.push_back(std::move(next));
    m_current = &m_infos.back();
}

namespace {

// Moves each table's entry of a record to the table's index after a later
// step, whose table map is `map`; a removed table's entry goes. The map names
// every table the group had, so nothing past its end is a table.
template <class T>
void follow_table_map(std::vector<T>& entries, const std::vector<size_t>& map)
{
    std::vector<T> moved;
    for (size_t j = 0; j < std::min(entries.size(), map.size()); ++j) {
        if (map[j] == size_t(-1))
            continue;
        if (moved.size() <= map[j])
            moved.resize(map[j] + 1);
        moved[map[j]] = std::move(entries[j]);
    }
    entries = std::move(moved);
}

} // namespace

void ChangeInfoSequence::advance_to_end(VersionID version)
{
    if (!m_current) {
        // No notifier reads the group: whatever another writer removed is followed.
        transaction::advance_plain(m_sg, version, {});
        return;
    }
    transaction::advance_collecting_changes(m_sg, *m_current, version);

    // Every record is read by table indexes as the group stands at the end:
    // an earlier record's builders, indexed as it stood at the end of its
    // step, follow each later step's inserted and removed tables before the
    // later changes are appended to them.
    for (size_t i = m_infos.size() - 1; i > 0; --i) {
        TransactionChangeInfo& later = m_infos[i];
        TransactionChangeInfo& earlier = m_infos[i - 1];
        if (!later.table_map.empty()) {
            follow_table_map(earlier.tables, later.table_map);
            follow_table_map(earlier.observed_tables, later.table_map);
            follow_table_map(earlier.tables_needing_moves, later.table_map);
        }
        earlier.schema_changed |= later.schema_changed;
        auto& cur = later.tables;
        auto& prev = earlier.tables;
        if (cur.empty())
            continue;
        if (prev.empty()) {
            prev = cur;
            continue;
        }
        const size_t old_size = prev.size();
        for (size_t j = 0; j < std::min(old_size, cur.size()); ++j)
            prev[j].merge(ChangeSetBuilder(cur[j]));
        for (size_t j = old_size; j < cur.size(); ++j)
            prev.push_back(cur[j]);
    }

    // Entries for one list registered at different versions all end with the
    // changes recorded into the newest of them.
    auto& lists = m_current->lists;
    for (size_t i = 1; i < lists.size(); ++i) {
        for (size_t k = i; k-- > 0;) {
            if (lists[k].table_ndx == lists[i].table_ndx && lists[k].row_ndx == lists[i].row_ndx &&
                lists[k].col_ndx == lists[i].col_ndx)
                lists[k].changes->merge(ChangeSetBuilder(*lists[i].changes));
        }
    }
}

} // namespace _impl
} // namespace ombix
