#include "object-store/src/impl/results_notifier.hpp"

#include "core/exceptions.hpp"
#include "core/query/query_engine.hpp"
#include "core/query/view_dependencies.hpp"
#include "object-store/src/impl/results_row_update.hpp"
#include "object-store/src/impl/results_sorted_row_update.hpp"

#include <algorithm>

namespace ombix {
namespace _impl {

namespace {

/// Adds to `changes` the places in `rows` (the result after the step,
/// ascending) of the table rows `through_links` (ascending): rows that changed
/// through links alone, whose places and membership the step left as they were.
void mark_rows_changed_through_links(ChangeSetBuilder& changes, const std::vector<uint64_t>& rows,
                                     const std::vector<size_t>& through_links)
{
    for (size_t row : through_links) {
        auto it = std::lower_bound(rows.begin(), rows.end(), uint64_t(row));
        if (it != rows.end() && *it == row)
            changes.modifications.add(uint64_t(it - rows.begin()));
    }
}

/// The rows of `rows` that `step` keeps (a moved one too), at their numbers
/// after it, ascending.
std::vector<size_t> rows_kept_by(const ChangeSetBuilder& step, const std::vector<uint64_t>& rows)
{
    const RowRenumbering renumbering(step);
    const MovedRows moves(step);
    std::vector<size_t> kept;
    kept.reserve(rows.size());
    for (uint64_t row : rows) {
        uint64_t now = renumbering.number(row);
        if (now == RowRenumbering::npos)
            now = moves.empty() ? RowRenumbering::npos : moves.to(row);
        if (now != RowRenumbering::npos)
            kept.push_back(size_t(now));
    }
    std::sort(kept.begin(), kept.end());
    return kept;
}

using QueryHandover = ResultsNotifier::Handover<Query, QueryHandoverPatch>;
using ViewHandover = ResultsNotifier::Handover<TableViewBase, TableViewHandoverPatch>;

void check_reading(SharedGroup& sg)
{
    if (sg.get_transact_stage() != transact_Reading)
        throw LogicError(LogicError::wrong_transact_state);
}

void check_version(SharedGroup& sg, VersionID version)
{
    if (sg.get_version_of_current_transaction().version != version.version)
        throw SharedGroup::BadVersion();
}

// `query` is moved into the record.
QueryHandover export_query(SharedGroup& sg, Query& query)
{
    check_reading(sg);
    QueryHandover handover;
    handover.patch = std::make_unique<QueryHandoverPatch>();
    handover.object = std::make_unique<Query>(query, *handover.patch, MutablePayloadMode::move);
    handover.version = sg.get_version_of_current_transaction();
    return handover;
}

std::unique_ptr<Query> import_query(SharedGroup& sg, QueryHandover& handover)
{
    check_version(sg, handover.version);
    handover.object->apply_patch(*handover.patch, sg.get_group());
    handover.patch.reset();
    return std::move(handover.object);
}

// The view's rows are moved into the record.
std::unique_ptr<ViewHandover> export_view(SharedGroup& sg, TableView& view)
{
    check_reading(sg);
    auto handover = std::make_unique<ViewHandover>();
    handover->object = view.clone_for_handover(handover->patch, MutablePayloadMode::move);
    handover->version = sg.get_version_of_current_transaction();
    return handover;
}

TableView import_view(SharedGroup& sg, ViewHandover& handover)
{
    check_version(sg, handover.version);
    handover.object->apply_handover_patch(handover.patch, sg.get_group());
    return TableView(std::move(static_cast<TableView&>(*handover.object)));
}

} // namespace

ResultsNotifier::ResultsNotifier(ResultsObserver& target, SharedOmbix ombix, Query query,
                                 const DescriptorOrdering& ordering, bool in_table_order)
    : CollectionNotifier(std::move(ombix))
    , m_target(&target)
    , m_target_in_table_order(in_table_order)
{
    Table& table = *query.get_table();
    // The rows of a list of values change through their parent row.
    Table* parent = table.get_parent_table();
    set_root_table(parent ? *parent : table);
    m_query_handover = export_query(handle_shared_group(), query);
    DescriptorOrdering::generate_patch(ordering, m_ordering_handover);
}

ResultsNotifier::~ResultsNotifier()
{
    if (m_row_list.is_attached())
        m_row_list.destroy();
}

void ResultsNotifier::target_results_moved(ResultsObserver& old_target, ResultsObserver& new_target) noexcept
{
    // A forked child's copy never runs: its mutex may be held for good.
    if (!made_in_this_process())
        return;
    auto lock = lock_handle();
    if (m_target == &old_target)
        m_target = &new_target;
}

void ResultsNotifier::release_data() noexcept
{
    // The notifier never runs again; its result set, which may live on long
    // after its handle closed, keeps it and nothing more.
    m_query.reset();
    m_view.reset();
    if (m_row_list.is_attached())
        m_row_list.destroy();
    m_row_list_current = false;
    m_view_handover.reset();
    {
        // `deliver` takes it on the handle's thread.
        auto lock = lock_handle();
        m_view_to_deliver.reset();
    }
    m_changes = {};
    // Assigning {} would keep their memory.
    std::vector<uint64_t>().swap(m_previous_rows);
    std::vector<uint64_t>().swap(m_new_rows);
    m_rows_known = m_handover_rows_known = false;
}

void ResultsNotifier::release_target() noexcept
{
    m_target->handle_closed();
}

void ResultsNotifier::do_attach_to(SharedGroup& sg)
{
    m_query = import_query(sg, m_query_handover);
    m_descriptor_ordering = DescriptorOrdering::create_from_and_consume_patch(m_ordering_handover, *m_query->get_table());
}

void ResultsNotifier::do_detach(SharedGroup& sg)
{
    if (!m_query)
        return;
    DescriptorOrdering::generate_patch(m_descriptor_ordering, m_ordering_handover);
    m_descriptor_ordering = DescriptorOrdering();
    m_query_handover = export_query(sg, *m_query);
    m_query.reset();
}

bool ResultsNotifier::do_add_required_change_info(TransactionChangeInfo& info)
{
    m_change_info = &info;
    if (!m_query || !m_query->get_table() || !m_query->get_table()->is_attached())
        return false;
    Table& table = *m_query->get_table();
    const size_t ndx = table.get_index_in_group();
    if (ndx != Table::npos) {
        if (ndx >= info.tables_needing_moves.size())
            info.tables_needing_moves.resize(ndx + 1, false);
        info.tables_needing_moves[ndx] = true;
        // The tables the conditions reach (backlinks included, which the
        // linked tables are not) as of the last run: their changes tell
        // whether the rows can follow the next step.
        if (has_run() && has_callbacks()) {
            for (size_t read : m_tables_read) {
                if (read >= info.observed_tables.size())
                    info.observed_tables.resize(read + 1, false);
                info.observed_tables[read] = true;
            }
        }
    }
    else {
        // A list of values: the observer records the list's changes straight
        // into m_changes.
        size_t column = Table::npos;
        Table* parent = table.get_parent_table(&column);
        if (!parent || column == Table::npos)
            OMBIX_UNREACHABLE();
        info.lists.push_back({parent->get_index_in_group(), table.get_parent_row_index(), column, &m_changes});
    }
    // Known rows are compared at the next run, also when only the result set
    // reads them: a callback added before that run may have had its first
    // call from them, and the run's changes must lead on from there.
    return m_rows_known;
}

bool ResultsNotifier::need_to_run()
{
    {
        auto lock = lock_handle();
        if (!has_handle() || (!has_callbacks() && !m_target->wants_updates())) {
            m_skipped = true;
            // This run forgets the rows, so the hand-over before it no longer
            // describes rows the next run compares from: a callback added from
            // now on must not have its first call from it, but wait for the
            // run that learns the rows again. Under the handle mutex, which
            // the packaging holds, so no callback comes in between.
            m_handover_rows_known = false;
            return false;
        }
    }
    if (!m_rows_known)
        return true;
    const std::optional<uint64_t> version = m_query->sync_view_if_needed();
    return !version || *version != m_last_seen_version;
}

void ResultsNotifier::run()
{
    m_skipped = false;
    if (!m_query || !m_query->get_table() || !m_query->get_table()->is_attached()) {
        // The table went away: every row delivered before is gone.
        m_row_list_current = false;
        m_changes = {};
        if (!m_previous_rows.empty())
            m_changes.deletions.set_first(m_previous_rows.size());
        m_previous_rows.clear();
        m_rows_known = true;
        return;
    }
    if (m_change_info && m_change_info->schema_changed) {
        Table& table = *m_query->get_table();
        Table* parent = table.get_parent_table();
        set_root_table(parent ? *parent : table);
    }
    if (!need_to_run()) {
        if (m_skipped) {
            // Nobody wanted the rows: the ones kept describe no delivered view
            // any more, so the next run records rows without comparing.
            m_rows_known = false;
            m_previous_rows.clear();
        }
        return;
    }
    if (const ChangeSetBuilder* step = changes_to_follow()) {
        follow_changes(*step);
        return;
    }
    m_row_list_current = false;
    m_query->sync_view_if_needed();
    m_view.emplace(*m_query, m_descriptor_ordering);
    m_last_seen_version = m_view->sync_if_needed();
    calculate_changes();
}

void ResultsNotifier::calculate_changes()
{
    std::vector<uint64_t>& new_rows = m_new_rows;
    m_view->copy_entries(new_rows);
    if (!m_rows_known) {
        m_previous_rows.swap(new_rows);
        m_rows_known = true;
        return;
    }

    Table& table = *m_query->get_table();
    const size_t ndx = table.get_index_in_group();
    const bool value_list = ndx == Table::npos;
    const ChangeSetBuilder* builder = nullptr;
    if (value_list)
        builder = &m_changes;
    else if (m_change_info && ndx < m_change_info->tables.size())
        builder = &m_change_info->tables[ndx];

    const IndexRangeSet* move_candidates = nullptr;
    if (builder) {
        std::vector<CollectionChangeSet::Move> moves = builder->moves;
        std::sort(moves.begin(), moves.end(), [](auto& a, auto& b) { return a.from < b.from; });
        for (uint64_t& row : m_previous_rows) {
            if (row == ChangeSetBuilder::npos)
                continue;
            if (builder->deletions.contains(row)) {
                auto it = std::lower_bound(moves.begin(), moves.end(), row,
                                           [](auto& move, uint64_t r) { return move.from < r; });
                row = it != moves.end() && it->from == row ? it->to : ChangeSetBuilder::npos;
            }
            else {
                row = builder->insertions.shift(builder->deletions.unshift(row));
            }
        }
        if (m_target_in_table_order && !m_descriptor_ordering.will_apply_sort())
            move_candidates = &builder->insertions;
    }

    std::function<bool(uint64_t)> changed;
    if (value_list) {
        const IndexRangeSet& modified = m_changes.modifications;
        changed = [&modified](uint64_t row) { return modified.contains(row); };
    }
    else if (m_change_info) {
        auto checker = get_modification_checker(*m_change_info, table, new_rows.size());
        changed = [checker = std::move(checker)](uint64_t row) { return checker(size_t(row)); };
    }
    else {
        changed = [](uint64_t) { return false; };
    }
    ChangeSetBuilder changes = ChangeSetBuilder::calculate(m_previous_rows, new_rows, changed, move_candidates);
    m_changes = std::move(changes);
    m_previous_rows.swap(new_rows);
}

bool ResultsNotifier::reads_untouched(const Table& table, const TransactionChangeInfo& info)
{
    QueryReads reads;
    const ParentNode* root = m_query->root_node();
    if (root && !root->add_chain_reads(reads))
        return false;
    // A value or link cell of a row decides for that row alone, and a write
    // of it is among the row's recorded changes.
    for (size_t col : reads.columns) {
        if (col >= table.get_column_count() || !table.holds_values_only(col))
            return false;
    }
    for (size_t col : reads.link_columns) {
        if (col >= table.get_column_count())
            return false;
    }
    // A change of a table reached through links may decide for any row.
    m_tables_read.clear();
    for (const std::vector<const Table*>* tables : {&reads.tables, &reads.row_tables}) {
        for (const Table* reached : *tables) {
            const size_t ndx = reached->get_index_in_group();
            if (ndx == Table::npos)
                return false;
            m_tables_read.push_back(ndx);
        }
    }
    for (size_t ndx : m_tables_read) {
        const bool observed =
            info.track_all_tables || (ndx < info.observed_tables.size() && info.observed_tables[ndx]);
        if (!observed || (ndx < info.tables.size() && !info.tables[ndx].empty()))
            return false;
    }
    return true;
}

const SortDescriptor* ResultsNotifier::flat_sort() const
{
    if (m_descriptor_ordering.size() != 1)
        return nullptr;
    auto sort = dynamic_cast<const SortDescriptor*>(&m_descriptor_ordering[0]);
    return sort && sort->is_flat() ? sort : nullptr;
}

const ChangeSetBuilder* ResultsNotifier::changes_to_follow()
{
    if (!m_rows_known || !m_change_info || m_change_info->schema_changed || m_query->is_restricted())
        return nullptr;
    // Rows in table order, or sorted by the table's own columns with ties in
    // table order.
    const bool in_table_order = m_target_in_table_order && m_descriptor_ordering.is_empty();
    if (!in_table_order && !flat_sort())
        return nullptr;
    const Table& table = *m_query->get_table();
    const size_t ndx = table.get_index_in_group();
    const TransactionChangeInfo& info = *m_change_info;
    // Without the table observed in this step its changes were not recorded.
    const bool observed =
        info.track_all_tables || (ndx < info.observed_tables.size() && info.observed_tables[ndx]);
    if (ndx == Table::npos || !observed || ndx >= info.tables.size())
        return nullptr;
    const ChangeSetBuilder& step = info.tables[ndx];
    if (!reads_untouched(table, info))
        return nullptr;
    // A large step costs less by running the query than by checking its rows
    // one by one. Each count is checked before it is added: a cleared table
    // counts every possible row as deleted.
    const uint64_t limit = 64 + m_previous_rows.size() / 16;
    uint64_t touched = 0;
    for (const IndexRangeSet* set : {&step.deletions, &step.insertions, &step.modifications}) {
        const uint64_t n = set->count(0);
        if (n > limit - touched)
            return nullptr;
        touched += n;
    }
    return &step;
}

void ResultsNotifier::follow_changes(const ChangeSetBuilder& step)
{
    Query& query = *m_query;
    query.init();
    ParentNode* root = query.root_node();
    auto matches = [root](uint64_t row) {
        return !root || root->find_first(size_t(row), size_t(row) + 1) != ParentNode::npos;
    };
    auto checker = get_modification_checker(*m_change_info, *query.get_table(), m_previous_rows.size());
    auto changed = [&checker](uint64_t row) { return checker(size_t(row)); };
    // Only a table with links can have rows changed through them.
    const bool linked = m_linked_tables.size() > 1 || (!m_linked_tables.empty() && !m_linked_tables[0].links.empty());
    DeepChangeChecker* deep = linked ? checker.target<DeepChangeChecker>() : nullptr;
    // The rows and the list are edited in place: should anything throw on
    // the way, they describe nothing, and the next run records them anew.
    const bool list_current = m_row_list_current;
    m_rows_known = m_row_list_current = false;
    if (const SortDescriptor* sort = flat_sort()) {
        std::vector<size_t> key_columns;
        for (const std::vector<size_t>& path : sort->export_column_indices())
            key_columns.push_back(path[0]);
        auto keys_written = [&](uint64_t row) {
            return std::any_of(key_columns.begin(), key_columns.end(), [&](size_t col) {
                return col < step.column_modifications.size() && step.column_modifications[col].contains(row);
            });
        };
        auto before = [sort](uint64_t a, uint64_t b) { return sort->row_before(size_t(a), size_t(b)); };
        // A checker that walks forward looks only at the rows listed, at
        // their numbers after the step.
        if (deep && !deep->walks_back())
            deep->find_changed_through_links(rows_kept_by(step, m_previous_rows));
        // Rows changed through links keep their places, but where written rows
        // change places they decide, as modified rows, which rows are moved.
        m_changes = update_sorted_rows(m_previous_rows, step, query.get_table()->size(),
                                       {matches, before, keys_written, changed,
                                        deep ? &deep->changed_through_links() : nullptr},
                                       m_renamed_places);
    }
    else {
        m_changes = update_rows_in_table_order(m_previous_rows, step, MovedRows(step), matches, changed,
                                               m_renamed_places);
        if (deep) {
            if (!deep->walks_back())
                deep->find_changed_through_links(std::vector<size_t>(m_previous_rows.begin(), m_previous_rows.end()));
            mark_rows_changed_through_links(m_changes, m_previous_rows, deep->changed_through_links());
        }
    }
    if (!list_current || !edit_row_list(m_row_list, step, m_changes, m_previous_rows, m_renamed_places,
                                         query.get_table()->size()))
        fill_row_list(m_row_list, m_previous_rows);
    m_view.emplace(query, m_row_list, m_descriptor_ordering);
    m_last_seen_version = m_view->sync_if_needed();
    m_rows_known = m_row_list_current = true;
}

void ResultsNotifier::do_prepare_handover(SharedGroup& sg)
{
    if (m_view) {
        m_view_handover = export_view(sg, *m_view);
        m_view.reset();
    }
    else if (m_view_handover) {
        if (m_skipped)
            m_view_handover.reset();
        else
            m_view_handover->version = sg.get_version_of_current_transaction();
    }
    add_changes(std::move(m_changes));
    m_changes = {};
    m_handover_rows_known = m_rows_known;
}

bool ResultsNotifier::prepare_to_deliver()
{
    auto lock = lock_handle();
    // Without known rows a new callback's first delivery would not match the
    // changes that follow it: it waits for the run that learns them.
    if (!has_handle() || !m_handover_rows_known)
        return false;
    m_view_to_deliver = std::move(m_view_handover);
    return true;
}

void ResultsNotifier::drop_delivery() noexcept
{
    // The result set goes on reading its own rows until a run hands over new
    // ones; a view of an earlier version imported now would not be at the
    // handle's version.
    m_view_handover.reset();
    auto lock = lock_handle();
    m_view_to_deliver.reset();
}

void ResultsNotifier::deliver(SharedGroup& sg)
{
    auto lock = lock_handle();
    if (!has_handle() || !m_view_to_deliver)
        return;
    std::unique_ptr<ViewHandover> handover = std::move(m_view_to_deliver);
    m_target->receive_table_view(import_view(sg, *handover));
}

} // namespace _impl
} // namespace ombix
