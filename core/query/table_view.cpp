#include "core/query/table_view.hpp"

#include "core/column/index_string.hpp"
#include "core/exceptions.hpp"
#include "core/query/sequential_getter.hpp"
#include "core/table/column_backlink.hpp"
#include "core/table/column_linklist.hpp"
#include "core/table/row_change_map.hpp"

#include <algorithm>
#include <utility>

namespace ombix {

// ---- construction

TableViewBase::TableViewBase(Table& table, size_t distinct_col)
    : m_table(&table)
    , m_distinct_column(distinct_col)
{
    ensure_row_list();
    register_with_table();
}

TableViewBase::TableViewBase(Table& origin, size_t origin_col, Table& target, size_t row)
    : m_table(&origin)
    , m_linked_column(&static_cast<const LinkColumnBase&>(origin.get_column_base(origin_col)).get_backlink_column())
    , m_linked_row(target, row)
    , m_last_seen_version(origin.get_version())
{
    ensure_row_list();
    register_with_table();
}

namespace {

Table& list_target_table(const LinkView& list)
{
    if (!list.is_attached())
        throw LogicError(LogicError::detached_accessor);
    return static_cast<Table&>(list.get_target_table());
}

} // namespace

TableViewBase::TableViewBase(LinkViewRef list)
    : m_table(&list_target_table(*list))
    , m_linkview_source(std::move(list))
{
    ensure_row_list();
    register_with_table();
}

TableViewBase::TableViewBase(const Query& query, size_t start, size_t end, size_t limit)
    : m_table(query.get_table())
    , m_query(query)
    , m_start(start)
    , m_end(end)
    , m_limit(limit)
{
    ensure_row_list();
    if (m_table)
        register_with_table();
}

TableView::TableView(const Query& query, size_t start, size_t end, size_t limit)
    : TableViewBase(query, start, end, limit)
{
    do_sync();
}

TableView::TableView(const Query& query, DescriptorOrdering ordering)
    : TableViewBase(query, 0, npos, npos)
{
    m_ordering = std::move(ordering);
    do_sync();
}

TableView::TableView(LinkViewRef list)
    : TableViewBase(std::move(list))
{
    do_sync();
}

TableView::TableView(const Query& query, const IntegerColumn& rows, DescriptorOrdering ordering)
    : TableViewBase(query, 0, npos, npos)
{
    m_ordering = std::move(ordering);
    // A copy node by node, which costs far less than appending row by row.
    Allocator& alloc = Allocator::default_instance();
    NodeHandle copy = rows.clone_deep(alloc);
    m_row_indexes.destroy();
    m_row_indexes.get_tree().init_from_ref(alloc, copy.m_ref);
    m_last_seen_version = outside_version();
}

TableViewBase::TableViewBase(const TableViewBase& other)
    : RowIndexes(Allocator::default_instance())
    , m_table(other.m_table)
    , m_linked_column(other.m_linked_column)
    , m_linked_row(other.m_linked_row)
    , m_linkview_source(other.m_linkview_source)
    , m_distinct_column(other.m_distinct_column)
    , m_ordering(other.m_ordering)
    , m_query(other.m_query)
    , m_start(other.m_start)
    , m_end(other.m_end)
    , m_limit(other.m_limit)
    , m_last_seen_version(other.m_last_seen_version)
    , m_dependencies(other.m_dependencies)
{
    other.take_in_row_changes();
    m_num_detached = other.m_num_detached;
    m_restorable_entries = other.m_restorable_entries;
    Allocator& alloc = Allocator::default_instance();
    if (other.m_row_indexes.is_attached()) {
        NodeHandle copy = other.m_row_indexes.clone_deep(alloc);
        m_row_indexes.get_tree().init_from_ref(alloc, copy.m_ref);
    }
    if (m_table)
        register_with_table();
}

TableViewBase::TableViewBase(TableViewBase&& other) noexcept
    : RowIndexes(Allocator::default_instance())
    , m_table(std::move(other.m_table))
    , m_linked_column(other.m_linked_column)
    , m_linked_row(other.m_linked_row)
    , m_linkview_source(std::move(other.m_linkview_source))
    , m_distinct_column(other.m_distinct_column)
    , m_ordering(std::move(other.m_ordering))
    , m_query(std::move(other.m_query))
    , m_start(other.m_start)
    , m_end(other.m_end)
    , m_limit(other.m_limit)
    , m_last_seen_version(other.m_last_seen_version)
    , m_dependencies(std::move(other.m_dependencies))
    , m_num_detached(other.m_num_detached)
    , m_applied_row_changes(other.m_applied_row_changes)
    , m_restorable_entries(std::move(other.m_restorable_entries))
{
    if (other.m_row_indexes.is_attached()) {
        m_row_indexes.get_tree().init_from_ref(Allocator::default_instance(), other.m_row_indexes.get_ref());
        other.m_row_indexes.detach();
    }
    if (m_table)
        m_table->move_registered_view(&other, this);
}

TableViewBase::~TableViewBase() noexcept
{
    if (m_table) {
        m_table->unregister_view(this);
        m_table.reset();
    }
    if (m_row_indexes.is_attached())
        m_row_indexes.destroy();
}

void TableViewBase::register_with_table()
{
    m_table->register_view(this);
    m_applied_row_changes = m_table->row_changes().end();
}

void TableViewBase::ensure_row_list()
{
    if (!m_row_indexes.is_attached()) {
        Allocator& alloc = Allocator::default_instance();
        m_row_indexes.get_tree().init_from_ref(alloc, IntegerColumn::create(alloc));
    }
}

std::unique_ptr<TableViewBase> TableView::clone() const
{
    return std::unique_ptr<TableViewBase>(new TableView(*this));
}

std::unique_ptr<TableViewBase> ConstTableView::clone() const
{
    return std::unique_ptr<TableViewBase>(new ConstTableView(*this));
}


// ---- reading and syncing

ColumnBase& TableViewBase::get_column_base(size_t col)
{
    if (!m_table)
        throw LogicError(LogicError::detached_accessor);
    return m_table->get_column_base(col);
}

size_t TableViewBase::size() const noexcept
{
    return m_row_indexes.is_attached() ? m_row_indexes.size() : 0;
}

void TableViewBase::copy_entries(std::vector<uint64_t>& entries) const
{
    take_in_row_changes();
    entries.resize(size());
    if (entries.empty())
        return;
    SequentialGetter<IntegerColumn> reader(&m_row_indexes);
    for (size_t i = 0; i < entries.size(); ++i)
        entries[i] = uint64_t(reader.leaf_int(reader.cache_next(i)));
}

namespace {

uint64_t observed_version(const Table& table) noexcept
{
    // Marks the counter as observed so that the next change of any table of the
    // allocator moves it.
    table.get_alloc().observe_content_version();
    return table.get_version();
}

} // namespace

uint64_t TableViewBase::outside_version() const
{
    if (m_linkview_source) {
        if (!m_linkview_source->is_attached())
            return npos;
        return observed_version(static_cast<const Table&>(m_linkview_source->get_origin_table()));
    }
    if (m_linked_column) {
        const Table* target = m_linked_row.get_table();
        return target ? observed_version(*target) : npos;
    }
    // A restricted query's results follow its restricting rows. A distinct
    // view's restricting rows cannot change without its table changing.
    if (m_query.get_table()) {
        if (const LinkView* list = m_query.get_restricting_link_view())
            return list->sync_if_needed();
        if (auto view = dynamic_cast<const TableView*>(m_query.get_restricting_table_view()))
            return view->outside_version();
    }
    return m_table ? observed_version(*m_table) : npos;
}

bool TableViewBase::is_in_sync() const
{
    if (!m_table || !m_last_seen_version)
        return false;
    // A view that knows what it reads asks the stamps alone, which every
    // change moves: reading the version would mark the counter observed, and
    // the next change of any table would then pass a new version on to every
    // table linked to it, so that a loop setting values through the view
    // would pay for that walk at each set.
    if (m_dependencies.is_known())
        return m_dependencies.unchanged(*m_table);
    if (*m_last_seen_version != outside_version())
        return false;
    const TableViewBase* restriction = m_query.get_table() ? m_query.get_restricting_table_view() : nullptr;
    return !restriction || restriction->is_in_sync();
}

uint64_t TableViewBase::sync_if_needed()
{
    // In sync, the rows are those computed at the version last seen.
    if (!is_in_sync())
        do_sync();
    return *m_last_seen_version;
}

uint64_t TableViewBase::do_sync()
{
    ensure_row_list();
    m_row_indexes.clear(m_row_indexes.size(), false);
    m_num_detached = 0;
    m_restorable_entries.clear();
    // Computed afresh below, so no change logged so far applies.
    if (m_table)
        m_applied_row_changes = m_table->row_changes().end();
    if (m_linkview_source) {
        for (size_t i = 0; i < m_linkview_source->size(); ++i)
            m_row_indexes.append(int64_t(m_linkview_source->get(i)));
    }
    else if (m_distinct_column != npos) {
        if (!m_table)
            throw LogicError(LogicError::detached_accessor);
        if (!m_table->is_degenerate()) {
            const SearchIndex* index = m_table->get_column_base(m_distinct_column).get_search_index();
            if (!index)
                throw LogicError(LogicError::no_search_index);
            index->distinct(m_row_indexes.get_tree());
        }
    }
    else if (m_linked_column) {
        if (m_linked_row.is_attached()) {
            const size_t row = m_linked_row.get_index();
            const size_t n = m_linked_column->get_backlink_count(row);
            for (size_t i = 0; i < n; ++i)
                m_row_indexes.append(int64_t(m_linked_column->get_backlink(row, i)));
        }
    }
    else if (m_query.get_table()) {
        // Brings a restricting view up to date first.
        m_query.sync_view_if_needed();
        m_query.find_all(m_row_indexes, m_start, m_end, m_limit);
    }
    DescriptorOrdering::apply(m_ordering, m_row_indexes);
    m_last_seen_version = outside_version();
    // Recorded after the search, which binds the conditions to the present
    // column indexes. Other sources depend on other tables' rows.
    const LinkView* list = m_linkview_source.get();
    if (!list && m_query.get_table() && m_distinct_column == npos && !m_linked_column)
        list = m_query.get_restricting_link_view();
    if (list && list->is_attached())
        m_dependencies.record_list(m_query, m_ordering, *m_table,
                                   static_cast<const Table&>(list->get_origin_table()),
                                   list->get_origin_column().get_column_index());
    else if (!list && m_query.get_table() && !m_query.is_restricted() && !m_linkview_source && !m_linked_column &&
             m_distinct_column == npos)
        m_dependencies.record(m_query, m_ordering);
    else
        m_dependencies.forget();
    return *m_last_seen_version;
}

bool TableViewBase::is_in_table_order() const noexcept
{
    if (!m_table || m_linkview_source)
        return false;
    if (m_distinct_column == npos && (m_linked_column || (m_query.get_table() && m_query.is_restricted())))
        return false;
    return !m_ordering.will_apply_sort();
}

void TableViewBase::apply_descriptor_ordering(const DescriptorOrdering& ordering)
{
    m_ordering = ordering;
    do_sync();
}


// ---- clearing through the view

void TableView::clear(RowRemovalMode mode)
{
    if (!m_table)
        throw LogicError(LogicError::detached_accessor);
    const bool in_sync = is_in_sync();
    take_in_row_changes();
    // Unregistered, so that the removals do not count as changes to this
    // list while it is read.
    m_table->unregister_view(this);
    try {
        m_table->batch_erase_rows(m_row_indexes, mode == RowRemovalMode::unordered);
    }
    catch (...) {
        register_with_table();
        throw;
    }
    m_row_indexes.clear(m_row_indexes.size(), false);
    m_num_detached = 0;
    m_restorable_entries.clear();
    register_with_table();
    // A list's or a row's backlinks gain no rows when rows go. A search may:
    // removing rows clears the links to them, which other rows' matches may
    // read (only a search that knows what it reads can tell), a distinct
    // search lists the duplicates of the rows that went, and a search held to
    // a limit or a range of rows takes in the matches that move up into it.
    const bool whole_table = m_start == 0 && m_end == npos && m_limit == npos;
    const bool stays_right = m_linkview_source || m_linked_column ||
                             (m_dependencies.is_known() && whole_table && !m_ordering.will_apply_distinct());
    if (in_sync && stays_right) {
        m_last_seen_version = outside_version();
        m_dependencies.take_own_removals(*m_table);
    }
}


// ---- row changes

void TableViewBase::apply_row_changes() const noexcept
{
    const RowChangeLog& log = m_table->row_changes();
    const uint64_t from = m_applied_row_changes;
    const RowChange* change = log.changes_from(from);
    const RowChange* end = log.changes_end();
    m_applied_row_changes = log.end();
    if (change == end || !m_row_indexes.is_attached())
        return;
    RowChangeMap map;
    // The stand-ins of the rows of removals taken in before, restored here.
    std::vector<std::pair<uint64_t, size_t>> restored;
    for (uint64_t position = from; change != end; ++change, ++position) {
        if (!m_restorable_entries.empty() && change->other < from) {
            if (change->kind == RowChange::Kind::restore_row) {
                restored.emplace_back(change->other, map.restore_earlier(change->row, 1));
                continue;
            }
            if (change->kind == RowChange::Kind::restore_cleared) {
                restored.emplace_back(change->other, map.restore_earlier(0, change->row));
                continue;
            }
        }
        map.apply(*change, position);
    }
    map.finish();
    const size_t kept = m_restorable_entries.size();
    map_entries(log, map);
    if (!restored.empty()) {
        std::sort(restored.begin(), restored.end());
        restore_entries(map, restored, kept);
    }
    // Only once the restores logged were taken in: a rollback logs those of
    // its write before another write's removal makes them past undoing.
    if (!m_restorable_entries.empty() && m_restorable_entries.front().removal < log.restorable_from())
        forget_unrestorable_entries(log);
}

void TableViewBase::map_entries(const RowChangeLog& log, RowChangeMap& map) const noexcept
{
    const size_t n = m_row_indexes.size();
    for (size_t i = 0; i < n; ++i) {
        const int64_t old = m_row_indexes.get(i);
        if (old == -1)
            continue;
        const size_t row = map.map(size_t(old));
        if (row == RowChangeMap::npos) {
            ++m_num_detached;
            m_row_indexes.set(i, -1);
            keep_restorable_entry(log, map, size_t(old), i);
        }
        else if (int64_t(row) != old) {
            m_row_indexes.set(i, int64_t(row));
        }
    }
}

void TableViewBase::restore_entries(RowChangeMap& map, const std::vector<std::pair<uint64_t, size_t>>& restored,
                                    size_t kept) const noexcept
{
    const RowChangeLog& log = m_table->row_changes();
    // The entries detached before, whose rows came back.
    size_t left = 0;
    for (size_t k = 0; k < kept; ++k) {
        const RestorableEntry entry = m_restorable_entries[k];
        auto it = std::lower_bound(restored.begin(), restored.end(), entry.removal,
                                   [](const std::pair<uint64_t, size_t>& r, uint64_t p) { return r.first < p; });
        if (it == restored.end() || it->first != entry.removal) {
            m_restorable_entries[left++] = entry;
            continue;
        }
        const size_t stand_in = it->second + entry.index;
        const size_t row = map.map(stand_in);
        if (row != RowChangeMap::npos) {
            --m_num_detached;
            m_row_indexes.set(entry.entry, int64_t(row));
        }
        else {
            keep_restorable_entry(log, map, stand_in, entry.entry);
        }
    }
    m_restorable_entries.erase(m_restorable_entries.begin() + std::ptrdiff_t(left),
                               m_restorable_entries.begin() + std::ptrdiff_t(kept));
}

void TableViewBase::keep_restorable_entry(const RowChangeLog& log, RowChangeMap& map, size_t row,
                                          size_t entry) const noexcept
{
    // Only a write still open can roll back: once it committed, its removals
    // stay listed in the log until the next write's first one, but a record
    // of them would never be used.
    if (!m_table->get_alloc().is_writable())
        return;
    uint64_t removal;
    size_t index;
    if (log.restorable_from() == log.end() || !map.removal_of(row, removal, index) || !log.restorable_at(removal))
        return;
    m_restorable_entries.push_back(RestorableEntry{removal, entry, index});
}

void TableViewBase::forget_unrestorable_entries(const RowChangeLog& log) const noexcept
{
    const uint64_t first = log.restorable_from();
    m_restorable_entries.erase(std::remove_if(m_restorable_entries.begin(), m_restorable_entries.end(),
                                              [&](const RestorableEntry& e) { return e.removal < first; }),
                               m_restorable_entries.end());
}

// ---- the table's searches that answer a view

ConstTableView Table::get_distinct_view(size_t col)
{
    ConstTableView view(*this, col);
    view.do_sync();
    return view;
}

TableView Table::get_backlink_view(size_t row, Table& origin, size_t origin_col)
{
    TableView view(origin, origin_col, *this, row);
    view.do_sync();
    return view;
}

} // namespace ombix
