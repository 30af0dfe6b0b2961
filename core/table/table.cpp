/*
 * Keeps a table's column trees, the accessors and views that point at its rows, the transaction
 * log and the version stamps in step. init_from_ref reads the schema and columns nodes under the
 * top node, and build_column_accessors makes or refreshes the column accessors and takes the row
 * count from the first. A row operation checks its arguments, changes the columns one by one,
 * adjusts the registered row accessors and logs the change for the views, both under
 * m_accessor_mutex, and takes new stamps. Removals may first gather further rows through links.
 * The end of the code passes a new version on to related tables.
 */
#include "core/table/table.hpp"

#include "core/array/array_integer.hpp"
#include "core/column/column_basic.hpp"
#include "core/column/column_string_enum.hpp"
#include "core/exceptions.hpp"
#include "core/impl/replication.hpp"
#include "core/table/column_backlink.hpp"
#include "core/table/column_link.hpp"
#include "core/table/column_linklist.hpp"
#include "core/table/column_mixed.hpp"
#include "core/table/descriptor.hpp"
#include "core/table/row.hpp"
#include "core/util/assert.hpp"
#include "core/util/format.hpp"
#include "core/util/process_id.hpp"

#include <algorithm>

namespace ombix {

namespace {

using FloatColumn = Column<float>;
using DoubleColumn = Column<double>;

[[noreturn]] void throw_logic(LogicError::ErrorKind kind)
{
    throw LogicError(kind);
}

// These three types share one storage, IntegerColumn or, when nullable, IntNullColumn.
bool is_int_type(ColumnType type) noexcept
{
    return type == col_type_Int || type == col_type_Bool || type == col_type_OldDateTime;
}

/// Integer leaves of `count` copies of `value`.
class IntLeafMaker final : public ColumnBase::CreateHandler {
public:
    IntLeafMaker(Allocator& alloc, Array::NodeType type) noexcept
        : m_alloc(alloc)
        , m_type(type)
    {
    }
    NodeRef create_leaf(size_t count) override
    {
        return Array::create_node(m_type, false, NodeHeader::WidthType::bit_count, count, 0, m_alloc).m_ref;
    }

private:
    // Held by reference, so a maker must not outlive the allocator; create_column_storage makes
    // one on the stack for a single call.
    Allocator& m_alloc;
    Array::NodeType m_type;
};

/// Nullable-integer leaves of `count` nulls.
class IntNullLeafMaker final : public ColumnBase::CreateHandler {
public:
    explicit IntNullLeafMaker(Allocator& alloc) noexcept
        : m_alloc(alloc)
    {
    }
    NodeRef create_leaf(size_t count) override
    {
        return ArrayIntNull::create_node(Array::NodeType::plain, false, count, util::none, m_alloc).m_ref;
    }

private:
    Allocator& m_alloc;
};

} // namespace


// ---- Parent defaults

StringData Table::Parent::name_of_child(size_t) const
{
    return StringData("", 0);
}

// A null answer marks a parent that is not a group. get_index_in_group then gives npos, and
// get_parent_row_index takes the index in the parent for a row.
Group* Table::Parent::owning_group() noexcept
{
    return nullptr;
}

Table* Table::Parent::table_at(size_t)
{
    return nullptr;
}

const std::function<void(const CascadeContext&)>* Table::Parent::cascade_handler() const noexcept
{
    return nullptr;
}

Table* Table::Parent::owning_table(size_t*) noexcept
{
    return nullptr;
}

ColumnSpec* Table::Parent::shared_subtable_spec()
{
    return nullptr;
}

void Table::Parent::forget_child_accessor(Table*) noexcept {}

// Returning `begin` unmoved adds nothing to the path, so log_record_path ends with the index the
// table wrote itself.
size_t* Table::Parent::write_subtable_path(size_t* begin, size_t*) const noexcept
{
    return begin;
}

// Without a lock, unbind_ref drops references by the atomic count alone.
std::recursive_mutex* Table::Parent::accessor_lifetime_lock() noexcept
{
    return nullptr;
}


// ---- creation and attaching

Table::Table(Allocator& alloc) noexcept
    : m_top(alloc)
    , m_columns(alloc)
    , m_session_process(alloc.session_process())
    , m_home_process(m_session_process != 0 ? m_session_process : util::current_process_id())
{
}

// Serves both a table deleted by its last reference and one owned by a scope. The ties to
// replication, schema and parent are cut first; what follows concerns a free-standing table, whose
// nodes have no other owner.
Table::~Table() noexcept
{
    if (is_attached()) {
        if (Replication* repl = get_repl())
            repl->on_table_destroyed(*this);
        if (m_owned_spec)
            m_owned_spec->detach();
        if (Parent* parent = get_parent())
            parent->forget_child_accessor(this);
    }
    // A free-standing table owns its nodes, attached or detached.
    const bool free_standing = m_top.is_attached() && !m_top.get_parent();
    if (free_standing && m_ref_count.load(std::memory_order_acquire) != 0) {
        // Owned by a scope while row accessors or views still hold references:
        // they are detached. The extra reference keeps their releases from
        // deleting this table a second time.
        bind_ref();
        detach_row_accessors();
        detach_views();
        for (auto& col : m_cols)
            if (col)
                col->discard_child_accessors();
    }
    // The column accessors refer to the nodes, so they go before free_nodes destroys the tree.
    m_cols.clear();
    if (free_standing)
        free_nodes();
}

void Table::free_nodes() noexcept
{
    // The schema and columns nodes hang under the top node, so destroying from there takes them
    // along.
    if (m_top.is_attached())
        m_top.destroy_tree();
    m_columns.set_parent(nullptr, 0);
}

TableRef Table::create(Allocator& alloc)
{
    NodeRef ref = make_empty_table_nodes(alloc);
    std::unique_ptr<Table> table;
    try {
        table = std::make_unique<Table>(alloc);
        table->init_from_ref(ref, nullptr, 0);
    }
    catch (...) {
        Array top(alloc);
        top.init_from_ref(ref);
        top.destroy_tree();
        throw;
    }
    // The reference takes the table over from the unique_ptr, and from here on the count in
    // unbind_ref decides when it is deleted.
    return TableRef(table.release());
}

// Builds the smallest valid table: a top node that refers to an empty schema and an empty columns
// node. The caller gets the bare ref and owns the tree.
NodeRef Table::make_empty_table_nodes(Allocator& alloc)
{
    Array top(alloc);
    top.create(Array::NodeType::has_refs);
    try {
        NodeHandle spec = ColumnSpec::create_empty_spec(alloc);
        top.insert(table_slot::spec, int64_t(spec.m_ref));
        NodeHandle columns = Array::create_node(Array::NodeType::has_refs, false, NodeHeader::WidthType::bit_count,
                                                0, 0, alloc);
        // Until the insert succeeds nothing refers to the columns node, so destroying the top
        // would miss it and it has to be freed by itself.
        try {
            top.insert(table_slot::columns, int64_t(columns.m_ref));
        }
        catch (...) {
            alloc.free(columns.m_ref, columns.m_addr);
            throw;
        }
    }
    catch (...) {
        top.destroy_tree();
        throw;
    }
    return top.get_ref();
}

size_t Table::get_size_from_ref(NodeRef spec_ref, NodeRef columns_ref, Allocator& alloc)
{
    // Read straight from the file's nodes, without accessors: each element is
    // checked to be there before it is read.
    auto element = [&alloc](const char* header, size_t ndx) {
        // The index is checked against the size in the node's own header, since get_from_header is
        // handed nothing else to bound it.
        if (ndx >= NodeHeader::get_size(header))
            alloc.report_damage("Bad table node");
        return Array::get_from_header(header, ndx);
    };
    const char* spec_header = alloc.translate(spec_ref);
    const char* types_header = alloc.translate(NodeRef(element(spec_header, 0)));
    // Without columns there is nothing that could hold a row count, so the table has no rows.
    if (NodeHeader::get_size(types_header) == 0)
        return 0;
    const ColumnType type = ColumnType(Array::get_from_header(types_header, 0));
    const char* attr_header = alloc.translate(NodeRef(element(spec_header, 2)));
    const bool nullable = (element(attr_header, 0) & col_attr_Nullable) != 0;
    // The first column stands for the whole table here; build_column_accessors is where the counts
    // of the others are compared with it.
    const NodeRef first = NodeRef(element(alloc.translate(columns_ref), 0));
    return ColumnBase::get_size_from_type_and_ref(type, first, alloc, nullable);
}

// Attaches from the top down, as the refs of the schema and of the columns node are read out of
// the top node. With `skip_column_accessors` the slots in m_cols stay null and m_size is not set,
// so build_column_accessors(0) has to follow before rows are used.
void Table::init_from_ref(NodeRef top_ref, Parent* parent, size_t ndx_in_parent, bool skip_column_accessors)
{
    m_table_version = 0;
    // The version restarts at 0, but the stamp is a new one, so a reader that kept a stamp from an
    // earlier attachment sees a difference.
    m_rows_stamp = next_change_stamp();
    m_dirty_mark = false;
    m_top.set_parent(parent, ndx_in_parent);
    m_top.init_from_ref(top_ref);
    // Both slots must exist before they are read below.
    if (!m_top.has_refs() || m_top.size() <= table_slot::columns)
        get_alloc().report_damage("Bad table node");

    auto spec = std::make_unique<ColumnSpec>(get_alloc(), !parent || !parent->owning_group());
    spec->set_parent(&m_top, table_slot::spec);
    spec->init_from_ref(NodeRef(m_top.get(table_slot::spec)));
    m_owned_spec = std::move(spec);
    m_spec = m_owned_spec.get();

    m_columns.set_parent(&m_top, table_slot::columns);
    m_columns.init_from_ref(NodeRef(m_top.get(table_slot::columns)));
    check_columns_node();

    m_cols.clear();
    m_cols.resize(m_spec->get_column_count());
    if (!skip_column_accessors)
        build_column_accessors(0);
}

// The columns node holds a ref (never 0, so at least 8 bits wide) per column
// and per search index. Checking the width first keeps a damaged node of
// width 0 that claims millions of elements in 8 bytes from sizing the
// accessors.
void Table::check_columns_node() const
{
    // The schema's position for the column after the last one is the number of slots expected.
    // With three columns, the second of them indexed, the columns sit at 0, 1 and 3, the index at
    // 2, and the node must hold 4 refs.
    if (!m_columns.has_refs() || (m_columns.size() != 0 && m_columns.get_width() < 8) ||
        m_columns.size() != m_spec->get_column_ndx_in_parent(m_spec->get_column_count()))
        get_alloc().report_damage("Table whose columns disagree with its schema");
}

void Table::build_column_accessors(size_t first)
{
    // A new accessor may have no stamp slot yet.
    if (m_column_stamps.size() < m_cols.size())
        m_value_stamp_limit = 0;
    // `pos` counts slots in the columns node, not columns: it moves on by 2 past an indexed
    // column, whose index ref sits right behind it.
    size_t pos = m_spec->get_column_ndx_in_parent(first);
    const size_t n = m_cols.size();
    for (size_t c = first; c < n; ++c) {
        const bool indexed = (m_spec->get_column_attr(c) & col_attr_Indexed) != 0;
        std::unique_ptr<ColumnBase>& col = m_cols[c];
        const ColumnType type = m_spec->get_column_type(c);
        // Optimising (here or in another session) turns a string column into an
        // enumerated one: such an accessor is made anew.
        if (col && (type == col_type_String || type == col_type_StringEnum) &&
            (dynamic_cast<StringEnumColumn*>(col.get()) != nullptr) != (type == col_type_StringEnum))
            col.reset();
        if (col) {
            // An accessor that is kept may still hold an index that the schema no longer lists.
            if (!indexed)
                col->destroy_search_index();
            // Adding or removing an earlier column or index shifts the slots, so a kept accessor
            // learns its new position before it is refreshed from there.
            col->set_ndx_in_parent(pos);
            col->refresh_accessor_tree(c, *m_spec);
        }
        else {
            col = make_column_accessor(type, c, pos);
            pair_new_link_accessor(c);
        }
        // Covers new accessors as well as kept ones whose column has gained an index since.
        if (indexed && !col->has_search_index())
            col->set_search_index_ref(NodeRef(m_columns.get(pos + 1)), &m_columns, pos + 1);
        pos += indexed ? 2 : 1;
    }
    if (m_cols.empty()) {
        // A table without columns has no rows, so no row accessor can stay valid.
        detach_row_accessors();
        m_size = 0;
    }
    else {
        // Column 0 sets the row count even when only later columns were rebuilt. The loop then
        // holds the rebuilt ones to it, starting at 1 since comparing column 0 with itself tells
        // nothing.
        m_size = m_cols[0]->size();
        for (size_t c = std::max<size_t>(first, 1); c < n; ++c) {
            if (m_cols[c]->size() != m_size)
                get_alloc().report_damage("Columns of a table with different row counts");
        }
    }
}

// Makes the accessor for the tree found at `ndx_in_parent` and ties it to that slot of m_columns.
// It is not stored in m_cols; that is left to the caller.
std::unique_ptr<ColumnBase> Table::make_column_accessor(ColumnType type, size_t col, size_t ndx_in_parent)
{
    const NodeRef ref = NodeRef(m_columns.get(ndx_in_parent));
    const bool nullable = column_is_nullable(col);
    // The value columns below are this table's only accessors of their trees,
    // so a change of one keeps the cursors of the others.
    auto own = [](auto column) {
        column->count_own_changes();
        return column;
    };
    std::unique_ptr<ColumnBase> column;
    switch (type) {
        case col_type_Int:
        case col_type_Bool:
        case col_type_OldDateTime:
            if (nullable)
                column = own(std::make_unique<IntNullColumn>(get_alloc(), ref));
            else
                column = own(std::make_unique<IntegerColumn>(get_alloc(), ref));
            break;
        case col_type_String:
            column = own(std::make_unique<StringColumn>(get_alloc(), ref, nullable, col));
            break;
        case col_type_StringEnum: {
            ArrayParent* keys_parent = nullptr;
            size_t keys_ndx = 0;
            // The distinct strings of an enumerated column are kept under the schema, apart from
            // the column's own tree. The keys therefore get a parent slot of their own, while the
            // one set at the end of this method concerns the cells.
            const NodeRef keys_ref = m_spec->get_enumkeys_ref(col, &keys_parent, &keys_ndx);
            auto enum_column = std::make_unique<StringEnumColumn>(get_alloc(), ref, keys_ref, nullable, col);
            enum_column->get_keys().set_parent(keys_parent, keys_ndx);
            column = std::move(enum_column);
            break;
        }
        case col_type_Mixed:
            column = std::make_unique<MixedColumn>(get_alloc(), ref, this, col);
            break;
        case col_type_Table:
            column = std::make_unique<SubtableColumn>(get_alloc(), ref, this, col);
            break;
        case col_type_Binary:
            column = std::make_unique<BinaryColumn>(get_alloc(), ref, nullable, col);
            break;
        case col_type_Timestamp:
            column = std::make_unique<TimestampColumn>(nullable, get_alloc(), ref, col);
            break;
        case col_type_Float:
            column = own(std::make_unique<FloatColumn>(get_alloc(), ref, col));
            break;
        case col_type_Double:
            column = own(std::make_unique<DoubleColumn>(get_alloc(), ref, col));
            break;
        case col_type_Link:
        case col_type_LinkList: {
            std::unique_ptr<LinkColumnBase> link;
            if (type == col_type_Link)
                link = std::make_unique<LinkColumn>(get_alloc(), ref, this, col);
            else
                link = std::make_unique<LinkListColumn>(get_alloc(), ref, this, col);
            // The schema stores the strong case as a flag, so a column without that flag is weak.
            link->set_weak_links((m_spec->get_column_attr(col) & col_attr_StrongLinks) == 0);
            column = std::move(link);
            break;
        }
        case col_type_BackLink:
            column = std::make_unique<BacklinkColumn>(get_alloc(), ref, col);
            break;
        default:
            // Every column kind the format defines is handled above.
            get_alloc().report_damage("Unknown column type " + util::to_string(int(type)));
    }
    column->set_column_index(col);
    column->set_parent(&m_columns, ndx_in_parent);
    return column;
}

// Allocates a tree for `num_rows` rows with default values and returns its ref, which nothing
// refers to yet; linking it into a table is up to the caller.
NodeRef Table::create_column_storage(ColumnType type, size_t num_rows, bool nullable, Allocator& alloc)
{
    switch (type) {
        case col_type_Int:
        case col_type_Bool:
        case col_type_OldDateTime:
            if (nullable) {
                IntNullLeafMaker maker(alloc);
                return ColumnBase::create(alloc, num_rows, maker);
            }
            else {
                IntLeafMaker maker(alloc, Array::NodeType::plain);
                return ColumnBase::create(alloc, num_rows, maker);
            }
        case col_type_String:
            return StringColumn::create(alloc, num_rows);
        case col_type_Binary:
            return BinaryColumn::create(alloc, num_rows, nullable);
        case col_type_Timestamp:
            return TimestampColumn::create(alloc, num_rows, nullable);
        case col_type_Float:
            // A null float is a particular value in the same leaf, not a separate kind of leaf as
            // for integers, so a nullable column is simply filled with that value.
            return FloatColumn::create(alloc, num_rows, nullable ? FloatColumn::null_value() : 0.0f);
        case col_type_Double:
            return DoubleColumn::create(alloc, num_rows, nullable ? DoubleColumn::null_value() : 0.0);
        case col_type_Mixed:
            return MixedColumn::create(alloc, num_rows);
        case col_type_Table:
            // Subtable cells are refs, so the integer tree gets leaves marked as holding refs,
            // with 0 in each row.
            return IntegerColumn::create(alloc, num_rows, 0, Array::NodeType::has_refs);
        case col_type_Link:
            return LinkColumn::create(alloc, num_rows);
        case col_type_LinkList:
            return LinkListColumn::create(alloc, num_rows);
        case col_type_BackLink:
            return BacklinkColumn::create(alloc, num_rows);
        default:
            // A type without a case above, col_type_StringEnum among them, gives ref 0 with
            // nothing allocated.
            return 0;
    }
}


// ---- state

Table::Parent* Table::get_parent() const noexcept
{
    // A table without a top node hangs in its parent by its columns node. With a top node, the
    // parent of m_columns is m_top, which is no Table::Parent, so the cast would be wrong there.
    ArrayParent* parent = m_top.is_attached() ? m_top.get_parent() : m_columns.get_parent();
    return static_cast<Parent*>(parent);
}

Group* Table::get_parent_group() const noexcept
{
    // Only a table with a top node of its own can stand directly in a group.
    if (!m_top.is_attached())
        return nullptr;
    Parent* parent = static_cast<Parent*>(m_top.get_parent());
    return parent ? parent->owning_group() : nullptr;
}

StringData Table::get_name() const
{
    Parent* parent = get_parent();
    return parent ? parent->name_of_child(get_index_in_parent()) : StringData("", 0);
}

size_t Table::get_index_in_group() const noexcept
{
    // The index in the parent means a table number only under a group; for a subtable it would be
    // a row.
    return get_parent_group() ? m_top.get_ndx_in_parent() : npos;
}

Table* Table::get_parent_table(size_t* column_ndx) const noexcept
{
    Parent* parent = get_parent();
    return parent ? parent->owning_table(column_ndx) : nullptr;
}

size_t Table::get_index_in_parent() const noexcept
{
    return m_top.is_attached() ? m_top.get_ndx_in_parent() : m_columns.get_ndx_in_parent();
}

size_t Table::get_parent_row_index() const noexcept
{
    const Array& node = m_top.is_attached() ? m_top : m_columns;
    Parent* parent = static_cast<Parent*>(node.get_parent());
    // The reverse of get_index_in_group: under a group the index is a table number, so npos is
    // given there as well as for a table without a parent.
    if (!parent || parent->owning_group())
        return npos;
    return node.get_ndx_in_parent();
}

std::recursive_mutex* Table::get_accessor_management_lock() const noexcept
{
    // The two tests rule out a detached table and a free-standing one, whose columns node has a
    // parent but whose top has none. Past them get_parent() cannot be null.
    if (!m_columns.get_parent())
        return nullptr;
    if (m_top.is_attached() && !m_top.get_parent())
        return nullptr;
    return get_parent()->accessor_lifetime_lock();
}


// ---- argument checks

void Table::check_attached() const
{
    if (!is_attached())
        throw_logic(LogicError::detached_accessor);
}

void Table::check_column(size_t col) const
{
    // The attachment test comes first because the schema is read next.
    check_attached();
    // The public columns come first in m_cols and the backlink columns after them, so this bound
    // also keeps callers from naming a backlink column.
    if (col >= m_spec->get_public_column_count())
        throw_logic(LogicError::column_index_out_of_range);
}

void Table::check_cell(size_t col, size_t row) const
{
    check_attached();
    // The row is tested before the column, so a cell with both out of range is reported as a bad
    // row.
    if (row >= m_size)
        throw_logic(LogicError::row_index_out_of_range);
    if (col >= m_spec->get_public_column_count())
        throw_logic(LogicError::column_index_out_of_range);
}

void Table::check_writable() const
{
    // A detached table is reported as such before the allocator is asked whether writing is
    // allowed.
    check_attached();
    get_alloc().check_writable();
}

void Table::check_column_for_write(size_t col) const
{
    check_writable();
    if (col >= m_spec->get_public_column_count())
        throw_logic(LogicError::column_index_out_of_range);
}

void Table::check_cell_for_write(size_t col, size_t row) const
{
    check_writable();
    if (row >= m_size)
        throw_logic(LogicError::row_index_out_of_range);
    if (col >= m_spec->get_public_column_count())
        throw_logic(LogicError::column_index_out_of_range);
}

void Table::check_type(size_t col, ColumnType type) const
{
    // The column must have been range-checked already, as the schema is read without a further
    // test here.
    if (m_spec->get_column_type(col) != type)
        throw_logic(LogicError::type_mismatch);
}

void Table::check_string_type(size_t col) const
{
    const ColumnType type = m_spec->get_column_type(col);
    // Enumerated strings hold the same kind of value in another storage, so both types pass.
    if (type != col_type_String && type != col_type_StringEnum)
        throw_logic(LogicError::type_mismatch);
}

ColumnType Table::int_column_type(size_t col) const
{
    const ColumnType type = m_spec->get_column_type(col);
    if (!is_int_type(type))
        throw_logic(LogicError::type_mismatch);
    return type;
}


// ---- rows

void Table::insert_empty_row(size_t row, size_t count)
{
    check_writable();
    // Rows exist only as entries in columns, so there would be nothing to insert into.
    if (m_spec->get_column_count() == 0)
        throw_logic(LogicError::table_has_no_columns);
    // Written as a subtraction because m_size + count could wrap around for a huge count. A row
    // equal to m_size is allowed and appends.
    if (row > m_size || count > max_rows - m_size)
        throw_logic(LogicError::row_index_out_of_range);
    bump_version();
    // The loop below needs the column accessors, so they have to exist by now.
    instantiate_degenerate_columns();
    const size_t prior = m_size;
    for (size_t c = 0; c < m_cols.size(); ++c)
        m_cols[c]->insert_rows(row, count, prior, column_is_nullable(c));
    // Appended rows move no existing one, so appending neither walks the accessors nor logs a
    // change for the views.
    if (row < prior)
        adjust_row_accessors_for_insert_rows(row, count);
    m_size += count;
    if (Replication* repl = get_repl())
        repl->insert_empty_rows(*this, row, count, prior);
}

// Appends a row whose key column gets the key at once, where insert_empty_row and a later set
// would write that cell twice. No accessor needs adjusting, as the row goes last.
size_t Table::add_row_with_key(size_t key_col, int64_t key)
{
    check_column_for_write(key_col);
    // The cast below relies on this: a nullable column has an IntNullColumn accessor, not an
    // IntegerColumn.
    if (m_spec->get_column_type(key_col) != col_type_Int || is_nullable(key_col))
        throw_logic(LogicError::type_mismatch);
    const size_t row = m_size;
    bump_version();
    instantiate_degenerate_columns();
    for (size_t c = 0; c < m_cols.size(); ++c) {
        if (c == key_col)
            static_cast<IntegerColumn&>(*m_cols[c]).insert(row, key, 1);
        else
            m_cols[c]->insert_rows(row, 1, row, column_is_nullable(c));
    }
    m_size += 1;
    if (Replication* repl = get_repl())
        repl->add_row_with_key(*this, row, row, key_col, key);
    return row;
}

// Removes one row, directly if nothing else can be affected, otherwise by way of a cascade that
// also takes the rows found through its links.
void Table::erase_row(size_t row, bool move_last_over)
{
    check_writable();
    if (row >= m_size)
        throw_logic(LogicError::row_index_out_of_range);
    if (!removal_needs_cascade()) {
        if (move_last_over)
            remove_row_by_move_last(row, false);
        else
            remove_row_in_order(row, false);
        return;
    }
    CascadeContext context;
    // The first number joins the table index and the manner of removal: for table 3 it is 7 when
    // later rows shift down and 6 when the last row moves over.
    context.rows.emplace_back(get_index_in_group() << 1 | size_t(!move_last_over), row);
    context.record_links = cascade_handler_set();
    // Rows are collected while nothing is removed yet, so the links can still be read from the
    // columns.
    collect_cascade_rows(row, context);
    run_cascade(context);
}

void Table::batch_erase_rows(const IntegerColumn& rows, bool move_last_over)
{
    check_writable();
    // All indexes are read and checked before the first removal, so a bad one throws with the
    // table unchanged. Entries of npos are skipped and duplicates dropped, since a second removal
    // of the same index would hit another row.
    std::vector<size_t> sorted;
    sorted.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const size_t row = size_t(rows.get(i));
        if (row == npos)
            continue;
        if (row >= m_size)
            throw_logic(LogicError::row_index_out_of_range);
        sorted.push_back(row);
    }
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    if (removal_needs_cascade()) {
        CascadeContext context;
        const size_t ndx = get_index_in_group();
        // The whole list is entered before any links are followed, in ascending order as sorted
        // above.
        for (size_t row : sorted)
            context.rows.emplace_back(ndx << 1 | size_t(!move_last_over), row);
        context.record_links = cascade_handler_set();
        for (size_t row : sorted)
            collect_cascade_rows(row, context);
        run_cascade(context);
        return;
    }
    // From the highest row down, so that no removal moves a row still listed.
    for (size_t i = sorted.size(); i-- > 0;) {
        // With five rows and 1 and 4 listed, 4 goes first and row 3 then fills place 1. The other
        // way round, row 4 would have moved to 1 and escaped.
        if (move_last_over)
            remove_row_by_move_last(sorted[i], false);
        else
            remove_row_in_order(sorted[i], false);
    }
}

// Removes a row without checks or cascade. The columns are given the old row count, so m_size is
// lowered only after the last of them has changed.
void Table::remove_row_by_move_last(size_t row, bool broken_reciprocal_backlinks)
{
    const size_t prior = m_size;
    const size_t named = m_spec->get_public_column_count();
    // Backlink columns first, then the log, then the named columns.
    for (size_t c = m_cols.size(); c-- > named;)
        m_cols[c]->move_last_row_over(row, prior, broken_reciprocal_backlinks);
    // This has to precede erase_row_accessors and the change logged for the views, as both ask the
    // replication for the number of this removal.
    if (Replication* repl = get_repl())
        repl->erase_rows(*this, row, 1, prior, true);
    for (size_t c = named; c-- > 0;)
        m_cols[c]->move_last_row_over(row, prior, broken_reciprocal_backlinks);
    // The accessors of the removed row leave first; the next step brings the last row's accessors
    // to the same index, and the two could not be told apart.
    erase_row_accessors(row, false);
    adjust_row_accessors_for_move_last_over(prior - 1, row, true);
    m_size -= 1;
    bump_version();
}

// Takes the same steps as remove_row_by_move_last, but keeps the order of the rows, so each later
// row and its accessors move down by one.
void Table::remove_row_in_order(size_t row, bool broken_reciprocal_backlinks)
{
    const size_t prior = m_size;
    const size_t named = m_spec->get_public_column_count();
    for (size_t c = m_cols.size(); c-- > named;)
        m_cols[c]->erase_rows(row, 1, prior, broken_reciprocal_backlinks);
    if (Replication* repl = get_repl())
        repl->erase_rows(*this, row, 1, prior, false);
    for (size_t c = named; c-- > 0;)
        m_cols[c]->erase_rows(row, 1, prior, broken_reciprocal_backlinks);
    erase_row_accessors(row, true);
    // Passing true lets the log remember this change as one that a rollback of the same write may
    // undo.
    adjust_row_accessors_for_erase_row(row, true);
    m_size -= 1;
    bump_version();
}

// Removes all rows at once. A table in a group first gathers the rows elsewhere that its links
// lead to, then empties itself, then removes those rows.
void Table::clear()
{
    check_writable();
    const size_t prior = m_size;
    if (get_parent_group() && get_index_in_group() != npos) {
        // Rows of other tables that only this table's rows kept alive go too.
        CascadeContext context;
        // This table's own rows are emptied in bulk below, so the collection leaves them out.
        context.skip_table = this;
        context.record_links = cascade_handler_set();
        // Must run before the columns are emptied, as the links are read from them.
        for (auto& col : m_cols)
            col->collect_cascade_from_all_rows(prior, context);
        // The handler is told while the rows are still in place.
        if (context.record_links)
            (*get_parent()->cascade_handler())(context);
        empty_all_columns(true);
        remove_cascade_rows(context);
    }
    else {
        empty_all_columns(false);
    }
    if (Replication* repl = get_repl()) {
        // Comes after the cascade's removals, so the clear's own number is only known now. The
        // accessors, the views' log and the link lists noted the clear without it and are given it
        // here.
        repl->clear_table(*this, prior);
        {
            std::lock_guard<std::mutex> lock(m_accessor_mutex);
            m_row_accessors.number_cleared(repl->row_removals());
            m_row_changes.number_cleared(repl->row_removals());
        }
        for (auto& col : m_cols) {
            if (auto links = dynamic_cast<LinkListColumn*>(col.get()))
                links->number_cleared_views(repl->row_removals());
        }
    }
}

// Empties the columns and lets go of the row accessors, but writes nothing to the transaction log;
// clear does that afterwards.
void Table::empty_all_columns(bool broken_reciprocal_backlinks)
{
    const size_t prior = m_size;
    for (auto& col : m_cols)
        col->clear(prior, broken_reciprocal_backlinks);
    m_size = 0;
    // The table logs the clear once the rows it took with it went (see clear).
    if (Replication* repl = get_repl()) {
        const uint64_t write = repl->write_count();
        // With replication a rollback may bring the rows back, so the registry is told which write
        // erased them. Without it the accessors are detached for good.
        adjust_row_accessors([&](RowAccessorRegistry& rows) { return rows.erase_all(*this, write); });
    }
    else {
        detach_row_accessors();
    }
    // The old count goes in twice, as the change's own count and as the number of restorable rows.
    // Clearing an empty table passes 0 and so notes nothing to restore.
    log_row_change(RowChange{RowChange::Kind::clear, 0, prior}, prior);
    bump_version();
}

void Table::swap_rows(size_t row_1, size_t row_2)
{
    check_writable();
    if (row_1 >= m_size || row_2 >= m_size)
        throw_logic(LogicError::row_index_out_of_range);
    // Nothing changes, so neither the version nor the transaction log is touched.
    if (row_1 == row_2)
        return;
    // The columns, the accessors and the transaction log all get the pair in ascending order,
    // whatever order the caller used.
    const size_t lo = std::min(row_1, row_2);
    const size_t hi = std::max(row_1, row_2);
    for (auto& col : m_cols)
        col->swap_rows(lo, hi);
    adjust_row_accessors_for_swap_rows(lo, hi);
    bump_version();
    if (Replication* repl = get_repl())
        repl->swap_rows(*this, lo, hi);
}

void Table::move_row(size_t from, size_t to)
{
    check_writable();
    if (from >= m_size || to >= m_size)
        throw_logic(LogicError::row_index_out_of_range);
    if (from == to)
        return;
    relocate_row(from, to);
    if (Replication* repl = get_repl())
        repl->move_row(*this, from, to);
}

// Moves a row without checks and without writing to the transaction log, which move_row adds.
// `from` and `to` must differ and lie within the table.
void Table::relocate_row(size_t from, size_t to)
{
    // Moving a row by one place is the same as swapping it with its neighbour, which spares the
    // insert and the erase.
    if (from + 1 == to || to + 1 == from) {
        const size_t lo = std::min(from, to);
        const size_t hi = std::max(from, to);
        for (auto& col : m_cols)
            col->swap_rows(lo, hi);
        adjust_row_accessors_for_swap_rows(lo, hi);
    }
    else {
        adjust_row_accessors_for_move_row(from, to);
        // A placeholder row is inserted next to the destination, takes the moved
        // row's value by a swap, and the source row is erased.
        const size_t p = to > from ? to + 1 : to;
        // Inserting the placeholder shifts the source when it lies behind. Moving 3 to 1 in A B C
        // D E gives p 1 and q 4: A _ B C D E, then A D B C _ E, then A D B C E. Moving 1 to 3
        // gives p 4 and q 1, and ends as A C D B E.
        const size_t q = to < from ? from + 1 : from;
        const size_t prior = m_size;
        for (size_t c = 0; c < m_cols.size(); ++c) {
            ColumnBase& col = *m_cols[c];
            col.insert_rows(p, 1, prior, column_is_nullable(c));
            col.swap_rows(q, p);
            // The column still holds the placeholder at this point, hence one row more than the
            // table had.
            col.erase_rows(q, 1, prior + 1, true);
        }
    }
    bump_version();
}


// ---- reference counting and detaching

void Table::unbind_ref() const noexcept
{
    std::recursive_mutex* lock = get_accessor_management_lock();
    if (!lock) {
        // The release here and the acquire fence before the delete make what other threads did
        // with the table visible to the one that destroys it.
        if (m_ref_count.fetch_sub(1, std::memory_order_release) == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);
            delete this;
        }
        return;
    }
    // A cached subtable gets new references from its parent under this lock,
    // also from a count of 0, so the last reference is only let go under it: a
    // count that reached 0 elsewhere could be raised and dropped again, and the
    // accessor destroyed, before that thread got the lock.
    uint64_t count = m_ref_count.load(std::memory_order_relaxed);
    // Lowers the count without the lock only while other references remain. A failed exchange
    // reloads `count`, so the loop ends once this may be the last one.
    while (count > 1) {
        if (m_ref_count.compare_exchange_weak(count, count - 1, std::memory_order_release,
                                              std::memory_order_relaxed))
            return;
    }
    // The parent table keeps the column, and so the lock, alive until it is released.
    const TableRef parent(get_parent_table());
    // Not taken in a forked child: the accessor stays, listed by its parent.
    if (!lock_accessor_management(*lock))
        return;
    // Locals are destroyed in reverse order, so the guard unlocks before `parent` lets go of the
    // table that keeps the lock alive.
    std::lock_guard<std::recursive_mutex> guard(*lock, std::adopt_lock);
    // Another thread may have taken a reference while this one waited for the lock, so the result
    // is tested again before deleting.
    if (m_ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

// Cuts the table off from its storage while references to it may remain. Accessors and views
// release their references on the way, so the caller must hold one itself.
void Table::detach() noexcept
{
    if (Replication* repl = get_repl())
        repl->on_table_destroyed(*this);
    if (m_owned_spec)
        m_owned_spec->detach();
    if (DescriptorRef desc = m_descriptor.lock())
        desc->detach();
    m_descriptor.reset();
    // With this parent gone, get_accessor_management_lock finds no lock, so the references
    // released below take the short path in unbind_ref.
    m_columns.set_parent(nullptr, 0);
    detach_row_accessors();
    detach_views();
    for (auto& col : m_cols) {
        // Its cached subtables stay attached to it (see discard_child_accessors),
        // and it keeps this table alive for them.
        if (col && !col->discard_child_accessors())
            util::keep_for_life(std::shared_ptr<ColumnBase>(std::move(col)));
    }
    m_cols.clear();
    // A group-level table forgets its group (which may go before the table does);
    // a free-standing one keeps its top, whose nodes it frees when destroyed.
    if (m_top.get_parent())
        m_top = Array(get_alloc());
}


// ---- row accessor registry

// Inlined into its callers, all below: the registry calls are hot, and
// they are nearly always made in the table's own process.
[[gnu::always_inline]] inline bool Table::forked_from_session() const noexcept
{
    // The comparison in memory settles the usual case at little cost. A mismatch alone proves
    // nothing, so the slow check has the last word.
    return __builtin_expect(!util::is_process_id_in_memory(m_home_process), 0) && forked_from_session_slow();
}

// A table of no session is in no process's way; nor is one whose process
// had not read its id in memory yet.
[[gnu::noinline, gnu::cold]] bool Table::forked_from_session_slow() const noexcept
{
    return m_session_process != 0 && !util::detail::is_current_process_slow(m_session_process);
}

// Returns whether the mutex is now held; the caller then adopts it. In a forked child it may have
// been held at the fork by a thread that does not exist there, so waiting could last forever and
// it is only tried.
[[gnu::always_inline]] inline bool Table::lock_accessors() const noexcept
{
    if (forked_from_session())
        return m_accessor_mutex.try_lock();
    m_accessor_mutex.lock();
    return true;
}

// Follows the same rule as lock_accessors, for the lock that a parent shares with its cached
// subtables.
bool Table::lock_accessor_management(std::recursive_mutex& lock) const noexcept
{
    if (forked_from_session())
        return lock.try_lock();
    lock.lock();
    return true;
}

void Table::register_row_accessor(RowAccessor* row) const noexcept
{
    if (!lock_accessors()) {
        // Unlisted, it is never moved or detached by the table; nothing here
        // changes the table's rows.
        row->m_table = const_cast<Table*>(this);
        return;
    }
    std::lock_guard<std::mutex> lock(m_accessor_mutex, std::adopt_lock);
    row->m_table = const_cast<Table*>(this);
    m_row_accessors.add(row);
}

void Table::unregister_row_accessor(RowAccessor* row) const noexcept
{
    if (!lock_accessors()) {
        // The accessor is marked detached even if the registry could not be reached, so it does
        // not go on naming this table.
        row->m_table = nullptr;
        return;
    }
    std::lock_guard<std::mutex> lock(m_accessor_mutex, std::adopt_lock);
    m_row_accessors.remove(row);
    row->m_table = nullptr;
}

void Table::move_row_accessor(RowAccessor* row, size_t new_row) const noexcept
{
    if (!lock_accessors())
        return;
    std::lock_guard<std::mutex> lock(m_accessor_mutex, std::adopt_lock);
    m_row_accessors.set_row(row, new_row);
}

// Runs `f` on the registry under the mutex; `f` answers how many accessors it let go. Each of them
// held a reference to the table, dropped here only after unlocking, since unbind_ref may take the
// parent's lock.
template <class F>
void Table::adjust_row_accessors(F&& f) noexcept
{
    size_t released = 0;
    if (lock_accessors()) {
        std::lock_guard<std::mutex> lock(m_accessor_mutex, std::adopt_lock);
        released = f(m_row_accessors);
    }
    // Every caller holds a reference of its own, so the table outlives these.
    for (size_t i = 0; i < released; ++i)
        unbind_ref();
}

void Table::forget_erased_row_accessor(RowAccessor* row) const noexcept
{
    if (!lock_accessors())
        return;
    std::lock_guard<std::mutex> lock(m_accessor_mutex, std::adopt_lock);
    m_row_accessors.forget(row);
}

// Hands the removed row's accessors over together with the write and removal numbers, by which a
// rollback can find them. Without replication it does nothing, and the adjustment that follows
// deals with them.
void Table::erase_row_accessors(size_t row, bool in_order) noexcept
{
    if (Replication* repl = get_repl()) {
        const uint64_t write = repl->write_count();
        const uint64_t removal = repl->row_removals();
        adjust_row_accessors(
            [&](RowAccessorRegistry& rows) { return rows.erase(*this, row, write, removal, in_order); });
    }
}

void Table::detach_row_accessors() noexcept
{
    adjust_row_accessors([](RowAccessorRegistry& rows) { return rows.detach_all(); });
}

void Table::adjust_row_accessors_for_insert_rows(size_t row, size_t count) noexcept
{
    log_row_change(RowChange{RowChange::Kind::insert_rows, row, count});
    adjust_row_accessors([=](RowAccessorRegistry& rows) {
        // The function returns true to keep an accessor. Inserting 3 rows at 2 moves an accessor
        // from 2 to 5 and leaves one at 1 alone.
        return rows.shift([=](size_t& r) {
            if (r >= row)
                r += count;
            return true;
        });
    });
}

void Table::adjust_row_accessors_for_erase_row(size_t row, bool restorable) noexcept
{
    log_row_change(RowChange{RowChange::Kind::erase_row, row, 0}, restorable ? 1 : 0);
    // Every later row shifts, so this walks every accessor: removing many rows
    // in order while many are held costs their product.
    adjust_row_accessors([=](RowAccessorRegistry& rows) {
        return rows.shift([=](size_t& r) {
            // Lets go of accessors still on the removed row, as happens when erase_row_accessors
            // had no replication to work with.
            if (r == row)
                return false;
            if (r > row)
                --r;
            return true;
        });
    });
}

void Table::adjust_row_accessors_for_move_last_over(size_t from, size_t to, bool restorable) noexcept
{
    // The change names the removed row first and the last row second, the reverse of this method's
    // parameters.
    log_row_change(RowChange{RowChange::Kind::move_last_over, to, from}, restorable ? 1 : 0);
    adjust_row_accessors([=](RowAccessorRegistry& rows) { return rows.move_last_over(from, to); });
}

void Table::adjust_row_accessors_for_swap_rows(size_t row_1, size_t row_2) noexcept
{
    log_row_change(RowChange{RowChange::Kind::swap_rows, row_1, row_2});
    adjust_row_accessors([=](RowAccessorRegistry& rows) {
        rows.swap_rows(row_1, row_2);
        // A swap lets go of no accessor, so no reference is to be dropped.
        return size_t(0);
    });
}

void Table::adjust_row_accessors_for_move_row(size_t from, size_t to) noexcept
{
    // `to` is the index the row has after the move, as RowChange expects.
    log_row_change(RowChange{RowChange::Kind::move_row, from, to});
    adjust_row_accessors([=](RowAccessorRegistry& rows) {
        rows.move_row_in_order(from, to);
        return size_t(0);
    });
}

// Adds one change for the views to take in later. `restorable_rows` is the number of rows a
// rollback could bring back, or 0 for a change that is no restorable removal.
void Table::log_row_change(const RowChange& change, size_t restorable_rows) noexcept
{
    std::lock_guard<std::mutex> lock(m_accessor_mutex);
    // With no view to read them, changes are not kept at all.
    if (m_views.empty())
        return;
    // Must come before note_restorable, which takes the last change in the log for the removal it
    // notes.
    m_row_changes.append(change);
    if (restorable_rows != 0) {
        if (Replication* repl = get_repl()) {
            // A clear is numbered once the rows it took with it went (see clear).
            const uint64_t removal = change.kind == RowChange::Kind::clear ? 0 : repl->row_removals();
            m_row_changes.note_restorable(repl->write_count(), removal, restorable_rows);
        }
    }
    if (m_row_changes.size() < m_row_change_bound)
        return;
    size_t listed = 0;
    // Once the log reaches its bound, the views are made to catch up here, after which no one
    // needs the old changes and they can be dropped.
    for (ViewObserver* view : m_views) {
        view->apply_row_changes();
        listed += view->listed_rows();
    }
    m_row_changes.drop_all();
    // The bound grows with what the views list, so the cost of catching up is spread over many
    // changes: 3000 listed rows allow 6000 changes, and small views still get 1024.
    m_row_change_bound = std::max<size_t>(1024, 2 * listed);
}

void Table::register_view(ViewObserver* view) const
{
    if (!lock_accessors())
        return;
    std::lock_guard<std::mutex> lock(m_accessor_mutex, std::adopt_lock);
    // The view remembers its slot, so it can be taken out or replaced later without a search.
    view->m_registry_slot = m_views.size();
    m_views.push_back(view);
}

void Table::unregister_view(ViewObserver* view) const noexcept
{
    if (!lock_accessors())
        return;
    std::lock_guard<std::mutex> lock(m_accessor_mutex, std::adopt_lock);
    const size_t slot = view->m_registry_slot;
    // A view that was not listed, because the lock was not to be had, may carry a slot that
    // belongs to another; comparing the address keeps that one in place.
    if (slot >= m_views.size() || m_views[slot] != view)
        return;
    // The last view fills the gap, so removal takes constant time but does not keep the order. If
    // the view is itself the last, it is just popped.
    ViewObserver* last = m_views.back();
    m_views[slot] = last;
    last->m_registry_slot = slot;
    m_views.pop_back();
}

// For a view object that changes its address: the new one takes over the slot, so the list keeps
// its size and order.
void Table::move_registered_view(ViewObserver* old_addr, ViewObserver* new_addr) const noexcept
{
    if (!lock_accessors())
        return;
    std::lock_guard<std::mutex> lock(m_accessor_mutex, std::adopt_lock);
    const size_t slot = old_addr->m_registry_slot;
    if (slot >= m_views.size() || m_views[slot] != old_addr)
        return;
    m_views[slot] = new_addr;
    new_addr->m_registry_slot = slot;
}

void Table::detach_views() noexcept
{
    // Declared outside the locked block so that the references are dropped after the mutex is
    // released.
    std::vector<TableRef> released;
    {
        if (!lock_accessors())
            return;
        std::lock_guard<std::mutex> lock(m_accessor_mutex, std::adopt_lock);
        released.reserve(m_views.size());
        for (ViewObserver* view : m_views) {
            // The view takes in what is still pending before it gives up the table, as the log is
            // emptied right after.
            view->apply_row_changes();
            released.push_back(view->release_table());
        }
        m_views.clear();
        m_row_changes.drop_all();
    }
    // Every caller holds a reference of its own, so the table outlives these.
}

void Table::redirect_row_accessors(size_t from, size_t to) noexcept
{
    // Only row accessors are redirected; nothing is logged for the views.
    adjust_row_accessors([=](RowAccessorRegistry& rows) { return rows.move_row(from, to); });
}


// ---- transaction log

size_t* Table::log_record_path(size_t* begin, size_t* end) const noexcept
{
    // A null result tells the caller that the path did not fit. Otherwise the result points just
    // past the last index written.
    if (begin == end)
        return nullptr;
    // The index in the parent: a group-level table's in the table directory, a
    // subtable's (or mixed-cell table's) row; a subtable's parent goes on.
    *begin = get_index_in_parent();
    Parent* parent = get_parent();
    return parent ? parent->write_subtable_path(begin + 1, end) : begin + 1;
}

size_t Table::log_link_target_index(size_t col) const
{
    return m_spec->get_link_target_table_index(col);
}

size_t Table::log_link_backlink_column(size_t col) const
{
    // The backlink column lies in the target table, so it is looked up in that table's schema by
    // this table's index and column.
    const Table* target = get_link_target_table(col);
    return target->m_spec->find_backlink_column(get_index_in_group(), col);
}

size_t Table::log_backlink_column(size_t origin_table_ndx, size_t origin_col) const
{
    // The same lookup from the other side: here this table is the target and the arguments name
    // the origin.
    return m_spec->find_backlink_column(origin_table_ndx, origin_col);
}


// ---- version

uint64_t Table::take_stamp_block() const noexcept
{
    // Stamps are unique in the process, so that a table accessor attached
    // again cannot bring back an old one, nor show one another accessor
    // showed. Each accessor takes them from a block of its own: a change then
    // touches nothing other sessions' writers share, and only a new block,
    // once per accessor or per that many changes, takes a shared counter.
    static std::atomic<uint64_t> blocks{0};
    // Adding 1 keeps 0 from being a stamp, so a column slot filled with 0 counts as not stamped
    // yet. Relaxed order is enough, as the counter only has to give out distinct blocks.
    m_last_stamp = blocks.fetch_add(1, std::memory_order_relaxed) * stamp_block_size + 1;
    return m_last_stamp;
}

void Table::stamp_value_column(size_t col)
{
    const size_t slots = std::max(m_cols.size(), col + 1);
    if (m_column_stamps.size() < slots)
        m_column_stamps.resize(slots, 0);
    const uint64_t stamp = next_change_stamp();
    m_column_stamps[col] = stamp;
    // Gives the next multiple of the block size above the stamp, which works only for a power of
    // two. With blocks of 8, stamp 13 would give 15 + 1 = 16.
    m_value_stamp_limit = (stamp | (stamp_block_size - 1)) + 1;
}

// Separates columns whose cells hold plain values from those with links, backlinks, subtables or
// mixed cells, where a change may concern more than the column.
bool Table::holds_values_only(size_t col) const noexcept
{
    switch (m_spec->get_column_type(col)) {
        case col_type_Int:
        case col_type_Bool:
        case col_type_Float:
        case col_type_Double:
        case col_type_String:
        case col_type_StringEnum:
        case col_type_Binary:
        case col_type_Timestamp:
        case col_type_OldDateTime:
            return true;
        default:
            return false;
    }
}

// The new rows' stamp marks the table as a whole as changed, for readers that do not look at
// single columns.
void Table::bump_version(bool bump_global) const noexcept
{
    m_rows_stamp = next_change_stamp();
    adopt_version(bump_global);
}

// A plain value changes only its own column's stamp, so readers of other columns need not look
// again; for the remaining types the whole table counts as changed.
void Table::bump_cell_version(size_t col)
{
    if (holds_values_only(col))
        bump_value_version(col);
    else
        bump_version();
}

// Leaves the rows' stamp alone, unlike bump_version, so readers that do not use this list are not
// disturbed.
void Table::link_list_changed(size_t col) noexcept
{
    // A list's cell keeps its ref while its links change, so the rows' stamp
    // would not tell; the column's stamp does, for the views reading the list.
    if (m_column_stamps.size() <= col)
        m_column_stamps.resize(col + 1, 0);
    m_column_stamps[col] = next_change_stamp();
    adopt_version(true);
}

void Table::take_new_version(uint64_t current) const noexcept
{
    // Stored before the calls below, because links can form a circle: a call that comes round to
    // this table again then finds the new version in place.
    m_table_version = current;
    // A subtable is part of its parent's content, so its change counts as a change of the parent
    // too.
    if (Table* parent = get_parent_table())
        parent->bump_version(false);
    // Tables that link here may depend on these rows, and the columns pass the version on to them.
    // Slots can be null while the column accessors are not built yet.
    for (auto& col : m_cols)
        if (col)
            col->bump_link_origin_table_version();
}

} // namespace ombix
