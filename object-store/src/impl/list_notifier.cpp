/*
 * Reports changes to one list as positions within it, both for links and for values held in a
 * subtable. Between runs the list is kept as a handover; do_attach_to turns it into an accessor of
 * the given SharedGroup and do_detach turns it back. Before a run, do_add_required_change_info
 * registers the address of the pending change under the list's table, row and column, so run
 * starts from what was recorded there. For links, run then adds the entries whose rows changed,
 * found through backlinks or by a full pass. do_prepare_handover passes the result on and empties
 * it.
 */
#include "object-store/src/impl/list_notifier.hpp"

#include "core/query/sequential_getter.hpp"
#include "core/table/column_backlink.hpp"
#include "core/table/column_linklist.hpp"
#include "core/table/link_view.hpp"
#include "core/table/table.hpp"
#include "core/util/assert.hpp"

#include <algorithm>

namespace ombix {
namespace _impl {

namespace {

// A list whose row went away: every element it had is reported deleted once,
// after which the list reports nothing.
void report_row_deleted(ChangeSetBuilder& change, size_t& last_size)
{
    // The size also tells whether the loss was reported: with 3 elements the first run deletes
    // those 3 and zeroes it, and later runs take the other branch, which drops anything recorded
    // since.
    if (last_size != 0) {
        change.deletions.set_first(last_size);
        last_size = 0;
    }
    else {
        change = {};
    }
}

// The first column of `type` in `table` for which `is_it` holds; the list
// being attached, its column is always there.
template <class Get>
size_t find_column(Table& table, DataType type, Get&& is_it)
{
    for (size_t col = 0; col < table.get_column_count(); ++col) {
        if (table.get_column_type(col) == type && is_it(col))
            return col;
    }
    OMBIX_UNREACHABLE();
}

} // namespace

// The size is read at construction so that a row deleted before the first run still reports this
// many deletions.
ListNotifier::ListNotifier(LinkViewRef list, SharedOmbix ombix)
    : CollectionNotifier(std::move(ombix))
    , m_last_size(list->size())
{
    set_root_table(static_cast<Table&>(list->get_target_table()));
    m_link_list_handover = handle_shared_group().export_linkview_for_handover(list);
}

void ListNotifier::release_data() noexcept
{
    m_link_list.reset();
}

void ListNotifier::do_attach_to(SharedGroup& sg)
{
    m_link_list = sg.import_linkview_from_handover(std::move(m_link_list_handover));
}

void ListNotifier::do_detach(SharedGroup& sg)
{
    if (!m_link_list)
        return;
    m_link_list_handover = sg.export_linkview_for_handover(m_link_list);
    m_link_list.reset();
}

bool ListNotifier::do_add_required_change_info(TransactionChangeInfo& info)
{
    // A list that is gone registers nothing and leaves m_change_info as it was, which is why run
    // repeats this test before reading that pointer.
    if (!m_link_list || !m_link_list->is_attached())
        return false;
    Table& table = static_cast<Table&>(m_link_list->get_origin_table());
    const size_t row = m_link_list->get_origin_row();
    // The column is found afresh each time, by comparing the list every link column has at this
    // row with the one held, so no column index is kept from one run to the next.
    const size_t col = find_column(table, type_LinkList, [&](size_t c) {
        return table.get_linklist(c, row) == m_link_list;
    });
    info.lists.push_back({table.get_index_in_group(), row, col, &m_pending_change});
    m_change_info = &info;
    return true;
}

void ListNotifier::run()
{
    if (!m_link_list || !m_link_list->is_attached()) {
        report_row_deleted(m_pending_change, m_last_size);
        return;
    }
    Table& target = static_cast<Table&>(m_link_list->get_target_table());
    if (m_change_info->schema_changed)
        set_root_table(target);
    const size_t size = m_link_list->size();
    // Stored ahead of the early returns below, so that a later loss of the row reports the size as
    // of this run.
    m_last_size = size;
    if (size == 0)
        return;
    auto changed = get_modification_checker(*m_change_info, target, size);
    // Null when the checker wraps some other callable; the target table's own modifications are
    // then the only changed rows looked for.
    const DeepChangeChecker* deep = changed.target<DeepChangeChecker>();
    if (deep && !deep->walks_back()) {
        mark_changed_entries(changed);
        return;
    }
    // The changed rows are known: the rows modified, and those changed
    // through links.
    const size_t index = target.get_index_in_group();
    // The vector may end before this table's index, which means that no modification of it was
    // recorded.
    const IndexRangeSet* modified =
        index < m_change_info->tables.size() ? &m_change_info->tables[index].modifications : nullptr;
    // A named vector lets the conditional below bind a reference to either operand without
    // copying.
    static const std::vector<size_t> none;
    const std::vector<size_t>& through_links = deep ? deep->changed_through_links() : none;
    const uint64_t changed_count = (modified ? modified->count() : 0) + through_links.size();
    if (changed_count == 0)
        return;
    // Few of them: each is looked for where the list is, unless its
    // backlinks tell that the list does not hold it.
    if (changed_count <= size / few_changed_per_entry) {
        std::vector<std::pair<size_t, size_t>> listed;
        if (find_listed_rows(modified, through_links, listed)) {
            mark_entries_of(listed);
            return;
        }
    }
    mark_changed_entries(changed);
}

bool ListNotifier::find_listed_rows(const IndexRangeSet* modified, const std::vector<size_t>& through_links,
                                    std::vector<std::pair<size_t, size_t>>& listed) const
{
    const LinkView& list = *m_link_list;
    const BacklinkColumn& backlinks = list.get_origin_column().get_backlink_column();
    const size_t origin = list.get_origin_row();
    // The backlinks read cost no more than a pass over the list.
    size_t budget = list.size();
    // Charges a row's backlinks to the budget before reading them. With 100 entries, a row with 60
    // backlinks leaves 40, and a next one with 50 ends the search. A row linked twice by this list
    // has two backlinks from its origin row, hence the count.
    auto look_up = [&](size_t row) {
        const size_t count = backlinks.get_backlink_count(row);
        if (count > budget)
            return false;
        budget -= count;
        size_t links = 0;
        for (size_t i = 0; i < count; ++i)
            links += backlinks.get_backlink(row, i) == origin;
        if (links != 0)
            listed.emplace_back(row, links);
        return true;
    };
    if (modified) {
        for (const IndexRangeSet::Range& range : *modified) {
            for (uint64_t row = range.begin; row < range.end; ++row) {
                if (!look_up(size_t(row)))
                    return false;
            }
        }
    }
    for (size_t row : through_links) {
        if (!look_up(row))
            return false;
    }
    return true;
}

void ListNotifier::mark_entries_of(const std::vector<std::pair<size_t, size_t>>& listed)
{
    const IntegerColumn& entries = m_link_list->get_row_indexes();
    if (listed.size() > few_listed_rows) {
        std::vector<size_t> rows;
        for (const auto& r : listed)
            rows.push_back(r.first);
        // The through-link rows were appended after the modified ones, so the order binary_search
        // needs has to be made here.
        std::sort(rows.begin(), rows.end());
        mark_changed_entries([&](size_t row) { return std::binary_search(rows.begin(), rows.end(), row); });
        return;
    }
    // Each search ends at the last of the row's links.
    for (const auto& [row, links] : listed) {
        // For entries 7, 3, 7 and row 7 with 2 links, the searches find 0, then 2 starting from 1,
        // and the rest of the list is not read.
        size_t at = 0;
        for (size_t left = links; left > 0; --left) {
            at = entries.find_first(int64_t(row), at);
            if (at == IntegerColumn::npos)
                break;
            m_pending_change.modifications.add(at++);
        }
    }
}

template <class Changed>
void ListNotifier::mark_changed_entries(const Changed& changed)
{
    const IntegerColumn& entries = m_link_list->get_row_indexes();
    const size_t size = entries.size();
    SequentialGetter<IntegerColumn> reader(&entries);
    // The inner loop alone advances the position, up to the end of the cached leaf or of the list,
    // whichever comes first; the outer loop then loads the next leaf.
    for (size_t i = 0; i < size;) {
        size_t in_leaf = reader.cache_next(i);
        const size_t leaf_end = std::min(size, reader.m_leaf_end);
        for (; i < leaf_end; ++i, ++in_leaf) {
            if (changed(size_t(reader.leaf_int(in_leaf))))
                m_pending_change.modifications.add(i);
        }
    }
}

void ListNotifier::do_prepare_handover(SharedGroup&)
{
    add_changes(std::move(m_pending_change));
    m_pending_change = {};
}

PrimitiveListNotifier::PrimitiveListNotifier(TableRef subtable, SharedOmbix ombix)
    : CollectionNotifier(std::move(ombix))
    , m_last_size(subtable->size())
{
    // The root here is the table that holds the list, whereas a link list's root is the table it
    // links to.
    set_root_table(*subtable->get_parent_table());
    m_subtable_handover = handle_shared_group().export_table_for_handover(subtable);
}

void PrimitiveListNotifier::release_data() noexcept
{
    m_subtable.reset();
}

void PrimitiveListNotifier::do_attach_to(SharedGroup& sg)
{
    m_subtable = sg.import_table_from_handover(std::move(m_subtable_handover));
}

void PrimitiveListNotifier::do_detach(SharedGroup& sg)
{
    if (!m_subtable)
        return;
    m_subtable_handover = sg.export_table_for_handover(m_subtable);
    m_subtable.reset();
}

bool PrimitiveListNotifier::do_add_required_change_info(TransactionChangeInfo& info)
{
    if (!m_subtable || !m_subtable->is_attached())
        return false;
    Table& table = *m_subtable->get_parent_table();
    const size_t row = m_subtable->get_parent_row_index();
    const size_t col = find_column(table, type_Table, [&](size_t c) {
        return table.get_subtable(c, row).get() == m_subtable.get();
    });
    info.lists.push_back({table.get_index_in_group(), row, col, &m_pending_change});
    m_change_info = &info;
    return true;
}

void PrimitiveListNotifier::run()
{
    if (!m_subtable || !m_subtable->is_attached()) {
        report_row_deleted(m_pending_change, m_last_size);
        return;
    }
    // A clear recorded without the list's size leaves an open-ended deletion.
    auto& deletions = m_pending_change.deletions;
    // With a last size of 5, an open-ended first range becomes the deletion of the 5 elements
    // there were.
    if (!deletions.empty() && (*deletions.begin()).end == IndexRangeSet::npos)
        deletions.set_first(m_last_size);
    // Updated last, because the deletion above needs the size from before these changes.
    m_last_size = m_subtable->size();
}

void PrimitiveListNotifier::do_prepare_handover(SharedGroup&)
{
    add_changes(std::move(m_pending_change));
    m_pending_change = {};
}

} // namespace _impl
} // namespace ombix
