/*
 * Implements the table accessor: it maps a tree of nodes (a top node holding the schema and the
 * list of column refs) onto one column accessor per schema column. Public calls check their
 * arguments, bump the version, change the columns and hand the change to the replication log if
 * there is one. Schema changes run through the descriptor, then rebuild the column accessors from
 * the changed column on, because each carries its position in the ref list. Row changes also
 * adjust the registered row accessors and views under one mutex. Tables are reference counted, and
 * cached subtables let go of their last reference under a lock owned by the parent.
 */
#include "core/table.hpp"

#include "core/array_integer.hpp"
#include "core/column_basic.hpp"
#include "core/column_binary.hpp"
#include "core/column_integer.hpp"
#include "core/column_mixed.hpp"
#include "core/column_table.hpp"
#include "core/column_link.hpp"
#include "core/column_linklist.hpp"
#include "core/column_backlink.hpp"
#include "core/column_string.hpp"
#include "core/column_string_enum.hpp"
#include "core/column_timestamp.hpp"
#include "core/descriptor.hpp"
#include "core/exceptions.hpp"
#include "core/group.hpp"
#include "core/index_string.hpp"
#include "core/replication.hpp"
#include "core/row.hpp"
#include "core/table_view.hpp"
#include "core/util/assert.hpp"

#include <algorithm>

namespace ombix {

namespace {

using FloatColumn = Column<float>;
using DoubleColumn = Column<double>;

// Picks the log instruction for an ordinary cell write. The unique writers do not come through
// here; they log `instr_SetUnique` themselves.
_impl::Instruction variant_of(bool is_default) noexcept
{
    return is_default ? _impl::instr_SetDefault : _impl::instr_Set;
}

[[noreturn]] void throw_logic(LogicError::ErrorKind kind)
{
    throw LogicError(kind);
}

// These three kinds share integer storage, so one set of readers and writers serves them. A Bool
// is kept as 0 or 1, an OldDateTime as a count of seconds (see `convert_olddatetime_columns`).
bool is_int_type(ColumnType type) noexcept
{
    return type == col_type_Int || type == col_type_Bool || type == col_type_OldDateTime;
}

/// Column kinds this build has accessors for.
bool is_supported_type(ColumnType type) noexcept
{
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

// The defaults of `Parent` describe a parent that has no group, no enclosing table and no lock. A
// parent that has one of these overrides the matching method.
Group* Table::Parent::owning_group() noexcept
{
    return nullptr;
}

Table* Table::Parent::owning_table(size_t*) noexcept
{
    return nullptr;
}

ColumnSpec* Table::Parent::shared_subtable_spec() noexcept
{
    return nullptr;
}

void Table::Parent::forget_child_accessor(Table*) noexcept {}

size_t* Table::Parent::write_subtable_path(size_t* begin, size_t*) const noexcept
{
    return begin;
}

std::recursive_mutex* Table::Parent::accessor_lifetime_lock() noexcept
{
    return nullptr;
}


// ---- creation and attaching

Table::Table(Allocator& alloc) noexcept
    : m_top(alloc)
    , m_columns(alloc)
{
}

// An attached table first tells the replication and its parent, which are still reachable through
// the node parents at this point. A detached one told the replication in `detach`. The column
// accessors go before the nodes they read, and nodes are freed here only when the top node has no
// parent, since otherwise they belong to the parent's tree.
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
    m_cols.clear();
    // A free-standing table owns its nodes, attached or detached.
    if (m_top.is_attached() && !m_top.get_parent()) {
        // Each registered row accessor holds a reference to its table, so none can be left once
        // the count has reached zero.
        OMBIX_ASSERT(m_row_accessors == nullptr);
        free_nodes();
    }
}

void Table::free_nodes() noexcept
{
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
    return TableRef(table.release());
}

// Builds the two-slot top node that `init_from_ref` reads back: slot 0 refers to an empty schema,
// slot 1 to an empty list of column refs. The caller owns the result until it has put the ref
// under a parent, and has to destroy the tree if that fails (see `set_mixed`).
NodeRef Table::make_empty_table_nodes(Allocator& alloc)
{
    Array top(alloc);
    top.create(Array::NodeType::has_refs);
    try {
        NodeHandle spec = ColumnSpec::create_empty_spec(alloc);
        top.insert(0, int64_t(spec.m_ref));
        NodeHandle columns = Array::create_node(Array::NodeType::has_refs, false, NodeHeader::WidthType::bit_count,
                                                0, 0, alloc);
        try {
            top.insert(1, int64_t(columns.m_ref));
        }
        catch (...) {
            // The columns node is not linked into the top node yet, so the outer handler's
            // `destroy_tree` would not reach it.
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

// Reads a table's row count straight from node headers, without building accessors: the type and
// attributes of the first column come from slots 0 and 2 of the schema node, and that column's own
// size is the answer. A schema without columns means no rows, and then the columns node is not
// touched.
size_t Table::get_size_from_ref(NodeRef spec_ref, NodeRef columns_ref, Allocator& alloc) noexcept
{
    const char* spec_header = alloc.translate(spec_ref);
    const char* types_header = alloc.translate(NodeRef(Array::get_from_header(spec_header, 0)));
    if (NodeHeader::get_size(types_header) == 0)
        return 0;
    const ColumnType type = ColumnType(Array::get_from_header(types_header, 0));
    const char* attr_header = alloc.translate(NodeRef(Array::get_from_header(spec_header, 2)));
    const bool nullable = (Array::get_from_header(attr_header, 0) & col_attr_Nullable) != 0;
    const NodeRef first = NodeRef(Array::get_from_header(alloc.translate(columns_ref), 0));
    return ColumnBase::get_size_from_type_and_ref(type, first, alloc, nullable);
}

// Attaches the accessor to existing nodes, top node first, because the schema and the column list
// are found through its slots 0 and 1. Both get their parent set before they are initialised, so
// that a node reallocated by a later change can write its new ref back into the top node.
void Table::init_from_ref(NodeRef top_ref, Parent* parent, size_t ndx_in_parent, bool skip_column_accessors)
{
    m_table_version = 0;
    m_dirty_mark = false;
    m_top.set_parent(parent, ndx_in_parent);
    m_top.init_from_ref(top_ref);

    auto spec = std::make_unique<ColumnSpec>(get_alloc());
    spec->set_parent(&m_top, 0);
    spec->init_from_ref(NodeRef(m_top.get(0)));
    m_owned_spec = std::move(spec);
    m_spec = m_owned_spec.get();

    m_columns.set_parent(&m_top, 1);
    m_columns.init_from_ref(NodeRef(m_top.get(1)));

    m_cols.clear();
    m_cols.resize(m_spec->get_column_count());
    // When this is skipped, the entries of `m_cols` stay null and `m_size` is not set from the
    // nodes, so `build_column_accessors(0)` has to run before cells or the size are read.
    if (!skip_column_accessors)
        build_column_accessors(0);
}

// Brings the accessors from column `first` on in line with the schema: existing ones are moved to
// their new position and refreshed, null entries are filled. Callers pass the first column whose
// index or position may have changed; the accessors before it are left alone.
void Table::build_column_accessors(size_t first)
{
    // The position counts ref slots, not columns, because an index takes the slot right after its
    // column. With columns A (indexed), B and C the slots are A 0, A's index 1, B 2 and C 3, hence
    // the step of 2 after an indexed column.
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
            // The schema decides whether there is an index. An accessor that still carries one the
            // schema no longer lists drops it before its tree is refreshed.
            if (!indexed)
                col->destroy_search_index();
            col->set_ndx_in_parent(pos);
            col->refresh_accessor_tree(c, *m_spec);
        }
        else {
            col = make_column_accessor(type, c, pos);
            pair_new_link_accessor(c);
        }
        // Covers both a newly made accessor and a kept one whose column has gained an index: the
        // index is attached to the ref in the slot after the column.
        if (indexed && !col->has_search_index())
            col->set_search_index_ref(NodeRef(m_columns.get(pos + 1)), &m_columns, pos + 1);
        pos += indexed ? 2 : 1;
    }
    if (m_cols.empty()) {
        // A table without columns cannot hold rows, so row accessors still registered have nothing
        // left to refer to.
        detach_row_accessors();
        m_size = 0;
    }
    else {
        // All columns have the same number of entries, so the first one stands for the table.
        m_size = m_cols[0]->size();
    }
}

// Makes the accessor for the nodes already stored at `ndx_in_parent`; no nodes are created. The
// class chosen here must agree with the static casts in the cell methods, which pick their target
// by column type and nullability. Subtable, mixed and link columns also receive this table,
// because they need to reach it from their cells.
std::unique_ptr<ColumnBase> Table::make_column_accessor(ColumnType type, size_t col, size_t ndx_in_parent)
{
    const NodeRef ref = NodeRef(m_columns.get(ndx_in_parent));
    const bool nullable = column_is_nullable(col);
    std::unique_ptr<ColumnBase> column;
    switch (type) {
        case col_type_Int:
        case col_type_Bool:
        case col_type_OldDateTime:
            // Nullable and plain integers use different leaves and different accessor classes.
            // `do_set_int` and the integer getters tell the two apart by `is_nullable()` before
            // they cast.
            if (nullable)
                column = std::make_unique<IntNullColumn>(get_alloc(), ref);
            else
                column = std::make_unique<IntegerColumn>(get_alloc(), ref);
            break;
        case col_type_String:
            column = std::make_unique<StringColumn>(get_alloc(), ref, nullable, col);
            break;
        case col_type_StringEnum: {
            // The distinct strings of an enumerated column hang under the schema, while its key
            // indexes sit in the column list. The keys therefore get a parent of their own, or a
            // reallocated keys node would leave a stale ref in the schema.
            ArrayParent* keys_parent = nullptr;
            size_t keys_ndx = 0;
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
            column = std::make_unique<FloatColumn>(get_alloc(), ref, col);
            break;
        case col_type_Double:
            column = std::make_unique<DoubleColumn>(get_alloc(), ref, col);
            break;
        case col_type_Link:
        case col_type_LinkList: {
            std::unique_ptr<LinkColumnBase> link;
            if (type == col_type_Link)
                link = std::make_unique<LinkColumn>(get_alloc(), ref, this, col);
            else
                link = std::make_unique<LinkListColumn>(get_alloc(), ref, this, col);
            // Links are weak unless the schema marks them strong. The accessor does not read the
            // schema for this, so it has to be told here.
            link->set_weak_links((m_spec->get_column_attr(col) & col_attr_StrongLinks) == 0);
            column = std::move(link);
            break;
        }
        case col_type_BackLink:
            column = std::make_unique<BacklinkColumn>(get_alloc(), ref, col);
            break;
        default:
            // A column kind this build does not handle yet.
            throw_logic(LogicError::illegal_type);
    }
    column->set_column_index(col);
    column->set_parent(&m_columns, ndx_in_parent);
    return column;
}

// Allocates the nodes of a new column with `num_rows` default entries: null where the column is
// nullable, otherwise zero or empty. The nodes are unattached, so the caller has to link the
// returned ref or destroy the tree.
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
            // Float and double columns have no separate leaf kind for nulls. A null is one
            // particular value within the column, which is why the optional getters read the value
            // first and test it afterwards.
            return FloatColumn::create(alloc, num_rows, nullable ? FloatColumn::null_value() : 0.0f);
        case col_type_Double:
            return DoubleColumn::create(alloc, num_rows, nullable ? DoubleColumn::null_value() : 0.0);
        case col_type_Mixed:
            return MixedColumn::create(alloc, num_rows);
        case col_type_Table:
            // Subtable cells are refs, and each starts as 0, so a new subtable column costs no
            // nodes per row.
            return IntegerColumn::create(alloc, num_rows, 0, Array::NodeType::has_refs);
        case col_type_Link:
            return LinkColumn::create(alloc, num_rows);
        case col_type_LinkList:
            return LinkListColumn::create(alloc, num_rows);
        case col_type_BackLink:
            return BacklinkColumn::create(alloc, num_rows);
        default:
            // No column starts out as another kind. An enumerated string column, for one, only
            // arises from an existing string column in `enumerate_string_column`.
            return 0;
    }
}


// ---- state

Table::Parent* Table::get_parent() const noexcept
{
    // A subtable without a top node of its own hangs from its parent by the columns node instead,
    // so the link is taken from whichever of the two is in use. The same choice is made for the
    // index in the parent. The answer is null for a free-standing table.
    ArrayParent* parent = m_top.is_attached() ? m_top.get_parent() : m_columns.get_parent();
    return static_cast<Parent*>(parent);
}

Group* Table::get_parent_group() const noexcept
{
    // Without a top node the table is a subtable, or detached, and so does not sit directly in a
    // group.
    if (!m_top.is_attached())
        return nullptr;
    Parent* parent = static_cast<Parent*>(m_top.get_parent());
    return parent ? parent->owning_group() : nullptr;
}

size_t Table::get_index_in_group() const noexcept
{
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
    // The index in the parent is a row number only for a table inside a cell. For a group-level
    // table it is the place in the group, so that case answers npos.
    if (!parent || parent->owning_group())
        return npos;
    return node.get_ndx_in_parent();
}

// Returns the lock that guards the last reference of a subtable accessor, or null when plain
// counting is enough. The two tests also establish that `get_parent()` is not null when it is
// dereferenced: the columns node has a parent, and the top node, if it is in use, has one too.
std::recursive_mutex* Table::get_accessor_management_lock() const noexcept
{
    if (!m_columns.get_parent())
        return nullptr;
    if (m_top.is_attached() && !m_top.get_parent())
        return nullptr;
    return get_parent()->accessor_lifetime_lock();
}


// ---- schema reads

DataType Table::get_column_type(size_t col) const
{
    check_column(col);
    return m_spec->get_public_column_type(col);
}

StringData Table::get_column_name(size_t col) const
{
    check_column(col);
    return m_spec->get_column_name(col);
}

size_t Table::get_column_index(StringData name) const noexcept
{
    return m_spec->get_column_index(name);
}

bool Table::is_nullable(size_t col) const
{
    check_column(col);
    return column_is_nullable(col);
}

// A link column counts as nullable whatever its attributes say, since a link may point nowhere.
// Nullability should be asked for through this method rather than read from the attribute
// directly.
bool Table::column_is_nullable(size_t col) const noexcept
{
    return (m_spec->get_column_attr(col) & col_attr_Nullable) != 0 || m_spec->get_column_type(col) == col_type_Link;
}

bool Table::has_search_index(size_t col) const noexcept
{
    // A degenerate subtable has no accessors, yet its schema may index the column.
    if (!is_root_table())
        return m_spec && col < m_spec->get_public_column_count() && (m_spec->get_column_attr(col) & col_attr_Indexed) != 0;
    if (col >= m_cols.size() || !m_cols[col])
        return false;
    return m_cols[col]->has_search_index();
}

// A subtable whose schema is shared has no descriptor of its own: it asks the table that holds its
// column and takes the subdescriptor of that column. The calls climb until they reach a table that
// owns its schema.
DescriptorRef Table::get_descriptor()
{
    check_attached();
    if (!is_root_table()) {
        size_t col = 0;
        Table* parent = get_parent()->owning_table(&col);
        return parent->get_descriptor()->get_subdescriptor(col);
    }
    // The table keeps only a weak pointer, so callers share one descriptor for as long as somebody
    // holds it, and the table does not keep it alive. `detach` uses the same pointer to detach a
    // descriptor still in use.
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
    check_attached();
    // The index belongs to the schema, which a subtable with a shared schema does not own.
    // Changing it from one row's subtable would alter the columns of its siblings too, so such a
    // table is refused here.
    if (!is_root_table())
        throw_logic(LogicError::wrong_kind_of_table);
    get_descriptor()->add_search_index(col);
}

void Table::remove_search_index(size_t col)
{
    check_attached();
    if (!is_root_table())
        throw_logic(LogicError::wrong_kind_of_table);
    get_descriptor()->remove_search_index(col);
}

void Table::do_insert_column(Descriptor& desc, size_t col, DataType type, StringData name, bool nullable)
{
    // The limit is exclusive: the longest accepted name has `max_column_name_size - 1` bytes. This
    // check and the two below come before the first change, so a refused call leaves the schema
    // and the columns as they were.
    if (name.size() >= max_column_name_size)
        throw_logic(LogicError::column_name_too_long);
    const ColumnType column_type = ColumnType(type);
    // Column kinds whose accessors this build does not have are refused before
    // anything changes.
    if (!is_supported_type(column_type))
        throw_logic(LogicError::illegal_type);
    // A mixed cell holds no null, and a log with a nullable Mixed column is
    // refused by every reader.
    if (column_type == col_type_Mixed && nullable)
        throw_logic(LogicError::illegal_combination);
    // A root descriptor changes this table's own columns. Any other descriptor changes the schema
    // shared by the subtables of a column, and the subtables that already exist then have to be
    // given the new column as well.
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

// Adds the schema entry, the storage and the accessor of one column, in that order. `link_target`
// is set only for link columns; the column then gets its target recorded and the target table gets
// the matching backlink column.
void Table::insert_root_column(size_t col, ColumnType type, StringData name, bool nullable, Table* link_target)
{
    m_spec->insert_column(col, type, name, nullable ? col_attr_Nullable : col_attr_None);
    // The slot can only be asked for once the schema has the new column. Indexes of earlier
    // columns take slots of their own, so it may be larger than `col`.
    const size_t pos = m_spec->get_column_info(col).m_column_ref_ndx;
    NodeRef ref;
    try {
        ref = create_column_storage(type, m_size, nullable, get_alloc());
        try {
            m_columns.insert(pos, int64_t(ref));
        }
        catch (...) {
            Array node(get_alloc());
            node.init_from_ref(ref);
            node.destroy_tree();
            throw;
        }
    }
    catch (...) {
        // Takes back the schema entry when the storage could not be made or linked, so that the
        // schema and the column list describe the same columns again.
        m_spec->erase_column(col);
        throw;
    }
    // The null entry shifts the later accessors to their new indexes and marks the place where
    // `build_column_accessors` makes a new one. Backlink columns in other tables name this table's
    // link columns by index, so they have to follow the shift first.
    m_cols.insert(m_cols.begin() + col, nullptr);
    adjust_backlink_origin_columns(col, col + 1);
    if (!link_target) {
        build_column_accessors(col);
        return;
    }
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
        // The log entry above is written while the subtable schema still has the column.
        erase_subtable_schema_column(desc, col);
        return;
    }
    // Without named columns a table can hold no rows.
    if (m_spec->get_public_column_count() == 1)
        clear();
    if (Replication* repl = get_repl())
        repl->erase_column(desc, col);
    // The removal is logged before the column goes, as above. If the last named column was
    // removed, `clear` has already logged the loss of the rows as an entry of its own.
    bump_version();
    remove_root_column(col);
}

// Takes a column out of the schema, the nodes and the accessors. It writes no log entry and does
// not bump the version; `erase_column_via_descriptor` does both before it calls this.
void Table::remove_root_column(size_t col)
{
    const ColumnType type = m_spec->get_column_type(col);
    if (type == col_type_Link || type == col_type_LinkList) {
        // The target goes on living through our reference until the accessor goes.
        Table* target = get_link_target_table(col);
        // The backlink column is found by this table's index and the link column's index, so it is
        // dropped before `col` leaves the schema and the later columns move down.
        target->drop_backlink_column(get_index_in_group(), col);
    }
    erase_column_nodes(col);
    m_cols.erase(m_cols.begin() + col);
    adjust_backlink_origin_columns(col + 1, col);
    build_column_accessors(col);
}

// The column's slot and index flag are read before the schema entry is erased, because afterwards
// they can no longer be looked up.
void Table::erase_column_nodes(size_t col)
{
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
    // Erasing a slot moves the following ones down by one, so the same position serves twice. For
    // an indexed column in slots 2 and 3, erasing slot 2 brings the index to slot 2, where the
    // second call finds it.
    free_at(pos);
    if (info.m_has_search_index)
        free_at(pos);
}

// Adding an index that exists already is not an error: the call returns without a change and
// without a log entry. Removing one that does not exist is treated the same way in
// `remove_search_index_via_descriptor`.
void Table::add_search_index_via_descriptor(Descriptor& desc, size_t col)
{
    const ColumnSpec& spec = desc.get_spec();
    if (col >= spec.get_public_column_count())
        throw_logic(LogicError::column_index_out_of_range);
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
        throw_logic(LogicError::column_index_out_of_range);
    if (!(spec.get_column_attr(col) & col_attr_Indexed))
        return;
    if (desc.is_root())
        drop_search_index_of_column(col);
    else
        set_subtable_schema_search_index(desc, col, false);
    if (Replication* repl = get_repl())
        repl->remove_search_index(desc, col);
}

// Builds the index over the existing values, links its ref into the slot after the column and only
// then marks the column as indexed. Kinds that cannot be indexed are refused before any slot or
// attribute changes.
void Table::create_search_index_of_column(size_t col)
{
    instantiate_degenerate_columns();
    ColumnBase& column = *m_cols[col];
    if (!column.supports_search_index())
        throw_logic(LogicError::illegal_combination);
    SearchIndex* index = column.create_search_index();
    if (!index)
        throw_logic(LogicError::illegal_combination);
    const size_t pos = m_spec->get_column_info(col).m_column_ref_ndx;
    try {
        m_columns.insert(pos + 1, int64_t(index->get_ref()));
    }
    catch (...) {
        // The index nodes are not linked anywhere yet, so they are freed here, and the column's
        // accessor drops the index it had just created.
        index->destroy();
        column.destroy_search_index();
        throw;
    }
    index->set_parent(&m_columns, pos + 1);
    m_spec->set_column_attr(col, m_spec->get_column_attr(col) | col_attr_Indexed);
    bump_version();
    // The new slot moves each later column up by one, so those accessors need new positions. The
    // column itself stays where it was.
    build_column_accessors(col + 1);
}

// The reverse of `create_search_index_of_column`. The index nodes are destroyed while the accessor
// that knows them still exists, then the accessor goes, then the slot after the column. Later
// columns move down by one slot and are repositioned at the end.
void Table::drop_search_index_of_column(size_t col)
{
    ColumnBase& column = *m_cols[col];
    const size_t pos = m_spec->get_column_info(col).m_column_ref_ndx;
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
    check_attached();
    const size_t n = m_spec->get_public_column_count();
    for (size_t c = 0; c < n; ++c) {
        ColumnBase& column = *m_cols[c];
        SearchIndex* index = column.get_search_index();
        if (!index)
            continue;
        // Selects the indexes to be rebuilt. Integer, bool and string indexes are rebuilt in every
        // case, a timestamp index only when the old format is above 4, and other kinds keep the
        // index they have.
        switch (m_spec->get_column_type(c)) {
            case col_type_Int:
            case col_type_Bool:
            case col_type_String:
            case col_type_StringEnum:
                break;
            case col_type_Timestamp:
                if (old_file_format > 4)
                    break;
                continue;
            default:
                continue;
        }
        // The index object and its slot stay; only the contents are replaced, by inserting the
        // rows again in ascending order. The buffer is reused because a column may need room to
        // form a row's index data.
        index->clear();
        ColumnBase::IndexDataBuffer buffer;
        for (size_t row = 0; row < m_size; ++row)
            index->insert(row, column.get_index_data(row, buffer), 1, true);
    }
}

void Table::convert_olddatetime_columns()
{
    // Replaces each column in place: a timestamp column is inserted at the same index, filled,
    // indexed if the old one was, and the old column, now one further on, is removed. Column order
    // and names are kept. Since the new column already exists, the removal never takes the last
    // named column, which would clear the table.
    check_attached();
    for (size_t col = 0; col < m_spec->get_public_column_count(); ++col) {
        if (m_spec->get_column_type(col) != col_type_OldDateTime)
            continue;
        const bool nullable = column_is_nullable(col);
        // The name is copied: the schema's names node changes below.
        const StringData stored = m_spec->get_column_name(col);
        const std::string name(stored.data(), stored.size());
        const bool indexed = has_search_index(col);
        insert_column(col, type_Timestamp, name, nullable);
        const size_t old_col = col + 1;
        // The old value becomes the seconds and the nanoseconds are zero: 86400 turns into
        // `Timestamp(86400, 0)`. Nulls are copied as nulls, because reading one as an integer
        // would give 0, a valid time.
        for (size_t row = 0; row < m_size; ++row) {
            if (nullable && m_cols[old_col]->is_null(row))
                set_null(col, row);
            else
                set_timestamp(col, row, Timestamp(get_int_or_zero(old_col, row), 0));
        }
        if (indexed)
            add_search_index(col);
        remove_column(old_col);
    }
}


// ---- enumerating string columns

void Table::optimize(bool enforce)
{
    check_attached();
    // Enumeration changes the schema, which a subtable with a shared schema does not own, so the
    // call does nothing there.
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
    // The request is logged whether or not a column was converted here.
    if (Replication* repl = get_repl())
        repl->optimize_table(*this);
}

// Replaces a string column by an enumerated one: a list of keys and, per row, the index of its
// key. The new nodes are made beside the old ones and the old column is destroyed last, so a
// failure on the way leaves the old column in use. Answers false when the column was not worth
// converting.
bool Table::enumerate_string_column(size_t col, bool enforce)
{
    StringColumn& old = static_cast<StringColumn&>(*m_cols[col]);
    NodeRef keys_ref = 0;
    NodeRef key_indexes_ref = 0;
    // `enforce` is passed on to the column, which decides on the conversion. On success both refs
    // are set and belong to this method until an accessor has taken them over.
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
        for (NodeRef ref : {keys_ref, key_indexes_ref}) {
            Array node(get_alloc());
            node.init_from_ref(ref);
            node.destroy_tree();
        }
        throw;
    }
    // Filled in by `upgrade_string_to_enum`: the node under the schema that now refers to the
    // keys, and the keys' place in it. The accessor needs them below so that its keys node can
    // report a new ref.
    ArrayParent* keys_parent = nullptr;
    size_t keys_ndx = 0;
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
    // The key lists lie side by side in column order. The new one pushes those of later enumerated
    // columns one place on, and their accessors have to be told.
    for (size_t c = col + 1; c < m_cols.size(); ++c) {
        if (m_spec->get_column_type(c) == col_type_StringEnum)
            static_cast<StringEnumColumn&>(*m_cols[c]).adjust_keys_ndx_in_parent(1);
    }
    column->set_parent(&m_columns, pos);
    column->get_keys().set_parent(keys_parent, keys_ndx);
    if (info.m_has_search_index)
        column->install_search_index(old.release_search_index());
    // The search index was handed to the new column first, so it carries on without a rebuild.
    // `old` refers to the object in `m_cols[col]`, so the assignment below, which deletes that
    // object, has to come after its last use.
    old.destroy();
    m_cols[col] = std::move(column);
    return true;
}


// ---- argument checks

void Table::check_attached() const
{
    if (!is_attached())
        throw_logic(LogicError::detached_accessor);
}

void Table::check_column(size_t col) const
{
    check_attached();
    if (col >= m_spec->get_public_column_count())
        throw_logic(LogicError::column_index_out_of_range);
}

void Table::check_cell(size_t col, size_t row) const
{
    // The row is tested before the column: when both are out of range, the caller gets the row
    // error. The column limit is the public count, which keeps callers away from the backlink
    // columns behind it.
    check_attached();
    if (row >= m_size)
        throw_logic(LogicError::row_index_out_of_range);
    if (col >= m_spec->get_public_column_count())
        throw_logic(LogicError::column_index_out_of_range);
}

void Table::check_type(size_t col, ColumnType type) const
{
    if (m_spec->get_column_type(col) != type)
        throw_logic(LogicError::type_mismatch);
}

void Table::check_string_type(size_t col) const
{
    const ColumnType type = m_spec->get_column_type(col);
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
    check_attached();
    if (m_spec->get_column_count() == 0)
        throw_logic(LogicError::table_has_no_columns);
    if (row > m_size)
        throw_logic(LogicError::row_index_out_of_range);
    // A row equal to `m_size` appends. In that case no existing row moves, so accessors and views
    // are left alone further down.
    bump_version();
    instantiate_degenerate_columns();
    const size_t prior = m_size;
    // The loop runs over all accessors, backlink columns included, as every column must have the
    // same number of entries. `m_size` is raised only after the loop, so each column is given the
    // same prior size.
    for (size_t c = 0; c < m_cols.size(); ++c)
        m_cols[c]->insert_rows(row, count, prior, column_is_nullable(c));
    if (row < prior)
        adjust_row_accessors_for_insert_rows(row, count);
    m_size += count;
    if (Replication* repl = get_repl())
        repl->insert_empty_rows(*this, row, count, prior);
}

size_t Table::add_row_with_key(size_t key_col, int64_t key)
{
    // Appends a row with its key already set, as a single log entry rather than an insertion
    // followed by a write. The key column has to be a non-nullable Int. A key that another row
    // holds already is stored like any other, and no accessor or view needs adjusting because the
    // row goes at the end.
    check_column(key_col);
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

// Without strong links to follow, the row is simply removed. Otherwise the rows that lose their
// last owner are collected first and removed together with this one. `move_last_over` selects
// whether the last row fills the gap or the later rows all shift down.
void Table::erase_row(size_t row, bool move_last_over)
{
    check_attached();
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
    // The table index and the way of removal are packed into one number, with the low bit set for
    // removal in order. Table 3 gives 3 << 1 | 1 = 7 in order and 6 with the last row moved over.
    context.rows.emplace_back(get_index_in_group() << 1 | size_t(!move_last_over), row);
    context.record_links = cascade_handler_set();
    collect_cascade_rows(row, context);
    run_cascade(context);
}

// The whole list is validated before the first removal, so an index out of range throws with the
// table unchanged. Entries of -1, which mark detached rows in a view, become npos in the cast and
// are skipped.
void Table::batch_erase_rows(const IntegerColumn& rows, bool move_last_over)
{
    check_attached();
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
    // Duplicates have to go, since a second removal of the same index would hit whichever row had
    // moved there.
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    if (removal_needs_cascade()) {
        CascadeContext context;
        const size_t ndx = get_index_in_group();
        for (size_t row : sorted)
            context.rows.emplace_back(ndx << 1 | size_t(!move_last_over), row);
        context.record_links = cascade_handler_set();
        // Collection starts only after all listed rows are in the context, so that a row reached
        // through a link can be recognised as one already due for removal.
        for (size_t row : sorted)
            collect_cascade_rows(row, context);
        run_cascade(context);
        return;
    }
    // From the highest row down, so that no removal moves a row still listed.
    for (size_t i = sorted.size(); i-- > 0;) {
        if (move_last_over)
            remove_row_by_move_last(sorted[i], false);
        else
            remove_row_in_order(sorted[i], false);
    }
}

void Table::remove_row_by_move_last(size_t row, bool broken_reciprocal_backlinks)
{
    // Every column is given the size from before the removal, so `m_size` is lowered only at the
    // end. Accessors on `row` are detached and those on the last row follow it to `row`. If `row`
    // is the last row itself, source and target are the same and its accessors are simply
    // detached.
    const size_t prior = m_size;
    const size_t named = m_spec->get_public_column_count();
    // Backlink columns first, then the log, then the named columns.
    for (size_t c = m_cols.size(); c-- > named;)
        m_cols[c]->move_last_row_over(row, prior, broken_reciprocal_backlinks);
    if (Replication* repl = get_repl())
        repl->erase_rows(*this, row, 1, prior, true);
    for (size_t c = named; c-- > 0;)
        m_cols[c]->move_last_row_over(row, prior, broken_reciprocal_backlinks);
    adjust_row_accessors_for_move_last_over(prior - 1, row);
    m_size -= 1;
    bump_version();
}

// The same steps as `remove_row_by_move_last`, but later rows shift down by one and so keep their
// order. The log entry differs only in its last argument, which tells the two removals apart.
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
    adjust_row_accessors_for_erase_row(row);
    m_size -= 1;
    bump_version();
}

// Removes all rows but keeps the columns. A table in a group has to follow its strong links, which
// are lost once the columns are emptied, so the affected rows of other tables are collected first
// and removed last.
void Table::clear()
{
    check_attached();
    const size_t prior = m_size;
    if (get_parent_group() && get_index_in_group() != npos) {
        // Rows of other tables that only this table's rows kept alive go too.
        CascadeContext context;
        context.skip_table = this;
        context.record_links = cascade_handler_set();
        for (auto& col : m_cols)
            col->collect_cascade_from_all_rows(prior, context);
        // The handler is called while the rows it is told about still exist.
        if (context.record_links)
            get_parent_group()->cascade_notification_handler(context);
        empty_all_columns(true);
        remove_cascade_rows(context);
    }
    else {
        empty_all_columns(false);
    }
    if (Replication* repl = get_repl())
        repl->clear_table(*this, prior);
}

// Empties the columns and detaches the row accessors; views are kept and told that their rows are
// gone. It writes no log entry, so the caller has to keep the prior size for its own.
void Table::empty_all_columns(bool broken_reciprocal_backlinks)
{
    const size_t prior = m_size;
    for (auto& col : m_cols)
        col->clear(prior, broken_reciprocal_backlinks);
    m_size = 0;
    detach_row_accessors();
    adjust_views([](TableViewBase& v) { v.adjust_for_clear(); });
    bump_version();
}

void Table::swap_rows(size_t row_1, size_t row_2)
{
    check_attached();
    if (row_1 >= m_size || row_2 >= m_size)
        throw_logic(LogicError::row_index_out_of_range);
    if (row_1 == row_2)
        return;
    // The columns and the log take the lower row first, so the pair is put in order. Swapping rows
    // 5 and 2 is carried out and logged as 2 and 5.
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
    check_attached();
    if (from >= m_size || to >= m_size)
        throw_logic(LogicError::row_index_out_of_range);
    if (from == to)
        return;
    relocate_row(from, to);
    if (Replication* repl = get_repl())
        repl->move_row(*this, from, to);
}

// Moves one row and shifts those in between, leaving `m_size` unchanged. For neighbours this is
// the same as a swap, which saves the insertion and the erasure. The call writes no log entry;
// `move_row` does.
void Table::relocate_row(size_t from, size_t to)
{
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
        // An upward move inserts before the source and pushes it one on. Moving row 4 to 1 inserts
        // at 1, swaps 5 with 1 and erases 5. Moving row 1 to 4 inserts at 5, swaps 1 with 5 and
        // erases 1, after which the moved row has slid down to 4.
        const size_t q = to < from ? from + 1 : from;
        const size_t prior = m_size;
        for (size_t c = 0; c < m_cols.size(); ++c) {
            ColumnBase& col = *m_cols[c];
            col.insert_rows(p, 1, prior, column_is_nullable(c));
            col.swap_rows(q, p);
            col.erase_rows(q, 1, prior + 1, true);
        }
    }
    bump_version();
}


// ---- cells

void Table::do_set_int(size_t col, size_t row, int64_t value)
{
    // The cast must match the class that `make_column_accessor` chose. The caller has already
    // checked cell and type; this method neither logs nor bumps the version.
    ColumnBase& column = *m_cols[col];
    if (column.is_nullable())
        static_cast<IntNullColumn&>(column).set(row, value);
    else
        static_cast<IntegerColumn&>(column).set(row, value);
}

void Table::do_set_null(size_t col, size_t row)
{
    m_cols[col]->set_null(row);
}

void Table::set_int(size_t col, size_t row, int64_t value, bool is_default)
{
    // The pattern of the cell writers: check everything, bump the version, write, then log. Checks
    // come first so that a refused write leaves neither a new version nor a log entry.
    check_cell(col, row);
    int_column_type(col);
    bump_version();
    do_set_int(col, row, value);
    if (Replication* repl = get_repl())
        repl->set_int(*this, col, row, value, variant_of(is_default));
}

void Table::set_bool(size_t col, size_t row, bool value, bool is_default)
{
    check_cell(col, row);
    int_column_type(col);
    bump_version();
    do_set_int(col, row, value ? 1 : 0);
    if (Replication* repl = get_repl())
        repl->set_bool(*this, col, row, value, variant_of(is_default));
}

void Table::set_null(size_t col, size_t row, bool is_default)
{
    check_cell(col, row);
    if (!is_nullable(col))
        throw_logic(LogicError::column_not_nullable);
    bump_version();
    do_set_null(col, row);
    if (Replication* repl = get_repl())
        repl->set_null(*this, col, row, variant_of(is_default));
}

void Table::set_optional_int(size_t col, size_t row, util::Optional<int64_t> value, bool is_default)
{
    if (value)
        set_int(col, row, *value, is_default);
    else
        set_null(col, row, is_default);
}

void Table::set_optional_bool(size_t col, size_t row, util::Optional<bool> value, bool is_default)
{
    if (value)
        set_bool(col, row, *value, is_default);
    else
        set_null(col, row, is_default);
}

// Shared by float and double, and used with those two types only: a type other than float is
// checked against a double column. Logging is left to the callers, whose log calls differ by type.
template <class T>
void Table::set_basic(size_t col, size_t row, T value)
{
    check_cell(col, row);
    check_type(col, std::is_same_v<T, float> ? col_type_Float : col_type_Double);
    bump_version();
    static_cast<Column<T>&>(*m_cols[col]).set(row, value);
}

void Table::set_float(size_t col, size_t row, float value, bool is_default)
{
    set_basic(col, row, value);
    if (Replication* repl = get_repl())
        repl->set_float(*this, col, row, value, variant_of(is_default));
}

void Table::set_double(size_t col, size_t row, double value, bool is_default)
{
    set_basic(col, row, value);
    if (Replication* repl = get_repl())
        repl->set_double(*this, col, row, value, variant_of(is_default));
}

void Table::set_optional_float(size_t col, size_t row, util::Optional<float> value, bool is_default)
{
    if (value)
        set_float(col, row, *value, is_default);
    else
        set_null(col, row, is_default);
}

void Table::set_optional_double(size_t col, size_t row, util::Optional<double> value, bool is_default)
{
    if (value)
        set_double(col, row, *value, is_default);
    else
        set_null(col, row, is_default);
}

template <class T>
T Table::get_basic(size_t col, size_t row) const
{
    check_cell(col, row);
    check_type(col, std::is_same_v<T, float> ? col_type_Float : col_type_Double);
    return static_cast<const Column<T>&>(*m_cols[col]).get(row);
}

float Table::get_float(size_t col, size_t row) const
{
    return get_basic<float>(col, row);
}

double Table::get_double(size_t col, size_t row) const
{
    return get_basic<double>(col, row);
}

util::Optional<float> Table::get_optional_float(size_t col, size_t row) const
{
    const float value = get_basic<float>(col, row);
    if (is_basic_null(value))
        return util::none;
    return value;
}

util::Optional<double> Table::get_optional_double(size_t col, size_t row) const
{
    const double value = get_basic<double>(col, row);
    if (is_basic_null(value))
        return util::none;
    return value;
}

// Adds to the current value and logs the delta, not the sum, so that whoever replays the log adds
// to the value found there. A null has no value to add to and is refused before the version is
// bumped.
void Table::add_int(size_t col, size_t row, int64_t delta)
{
    check_cell(col, row);
    int_column_type(col);
    ColumnBase& column = *m_cols[col];
    int64_t value;
    if (column.is_nullable()) {
        util::Optional<int64_t> old = static_cast<IntNullColumn&>(column).get(row);
        if (!old)
            throw_logic(LogicError::illegal_combination);
        value = *old;
    }
    else {
        value = static_cast<IntegerColumn&>(column).get(row);
    }
    bump_version();
    // The sum is formed in unsigned arithmetic, where overflow wraps instead of being undefined:
    // adding 1 to the largest 64-bit value gives the smallest.
    do_set_int(col, row, int64_t(uint64_t(value) + uint64_t(delta)));
    if (Replication* repl = get_repl())
        repl->add_int(*this, col, row, delta);
}

// The unique writers look for other rows holding the value, and insist on a search index for that
// lookup.
void Table::check_unique_write(size_t col) const
{
    if (!m_cols[col]->has_search_index())
        throw_logic(LogicError::no_search_index);
}

// Writes a value that only one row may hold. Other rows that hold it already are merged with
// `row`, and the value is written to the row that remains. That row may have another index than
// the one passed in, so callers must go on with the returned index.
size_t Table::set_int_unique(size_t col, size_t row, int64_t value)
{
    check_cell(col, row);
    int_column_type(col);
    check_unique_write(col);
    bump_version();
    const std::pair<size_t, bool> merged = merge_rows_holding_value(row, [&](size_t begin) {
        return do_find_first_int(col, value, begin);
    });
    do_set_int(col, merged.first, value);
    // After a merge the removals have logged themselves.
    if (!merged.second) {
        if (Replication* repl = get_repl())
            repl->set_int(*this, col, merged.first, value, _impl::instr_SetUnique);
    }
    return merged.first;
}

size_t Table::set_null_unique(size_t col, size_t row)
{
    check_cell(col, row);
    if (!is_nullable(col))
        throw_logic(LogicError::column_not_nullable);
    const ColumnType type = m_spec->get_column_type(col);
    const bool is_string = type == col_type_String || type == col_type_StringEnum;
    // Called for its check alone: among the nullable kinds only strings and the integer kinds are
    // accepted here.
    if (!is_string)
        int_column_type(col);
    check_unique_write(col);
    bump_version();
    const std::pair<size_t, bool> merged = merge_rows_holding_value(row, [&](size_t begin) {
        // A search may be asked to start just past the last row, when the row before it was the
        // last. There is nothing left to find then.
        if (begin >= m_size)
            return npos;
        if (is_string)
            return do_find_first_string(col, StringData(), begin);
        return do_find_first_int(col, util::none, begin);
    });
    do_set_null(col, merged.first);
    if (!merged.second) {
        if (Replication* repl = get_repl())
            repl->set_null(*this, col, merged.first, _impl::instr_SetUnique);
    }
    return merged.first;
}

// The checks shared by the string writers. The size limit is exclusive, so the longest string has
// `max_string_size - 1` bytes.
void Table::check_string_write(size_t col, size_t row, StringData value) const
{
    check_cell(col, row);
    check_string_type(col);
    if (value.is_null() && !is_nullable(col))
        throw_logic(LogicError::column_not_nullable);
    if (value.size() >= max_string_size)
        throw_logic(LogicError::string_too_big);
}

void Table::set_string(size_t col, size_t row, StringData value, bool is_default)
{
    check_string_write(col, row, value);
    bump_version();
    m_cols[col]->set_string(row, value);
    if (Replication* repl = get_repl())
        repl->set_string(*this, col, row, value, variant_of(is_default));
}

size_t Table::set_string_unique(size_t col, size_t row, StringData value)
{
    // The length is tested ahead of the shared checks, so that an oversized string is reported as
    // such even when the row or column is wrong too.
    if (value.size() >= max_string_size)
        throw_logic(LogicError::string_too_big);
    check_string_write(col, row, value);
    check_unique_write(col);
    // The value may point into this table's nodes, which the merge changes.
    const std::string copy = value.is_null() ? std::string() : std::string(value.data(), value.size());
    const StringData stable = value.is_null() ? StringData() : StringData(copy);
    bump_version();
    const std::pair<size_t, bool> merged = merge_rows_holding_value(row, [&](size_t begin) {
        return begin < m_size ? do_find_first_string(col, stable, begin) : npos;
    });
    m_cols[col]->set_string(merged.first, stable);
    if (!merged.second) {
        if (Replication* repl = get_repl())
            repl->set_string(*this, col, merged.first, stable, _impl::instr_SetUnique);
    }
    return merged.first;
}

void Table::set_binary(size_t col, size_t row, BinaryData value, bool is_default)
{
    if (value.size() >= max_binary_size)
        throw_logic(LogicError::binary_too_big);
    check_cell(col, row);
    check_type(col, col_type_Binary);
    if (value.is_null() && !is_nullable(col))
        throw_logic(LogicError::column_not_nullable);
    bump_version();
    static_cast<BinaryColumn&>(*m_cols[col]).set(row, value);
    if (Replication* repl = get_repl())
        repl->set_binary(*this, col, row, value, variant_of(is_default));
}

void Table::set_timestamp(size_t col, size_t row, Timestamp value, bool is_default)
{
    check_cell(col, row);
    check_type(col, col_type_Timestamp);
    if (value.is_null() && !is_nullable(col))
        throw_logic(LogicError::column_not_nullable);
    bump_version();
    static_cast<TimestampColumn&>(*m_cols[col]).set(row, value);
    // A null timestamp has no seconds or nanoseconds to log, so it goes into the log as a null
    // write.
    if (Replication* repl = get_repl()) {
        if (value.is_null())
            repl->set_null(*this, col, row, variant_of(is_default));
        else
            repl->set_timestamp(*this, col, row, value.get_seconds(), value.get_nanoseconds(),
                                variant_of(is_default));
    }
}

Timestamp Table::get_timestamp(size_t col, size_t row) const
{
    check_cell(col, row);
    check_type(col, col_type_Timestamp);
    return static_cast<const TimestampColumn&>(*m_cols[col]).get(row);
}

BinaryData Table::get_binary(size_t col, size_t row) const
{
    check_cell(col, row);
    check_type(col, col_type_Binary);
    return static_cast<const BinaryColumn&>(*m_cols[col]).get(row);
}

StringData Table::get_string(size_t col, size_t row) const
{
    check_cell(col, row);
    check_string_type(col);
    return do_get_string(col, row);
}

StringData Table::do_get_string(size_t col, size_t row) const noexcept
{
    if (m_spec->get_column_type(col) == col_type_StringEnum)
        return static_cast<const StringEnumColumn&>(*m_cols[col]).get(row);
    return static_cast<const StringColumn&>(*m_cols[col]).get(row);
}

size_t Table::do_find_first_string(size_t col, StringData value, size_t begin) const
{
    if (m_spec->get_column_type(col) == col_type_StringEnum)
        return static_cast<const StringEnumColumn&>(*m_cols[col]).find_first(value, begin);
    return static_cast<const StringColumn&>(*m_cols[col]).find_first(value, begin);
}

void Table::set_mixed(size_t col, size_t row, Mixed value, bool is_default)
{
    check_cell(col, row);
    check_type(col, col_type_Mixed);
    // A string or binary value may point into this very column, whose payloads
    // the write releases or moves: it is copied first.
    std::string copy;
    switch (value.get_type()) {
        case type_String: {
            const StringData s = value.get_string();
            // A mixed cell holds no null, so a null string is refused rather than stored as an
            // empty one.
            if (s.is_null())
                throw_logic(LogicError::column_not_nullable);
            if (s.size() >= max_string_size)
                throw_logic(LogicError::string_too_big);
            copy.assign(s.data(), s.size());
            value = Mixed(StringData(copy));
            break;
        }
        case type_Binary: {
            const BinaryData b = value.get_binary();
            if (b.size() >= max_binary_size)
                throw_logic(LogicError::binary_too_big);
            if (!b.is_null()) {
                copy.assign(b.data(), b.size());
                value = Mixed(BinaryData(copy.data(), copy.size()));
            }
            break;
        }
        default:
            break;
    }
    bump_version();
    MixedColumn& column = static_cast<MixedColumn&>(*m_cols[col]);
    // Writing a table into a cell always gives it a new, empty table; the value carries only the
    // type. The nodes are made first and belong to this method until the column has accepted the
    // ref, hence the clean-up when it throws.
    if (value.get_type() == type_Table) {
        const NodeRef top = make_empty_table_nodes(get_alloc());
        try {
            column.set_subtable(row, top);
        }
        catch (...) {
            Array nodes(get_alloc());
            nodes.init_from_ref(top);
            nodes.destroy_tree();
            throw;
        }
    }
    else
        column.set(row, value);
    if (Replication* repl = get_repl())
        repl->set_mixed(*this, col, row, value, variant_of(is_default));
}

Mixed Table::get_mixed(size_t col, size_t row) const
{
    check_cell(col, row);
    check_type(col, col_type_Mixed);
    return static_cast<const MixedColumn&>(*m_cols[col]).get(row);
}

DataType Table::get_mixed_type(size_t col, size_t row) const
{
    check_cell(col, row);
    check_type(col, col_type_Mixed);
    return static_cast<const MixedColumn&>(*m_cols[col]).get_type(row);
}

void Table::insert_substring(size_t col, size_t row, size_t pos, StringData text)
{
    check_cell(col, row);
    check_string_type(col);
    const StringData old = do_get_string(col, row);
    if (pos > old.size())
        throw_logic(LogicError::string_position_out_of_range);
    // Written as a subtraction so that adding two sizes cannot overflow. `old` was accepted by the
    // same limit, so the right side does not drop below zero: if 5 more bytes are allowed after
    // `old`, a text of 5 passes and one of 6 is refused.
    if (text.size() > max_string_size - 1 - old.size())
        throw_logic(LogicError::string_too_big);
    // The old text lies in the column's nodes, so the new value is put together in a string of its
    // own before the column is written. A null has no data pointer and is treated as empty text.
    std::string value(old.data() ? old.data() : "", old.size());
    value.insert(pos, text.data() ? text.data() : "", text.size());
    bump_version();
    m_cols[col]->set_string(row, StringData(value));
    if (Replication* repl = get_repl())
        repl->insert_substring(*this, col, row, pos, text);
}

void Table::remove_substring(size_t col, size_t row, size_t pos, size_t size)
{
    check_cell(col, row);
    check_string_type(col);
    const StringData old = do_get_string(col, row);
    if (pos > old.size())
        throw_logic(LogicError::string_position_out_of_range);
    std::string value(old.data() ? old.data() : "", old.size());
    // The range is cut at the end of the text: removing 10 bytes from position 3 of a 5-byte
    // string removes 2. The log is given this cut size and not the one requested.
    const size_t removed = std::min(size, old.size() - pos);
    value.erase(pos, removed);
    bump_version();
    m_cols[col]->set_string(row, StringData(value));
    if (Replication* repl = get_repl())
        repl->erase_substring(*this, col, row, pos, removed);
}

// Optional, so that one method can look for values and for nulls. A column that is not nullable
// holds no nulls, so that search ends at once. The result is npos when nothing is found.
size_t Table::do_find_first_int(size_t col, util::Optional<int64_t> value, size_t begin) const
{
    const ColumnBase& column = *m_cols[col];
    if (column.is_nullable())
        return static_cast<const IntNullColumn&>(column).find_first(value, begin, npos);
    if (!value)
        return npos;
    return static_cast<const IntegerColumn&>(column).find_first(*value, begin, npos);
}

// Merges the rows for which `find(begin)` answers with `row`, and returns the remaining row and
// whether a merge took place. The first holder other than `row` survives. Take rows 0 to 4 with
// holders 0 and 3, and `row` 1: 0 survives, 3 is removed and 4 moves to 3, then 1 is removed and
// the row at 3 moves to 1. The result is row 0.
template <class Find>
std::pair<size_t, bool> Table::merge_rows_holding_value(size_t row, Find&& find)
{
    size_t found = find(0);
    if (found == row)
        found = find(row + 1);
    if (found == npos)
        return {row, false};

    const size_t survivor = found;
    size_t next = find(survivor + 1);
    while (next != npos) {
        // `row` may hold the value already. It is removed once, after the loop, so the search
        // steps over it here.
        if (next == row) {
            next = find(row + 1);
            continue;
        }
        // If `row` is the last row, the removal moves it to `next`, and the variable has to
        // follow. The test comes before the removal because that lowers `m_size`.
        const bool row_was_last = row == m_size - 1;
        // The redirection has to precede the removal, which detaches the accessors it finds on the
        // removed row.
        redirect_row_accessors(next, survivor);
        remove_row_by_move_last(next, false);
        if (row_was_last)
            row = next;
        // The former last row now sits at `next`.
        next = find(next);
    }
    // Removing `row` by move-last-over moves a last-row survivor into its place.
    const size_t result = survivor == m_size - 1 ? row : survivor;
    redirect_row_accessors(row, result);
    remove_row_by_move_last(row, false);
    return {result, true};
}

int64_t Table::get_int(size_t col, size_t row) const
{
    check_cell(col, row);
    int_column_type(col);
    const ColumnBase& column = *m_cols[col];
    // A null reads as 0 here. Callers that need to tell the two apart use `get_optional_int` or
    // `is_null`.
    if (column.is_nullable())
        return static_cast<const IntNullColumn&>(column).get(row).value_or(0);
    return static_cast<const IntegerColumn&>(column).get(row);
}

bool Table::get_bool(size_t col, size_t row) const
{
    return get_int(col, row) != 0;
}

int64_t Table::get_int_or_zero(size_t col, size_t row) const
{
    return get_int(col, row);
}

util::Optional<int64_t> Table::get_optional_int(size_t col, size_t row) const
{
    check_cell(col, row);
    int_column_type(col);
    const ColumnBase& column = *m_cols[col];
    if (column.is_nullable())
        return static_cast<const IntNullColumn&>(column).get(row);
    return static_cast<const IntegerColumn&>(column).get(row);
}

util::Optional<bool> Table::get_optional_bool(size_t col, size_t row) const
{
    util::Optional<int64_t> value = get_optional_int(col, row);
    if (!value)
        return util::none;
    return *value != 0;
}

bool Table::is_null(size_t col, size_t row) const
{
    check_cell(col, row);
    // A column that is not nullable answers false without a look at the cell.
    if (!is_nullable(col))
        return false;
    return m_cols[col]->is_null(row);
}

size_t Table::find_first_int(size_t col, int64_t value, size_t begin) const
{
    check_column(col);
    int_column_type(col);
    // A start at or past the end finds nothing; it is not an error, so a caller can loop with the
    // last hit plus one.
    if (begin >= m_size)
        return npos;
    return do_find_first_int(col, value, begin);
}


// ---- reference counting and detaching

void Table::unbind_ref() const noexcept
{
    std::recursive_mutex* lock = get_accessor_management_lock();
    if (!lock) {
        // The release order publishes this thread's work on the table before its reference goes.
        // The acquire fence makes the other threads' work visible to the one that deletes.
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
    // As long as other references remain, one is dropped without the lock. A failed exchange
    // reloads `count`, so the loop ends either with the reference dropped or with a count that may
    // be the last.
    while (count > 1) {
        if (m_ref_count.compare_exchange_weak(count, count - 1, std::memory_order_release,
                                              std::memory_order_relaxed))
            return;
    }
    // The parent table keeps the column, and so the lock, alive until it is released.
    const TableRef parent(get_parent_table());
    // Declared after `parent`, so it is destroyed before it: the mutex is unlocked before the
    // reference that keeps its owner alive is let go.
    std::lock_guard<std::recursive_mutex> guard(*lock);
    // The count may have been raised between the loop and the lock, so it is tested again as part
    // of the decrement.
    if (m_ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

void Table::detach() noexcept
{
    // Cuts the accessor off from its nodes, so that handles still held find it detached. The
    // replication hears of it first, while the table can still be identified. The caller must hold
    // a reference, as the row accessors and views give up theirs along the way.
    if (Replication* repl = get_repl())
        repl->on_table_destroyed(*this);
    if (m_owned_spec)
        m_owned_spec->detach();
    if (DescriptorRef desc = m_descriptor.lock())
        desc->detach();
    m_descriptor.reset();
    // With this parent gone, `get_accessor_management_lock` answers null, so the references
    // released below are dropped by plain counting.
    m_columns.set_parent(nullptr, 0);
    detach_row_accessors();
    detach_views();
    // Child accessors are discarded while the columns that know them still exist. Entries can be
    // null when the accessors were never built.
    for (auto& col : m_cols)
        if (col)
            col->discard_child_accessors();
    m_cols.clear();
    // A group-level table forgets its group (which may go before the table does);
    // a free-standing one keeps its top, whose nodes it frees when destroyed.
    if (m_top.get_parent())
        m_top = Array(get_alloc());
}


// ---- row accessor registry

void Table::register_row_accessor(RowAccessor* row) const noexcept
{
    // Links the accessor in at the head of the list. The table reference that goes with it is not
    // taken here; the accessor does that. Likewise `unregister_row_accessor` leaves the release to
    // its caller.
    std::lock_guard<std::mutex> lock(m_accessor_mutex);
    row->m_table = const_cast<Table*>(this);
    row->m_prev = nullptr;
    row->m_next = m_row_accessors;
    if (m_row_accessors)
        m_row_accessors->m_prev = row;
    m_row_accessors = row;
}

void Table::unregister_row_accessor(RowAccessor* row) const noexcept
{
    std::lock_guard<std::mutex> lock(m_accessor_mutex);
    if (row->m_prev)
        row->m_prev->m_next = row->m_next;
    else
        m_row_accessors = row->m_next;
    if (row->m_next)
        row->m_next->m_prev = row->m_prev;
    row->m_prev = row->m_next = nullptr;
    row->m_table = nullptr;
}

// Empties the list and then drops one reference per accessor. This happens after the mutex is
// released, because `unbind_ref` may lead to other code of the table, which must not run with its
// mutex held.
void Table::detach_row_accessors() noexcept
{
    size_t released = 0;
    {
        std::lock_guard<std::mutex> lock(m_accessor_mutex);
        for (RowAccessor* row = m_row_accessors; row;) {
            RowAccessor* next = row->m_next;
            row->m_table = nullptr;
            row->m_prev = row->m_next = nullptr;
            ++released;
            row = next;
        }
        m_row_accessors = nullptr;
    }
    // Every caller holds a reference of its own, so the table outlives these.
    for (size_t i = 0; i < released; ++i)
        unbind_ref();
}

// Calls `f` with each accessor's row by reference: `f` may change the row, and answers false to
// detach the accessor. `next` is read before the call because unlinking clears the pointers.
// References of detached accessors are counted and dropped once the mutex is free.
template <class F>
void Table::adjust_row_accessors(F&& f) noexcept
{
    size_t released = 0;
    {
        std::lock_guard<std::mutex> lock(m_accessor_mutex);
        for (RowAccessor* row = m_row_accessors; row;) {
            RowAccessor* next = row->m_next;
            if (!f(row->m_row_ndx)) {
                if (row->m_prev)
                    row->m_prev->m_next = next;
                else
                    m_row_accessors = next;
                if (next)
                    next->m_prev = row->m_prev;
                row->m_prev = row->m_next = nullptr;
                row->m_table = nullptr;
                ++released;
            }
            row = next;
        }
    }
    for (size_t i = 0; i < released; ++i)
        unbind_ref();
}

// Rows at or after the insertion point move up by `count`: with 2 rows inserted at 3, row 3
// becomes 5 and row 2 stays.
void Table::adjust_row_accessors_for_insert_rows(size_t row, size_t count) noexcept
{
    adjust_views([=](TableViewBase& v) { v.adjust_for_insert_rows(row, count); });
    adjust_row_accessors([=](size_t& r) {
        if (r >= row)
            r += count;
        return true;
    });
}

// Accessors on the erased row are detached and those behind it move down by one. The detaching
// test comes first, so the two cases do not overlap.
void Table::adjust_row_accessors_for_erase_row(size_t row) noexcept
{
    adjust_views([=](TableViewBase& v) { v.adjust_for_erase_row(row); });
    adjust_row_accessors([=](size_t& r) {
        if (r == row)
            return false;
        if (r > row)
            --r;
        return true;
    });
}

// `from` is the last row and `to` the removed one. The test for `to` has to come first: when the
// last row itself is removed both are equal, and its accessors must be detached rather than kept.
void Table::adjust_row_accessors_for_move_last_over(size_t from, size_t to) noexcept
{
    adjust_views([=](TableViewBase& v) { v.adjust_for_move_last_over(from, to); });
    adjust_row_accessors([=](size_t& r) {
        if (r == to)
            return false;
        if (r == from)
            r = to;
        return true;
    });
}

void Table::adjust_row_accessors_for_swap_rows(size_t row_1, size_t row_2) noexcept
{
    adjust_views([=](TableViewBase& v) { v.adjust_for_swap_rows(row_1, row_2); });
    adjust_row_accessors([=](size_t& r) {
        if (r == row_1)
            r = row_2;
        else if (r == row_2)
            r = row_1;
        return true;
    });
}

// Rows between the two places shift by one towards the gap. Moving row 1 to 4 turns 2, 3 and 4
// into 1, 2 and 3; moving row 4 to 1 turns 1, 2 and 3 into 2, 3 and 4. No accessor is detached.
void Table::adjust_row_accessors_for_move_row(size_t from, size_t to) noexcept
{
    adjust_views([=](TableViewBase& v) { v.adjust_for_move_row(from, to); });
    adjust_row_accessors([=](size_t& r) {
        if (r == from)
            r = to;
        else if (from < r && r <= to)
            --r;
        else if (to <= r && r < from)
            ++r;
        return true;
    });
}

// `f` runs with the accessor mutex held, and that mutex is not recursive. A view must therefore
// not register, unregister or touch row accessors of this table from within its adjustment.
template <class F>
void Table::adjust_views(F&& f) noexcept
{
    std::lock_guard<std::mutex> lock(m_accessor_mutex);
    for (TableViewBase* view : m_views)
        f(*view);
}

void Table::register_view(TableViewBase* view) const
{
    std::lock_guard<std::mutex> lock(m_accessor_mutex);
    m_views.push_back(view);
}

void Table::unregister_view(TableViewBase* view) const noexcept
{
    std::lock_guard<std::mutex> lock(m_accessor_mutex);
    // The gap is filled with the last entry, which avoids shifting the rest; the order of the
    // views has no meaning. A view that is not listed is ignored.
    auto it = std::find(m_views.begin(), m_views.end(), view);
    if (it != m_views.end()) {
        *it = m_views.back();
        m_views.pop_back();
    }
}

void Table::move_registered_view(TableViewBase* old_addr, TableViewBase* new_addr) const noexcept
{
    std::lock_guard<std::mutex> lock(m_accessor_mutex);
    std::replace(m_views.begin(), m_views.end(), old_addr, new_addr);
}

void Table::detach_views() noexcept
{
    // Lives outside the locked block, so the views' references are dropped only after the mutex
    // has been released.
    std::vector<TableRef> released;
    {
        std::lock_guard<std::mutex> lock(m_accessor_mutex);
        released.reserve(m_views.size());
        for (TableViewBase* view : m_views)
            released.push_back(view->release_table());
        m_views.clear();
    }
    // Every caller holds a reference of its own, so the table outlives these.
}

// Puts the accessors of one row onto another and detaches none. Accessors already on `to` stay
// there, so several handles may share the row afterwards. Views are not touched.
void Table::redirect_row_accessors(size_t from, size_t to) noexcept
{
    adjust_row_accessors([=](size_t& r) {
        if (r == from)
            r = to;
        return true;
    });
}


// ---- transaction log

size_t* Table::log_record_path(size_t* begin, size_t* end) const noexcept
{
    // Writes the path from this table outwards, one index at a time, and returns the position past
    // the last one. Null means that the buffer was too small, which the caller has to check for.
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
    // The target's backlink column is looked up by its origin, this table and `col`, so the answer
    // holds only until either table's columns change.
    const Table* target = get_link_target_table(col);
    return target->m_spec->find_backlink_column(get_index_in_group(), col);
}

size_t Table::log_backlink_column(size_t origin_table_ndx, size_t origin_col) const
{
    return m_spec->find_backlink_column(origin_table_ndx, origin_col);
}


// ---- version

void Table::bump_version(bool bump_global) const noexcept
{
    // Marks this table as changed, and with it the tables that depend on it. The outermost call
    // takes a new number from the allocator; the calls it passes on use `false` and so stamp their
    // tables with that same number.
    Allocator& alloc = get_alloc();
    if (bump_global)
        alloc.bump_content_version();
    const uint64_t current = alloc.get_content_version();
    // A table already stamped with the current number has passed it on before. This also ends the
    // recursion where links form a circle, such as A linking to B and B back to A.
    if (m_table_version == current)
        return;
    m_table_version = current;
    // A change in a subtable counts as a change of the table that holds it, and a change in a
    // link's target as one of the table with the link, since views on those may depend on it.
    if (Table* parent = get_parent_table())
        parent->bump_version(false);
    for (auto& col : m_cols)
        if (col)
            col->bump_link_origin_table_version();
}

} // namespace ombix
