#include "object-store/src/impl/list_notifier.hpp"

#include "core/table/link_view.hpp"
#include "core/table/table.hpp"
#include "core/util/assert.hpp"

namespace ombix {
namespace _impl {

namespace {

// A list whose row went away: every element it had is reported deleted once,
// after which the list reports nothing.
void report_row_deleted(ChangeSetBuilder& change, size_t& last_size)
{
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
    if (!m_link_list || !m_link_list->is_attached())
        return false;
    Table& table = static_cast<Table&>(m_link_list->get_origin_table());
    const size_t row = m_link_list->get_origin_row();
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
    auto changed = get_modification_checker(*m_change_info, target);
    const size_t size = m_link_list->size();
    for (size_t i = 0; i < size; ++i) {
        if (!m_pending_change.modifications.contains(i) && changed(m_link_list->get(i)))
            m_pending_change.modifications.add(i);
    }
    m_last_size = size;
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
    if (!deletions.empty() && (*deletions.begin()).end == IndexRangeSet::npos)
        deletions.set_first(m_last_size);
    m_last_size = m_subtable->size();
}

void PrimitiveListNotifier::do_prepare_handover(SharedGroup&)
{
    add_changes(std::move(m_pending_change));
    m_pending_change = {};
}

} // namespace _impl
} // namespace ombix
