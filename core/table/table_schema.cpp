// The table's schema: reading it, changing it through the descriptor, search
// indexes, file-format upgrades and the enumeration of string columns.

#include "core/table/table.hpp"

#include "core/column/column_string_enum.hpp"
#include "core/exceptions.hpp"
#include "core/impl/replication.hpp"
#include "core/table/descriptor.hpp"

namespace ombix {

namespace {

/// Column kinds this build has accessors for.
bool is_supported_type(ColumnType type) noexcept
{
    // Link types are refused here because they need a target table and have their own insertion
    // path. The enumerated string type is refused too, as a column gets it through optimize().
    switch (type) {
        case col_type_Int:
        case col_type_Bool:
        case col_type_OldDateTime:
        case col_type_String:
        case col_type_Binary:
        case col_type_Timestamp:
        case col_type_Float:
        case col_type_Double:
        case col_type_Mixed:
        case col_type_Table:
            return true;
        default:
            return false;
    }
}

} // namespace

// ---- schema reads

DataType Table::get_column_type(size_t col) const
{
    check_column(col);
    // This asks for the public type, since optimize() can change the stored type of a string
    // column.
    return m_spec->get_public_column_type(col);
}

StringData Table::get_column_name(size_t col) const
{
    check_column(col);
    // The result refers to the schema's own storage, so copy it before any schema change.
    return m_spec->get_column_name(col);
}

size_t Table::get_column_index(StringData name) const
{
    return m_spec->get_column_index(name);
}

bool Table::is_nullable(size_t col) const
{
    check_column(col);
    return column_is_nullable(col);
}

bool Table::column_is_nullable(size_t col) const noexcept
{
    // A Link column counts as nullable whatever its attribute says. The index is not checked,
    // which is left to callers such as is_nullable().
    return (m_spec->get_column_attr(col) & col_attr_Nullable) != 0 || m_spec->get_column_type(col) == col_type_Link;
}

bool Table::has_search_index(size_t col) const noexcept
{
    // A degenerate subtable has no accessors, yet its schema may index the column.
    if (!is_root_table())
        return m_spec && col < m_spec->get_public_column_count() && (m_spec->get_column_attr(col) & col_attr_Indexed) != 0;
    // For a root table the accessor answers, not the attribute, and a column without an accessor
    // reports no index.
    if (col >= m_cols.size() || !m_cols[col])
        return false;
    return m_cols[col]->has_search_index();
}

DescriptorRef Table::get_descriptor()
{
    check_attached();
    // A subtable's schema belongs to the column that holds it, so the descriptor comes from the
    // parent table. The call climbs one level at a time until it reaches the root.
    if (!is_root_table()) {
        size_t col = 0;
        Table* parent = get_parent()->owning_table(&col);
        return parent->get_descriptor()->get_subdescriptor(col);
    }
    // The table holds its descriptor weakly: callers share one object while any of them keeps it,
    // and a new one is made after the last lets go.
    if (DescriptorRef desc = m_descriptor.lock())
        return desc;
    DescriptorRef desc = std::make_shared<Descriptor>(Descriptor::PrivateTag{}, *this, *m_spec);
    m_descriptor = desc;
    return desc;
}

ConstDescriptorRef Table::get_descriptor() const
{
    return const_cast<Table*>(this)->get_descriptor();
}


// ---- schema changes through the descriptor

size_t Table::add_column(DataType type, StringData name, bool nullable)
{
    return get_descriptor()->add_column(type, name, nullable);
}

size_t Table::add_column(DataType type, StringData name, DescriptorRef* subdesc, bool nullable)
{
    return get_descriptor()->add_column(type, name, subdesc, nullable);
}

void Table::insert_column(size_t col, DataType type, StringData name, bool nullable)
{
    get_descriptor()->insert_column(col, type, name, nullable);
}

void Table::remove_column(size_t col)
{
    get_descriptor()->remove_column(col);
}

void Table::add_search_index(size_t col)
{
    check_writable();
    // A subtable shares its schema with the others in its column, so an index is added there
    // through the subdescriptor and not through one subtable.
    if (!is_root_table())
        throw LogicError(LogicError::wrong_kind_of_table);
    get_descriptor()->add_search_index(col);
}

void Table::remove_search_index(size_t col)
{
    check_writable();
    if (!is_root_table())
        throw LogicError(LogicError::wrong_kind_of_table);
    get_descriptor()->remove_search_index(col);
}

void Table::do_insert_column(Descriptor& desc, size_t col, DataType type, StringData name, bool nullable)
{
    if (name.size() >= max_column_name_size)
        throw LogicError(LogicError::column_name_too_long);
    const ColumnType column_type = ColumnType(type);
    // Column kinds whose accessors this build does not have are refused before
    // anything changes.
    if (!is_supported_type(column_type))
        throw LogicError(LogicError::illegal_type);
    // A mixed cell holds no null, and a log with a nullable Mixed column is
    // refused by every reader.
    if (column_type == col_type_Mixed && nullable)
        throw LogicError(LogicError::illegal_combination);
    // A root table gets its storage right away. For a subdescriptor the shared schema changes
    // first, and the subtables are then brought in line with it.
    if (desc.is_root()) {
        bump_version();
        insert_root_column(col, column_type, name, nullable);
    }
    else {
        desc.get_spec_for_update().insert_column(col, column_type, name,
                                                  nullable ? col_attr_Nullable : col_attr_None);
        insert_subtable_schema_column(desc, col, column_type, nullable);
    }
    if (Replication* repl = get_repl())
        repl->insert_column(desc, col, type, name, nullptr, nullable);
}

// The schema, the node list and the accessor slots must agree on the columns. The steps that can
// fail on storage come first and are undone on an exception, so m_cols and the shift list are not
// touched by a failed insert.
void Table::insert_root_column(size_t col, ColumnType type, StringData name, bool nullable, Table* link_target)
{
    m_spec->insert_column(col, type, name, nullable ? col_attr_Nullable : col_attr_None);
    const size_t pos = m_spec->get_column_info(col).m_column_ref_ndx;
    NodeRef ref;
    try {
        ref = create_column_storage(type, m_size, nullable, get_alloc());
        try {
            m_columns.insert(pos, int64_t(ref));
        }
        catch (...) {
            // The new tree is not yet reachable from m_columns, so it would leak if it were not
            // freed here.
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
    // The empty slot keeps later accessors lined up with the schema until build_column_accessors()
    // fills it.
    m_cols.insert(m_cols.begin() + col, nullptr);
    m_column_shifts.push_back({col, true});
    // Later columns moved up by one, so the targets of the link columns among them must learn the
    // new numbers.
    adjust_backlink_origin_columns(col, col + 1);
    if (!link_target) {
        build_column_accessors(col);
        return;
    }
    // Pairing finds the target through this index, so it must be stored before the accessor is
    // built.
    m_spec->set_link_target_table_index(col, link_target->get_index_in_group());
    // The mark keeps the new link accessor from pairing before the target has
    // its backlink column; that column's accessor pairs the two.
    link_target->set_dirty_mark(true);
    build_column_accessors(col);
    link_target->set_dirty_mark(false);
    link_target->add_backlink_column(get_index_in_group(), col);
}

void Table::erase_column_via_descriptor(Descriptor& desc, size_t col)
{
    if (!desc.is_root()) {
        // Only the subtables lose a column: the root table keeps its rows.
        if (Replication* repl = get_repl())
            repl->erase_column(desc, col);
        erase_subtable_schema_column(desc, col);
        return;
    }
    // Without named columns a table can hold no rows.
    if (m_spec->get_public_column_count() == 1)
        clear();
    if (Replication* repl = get_repl())
        repl->erase_column(desc, col);
    bump_version();
    remove_root_column(col);
}

void Table::remove_root_column(size_t col)
{
    const ColumnType type = m_spec->get_column_type(col);
    if (type == col_type_Link || type == col_type_LinkList) {
        // The target goes on living through our reference until the accessor goes.
        Table* target = get_link_target_table(col);
        // The target finds its backlink column by this column's index, so it must go before the
        // link column leaves the schema.
        target->drop_backlink_column(get_index_in_group(), col);
    }
    erase_column_nodes(col);
    m_cols.erase(m_cols.begin() + col);
    m_column_shifts.push_back({col, false});
    // What was at col + 1 is now at col. After removing column 2, the backlinks that named column
    // 3 must name 2.
    adjust_backlink_origin_columns(col + 1, col);
    build_column_accessors(col);
}

void Table::erase_column_nodes(size_t col)
{
    // The position and the index flag are read first, because they are gone once the schema drops
    // the column.
    const ColumnSpec::ColumnInfo info = m_spec->get_column_info(col);
    m_spec->erase_column(col);
    const size_t pos = info.m_column_ref_ndx;
    auto free_at = [this](size_t p) {
        const NodeRef ref = NodeRef(m_columns.get(p));
        m_columns.erase(p);
        Array node(get_alloc());
        node.init_from_ref(ref);
        node.destroy_tree();
    };
    free_at(pos);
    // The search index lies right behind its column, and erasing the column's slot moves it down.
    // With the column at 4 and its index at 5, both are freed from position 4.
    if (info.m_has_search_index)
        free_at(pos);
}

void Table::add_search_index_via_descriptor(Descriptor& desc, size_t col)
{
    const ColumnSpec& spec = desc.get_spec();
    if (col >= spec.get_public_column_count())
        throw LogicError(LogicError::column_index_out_of_range);
    // Adding an index that is already there changes nothing and writes nothing to the log.
    if (spec.get_column_attr(col) & col_attr_Indexed)
        return;
    if (desc.is_root())
        create_search_index_of_column(col);
    else
        set_subtable_schema_search_index(desc, col, true);
    if (Replication* repl = get_repl())
        repl->add_search_index(desc, col);
}

void Table::remove_search_index_via_descriptor(Descriptor& desc, size_t col)
{
    const ColumnSpec& spec = desc.get_spec();
    if (col >= spec.get_public_column_count())
        throw LogicError(LogicError::column_index_out_of_range);
    if (!(spec.get_column_attr(col) & col_attr_Indexed))
        return;
    if (desc.is_root())
        drop_search_index_of_column(col);
    else
        set_subtable_schema_search_index(desc, col, false);
    if (Replication* repl = get_repl())
        repl->remove_search_index(desc, col);
}

void Table::create_search_index_of_column(size_t col)
{
    // A table whose columns have not been created yet has no accessors, so they must be made
    // before m_cols[col] is used.
    instantiate_degenerate_columns();
    ColumnBase& column = *m_cols[col];
    if (!column.supports_search_index())
        throw LogicError(LogicError::illegal_combination);
    SearchIndex* index = column.create_search_index();
    if (!index)
        throw LogicError(LogicError::illegal_combination);
    const size_t pos = m_spec->get_column_info(col).m_column_ref_ndx;
    try {
        m_columns.insert(pos + 1, int64_t(index->get_ref()));
    }
    catch (...) {
        // The index nodes are freed while the accessor that knows them still exists, and the
        // column then drops that accessor. The attribute has not been set yet, so the schema needs
        // no undoing.
        index->destroy();
        column.destroy_search_index();
        throw;
    }
    // The index needs its slot as parent, so that a new root ref is written back to m_columns.
    index->set_parent(&m_columns, pos + 1);
    m_spec->set_column_attr(col, m_spec->get_column_attr(col) | col_attr_Indexed);
    bump_version();
    // The column's own slot stayed where it was, but the slots behind it moved up by one, so the
    // accessors from the next column on must be brought up to date.
    build_column_accessors(col + 1);
}

void Table::drop_search_index_of_column(size_t col)
{
    ColumnBase& column = *m_cols[col];
    const size_t pos = m_spec->get_column_info(col).m_column_ref_ndx;
    // The nodes go first, since the index accessor that leads to them is gone after
    // destroy_search_index().
    if (SearchIndex* index = column.get_search_index())
        index->destroy();
    column.destroy_search_index();
    m_columns.erase(pos + 1);
    m_spec->set_column_attr(col, m_spec->get_column_attr(col) & ~col_attr_Indexed);
    bump_version();
    build_column_accessors(col + 1);
}


// ---- file-format upgrades

void Table::repopulate_search_indexes(int old_file_format)
{
    check_writable();
    const size_t n = m_spec->get_public_column_count();
    for (size_t c = 0; c < n; ++c) {
        ColumnBase& column = *m_cols[c];
        SearchIndex* index = column.get_search_index();
        if (!index)
            continue;
        switch (m_spec->get_column_type(c)) {
            case col_type_Int:
            case col_type_Bool:
            case col_type_String:
            case col_type_StringEnum:
                break;
            case col_type_Timestamp:
                // Timestamp indexes are rebuilt only when the old format is 5 or higher. The
                // continue statements here go on to the next column and leave that index as it is.
                if (old_file_format > 4)
                    break;
                continue;
            default:
                continue;
        }
        // The index is emptied first, then filled again row by row from the stored values, so no
        // old entry remains beside a new one.
        index->clear();
        ColumnBase::IndexDataBuffer buffer;
        for (size_t row = 0; row < m_size; ++row)
            index->insert(row, column.get_index_data(row, buffer), 1, true);
    }
}

void Table::convert_olddatetime_columns()
{
    check_writable();
    for (size_t col = 0; col < m_spec->get_public_column_count(); ++col) {
        if (m_spec->get_column_type(col) != col_type_OldDateTime)
            continue;
        const bool nullable = column_is_nullable(col);
        // The name is copied: the schema's names node changes below.
        const StringData stored = m_spec->get_column_name(col);
        const std::string name(stored.data(), stored.size());
        // This is asked before the insertion, after which col names the new column.
        const bool indexed = has_search_index(col);
        insert_column(col, type_Timestamp, name, nullable);
        // The new column takes the old one's place and pushes it up by one: for column 2, the new
        // one is at 2 and the old at 3. Removing the old one restores the numbering, so the loop's
        // bound and its next index still hold. Until then both share a name, so cells are reached
        // by index.
        const size_t old_col = col + 1;
        for (size_t row = 0; row < m_size; ++row) {
            if (nullable && m_cols[old_col]->is_null(row))
                set_null(col, row);
            else
                set_timestamp(col, row, Timestamp(get_int_or_zero(old_col, row), 0));
        }
        if (indexed)
            add_search_index(col);
        // The old column must go last. In a table with a single column, removing it first would
        // make erase_column_via_descriptor() clear the rows.
        remove_column(old_col);
    }
}


// ---- enumerating string columns

void Table::optimize(bool enforce)
{
    check_writable();
    if (!is_root_table())
        return;
    const size_t n = m_spec->get_public_column_count();
    bool changed = false;
    for (size_t col = 0; col < n; ++col) {
        if (m_spec->get_column_type(col) == col_type_String)
            changed |= enumerate_string_column(col, enforce);
    }
    if (changed)
        bump_version();
    // The call is logged even if no column was changed, whereas the version moves only after a
    // change.
    if (Replication* repl = get_repl())
        repl->optimize_table(*this);
}

bool Table::enumerate_string_column(size_t col, bool enforce)
{
    StringColumn& old = static_cast<StringColumn&>(*m_cols[col]);
    NodeRef keys_ref = 0;
    NodeRef key_indexes_ref = 0;
    // On success two new trees exist, the distinct keys and the per-row key indexes, and this
    // function must free them until they are stored. On false the column stays as it is.
    if (!old.auto_enumerate(keys_ref, key_indexes_ref, enforce))
        return false;

    const ColumnSpec::ColumnInfo info = m_spec->get_column_info(col);
    const size_t pos = info.m_column_ref_ndx;
    std::unique_ptr<StringEnumColumn> column;
    try {
        column = std::make_unique<StringEnumColumn>(get_alloc(), key_indexes_ref, keys_ref, column_is_nullable(col),
                                                    col);
    }
    catch (...) {
        // Without an accessor to own them, both trees have to be freed one by one. After this
        // point column->destroy() takes that over.
        for (NodeRef ref : {keys_ref, key_indexes_ref}) {
            Array node(get_alloc());
            node.init_from_ref(ref);
            node.destroy_tree();
        }
        throw;
    }
    ArrayParent* keys_parent = nullptr;
    size_t keys_ndx = 0;
    // The old ref is kept and its nodes stay alive until the end, so a failure in the schema step
    // can return to the old column.
    const int64_t old_ref = m_columns.get(pos);
    try {
        m_columns.set(pos, int64_t(key_indexes_ref));
        try {
            m_spec->upgrade_string_to_enum(col, keys_ref, keys_parent, keys_ndx);
        }
        catch (...) {
            // The slot held this value a moment ago: putting it back needs no
            // allocation.
            m_columns.set(pos, old_ref);
            throw;
        }
    }
    catch (...) {
        column->destroy();
        throw;
    }
    // Key lists are stored in column order, so a new one moves those of later enumerated columns
    // up by one. If columns 1 and 5 are enumerated and column 3 follows, the keys of 5 go from
    // place 1 to 2, while those of 1 stay.
    for (size_t c = col + 1; c < m_cols.size(); ++c) {
        if (m_spec->get_column_type(c) == col_type_StringEnum)
            static_cast<StringEnumColumn&>(*m_cols[c]).adjust_keys_ndx_in_parent(1);
    }
    column->set_parent(&m_columns, pos);
    column->get_keys().set_parent(keys_parent, keys_ndx);
    if (info.m_has_search_index)
        column->install_search_index(old.release_search_index());
    old.destroy();
    // This assignment deletes the old accessor, so the reference old must not be used afterwards.
    m_cols[col] = std::move(column);
    return true;
}

} // namespace ombix
