// The subtable side of tables: attaching subtables to their cells, giving a
// degenerate subtable its nodes, reaching subtables (shared-schema and mixed
// cells), schema changes through a subdescriptor, and re-reading subtables after
// the nodes changed.

#include "core/table/table.hpp"

#include "core/column/index_string.hpp"
#include "core/exceptions.hpp"
#include "core/table/column_mixed.hpp"
#include "core/table/column_table.hpp"
#include "core/table/descriptor.hpp"

#include <limits>
#include <memory>
#include <stdexcept>

namespace ombix {

namespace {

/// Inserts `ref` at `pos` of `node`, freeing it when that fails.
void insert_owned_ref(Array& node, size_t pos, NodeRef ref)
{
    // Until the insert succeeds no node refers to `ref`, so nobody else would free it. Afterwards
    // `node` owns it, and callers must not free it themselves.
    try {
        node.insert(pos, int64_t(ref));
    }
    catch (...) {
        Array::destroy_deep(ref, node.get_alloc());
        throw;
    }
}

// Consulted before an index is added through a subdescriptor; a type not listed here is refused
// there.
bool type_supports_search_index(ColumnType type) noexcept
{
    switch (type) {
        case col_type_Int:
        case col_type_Bool:
        case col_type_OldDateTime:
        case col_type_String:
        case col_type_StringEnum:
        case col_type_Timestamp:
            return true;
        default:
            return false;
    }
}

} // namespace


/// Gives every subtable of the schema the column the schema just gained.
class Table::InsertSubtableColumns final : public Table::SubtableUpdater {
public:
    InsertSubtableColumns(size_t col, ColumnType type, bool nullable) noexcept
        : m_col(col)
        , m_type(type)
        , m_nullable(nullable)
    {
    }

    void change_nodes(SubtableColumn& column, Array& columns) override
    {
        const ColumnSpec& spec = *column.shared_subtable_spec();
        // Indexed columns before the new one have their index refs in between.
        const size_t pos = spec.get_column_ndx_in_parent(m_col);
        // The new storage must start with as many rows as its sibling columns. The count is taken
        // before the insert, while slot 0 still belongs to an old column.
        const NodeRef ref = create_column_storage(m_type, row_count(spec, columns), m_nullable, columns.get_alloc());
        insert_owned_ref(columns, pos, ref);
    }

    void change_accessor(Table& table) override
    {
        // A degenerate subtable has no list of accessors to shift; it takes up the new schema when
        // it is instantiated.
        if (!table.m_columns.is_attached())
            return;
        // Opening an empty slot brings `m_cols` back in step with the schema, which already lists
        // the column. The rebuild starts at `m_col` because the columns before it keep their
        // places.
        table.m_cols.insert(table.m_cols.begin() + std::ptrdiff_t(m_col), nullptr);
        table.m_column_shifts.push_back({m_col, true});
        table.build_column_accessors(m_col);
        table.bump_version(false);
    }

private:
    const size_t m_col;
    const ColumnType m_type;
    const bool m_nullable;

    /// The subtable's rows, from the first column it has nodes for: the schema
    /// already lists the new column, the nodes do not yet.
    size_t row_count(const ColumnSpec& spec, const Array& columns) const
    {
        // When the new column is number 0, the first old column is number 1 in the schema but
        // still has its ref in slot 0. Otherwise column 0 is itself old. Either way slot 0 is the
        // one to measure, and only the type and nullability come from `first`.
        const size_t first = m_col == 0 ? 1 : 0;
        // With no other column there is nothing to measure, so the new storage starts with 0 rows.
        if (columns.is_empty() || spec.get_column_count() <= first)
            return 0;
        const bool nullable = (spec.get_column_attr(first) & col_attr_Nullable) != 0;
        return ColumnBase::get_size_from_type_and_ref(spec.get_column_type(first), NodeRef(columns.get(0)),
                                                      columns.get_alloc(), nullable);
    }
};

/// Takes the column the schema just lost out of every subtable that shares it.
class Table::EraseSubtableColumns final : public Table::SubtableUpdater {
public:
    /// `info` is where the column's refs were, read before the schema lost it.
    EraseSubtableColumns(size_t col, ColumnSpec::ColumnInfo info) noexcept
        : m_col(col)
        , m_info(info)
    {
    }

    void change_nodes(SubtableColumn&, Array& columns) override
    {
        // The position comes from the saved info, because the schema no longer lists the column.
        const size_t pos = m_info.m_column_ref_ndx;
        // An indexed column owns two neighbouring refs. Both are taken from the same position:
        // with `pos` 3, erasing slot 3 moves the index from slot 4 to slot 3.
        for (int n = m_info.m_has_search_index ? 2 : 1; n > 0; --n) {
            // The ref is read before its slot goes, and the tree is freed only after that, so the
            // node never refers to freed storage.
            const NodeRef ref = NodeRef(columns.get(pos));
            columns.erase(pos);
            Array::destroy_deep(ref, columns.get_alloc());
        }
    }

    void change_accessor(Table& table) override
    {
        if (!table.m_columns.is_attached())
            return;
        // Accessors after the removed one slide down by one, so they are rebuilt from `m_col` on
        // to match their new positions.
        table.m_cols.erase(table.m_cols.begin() + std::ptrdiff_t(m_col));
        table.m_column_shifts.push_back({m_col, false});
        table.build_column_accessors(m_col);
        table.bump_version(false);
    }

private:
    const size_t m_col;
    const ColumnSpec::ColumnInfo m_info;
};


// ---- attaching

void Table::init_subtable(ColumnSpec* spec, Parent* parent, size_t row)
{
    m_table_version = 0;
    m_rows_stamp = next_change_stamp();
    m_dirty_mark = false;
    // The schema belongs to the parent column and is shared, so the table keeps only a plain
    // pointer and owns none.
    m_owned_spec.reset();
    m_spec = spec;
    m_columns.set_parent(parent, row);
    m_cols.clear();
    // A ref of 0 marks a degenerate subtable: `m_cols` stays empty and no nodes are read until
    // `instantiate_degenerate_columns` makes them.
    if (const NodeRef ref = parent->get_child_ref(row)) {
        m_columns.init_from_ref(ref);
        check_columns_node();
        m_cols.resize(m_spec->get_column_count());
    }
    build_column_accessors(0);
}

// Builds the whole node tree aside and hands it to the parent in one step, so a failure leaves the
// table degenerate as before. It does nothing when nodes exist already or there is no parent to
// store the ref.
void Table::instantiate_degenerate_columns()
{
    if (m_columns.is_attached() || !m_columns.get_parent())
        return;
    Allocator& alloc = get_alloc();
    Array columns(alloc);
    columns.create(Array::NodeType::has_refs);
    const size_t n = m_spec->get_column_count();
    try {
        for (size_t c = 0; c < n; ++c) {
            const int attr = m_spec->get_column_attr(c);
            const ColumnType type = m_spec->get_column_type(c);
            // Each column's ref is followed directly by its index ref, if it has one. Two columns
            // with the first indexed give three refs but two accessors, and the schema updaters
            // count on this order.
            insert_owned_ref(columns, columns.size(),
                             create_column_storage(type, 0, (attr & col_attr_Nullable) != 0, alloc));
            if (attr & col_attr_Indexed)
                insert_owned_ref(columns, columns.size(), SearchIndex::create_empty(alloc));
        }
        // The last step that may throw inside the block. Once it returns, the parent cell owns the
        // tree, so the cleanup below must no longer run.
        m_columns.get_parent()->update_child_ref(m_columns.get_ndx_in_parent(), columns.get_ref());
    }
    catch (...) {
        // Frees what was already inserted; a ref whose insert failed has been freed by
        // `insert_owned_ref`.
        columns.destroy_tree();
        throw;
    }
    m_columns.init_from_ref(columns.get_ref());
    m_cols.clear();
    m_cols.resize(n);
    build_column_accessors(0);
}

// Changes the accessor alone and leaves the parent's cell as it is.
void Table::make_degenerate() noexcept
{
    m_cols.clear();
    // Parent and position are saved because the fresh array has neither, and a later instantiation
    // needs both to store its ref.
    ArrayParent* parent = m_columns.get_parent();
    const size_t ndx = m_columns.get_ndx_in_parent();
    m_columns = Array(get_alloc());
    m_columns.set_parent(parent, ndx);
}


// ---- reaching subtables

TableRef Table::get_subtable(size_t col, size_t row)
{
    check_cell(col, row);
    switch (m_spec->get_column_type(col)) {
        case col_type_Table:
            return static_cast<SubtableColumn&>(*m_cols[col]).get_subtable_tableref(row);
        case col_type_Mixed: {
            MixedColumn& column = static_cast<MixedColumn&>(*m_cols[col]);
            // A mixed cell holding some other kind of value gives an empty reference, just as a
            // column without subtables does.
            if (column.get_stored_type(row) != MixedStoredType::table)
                return TableRef();
            return column.get_data_column().get_subtable_tableref(row);
        }
        default:
            return TableRef();
    }
}

// Reads the size from the nodes, so no subtable accessor is created for it.
size_t Table::get_subtable_size(size_t col, size_t row) const
{
    check_cell(col, row);
    switch (m_spec->get_column_type(col)) {
        case col_type_Table:
            return static_cast<const SubtableColumn&>(*m_cols[col]).get_subtable_size(row);
        case col_type_Mixed: {
            const MixedColumn& column = static_cast<const MixedColumn&>(*m_cols[col]);
            if (column.get_stored_type(row) != MixedStoredType::table)
                return 0;
            // A subtable in a mixed cell carries its own schema, so its top node holds one ref for
            // the spec and one for the columns, and the size needs both.
            const char* top = get_alloc().translate(column.get_subtable_ref(row));
            // Both slots are read next, so the node must hold refs and be long enough to include
            // the columns slot.
            if (!NodeHeader::get_has_refs(top) || NodeHeader::get_size(top) <= table_slot::columns)
                get_alloc().report_damage("Bad table node");
            return get_size_from_ref(NodeRef(Array::get_from_header(top, table_slot::spec)),
                                     NodeRef(Array::get_from_header(top, table_slot::columns)), get_alloc());
        }
        default:
            return 0;
    }
}

DescriptorRef Table::get_subdescriptor(size_t col)
{
    return get_descriptor()->get_subdescriptor(col);
}

// Looks up an accessor that already exists and never makes one; an empty result means none is
// cached.
TableRef Table::cached_subtable_accessor(size_t col, size_t row) const noexcept
{
    if (!m_columns.is_attached() || col >= m_cols.size() || !m_cols[col])
        return TableRef();
    Table* table = m_cols[col]->get_subtable_accessor(row);
    // The reference takes its own count before the column's is given back, so the count cannot
    // touch zero in between. From 1, the lookup makes it 2, the reference 3, and the release 2.
    TableRef ref(table);
    if (table)
        table->unbind_ref(); // the column counted one for us
    return ref;
}

void Table::drop_cached_subtable_accessor(size_t col, size_t row) noexcept
{
    if (m_columns.is_attached() && col < m_cols.size() && m_cols[col])
        m_cols[col]->discard_subtable_accessor(row);
}


// ---- schema changes through a subdescriptor

void Table::insert_subtable_schema_column(Descriptor& desc, size_t col, ColumnType type, bool nullable)
{
    // Without rows there are no subtables to change, and the schema already lists the new column
    // by the time this is called.
    if (m_size == 0)
        return;
    get_alloc().bump_content_version();
    InsertSubtableColumns updater(col, type, nullable);
    apply_to_subtables(desc, updater);
}

void Table::erase_subtable_schema_column(Descriptor& desc, size_t col)
{
    ColumnSpec& spec = desc.get_spec_for_update();
    // Must be read before the erase, which takes away the record of where the column's refs sit.
    const ColumnSpec::ColumnInfo info = spec.get_column_info(col);
    // Stands before the test for rows because the schema loses the column even when no subtable
    // exists.
    spec.erase_column(col);
    if (m_size == 0)
        return;
    get_alloc().bump_content_version();
    EraseSubtableColumns updater(col, info);
    apply_to_subtables(desc, updater);
}

void Table::apply_to_subtables(const Descriptor& desc, SubtableUpdater& updater)
{
    size_t stack_buf[8];
    std::unique_ptr<size_t[]> heap_buf;
    size_t* buf = stack_buf;
    size_t size = 8;
    const size_t* begin;
    // Retries with a doubled buffer until the path fits, moving from the stack to the heap after 8
    // levels: a path of 10 fails at 8 and fits at 16. Nothing is copied over, as each try records
    // the path anew. The path ends at the buffer's end, so it runs from `begin` to `buf + size`.
    while (!(begin = desc.record_subdescriptor_path(buf, buf + size))) {
        // Tested before doubling, so the multiplication cannot overflow.
        if (size > size_t(std::numeric_limits<int64_t>::max()) / 2)
            throw std::runtime_error("Too many subdescriptor nesting levels");
        size *= 2;
        heap_buf = std::make_unique<size_t[]>(size);
        buf = heap_buf.get();
    }
    update_subtables(begin, buf + size, updater);
}

// The path must hold at least one column. For {2, 0} this level walks the subtables in column 2,
// and each of those runs the updater on the subtables in its own column 0.
void Table::update_subtables(const size_t* begin, const size_t* end, SubtableUpdater& updater)
{
    if (m_size == 0)
        return;
    const size_t col = *begin;
    SubtableColumn& column = static_cast<SubtableColumn&>(*m_cols[col]);
    const bool at_end = begin + 1 == end;
    for (size_t row = 0; row < m_size; ++row) {
        TableRef subtable = cached_subtable_accessor(col, row);
        // Done before degenerate cells are skipped, so that a cached accessor without nodes also
        // points to the current shared schema.
        if (subtable)
            subtable->m_spec = column.shared_subtable_spec();
        const NodeRef ref = NodeRef(column.get(row));
        if (ref == 0)
            continue; // a degenerate subtable follows its schema when instantiated
        if (!at_end) {
            // A level in between needs an accessor to recurse through, so one is made if none is
            // cached.
            if (!subtable)
                subtable = column.get_subtable_tableref(row);
            subtable->update_subtables(begin + 1, end, updater);
        }
        else if (subtable) {
            // Works on the accessor's own array, so it sees any change to the node. Nodes come
            // first because the accessors are rebuilt from them.
            updater.change_nodes(column, subtable->m_columns);
            updater.change_accessor(*subtable);
        }
        else {
            Array columns(get_alloc());
            // Without an accessor a temporary array does the work. It needs the cell as its parent
            // so that a new ref, should the node move, is stored back there.
            columns.set_parent(&column, row);
            columns.init_from_ref(ref);
            updater.change_nodes(column, columns);
        }
    }
}

void Table::set_subtable_schema_search_index(Descriptor& desc, size_t col, bool add)
{
    // Room for one column only: a subtable nested deeper has a longer path, which does not fit and
    // is refused.
    size_t buf[1];
    if (!desc.record_subdescriptor_path(buf, buf + 1))
        throw LogicError(LogicError::subtable_of_subtable_index);
    ColumnSpec& spec = desc.get_spec_for_update();
    // Checked before the loop, so an unsuitable type is refused before any subtable has changed.
    if (add && !type_supports_search_index(spec.get_column_type(col)))
        throw LogicError(LogicError::illegal_combination);
    const size_t parent_col = buf[0];
    const int attr = spec.get_column_attr(col);
    for (size_t row = 0; row < m_size; ++row) {
        TableRef subtable = get_subtable(parent_col, row);
        if (!subtable->is_attached())
            throw LogicError(LogicError::detached_accessor);
        // Nothing to index yet: instantiation creates the index from the schema attribute set at
        // the end.
        if (subtable->is_degenerate())
            continue;
        if (add)
            subtable->create_search_index_of_column(col);
        else
            subtable->drop_search_index_of_column(col);
        // The schema is shared: the next subtable starts from where this one did.
        spec.set_column_attr(col, attr);
    }
    // Written once after the loop, so the attribute is also right when there are no rows or all
    // subtables are degenerate. The other attribute bits are kept.
    spec.set_column_attr(col, add ? attr | col_attr_Indexed : attr & ~col_attr_Indexed);
}


// ---- re-reading subtables

void Table::update_accessors(const size_t* begin, const size_t* end, AccessorUpdater& updater)
{
    // The path runs out at the table the change is meant for; the tables on the way there get
    // `apply_to_ancestor` before the descent goes on.
    if (begin == end) {
        updater.apply_to_target(*this);
        return;
    }
    updater.apply_to_ancestor(*this);
    const size_t col = *begin;
    // A column without an accessor has no subtable accessors beneath it, so the descent may end
    // here.
    if (col < m_cols.size() && m_cols[col]) {
        if (auto* column = dynamic_cast<SubtableColumnBase*>(m_cols[col].get()))
            column->update_subtable_accessors(begin + 1, end, updater);
    }
}

void Table::refresh_spec_from_parent()
{
    // A root table keeps its own schema; a subtable takes it from the parent column, and this
    // happens before its own subtables are visited.
    if (!is_root_table() && m_columns.get_parent())
        m_spec = get_parent()->shared_subtable_spec();
    // Subspec accessors are rebuilt along with the schema that owns them.
    for (auto& col : m_cols) {
        if (auto* column = dynamic_cast<SubtableColumn*>(col.get()))
            column->for_each_subtable([](Table& t) { t.refresh_spec_from_parent(); });
    }
}

void Table::refresh_subtable_accessor_tree()
{
    Parent* parent = get_parent();
    // Comes first because the column count compared below has to be that of the current schema.
    m_spec = parent->shared_subtable_spec();
    if (const NodeRef ref = parent->get_child_ref(m_columns.get_ndx_in_parent())) {
        // A column count that no longer matches means accessors for columns that
        // are gone: they are all made anew.
        if (!m_columns.is_attached() || m_cols.size() != m_spec->get_column_count()) {
            m_cols.clear();
            m_cols.resize(m_spec->get_column_count());
        }
        m_columns.init_from_ref(ref);
    }
    else if (m_columns.is_attached()) {
        // The cell has lost its nodes while the accessor still holds some, so the accessor must
        // let go of them.
        make_degenerate();
    }
    build_column_accessors(0);
    // Cleared last, once the schema, nodes and column accessors have all been read again.
    m_dirty_mark = false;
}

void Table::update_subtable_from_parent(uint64_t old_baseline)
{
    m_spec = get_parent()->shared_subtable_spec();
    if (is_degenerate())
        return;
    // The columns are visited only when this reports true; otherwise the whole subtree beneath is
    // left as it is.
    if (m_columns.refresh_from_parent(old_baseline)) {
        for (auto& col : m_cols)
            if (col)
                col->update_from_parent(old_baseline);
    }
}

} // namespace ombix
