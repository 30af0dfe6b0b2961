/*
 * Turns the transaction logs of an advance, promotion or rollback into change sets and refuses
 * schema edits the readers cannot follow. Log instructions arrive as calls: a select call sets the
 * current table, descriptor or list, and the row, column and list calls after it act on that
 * selection. SchemaChangeValidator handles schema edits, ChangeInfoCollector adds row and list
 * changes, and ObservedRowsCollector makes reports for a binding from them; parse_complete
 * finishes the work once the logs are read. The transaction functions choose a handler and order
 * the callbacks around the move.
 */
#include "object-store/src/impl/transact_log_handler.hpp"

#include "core/exceptions.hpp"
#include "core/table/table.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace ombix {
namespace _impl {

// ---- SchemaChangeValidator

// Without a group to judge by, every removal and rename is refused as it is
// read; with one they are recorded with the insertions around them and
// judged once the last log is read.

bool SchemaChangeValidator::insert_group_table(size_t table_ndx, size_t, StringData name)
{
    m_schema_changed = true;
    // An insertion matters to the later check just for the indexes it shifts, so without a group
    // it need not be kept.
    if (m_group)
        m_edits.insert_table(table_ndx, name);
    return true;
}

bool SchemaChangeValidator::erase_group_table(size_t table_ndx, size_t)
{
    if (!m_group)
        throw UnsupportedSchemaChange();
    m_schema_changed = true;
    m_edits.erase_table(table_ndx);
    return true;
}

bool SchemaChangeValidator::rename_group_table(size_t table_ndx, StringData name)
{
    if (!m_group)
        throw UnsupportedSchemaChange();
    // m_schema_changed stays as it was: a rename moves no index.
    m_edits.rename_table(table_ndx, name);
    return true;
}

bool SchemaChangeValidator::insert_column(size_t col, DataType, StringData name, bool)
{
    m_schema_changed = true;
    if (m_group)
        m_edits.insert_column(m_current_table, m_descriptor_levels, col, name);
    return true;
}

bool SchemaChangeValidator::erase_column(size_t col)
{
    if (!m_group)
        throw UnsupportedSchemaChange();
    m_schema_changed = true;
    m_edits.erase_column(m_current_table, m_descriptor_levels, col);
    return true;
}

bool SchemaChangeValidator::rename_column(size_t col, StringData name)
{
    if (!m_group)
        throw UnsupportedSchemaChange();
    m_edits.rename_column(m_current_table, m_descriptor_levels, col, name);
    return true;
}

void SchemaChangeValidator::parse_complete()
{
    if (m_group)
        m_edits.check(*m_group, m_readers, m_num_readers);
}

// ---- ChangeInfoCollector

namespace {

bool bit(const std::vector<bool>& bits, size_t i) noexcept
{
    // An index past the end reads as false, so the flag vectors need reach no further than their
    // last set flag.
    return i < bits.size() && bits[i];
}

} // namespace

ChangeSetBuilder* ChangeInfoCollector::active_table() noexcept
{
    // A selected list of primitive values takes the table's place, so the row calls fill either
    // one without telling them apart. The table's builder is looked up by index on each call,
    // because growing m_info.tables would leave a kept pointer dangling. Null means that the
    // selection is not recorded.
    if (m_active_list_table)
        return m_active_list_table;
    return m_active_table < m_info.tables.size() ? &m_info.tables[m_active_table] : nullptr;
}

ChangeSetBuilder* ChangeInfoCollector::active_descriptor() noexcept
{
    if (m_active_descriptor_list)
        return m_active_descriptor_list;
    return m_active_descriptor < m_info.tables.size() ? &m_info.tables[m_active_descriptor] : nullptr;
}

template <class F>
void ChangeInfoCollector::for_lists_of_current_table(F&& f)
{
    // Goes by m_current_table and not by the active builder, so entries follow their rows even in
    // a table whose own changes are not recorded.
    for (ListChangeEntry& list : m_info.lists) {
        if (list.table_ndx == m_current_table)
            f(list);
    }
}

bool ChangeInfoCollector::select_table(size_t group_level_ndx, size_t levels, const size_t* path)
{
    SchemaChangeValidator::select_table(group_level_ndx, levels, path);
    m_current_table = group_level_ndx;
    // Cleared up front, so that the early returns below leave the row calls without a builder to
    // write to.
    m_active_table = npos;
    m_active_list_table = nullptr;
    m_top_level = true;
    if (levels >= 2) {
        m_top_level = false;
        return true;
    }
    if (m_info.track_all_tables) {
        m_need_moves = true;
    }
    else {
        if (!bit(m_info.observed_tables, group_level_ndx))
            return true;
        m_need_moves = bit(m_info.tables_needing_moves, group_level_ndx);
    }
    // At least doubles, which keeps growth cheap while the log names higher and higher tables:
    // from 4 entries, table 4 gives 8 and table 20 gives 21.
    if (group_level_ndx >= m_info.tables.size())
        m_info.tables.resize(std::max(m_info.tables.size() * 2, group_level_ndx + 1));
    if (levels == 0) {
        m_active_table = group_level_ndx;
        return true;
    }
    // A subtable cell: a list of primitive values, whose rows are the
    // subtable's rows.
    const size_t col = path[0], row = path[1];
    // Selecting the cell already counts as changing it; fill_list_changes takes the mark back if
    // the list's own change set stays empty. The builder takes the row first, unlike the handler's
    // modify, which takes the column first.
    m_info.tables[group_level_ndx].modify(row, col);
    m_top_level = false;
    // Searched from the back, so of several entries for one cell the one nearest the end gets the
    // changes. An entry with null changes merely has its position followed: active_table then
    // gives null and the list's rows go unrecorded.
    for (auto it = m_info.lists.rbegin(); it != m_info.lists.rend(); ++it) {
        if (it->table_ndx == group_level_ndx && it->row_ndx == row && it->col_ndx == col) {
            if (it->changes) {
                m_active_list_table = it->changes;
                m_need_moves = true;
            }
            break;
        }
    }
    return true;
}

bool ChangeInfoCollector::select_descriptor(size_t levels, const size_t* path)
{
    SchemaChangeValidator::select_descriptor(levels, path);
    // Level 0 is the selected table's own descriptor. A deeper one gets no builder, so that a
    // subtable's column edit does not shift the columns in the table's change set.
    if (levels == 0) {
        m_active_descriptor = m_active_table;
        m_active_descriptor_list = m_active_list_table;
    }
    else {
        m_active_descriptor = npos;
        m_active_descriptor_list = nullptr;
    }
    return true;
}

bool ChangeInfoCollector::select_link_list(size_t col, size_t row, size_t)
{
    modify(col, row);
    // Reset before the search, or the calls for a list nobody watches would be recorded in the
    // list selected before it.
    m_active_list = nullptr;
    for (auto it = m_info.lists.rbegin(); it != m_info.lists.rend(); ++it) {
        if (it->table_ndx == m_current_table && it->row_ndx == row && it->col_ndx == col) {
            m_active_list = it->changes;
            break;
        }
    }
    return true;
}

void ChangeInfoCollector::start_table_map(size_t prior_num_tables)
{
    // Every table of the group before the advance, so that a record folded
    // into an earlier one (notifiers at different versions) finds each of its
    // tables' new index.
    if (std::exchange(m_table_map_started, true))
        return;
    // Begins as the identity, from the index before the advance to the index now. Later table
    // edits rewrite the values and leave the positions alone.
    m_info.table_map.resize(prior_num_tables);
    for (size_t i = 0; i < prior_num_tables; ++i)
        m_info.table_map[i] = i;
}

bool ChangeInfoCollector::insert_group_table(size_t t, size_t prior_num_tables, StringData name)
{
    SchemaChangeValidator::insert_group_table(t, prior_num_tables, name);
    m_info.schema_changed = true;
    for (ListChangeEntry& list : m_info.lists) {
        if (list.table_ndx >= t)
            ++list.table_ndx;
    }
    start_table_map(prior_num_tables);
    for (size_t& ndx : m_info.table_map) {
        if (ndx >= t)
            ++ndx;
    }
    // A table past the end of one of these vectors has no entry there, and neither has any table
    // behind it, so nothing needs to shift. The new table starts out unobserved.
    if (t < m_info.tables.size())
        m_info.tables.insert(m_info.tables.begin() + std::ptrdiff_t(t), ChangeSetBuilder());
    if (t < m_info.tables_needing_moves.size())
        m_info.tables_needing_moves.insert(m_info.tables_needing_moves.begin() + std::ptrdiff_t(t), false);
    if (t < m_info.observed_tables.size())
        m_info.observed_tables.insert(m_info.observed_tables.begin() + std::ptrdiff_t(t), false);
    // The builders moved; a sound log selects a table before going on.
    m_active_table = m_active_descriptor = npos;
    m_active_list_table = m_active_descriptor_list = nullptr;
    return true;
}

bool ChangeInfoCollector::erase_group_table(size_t t, size_t prior_num_tables)
{
    // Throws when there is no group, before anything in m_info is touched.
    SchemaChangeValidator::erase_group_table(t, prior_num_tables);
    m_info.schema_changed = true;
    // Nothing a reader records is in the removed table, or the removal is
    // refused once the logs are read; what follows it moves down.
    m_info.lists.erase(std::remove_if(m_info.lists.begin(), m_info.lists.end(),
                                      [&](const ListChangeEntry& list) { return list.table_ndx == t; }),
                       m_info.lists.end());
    for (ListChangeEntry& list : m_info.lists) {
        if (list.table_ndx > t)
            --list.table_ndx;
    }
    start_table_map(prior_num_tables);
    // With tables 0, 1 and 2, erasing 1 turns the map 0, 1, 2 into 0, npos, 1. As npos is greater
    // than any index, it needs its own test here to remain the mark of a removed table.
    for (size_t& ndx : m_info.table_map) {
        if (ndx == t)
            ndx = npos;
        else if (ndx != npos && ndx > t)
            --ndx;
    }
    if (t < m_info.tables.size())
        m_info.tables.erase(m_info.tables.begin() + std::ptrdiff_t(t));
    if (t < m_info.tables_needing_moves.size())
        m_info.tables_needing_moves.erase(m_info.tables_needing_moves.begin() + std::ptrdiff_t(t));
    if (t < m_info.observed_tables.size())
        m_info.observed_tables.erase(m_info.observed_tables.begin() + std::ptrdiff_t(t));
    m_active_table = m_active_descriptor = npos;
    m_active_list_table = m_active_descriptor_list = nullptr;
    return true;
}

bool ChangeInfoCollector::erase_column(size_t col)
{
    SchemaChangeValidator::erase_column(col);
    m_info.schema_changed = true;
    ChangeSetBuilder* descriptor = active_descriptor();
    if (descriptor)
        descriptor->erase_column(col);
    if (descriptor != active_table() || !m_top_level)
        return true;
    // The lists of the removed column go with it; those after it move down.
    m_info.lists.erase(std::remove_if(m_info.lists.begin(), m_info.lists.end(),
                                      [&](const ListChangeEntry& list) {
                                          return list.table_ndx == m_current_table && list.col_ndx == col;
                                      }),
                       m_info.lists.end());
    for_lists_of_current_table([&](ListChangeEntry& list) {
        if (list.col_ndx > col)
            --list.col_ndx;
    });
    if (m_info.column_maps.size() <= m_current_table)
        m_info.column_maps.resize(m_current_table + 1);
    // Gives for a column's index now its index before the advance, or npos for a column the
    // advance inserted. Columns past the end count on from the last entry, so the map needs to
    // reach just beyond the edited column.
    std::vector<size_t>& map = m_info.column_maps[m_current_table];
    const size_t n = map.size();
    // Grown to at least col + 2 entries, so that one is left behind the erased column to carry the
    // shift. Erasing column 1 under an empty map first makes 0, 1, 2 and then 0, 2.
    if (col + 1 >= n) {
        const size_t next = n == 0 ? 0 : map.back() + 1;
        map.resize(std::max(2 * n, col + 2));
        for (size_t i = n; i < map.size(); ++i)
            map[i] = next + (i - n);
    }
    map.erase(map.begin() + std::ptrdiff_t(col));
    return true;
}

bool ChangeInfoCollector::insert_column(size_t col, DataType type, StringData name, bool nullable)
{
    SchemaChangeValidator::insert_column(col, type, name, nullable);
    m_info.schema_changed = true;
    ChangeSetBuilder* descriptor = active_descriptor();
    if (descriptor)
        descriptor->insert_column(col);
    if (descriptor != active_table() || !m_top_level)
        return true;
    for_lists_of_current_table([&](ListChangeEntry& list) {
        if (list.col_ndx >= col)
            ++list.col_ndx;
    });
    if (m_info.column_maps.size() <= m_current_table)
        m_info.column_maps.resize(m_current_table + 1);
    std::vector<size_t>& map = m_info.column_maps[m_current_table];
    const size_t n = map.size();
    // Inserting at 2 under an empty map makes 0, 1, 2 and then 0, 1, npos, 2. The last entry stays
    // a real former index, which the next growth and initial_column_index rely on when they count
    // on from back().
    if (col >= n) {
        const size_t next = n == 0 ? 0 : map.back() + 1;
        map.resize(std::max(2 * n, col + 1));
        for (size_t i = n; i < map.size(); ++i)
            map[i] = next + (i - n);
    }
    map.insert(map.begin() + std::ptrdiff_t(col), npos);
    return true;
}

bool ChangeInfoCollector::modify(size_t col, size_t row)
{
    if (ChangeSetBuilder* table = active_table())
        table->modify(row, col);
    return true;
}

bool ChangeInfoCollector::insert_empty_rows(size_t row, size_t num_rows, size_t, bool)
{
    if (ChangeSetBuilder* table = active_table())
        table->insert(row, num_rows, m_need_moves);
    if (m_top_level) {
        // Rows at the insertion point shift too: two rows inserted at 3 take a list in row 3 to
        // row 5.
        for_lists_of_current_table([&](ListChangeEntry& list) {
            if (list.row_ndx >= row)
                list.row_ndx += num_rows;
        });
    }
    return true;
}

bool ChangeInfoCollector::erase_rows(size_t row, size_t, size_t prior_num_rows, bool unordered)
{
    ChangeSetBuilder* table = active_table();
    if (!unordered) {
        if (table)
            table->erase(row);
        if (m_top_level) {
            // The later rows move up, and the lists in them with them.
            auto& lists = m_info.lists;
            // The erased row's entries must go before the shift; afterwards the row that closed up
            // into its number would lose its entries as well.
            lists.erase(std::remove_if(lists.begin(), lists.end(),
                                       [&](const ListChangeEntry& list) {
                                           return list.table_ndx == m_current_table && list.row_ndx == row;
                                       }),
                        lists.end());
            for_lists_of_current_table([&](ListChangeEntry& list) {
                if (list.row_ndx > row)
                    --list.row_ndx;
            });
        }
        return true;
    }
    // The last row takes the erased row's number: of 6 rows, erasing 2 turns row 5 into row 2.
    // prior_num_rows still counts the erased row.
    const size_t last = prior_num_rows - 1;
    if (table)
        table->move_last_over(row, last, m_need_moves);
    if (!m_top_level)
        return true;
    auto& lists = m_info.lists;
    // The test for the erased row comes first, so when that row is itself the last one, its
    // entries are dropped and none is renumbered.
    for (size_t i = 0; i < lists.size();) {
        if (lists[i].table_ndx == m_current_table && lists[i].row_ndx == row) {
            // Dropped: the last entry takes its slot and is examined in turn.
            lists[i] = lists.back();
            lists.pop_back();
            continue;
        }
        if (lists[i].table_ndx == m_current_table && lists[i].row_ndx == last)
            lists[i].row_ndx = row;
        ++i;
    }
    return true;
}

bool ChangeInfoCollector::swap_rows(size_t row_1, size_t row_2)
{
    // The two list moves below need row_1 to be the smaller.
    if (row_1 > row_2)
        std::swap(row_1, row_2);
    ChangeSetBuilder* table = active_table();
    if (!m_top_level) {
        // The rows of a list of primitive values: a swap is two list moves.
        if (table) {
            // Swapping 1 and 4 in a, b, c, d, e: the first move gives a, c, d, e, b and leaves e
            // at 3, hence row_2 - 1; the second gives a, e, c, d, b. Neighbours have already
            // changed places after the first move.
            table->move(row_1, row_2);
            if (row_2 != row_1 + 1)
                table->move(row_2 - 1, row_1);
        }
        return true;
    }
    if (table)
        table->swap(row_1, row_2, m_need_moves);
    // The else keeps an entry just sent to row_2 from being sent straight back.
    for_lists_of_current_table([&](ListChangeEntry& list) {
        if (list.row_ndx == row_1)
            list.row_ndx = row_2;
        else if (list.row_ndx == row_2)
            list.row_ndx = row_1;
    });
    return true;
}

bool ChangeInfoCollector::move_row(size_t from_row, size_t to_row)
{
    if (ChangeSetBuilder* table = active_table())
        table->move(from_row, to_row);
    if (m_top_level) {
        // The rows between close up behind the moved row and open in front of
        // it, and the lists in them with them.
        for_lists_of_current_table([&](ListChangeEntry& list) {
            // Moving row 2 to 5 takes a list in row 4 to row 3, and moving 5 to 2 takes it to row
            // 5. Rows outside the span keep their numbers.
            if (list.row_ndx == from_row)
                list.row_ndx = to_row;
            else if (from_row < to_row && list.row_ndx > from_row && list.row_ndx <= to_row)
                --list.row_ndx;
            else if (to_row < from_row && list.row_ndx >= to_row && list.row_ndx < from_row)
                ++list.row_ndx;
        });
    }
    return true;
}

bool ChangeInfoCollector::merge_rows(size_t row, size_t into_row)
{
    if (ChangeSetBuilder* table = active_table())
        table->merge_row_into(row, into_row, m_need_moves);
    if (m_top_level) {
        // Entries of into_row stay as they are, so two entries may name the same cell afterwards;
        // a later selection then finds the one nearer the end.
        for_lists_of_current_table([&](ListChangeEntry& list) {
            if (list.row_ndx == row)
                list.row_ndx = into_row;
        });
    }
    return true;
}

bool ChangeInfoCollector::clear_table(size_t)
{
    // The size is not passed on, so the clear is recorded open-ended. For a watched list of
    // primitive values, fill_list_changes cuts it to the size the list had.
    if (ChangeSetBuilder* table = active_table())
        table->clear(npos);
    if (m_top_level) {
        auto& lists = m_info.lists;
        lists.erase(std::remove_if(lists.begin(), lists.end(),
                                   [&](const ListChangeEntry& list) { return list.table_ndx == m_current_table; }),
                    lists.end());
    }
    return true;
}

bool ChangeInfoCollector::link_list_set(size_t ndx, size_t, size_t)
{
    if (m_active_list)
        m_active_list->modify(ndx);
    return true;
}

bool ChangeInfoCollector::link_list_insert(size_t ndx, size_t, size_t)
{
    if (m_active_list)
        m_active_list->insert(ndx, 1, true);
    return true;
}

bool ChangeInfoCollector::link_list_erase(size_t ndx, size_t)
{
    if (m_active_list)
        m_active_list->erase(ndx);
    return true;
}

bool ChangeInfoCollector::link_list_move(size_t from, size_t to)
{
    if (m_active_list)
        m_active_list->move(from, to);
    return true;
}

bool ChangeInfoCollector::link_list_swap(size_t ndx_1, size_t ndx_2)
{
    // Recorded as two changed positions and not as moves, so a swap on its own is reported as Set
    // at both places.
    if (m_active_list) {
        m_active_list->modify(ndx_1);
        m_active_list->modify(ndx_2);
    }
    return true;
}

bool ChangeInfoCollector::link_list_clear(size_t prior_size)
{
    if (m_active_list)
        m_active_list->clear(prior_size);
    return true;
}

void ChangeInfoCollector::parse_complete()
{
    // May throw for a refused schema edit, so the change sets are finished only once the edits
    // have passed.
    SchemaChangeValidator::parse_complete();
    for (ChangeSetBuilder& table : m_info.tables)
        table.flush_move_map();
    for (ListChangeEntry& list : m_info.lists) {
        if (list.changes)
            list.changes->drop_no_op_moves();
    }
}

// ---- ObservedRowsCollector

ObservedRowsCollector::ObservedRowsCollector(std::vector<BindingContext::ObservedRow>& observed,
                                             BindingContext* context, NotifierBatch& batch,
                                             SharedGroup& shared_group, const SchemaInUse* reader)
    : ChangeInfoCollector(m_own_info, reader ? &shared_group.get_group() : nullptr, &m_reader, 1)
    , m_context(context)
    , m_observed(observed)
    , m_batch(batch)
    , m_shared_group(shared_group)
    , m_reader(reader)
{
    // The base class is built first and receives the address of m_reader before m_reader is set,
    // so its constructor must not read through it. With a null reader the group passed is null as
    // well, and the schema check in parse_complete is then skipped without looking at the reader.
    Group& group = shared_group.get_group();
    if (!group.is_attached())
        throw LogicError(LogicError::detached_accessor);
    std::vector<size_t> tables;
    for (const BindingContext::ObservedRow& row : observed)
        tables.push_back(row.table_ndx);
    // Sorted, so that back() is the highest index when the flag vectors are sized below; several
    // rows may share a table.
    std::sort(tables.begin(), tables.end());
    tables.erase(std::unique(tables.begin(), tables.end()), tables.end());

    // Each state points at its row in observed, which must not grow or move while the collector
    // lives. The size is noted for subtable lists because their clear is recorded without one; a
    // link list's clear brings its size along.
    for (BindingContext::ObservedRow& row : observed) {
        TableRef table = group.get_table_by_index(row.table_ndx);
        for (size_t c = 0; c < table->get_column_count(); ++c) {
            const DataType type = table->get_column_type(c);
            if (type == type_Table)
                m_list_states.push_back({&row, {}, c, table->get_subtable_size(c, row.row_ndx)});
            else if (type == type_LinkList)
                m_list_states.push_back({&row, {}, c, npos});
        }
    }
    if (!tables.empty() && m_own_info.observed_tables.size() <= tables.back()) {
        m_own_info.observed_tables.resize(tables.back() + 1);
        m_own_info.tables_needing_moves.resize(tables.back() + 1);
    }
    for (size_t t : tables) {
        m_own_info.observed_tables[t] = true;
        m_own_info.tables_needing_moves[t] = true;
    }
    // Done in a loop of its own because lists keeps pointers to the states' change sets, and
    // adding more states could move them.
    for (ObservedListState& state : m_list_states)
        m_own_info.lists.push_back({state.row->table_ndx, state.row->row_ndx, state.col, &state.changes});
}

void ObservedRowsCollector::parse_complete()
{
    ChangeInfoCollector::parse_complete();
    if (m_context) {
        m_version = m_shared_group.get_version_of_current_transaction();
        if (!m_own_info.tables.empty()) {
            // Rows come first: this sizes the per-column changes that fill_list_changes writes
            // into.
            fill_row_changes();
            fill_list_changes();
            m_context->will_change(m_observed, m_invalidated);
        }
    }
    m_batch.package_and_wait(m_shared_group.get_latest_version());
    m_batch.before_advance();
}

namespace {

/// The column's index before the advance, through a table's column map.
size_t initial_column_index(const std::vector<std::vector<size_t>>& column_maps, size_t table, size_t col)
{
    // Without a map for the table, no shift of its columns was recorded.
    if (table >= column_maps.size() || column_maps[table].empty())
        return col;
    const std::vector<size_t>& map = column_maps[table];
    if (col < map.size())
        return map[col];
    // Counts on from the last entry: with the map 0, 2, column 4 was column 4 - 2 + 1 + 2 = 5.
    return col - map.size() + 1 + map.back();
}

} // namespace

void ObservedRowsCollector::fill_row_changes()
{
    const TransactionChangeInfo& info = m_own_info;
    for (BindingContext::ObservedRow& observed : m_observed) {
        size_t table = observed.table_ndx;
        // The row was observed under the index from before the advance, while change sets are
        // filed under the new one. Without table edits the map is empty and the index stands.
        if (table < info.table_map.size())
            table = info.table_map[table];
        if (table >= info.tables.size())
            continue;
        const ChangeSetBuilder& changes = info.tables[table];
        size_t row = observed.row_ndx;
        // Moves are searched before deletions, so a row named by a move follows it to its new
        // place even if the deletions hold its old number.
        auto move = std::find_if(changes.moves.begin(), changes.moves.end(),
                                 [&](const CollectionChangeSet::Move& m) { return m.from == row; });
        if (move != changes.moves.end()) {
            row = size_t(move->to);
        }
        else if (changes.deletions.contains(row)) {
            m_invalidated.push_back(observed.info);
            continue;
        }
        else {
            // Closes the gaps of the deleted rows, then makes room for the inserted ones: with row
            // 2 deleted and rows 0 and 1 inserted, old row 5 becomes 4 and then 6.
            row = size_t(changes.insertions.shift(changes.deletions.unshift(row)));
        }
        if (!changes.modifications.contains(row))
            continue;
        const size_t num_cols = changes.column_modifications.size();
        observed.changes.resize(num_cols);
        // Here i is the column's index after the advance. A column the advance inserted has npos
        // as its former index and is not marked Set.
        for (size_t i = 0; i < num_cols; ++i) {
            BindingContext::ColumnChange& change = observed.changes[i];
            change.initial_column_index = initial_column_index(info.column_maps, table, i);
            if (change.initial_column_index != npos && changes.column_modifications[i].contains(row))
                change.kind = BindingContext::ColumnChange::Kind::Set;
        }
    }
}

namespace {

using Kind = BindingContext::ColumnChange::Kind;

uint64_t last_end(const IndexRangeSet& set) noexcept
{
    // Stays 0 for an empty set, so that set loses when two ends are compared.
    uint64_t end = 0;
    for (const auto& range : set)
        end = range.end;
    return end;
}

/// Positions between the first and the last changed one whose element is not
/// where it was: the rows moved, but only those that did not end where they began.
void add_moved_positions(const ChangeSetBuilder& changes, IndexRangeSet& indices)
{
    // Reads the first range of both sets, so neither may be empty; the caller's comparison with a
    // nonzero number of moves ensures that.
    const uint64_t start = std::min(changes.deletions.begin()->begin, changes.insertions.begin()->begin);
    const uint64_t end = std::max(last_end(changes.deletions), last_end(changes.insertions));
    auto del = changes.deletions.begin(), del_end = changes.deletions.end();
    auto ins = changes.insertions.begin(), ins_end = changes.insertions.end();
    // How far the elements at old position i have shifted by now, so deletions are compared with i
    // and insertions with i + shift. Moving 1 to 3 adds 1, 2 and 3. Swapping 1 and 4 deletes and
    // inserts at both: shift is back at 0 for 2 and 3, and just 1 and 4 are added.
    int64_t shift = 0;
    for (uint64_t i = start; i < end; ++i) {
        while (del != del_end && del->end <= i)
            ++del;
        const uint64_t shifted = uint64_t(int64_t(i) + shift);
        while (ins != ins_end && ins->end <= shifted)
            ++ins;
        if (del != del_end && del->begin <= i)
            --shift;
        else if (ins != ins_end && ins->begin <= shifted)
            ++shift;
        if (shift != 0)
            indices.add(i);
    }
}

} // namespace

void ObservedRowsCollector::fill_list_changes()
{
    if (m_own_info.schema_changed) {
        // A column inserted in front of a list moved it; its entry followed.
        for (const ListChangeEntry& entry : m_own_info.lists) {
            // Matched by the address of the change set, since erase_rows may have dropped entries
            // or changed their order.
            for (ObservedListState& state : m_list_states) {
                if (entry.changes == &state.changes) {
                    state.col = entry.col_ndx;
                    break;
                }
            }
        }
    }
    for (ObservedListState& state : m_list_states) {
        std::vector<BindingContext::ColumnChange>& row_changes = state.row->changes;
        ChangeSetBuilder& changes = state.changes;
        // Selecting the list marked its cell as modified, which fill_row_changes may have reported
        // as Set; with nothing recorded in the list itself, that is undone.
        if (changes.empty()) {
            if (state.col < row_changes.size())
                row_changes[state.col].kind = Kind::None;
            continue;
        }
        // A row that was removed or not modified has no columns set up to report into.
        if (row_changes.empty() || state.col >= row_changes.size())
            continue;
        BindingContext::ColumnChange& change = row_changes[state.col];
        // An element inserted and then written counts as inserted; left in both sets, it would
        // turn a plain insertion into SetAll.
        changes.modifications.remove(changes.insertions);
        const uint64_t num_moves = changes.moves.size();
        // If the moves account for each insertion and deletion, the list has the same elements in
        // another order, and the places that differ can be reported as Set.
        if (num_moves && changes.insertions.count(0) == num_moves && changes.deletions.count(0) == num_moves) {
            change.kind = Kind::Set;
            change.indices = changes.modifications;
            change.indices.add(changes.deletions);
            add_moved_positions(changes, change.indices);
        }
        else if (int(!changes.insertions.empty()) + int(!changes.modifications.empty()) +
                     int(!changes.deletions.empty()) >=
                 2) {
            // Deletions count positions before the change and insertions positions after it, so a
            // mixture is reported without indices.
            change.kind = Kind::SetAll;
        }
        else if (!changes.insertions.empty()) {
            change.kind = Kind::Insert;
            change.indices = changes.insertions;
        }
        else if (!changes.modifications.empty()) {
            change.kind = Kind::Set;
            change.indices = changes.modifications;
        }
        else {
            // For a list of 3 emptied by clear_table, the deletions end beyond 3 and the first 3
            // positions are reported. For link lists initial_size is npos, so the cut does not
            // apply.
            change.kind = Kind::Remove;
            // A clear recorded without a size removes what existed.
            if (last_end(changes.deletions) > state.initial_size)
                change.indices.set_first(state.initial_size);
            else
                change.indices = changes.deletions;
        }
    }
}

void ObservedRowsCollector::report()
{
    if (!m_context)
        return;
    // Compares with the version parse_complete noted before the move; a noted version of -1 counts
    // as no change.
    const bool version_changed =
        m_version.version != uint64_t(-1) &&
        m_shared_group.get_version_of_current_transaction().version != m_version.version;
    // A promotion that found no newer version changed nothing to tell of.
    if (!version_changed && m_observed.empty() && m_invalidated.empty())
        return;
    // Comes last because the binding may close the handle in this call; the SharedGroup is not
    // used after it.
    m_context->did_change(m_observed, m_invalidated, version_changed);
}

// ---- transaction functions

namespace transaction {

namespace {

/// Runs `step` with the collector, then reports through it. The report
/// follows a failed step too; the step's error wins over the report's.
template <class Step>
void with_report(ObservedRowsCollector& collector, Step&& step)
{
    try {
        step();
    }
    catch (...) {
        try {
            collector.report();
        }
        catch (...) {
        }
        throw;
    }
    // Stands outside the try block, so an error from this report reaches the caller and does not
    // cause a second report.
    collector.report();
}

VersionID target_of(const NotifierBatch& batch)
{
    return batch.version() ? *batch.version() : VersionID();
}

/// The advance or promotion of a handle with the binding and the notifiers
/// told around it. `move(observer)` advances or promotes with the handler
/// (null for the plain road).
template <class Move>
void move_with_observers(std::unique_ptr<SharedGroup>& holder, BindingContext* context, NotifierBatch& batch,
                         const SchemaInUse& reader, Move&& move)
{
    // The handlers take an array of readers, and the address of this pointer serves as an array of
    // one. It must outlive the handlers, which are locals of this function too.
    const SchemaInUse* const readers = &reader;
    const uint64_t old_version = holder->get_version_of_current_transaction().version;
    std::vector<BindingContext::ObservedRow> observed;
    if (context)
        observed = context->get_observed_rows();

    // Every callback below may close the handle, which empties `holder`.
    if (observed.empty() && (!batch.has_notifiers() || batch.version())) {
        // The short road: no rows are observed and no notifiers wait for a version, so checking
        // the schema is enough. holder is tested again after callbacks, because the next step
        // would dereference it.
        batch.before_advance();
        if (!holder)
            return;
        SchemaChangeValidator validator(&holder->get_group(), &readers, 1);
        move(&validator);
        const uint64_t new_version = holder->get_version_of_current_transaction().version;
        if (context && new_version != old_version)
            context->did_change({}, {}, true);
        if (!holder)
            return;
        if (context) {
            context->will_send_notifications();
            if (!holder)
                return;
        }
        // A callback may have moved the handle to another version, and the batch is then not
        // delivered; after_advance runs either way.
        if (holder->get_version_of_current_transaction().version == new_version)
            batch.deliver(*holder);
        batch.after_advance();
        if (context && holder)
            context->did_send_notifications();
        return;
    }

    // On this road the binding hears of the notifications before the move, because the collector
    // calls will_change and did_change during it.
    if (context)
        context->will_send_notifications();
    if (!holder)
        return;
    {
        ObservedRowsCollector collector(observed, context, batch, *holder, &reader);
        with_report(collector, [&] { move(&collector); });
    }
    if (!holder)
        return;
    // The version reached is now settled, whereas parse_complete had to ask for the latest one.
    batch.package_and_wait(holder->get_version_of_current_transaction().version);
    batch.deliver(*holder);
    batch.after_advance();
    if (context)
        context->did_send_notifications();
}

} // namespace

void advance_plain(SharedGroup& sg, VersionID version, const std::vector<const SchemaInUse*>& readers)
{
    SchemaChangeValidator validator(&sg.get_group(), readers.data(), readers.size());
    sg.advance_read(&validator, version);
}

void advance_collecting_changes(SharedGroup& sg, TransactionChangeInfo& info, VersionID version)
{
    // Entries in lists call for the collector even if no table is observed, since their positions
    // must follow the rows.
    if (!info.track_all_tables && info.observed_tables.empty() && info.lists.empty()) {
        if (info.readers.empty()) {
            // With no handler and no readers, removals and renames pass unjudged.
            sg.advance_read(version);
            return;
        }
        // Nothing is recorded, but a notifier that names tables by index
        // must still learn that they moved.
        SchemaChangeValidator validator(&sg.get_group(), info.readers.data(), info.readers.size());
        sg.advance_read(&validator, version);
        // Combined with the old value, so that a schema change noted by an earlier advance into
        // the same info is kept.
        info.schema_changed |= validator.schema_changed();
        return;
    }
    ChangeInfoCollector collector(info, &sg.get_group(), info.readers.data(), info.readers.size());
    sg.advance_read(&collector, version);
}

void advance_with_observers(std::unique_ptr<SharedGroup>& holder, BindingContext* context, NotifierBatch& batch,
                            const SchemaInUse& reader)
{
    // Read once, before any callback; a version the batch takes on later does not change the
    // target.
    const VersionID target = target_of(batch);
    // The lambda is generic because the short road passes a SchemaChangeValidator and the long one
    // an ObservedRowsCollector.
    move_with_observers(holder, context, batch, reader,
                        [&](auto* observer) { holder->advance_read(observer, target); });
}

void begin_write_with_observers(std::unique_ptr<SharedGroup>& holder, BindingContext* context,
                                NotifierBatch& batch, const SchemaInUse& reader)
{
    // A promotion takes no target, so the batch's version has no say in where it ends.
    move_with_observers(holder, context, batch, reader,
                        [&](auto* observer) { holder->promote_to_write(observer); });
}

void begin_write_plain(SharedGroup& sg)
{
    sg.promote_to_write();
}

void commit(SharedGroup& sg)
{
    sg.commit_and_continue_as_read();
}

void cancel(SharedGroup& sg, BindingContext* context)
{
    std::vector<BindingContext::ObservedRow> observed;
    if (context)
        observed = context->get_observed_rows();
    // Also the case without a binding: nobody needs the changes, so the rollback runs with no
    // handler.
    if (observed.empty()) {
        sg.rollback_and_continue_as_read();
        return;
    }
    // The collector needs a batch, and an empty one gives it no notifiers to tell. observed is
    // declared before the collector and so outlives it, as the collector's pointers into it
    // require.
    NotifierBatch batch;
    ObservedRowsCollector collector(observed, context, batch, sg, nullptr);
    with_report(collector, [&] { sg.rollback_and_continue_as_read(&collector); });
}

} // namespace transaction
} // namespace _impl
} // namespace ombix
