// The table side of links: link columns with their backlink columns in the
// target table, link cells and lists, backlink reads, and the cascading removal
// of rows that lose their last strong link.

#include "core/table/table.hpp"

#include "core/exceptions.hpp"
#include "core/impl/replication.hpp"
#include "core/table/column_backlink.hpp"
#include "core/table/column_link.hpp"
#include "core/table/column_linklist.hpp"
#include "core/table/descriptor.hpp"
#include "core/util/assert.hpp"

namespace ombix {

namespace {

// Keeps each link column in step with a hidden backlink column in its target table and removes
// rows that lose their last strong link. Inserting a link column checks the arguments, stores the
// column in this table and then has the target append its backlink column, after which the two
// accessors are pointed at each other. Backlink columns lie behind the public ones and are looked
// up by origin table and origin column index, so a shift of columns here must be passed on to the
// targets. A changed link may start a cascade, where rows are first collected in a CascadeContext,
// then shown to the handler, then removed.
bool is_link_type(ColumnType type) noexcept
{
    return type == col_type_Link || type == col_type_LinkList;
}

} // namespace


// ---- link columns

size_t Table::add_column_link(DataType type, StringData name, Table& target, LinkType link_type)
{
    const size_t col = get_column_count();
    insert_column_link(col, type, name, target, link_type);
    return col;
}

void Table::insert_column_link(size_t col, DataType type, StringData name, Table& target, LinkType link_type)
{
    check_writable();
    insert_link_column_via_descriptor(*get_descriptor(), col, type, name, target, link_type);
}

// The checks run before bump_version(), so a refused call leaves both tables and the log as they
// were.
void Table::insert_link_column_via_descriptor(Descriptor& desc, size_t col, DataType type, StringData name,
                                              Table& target, LinkType link_type)
{
    if (!desc.is_attached() || !target.is_attached())
        throw LogicError(LogicError::detached_accessor);
    // An index equal to the public column count is allowed and appends. The backlink columns lie
    // behind that point and keep their place at the end.
    if (col > m_spec->get_public_column_count())
        throw LogicError(LogicError::column_index_out_of_range);
    const ColumnType column_type = ColumnType(type);
    if (!is_link_type(column_type))
        throw LogicError(LogicError::illegal_type);
    if (!desc.is_root())
        throw LogicError(LogicError::wrong_kind_of_descriptor);
    // The schema stores the target as an index within the group, so both tables must belong to one
    // and the same group.
    Group* group = get_parent_group();
    if (!group || !target.get_parent_group())
        throw LogicError(LogicError::wrong_kind_of_table);
    if (group != target.get_parent_group())
        throw LogicError(LogicError::group_mismatch);
    if (name.size() >= max_column_name_size)
        throw LogicError(LogicError::column_name_too_long);

    // A link cell can be empty, so its column is nullable; a link list expresses the same with no
    // entries.
    const bool nullable = column_type == col_type_Link;
    bump_version();
    insert_root_column(col, column_type, name, nullable, &target);
    if (Replication* repl = get_repl())
        repl->insert_column(desc, col, type, name, &target, nullable);
    // This follows the insert_column entry because it may log an instruction of its own that names
    // the column. The new column has no strong bit yet, so link_Weak changes and logs nothing
    // here, while link_Strong sets the bit and adds the second entry.
    set_link_type(col, link_type);
}

void Table::set_link_type(size_t col, LinkType link_type)
{
    check_column_for_write(col);
    if (!is_link_type(m_spec->get_column_type(col)))
        throw LogicError(LogicError::type_mismatch);
    const int old_attr = m_spec->get_column_attr(col);
    const int attr = link_type == link_Weak ? (old_attr & ~col_attr_StrongLinks) : (old_attr | col_attr_StrongLinks);
    if (attr == old_attr)
        return;
    m_spec->set_column_attr(col, attr);
    // The accessor holds its own weak flag, which set_link() reads to decide on a cascade, so it
    // must change together with the schema attribute.
    static_cast<LinkColumnBase&>(*m_cols[col]).set_weak_links(link_type == link_Weak);
    if (Replication* repl = get_repl())
        repl->set_link_type(*this, col, link_type);
}

// The origin's column must already have its final index, since the pair of indices given here is
// the key for later lookups. The column is appended without a name, so no existing column of this
// table moves.
void Table::add_backlink_column(size_t origin_table_ndx, size_t origin_col)
{
    const size_t col = m_spec->get_column_count();
    m_spec->insert_column(col, col_type_BackLink, StringData(), col_attr_None);
    // The place in m_columns is not the column index, because an indexed column takes two slots.
    // With column 0 indexed and column 1 plain, column 2 sits at position 3.
    const size_t pos = m_spec->get_column_info(col).m_column_ref_ndx;
    NodeRef ref;
    try {
        ref = BacklinkColumn::create(get_alloc(), m_size);
        try {
            m_columns.insert(pos, int64_t(ref));
        }
        catch (...) {
            // Until the ref is in m_columns nothing else reaches the new nodes, so they must be
            // freed here. The outer handler then takes the column out of the schema again.
            Array node(get_alloc());
            node.init_from_ref(ref);
            node.destroy_tree();
            throw;
        }
    }
    catch (...) {
        m_spec->erase_column(col);
        throw;
    }
    // Both halves of the key must be set before the accessor is built, because pairing reads them
    // to find the origin column.
    m_spec->set_link_target_table_index(col, origin_table_ndx);
    m_spec->set_backlink_origin_column(col, origin_col);
    m_cols.insert(m_cols.begin() + std::ptrdiff_t(col), nullptr);
    m_column_shifts.push_back({col, true});
    build_column_accessors(col);
}

// Call this while the origin column still has its old index, or the lookup fails the assertion.
// When a table links to itself, the backlink column lies behind the link column, so dropping it
// first leaves the link column's index valid.
void Table::drop_backlink_column(size_t origin_table_ndx, size_t origin_col)
{
    const size_t col = m_spec->find_backlink_column(origin_table_ndx, origin_col);
    OMBIX_ASSERT(col != npos);
    erase_column_nodes(col);
    m_cols.erase(m_cols.begin() + std::ptrdiff_t(col));
    m_column_shifts.push_back({col, false});
    build_column_accessors(col);
}

// Runs after this table's schema has been renumbered, while the targets still hold the old
// numbers. Inserting at 2 passes (2, 3), so the column now at 3 is looked up as 2; removing 2
// passes (3, 2), so the column now at 2 is looked up as 3.
void Table::adjust_backlink_origin_columns(size_t old_first, size_t new_first)
{
    const size_t ndx = get_index_in_group();
    const size_t n = m_spec->get_public_column_count();
    // Every lookup uses the old numbering, so all are done before any change.
    std::vector<std::pair<Table*, std::pair<size_t, size_t>>> moved;
    for (size_t i = new_first; i < n; ++i) {
        if (!is_link_type(m_spec->get_column_type(i)))
            continue;
        Table* target = group_table(m_spec->get_link_target_table_index(i));
        const size_t backlink_col = target->m_spec->find_backlink_column(ndx, old_first + i - new_first);
        if (backlink_col != npos)
            moved.push_back({target, {backlink_col, i}});
    }
    // If old columns 2 and 3 link to the same target, changing 2 to 3 at once would leave two
    // backlink columns answering to 3 during the next lookup.
    for (auto& m : moved)
        m.first->m_spec->set_backlink_origin_column(m.second.first, m.second.second);
}

void Table::pair_new_link_accessor(size_t col)
{
    const ColumnType type = m_spec->get_column_type(col);
    if (is_link_type(type)) {
        Table* target = group_table(m_spec->get_link_target_table_index(col));
        // A self-link waits for its backlink column, which comes later in the same table. A target
        // marked dirty is also left alone, and the pair is then made from the target's side.
        if (target != this && !target->get_dirty_mark()) {
            const size_t backlink_col = target->m_spec->find_backlink_column(get_index_in_group(), col);
            pair_link_accessors(*this, col, *target, backlink_col);
        }
    }
    else if (type == col_type_BackLink) {
        Table* origin = group_table(m_spec->get_link_target_table_index(col));
        // The table itself is accepted even when dirty, because refresh_accessor_tree() clears the
        // mark after its accessors are built.
        if (origin == this || !origin->get_dirty_mark())
            pair_link_accessors(*origin, m_spec->get_backlink_origin_column(col), *this, col);
    }
}

// The bounds tests come first in the condition, so an npos from a failed lookup ends it before a
// column type is read.
void Table::pair_link_accessors(Table& origin, size_t link_col, Table& target, size_t backlink_col)
{
    // A schema of a damaged file may pair a link with anything: both halves
    // must name each other before one is taken for the other's kind.
    const bool paired = backlink_col < target.m_spec->get_column_count() &&
                        link_col < origin.m_spec->get_column_count() &&
                        is_link_type(origin.m_spec->get_column_type(link_col)) &&
                        target.m_spec->get_column_type(backlink_col) == col_type_BackLink &&
                        target.m_spec->get_backlink_origin_column(backlink_col) == link_col;
    if (!paired)
        origin.get_alloc().report_damage("Link column without its backlinks");
    // A half of the pair not made yet pairs when it is made.
    if (link_col >= origin.m_cols.size() || backlink_col >= target.m_cols.size())
        return;
    // The schema test above is what makes these two downcasts valid.
    auto* link = static_cast<LinkColumnBase*>(origin.m_cols[link_col].get());
    auto* backlinks = static_cast<BacklinkColumn*>(target.m_cols[backlink_col].get());
    if (!link || !backlinks)
        return;
    link->set_target_table(target);
    link->set_backlink_column(*backlinks);
    backlinks->set_origin_table(origin);
    backlinks->set_origin_column(*link);
}

Table* Table::group_table(size_t table_ndx) const
{
    OMBIX_ASSERT(get_parent_group());
    return get_parent()->table_at(table_ndx);
}

// For a backlink column this returns the table the links come from. Other column types and slots
// without an accessor give null.
Table* Table::get_link_target_table(size_t col) const noexcept
{
    if (col >= m_cols.size() || !m_cols[col])
        return nullptr;
    const ColumnType type = m_spec->get_column_type(col);
    if (is_link_type(type))
        return static_cast<Table*>(static_cast<LinkColumnBase&>(*m_cols[col]).find_target_table());
    if (type == col_type_BackLink)
        return static_cast<Table*>(static_cast<BacklinkColumn&>(*m_cols[col]).find_origin_table());
    return nullptr;
}


// ---- cells

size_t Table::get_link(size_t col, size_t row) const
{
    check_cell(col, row);
    check_type(col, col_type_Link);
    return static_cast<const LinkColumn&>(*m_cols[col]).get_link(row);
}

void Table::set_link(size_t col, size_t row, size_t target_row, bool is_default)
{
    check_cell_for_write(col, row);
    check_type(col, col_type_Link);
    LinkColumn& column = static_cast<LinkColumn&>(*m_cols[col]);
    Table& target = static_cast<Table&>(column.get_target_table());
    // npos passes this test because it empties the cell.
    if (target_row != npos && target_row >= target.m_size)
        throw LogicError(LogicError::target_row_index_out_of_range);
    if (Replication* repl = get_repl())
        repl->set_link(*this, col, row, target_row, is_default ? _impl::instr_SetDefault : _impl::instr_Set);
    const size_t old_target = column.set_link(row, target_row);
    bump_version();
    // No cascade is needed if the cell was empty, the links are weak, or another strong link still
    // holds the old row. The count comes after the change, so setting a cell to the row it already
    // links to finds that link and removes nothing.
    if (old_target == npos || column.get_weak_links() || target.get_backlink_count(old_target, true) != 0)
        return;
    // The old target lost its last strong link.
    CascadeContext context;
    // The table index is stored doubled, leaving the low bit for the kind of removal. Table 3
    // becomes 6, and the 0 bit means that the last row moves into the gap.
    context.rows.emplace_back(target.get_index_in_group() << 1, old_target);
    context.record_links = cascade_handler_set();
    target.collect_cascade_rows(old_target, context);
    target.run_cascade(context);
}

LinkViewRef Table::get_linklist(size_t col, size_t row)
{
    check_cell(col, row);
    check_type(col, col_type_LinkList);
    return static_cast<LinkListColumn&>(*m_cols[col]).get(row);
}


// ---- backlinks

size_t Table::get_backlink_count(size_t row, bool only_strong) const
{
    // With two strong and three weak links to the row, the result is 5, or 2 when only_strong is
    // set. The row is not checked here.
    size_t count = 0;
    for (size_t c = m_spec->get_public_column_count(); c < m_cols.size(); ++c) {
        const auto& backlinks = static_cast<const BacklinkColumn&>(*m_cols[c]);
        if (!only_strong || backlinks.origin_is_strong())
            count += backlinks.get_backlink_count(row);
    }
    return count;
}

size_t Table::get_backlink_count_from(size_t row, const Table& origin, size_t origin_col) const
{
    check_attached();
    if (row >= m_size)
        throw LogicError(LogicError::row_index_out_of_range);
    const size_t col = m_spec->find_backlink_column(origin.get_index_in_group(), origin_col);
    if (col == npos)
        throw LogicError(LogicError::column_index_out_of_range);
    return static_cast<const BacklinkColumn&>(*m_cols[col]).get_backlink_count(row);
}

size_t Table::get_backlink(size_t row, const Table& origin, size_t origin_col, size_t n) const
{
    const size_t count = get_backlink_count_from(row, origin, origin_col);
    if (n >= count)
        throw LogicError(LogicError::row_index_out_of_range);
    // The count call has already checked the row and found this backlink column, so the lookup
    // cannot give npos.
    const size_t col = m_spec->find_backlink_column(origin.get_index_in_group(), origin_col);
    return static_cast<const BacklinkColumn&>(*m_cols[col]).get_backlink(row, n);
}


// ---- cascades

void Table::link_mark_dirty() noexcept
{
    set_dirty_mark(true);
}

bool Table::cascade_handler_set() const noexcept
{
    Parent* parent = get_parent();
    return parent && parent->cascade_handler();
}

bool Table::removal_needs_cascade() const noexcept
{
    // A handler must hear of removals even in a table without strong links, so its presence alone
    // calls for the cascade path.
    return m_spec->has_strong_link_columns() || cascade_handler_set();
}

void Table::collect_cascade_rows(size_t row, CascadeContext& context)
{
    for (auto& col : m_cols)
        col->collect_cascade_from_row(row, context);
}

void Table::run_cascade(CascadeContext& context)
{
    // The handler runs before any row is removed, so the planned rows can still be read.
    if (context.record_links)
        (*get_parent()->cascade_handler())(context);
    remove_cascade_rows(context);
}

void Table::remove_cascade_rows(const CascadeContext& context)
{
    // From the last planned row back, so that earlier entries keep their rows.
    for (size_t i = context.rows.size(); i-- > 0;) {
        const auto& entry = context.rows[i];
        Table& table = *group_table(entry.first >> 1);
        // Suppose rows 2 and 7 of an eight-row table are planned with bit 0. Removing 2 first
        // would move row 7 into its place and leave entry 7 past the end; going backwards removes
        // both correctly.
        if (entry.first & 1)
            table.remove_row_in_order(entry.second, true);
        else
            table.remove_row_by_move_last(entry.second, true);
    }
}

} // namespace ombix
