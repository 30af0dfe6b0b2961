#ifndef OMBIX_TABLE_HPP
#define OMBIX_TABLE_HPP

#include "core/array/array.hpp"
#include "core/column/column.hpp"
#include "core/column/column_type.hpp"
#include "core/column/spec.hpp"
#include "core/data_type.hpp"
#include "core/impl/transact_log_accessors.hpp"
#include "core/mixed.hpp"
#include "core/table/column_link_base.hpp"
#include "core/table/link_view.hpp"
#include "core/table/row_accessor_registry.hpp"
#include "core/table/row_change_log.hpp"
#include "core/table/view_observer.hpp"
#include "core/timestamp.hpp"
#include "core/util/assert.hpp"
#include "core/util/binary_data.hpp"
#include "core/util/optional.hpp"
#include "core/util/string_data.hpp"

#include <atomic>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// The accessor of one table: its column specification, one column accessor per
// column, the row count, and the registry of row accessors that follow its rows.
//
// On file a root table is a has-refs top node {schema top, column refs}; the
// column-refs node holds each column's root ref, followed directly by the root of
// its search index when the column is indexed.
//
// Tables are reference counted through `TableRef`; a table whose last reference
// goes away is destroyed, and a free-standing table (no parent) frees its nodes
// then. A detached table stays a valid object while referenced; every operation
// that checks its arguments throws `LogicError` "Detached accessor" on it.
//
// Argument checks: every operation that takes a row or column from a caller
// checks it (`LogicError` kinds detached accessor, column index out of range,
// row index out of range) before changing anything. Column kinds are checked
// against the operation (`LogicError` type mismatch). A changing call on a table
// of a shared group outside its write transaction throws `LogicError` wrong
// transaction state, right after the detached-accessor check.
//
// Every change bumps the table's version and, when the allocator carries a
// `Replication`, is logged through it.
//
// A table is used by the thread that owns its group. The accessor mutex guards
// only the row-accessor registry and the list of views. In a process forked
// from the one that opened the table's session, the registry and the list are
// left as they are when a thread of the opener held the mutex at the fork: the
// accessors the child inherited let go of the table without them.

namespace ombix {

/// The slots of a root table's top node.
namespace table_slot {
constexpr size_t spec = 0;
constexpr size_t columns = 1;
} // namespace table_slot

template <class T>
class Column;
class Descriptor;
class Group;
class Replication;
class ConstTableView;
class TableView;
class RowAccessor;
class SubtableColumn;
class Table;
struct TableHandoverPatch;
// Query expression operands, which the query layer defines.
template <class T>
class Columns;
class Link;
class Query;
class SubQueryOperand;

using DescriptorRef = std::shared_ptr<Descriptor>;
using ConstDescriptorRef = std::shared_ptr<const Descriptor>;

/// Counted reference to a table: making or copying one binds the table,
/// destroying or overwriting one releases it, moving one transfers it.
template <class T>
class BasicTableRef {
public:
    constexpr BasicTableRef() noexcept = default;
    explicit BasicTableRef(T* table) noexcept
        : m_table(table)
    {
        bind();
    }
    BasicTableRef(const BasicTableRef& other) noexcept
        : BasicTableRef(other.m_table)
    {
    }
    template <class U>
    BasicTableRef(const BasicTableRef<U>& other) noexcept
        : BasicTableRef(other.get())
    {
    }
    BasicTableRef(BasicTableRef&& other) noexcept
        : m_table(other.m_table)
    {
        other.m_table = nullptr;
    }
    ~BasicTableRef() noexcept { unbind(); }

    BasicTableRef& operator=(const BasicTableRef& other) noexcept
    {
        BasicTableRef copy(other);
        swap(copy);
        return *this;
    }
    BasicTableRef& operator=(BasicTableRef&& other) noexcept
    {
        BasicTableRef moved(std::move(other));
        swap(moved);
        return *this;
    }

    T* get() const { return m_table; }
    T* operator->() const noexcept { return m_table; }
    T& operator*() const noexcept { return *m_table; }
    explicit operator bool() const noexcept { return m_table != nullptr; }
    void reset() noexcept
    {
        unbind();
        m_table = nullptr;
    }
    void swap(BasicTableRef& other) noexcept { std::swap(m_table, other.m_table); }

private:
    T* m_table = nullptr;

    void bind() noexcept;
    void unbind() noexcept;
};

using TableRef = BasicTableRef<Table>;
using ConstTableRef = BasicTableRef<const Table>;

class Table : public _impl::TransactLogTable, public LinkedTable {
public:
    static constexpr size_t npos = size_t(-1);
    /// Column names are shorter than this.
    static constexpr size_t max_column_name_size = 64;
    /// Strings are shorter than this, binary values shorter than one more.
    /// Rows a table holds at most, far more than a file on a device holds; a
    /// count past it (a negative number converted, for one) is refused before
    /// any node is built: row index out of range.
    static constexpr size_t max_rows = 0xffffffff;
    static constexpr size_t max_string_size = 0xfffff0;
    static constexpr size_t max_binary_size = 0xfffff1;

    /// What owns a table's top node (a group) or its column-refs node (a subtable
    /// column). The defaults describe a parent that is neither.
    class Parent : public ArrayParent {
    public:
        ~Parent() override = default;
        virtual StringData name_of_child(size_t child_ndx) const;
        virtual Group* owning_group() noexcept;
        /// For a group: the accessor of its table at `table_ndx`, which the
        /// group keeps alive. None for any other parent.
        virtual Table* table_at(size_t table_ndx);
        /// For a group: its cascade notification handler when one is set.
        virtual const std::function<void(const CascadeContext&)>* cascade_handler() const noexcept;
        /// The table the parent belongs to; `column_ndx` receives the parent's
        /// column index when given.
        virtual Table* owning_table(size_t* column_ndx) noexcept;
        virtual ColumnSpec* shared_subtable_spec();
        virtual void forget_child_accessor(Table* table) noexcept;
        /// Writes the path of the child at `child_ndx`; answers the end of what
        /// was written.
        virtual size_t* write_subtable_path(size_t* begin, size_t* end) const noexcept;
        /// The lock under which the parent hands out references to its children.
        virtual std::recursive_mutex* accessor_lifetime_lock() noexcept;
    };

    /// What a schema change made through a subdescriptor does to each subtable
    /// of the changed schema: to its nodes (every subtable that has any) and to
    /// its accessor (cached subtables only).
    class SubtableUpdater {
    public:
        /// `columns` is the subtable's column-refs node, parented to its cell.
        virtual void change_nodes(SubtableColumn& column, Array& columns) = 0;
        virtual void change_accessor(Table& table) = 0;
        virtual ~SubtableUpdater() = default;
    };
    class InsertSubtableColumns;
    class EraseSubtableColumns;

    /// What a replayed change does to the accessors along a column path: the
    /// table at the end of the path, and each table on the way.
    class AccessorUpdater {
    public:
        virtual void apply_to_target(Table& table) = 0;
        virtual void apply_to_ancestor(Table& table) = 0;
        virtual ~AccessorUpdater() = default;
    };

    /// Unattached accessor over `alloc`; `init_from_ref` attaches it.
    explicit Table(Allocator& alloc) noexcept;
    virtual ~Table() noexcept;
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    /// A free-standing table with no columns in `alloc`. It owns its nodes and
    /// frees them when its last reference goes.
    static TableRef create(Allocator& alloc = Allocator::default_instance());
    /// The nodes of an empty table: {empty schema, empty column refs}.
    static NodeRef make_empty_table_nodes(Allocator& alloc);
    /// Row count of a stored table, from its schema and column refs alone.
    static size_t get_size_from_ref(NodeRef spec_ref, NodeRef columns_ref, Allocator& alloc);

    /// Attaches a root table to its top node. With `skip_column_accessors` the
    /// caller builds them later (`build_column_accessors`).
    void init_from_ref(NodeRef top_ref, Parent* parent, size_t ndx_in_parent, bool skip_column_accessors = false);
    /// Attaches a subtable: the column-refs node at `row` of `parent` (none
    /// there: a degenerate subtable), described by the shared `spec`.
    void init_subtable(ColumnSpec* spec, Parent* parent, size_t row);
    /// Re-seats or creates the column accessors from column `first`.
    void build_column_accessors(size_t first);
    /// Gives a degenerate subtable its nodes (an empty column per schema column)
    /// and stores them in its cell; nothing for any other table.
    void instantiate_degenerate_columns();

    // ---- state

    bool is_attached() const noexcept { return m_columns.get_parent() != nullptr; }
    bool is_root_table() const noexcept { return m_top.is_attached(); }
    bool is_degenerate() const noexcept { return !m_columns.is_attached(); }
    Allocator& get_alloc() const noexcept { return m_top.get_alloc(); }
    size_t size() const { return m_size; }
    bool is_empty() const { return m_size == 0; }
    Group* get_parent_group() const noexcept;
    size_t get_index_in_group() const noexcept;
    Table* get_parent_table(size_t* column_ndx = nullptr) const noexcept;
    size_t get_parent_row_index() const noexcept;
    /// The index of the top (root table) or column-refs node (subtable) in its parent.
    size_t get_index_in_parent() const noexcept;
    /// The name its group knows it by; empty for a table outside a group.
    /// Names are read from the file: a damaged one throws InvalidDatabase, as
    /// do `get_column_name` and `get_column_index`.
    StringData get_name() const;
    std::recursive_mutex* get_accessor_management_lock() const noexcept;
    /// Takes `lock`, the accessor management lock of this table or of one of
    /// its columns, waiting while another thread holds it. In a process forked
    /// from the one that opened the table's session it only tries: false, not
    /// taken, when a thread of the opener held it at the fork. Nothing will let
    /// go of it then, and what it guards may be half changed, so the caller
    /// leaves that alone.
    bool lock_accessor_management(std::recursive_mutex& lock) const noexcept;
    /// The table's version word, as last adopted from the allocator's counter.
    uint64_t get_version() const noexcept { return m_table_version; }
    /// How many column insertions and removals this accessor has taken in,
    /// its own and those of a refresh: what kept a column index from before
    /// (a view's sort keys) follows to where the column is now.
    size_t column_shift_count() const noexcept { return m_column_shifts.size(); }
    /// Where the column at `col`, after the first `seen` of those shifts, is
    /// now; npos when it was removed.
    size_t follow_column_shifts(size_t col, size_t seen) const noexcept;
    /// Stamps of this table's own changes, each new one unique in the process:
    /// the rows' stamp moves with every change other than a value set in one
    /// value column (rows inserted, removed or moved, schema, link sets,
    /// subtables, a new snapshot); a column's stamp moves with the value sets
    /// in it, and a link-list column's with the changes of its lists. A view
    /// compares them to tell whether its rows could have changed. Changes of
    /// linked tables move none.
    uint64_t get_rows_stamp() const noexcept { return m_rows_stamp; }
    /// The stamp of the table's last change of its rows or of any column's
    /// values.
    uint64_t get_own_stamp() const noexcept { return m_last_stamp; }
    uint64_t get_column_stamp(size_t col) const noexcept
    {
        return col < m_column_stamps.size() ? m_column_stamps[col] : 0;
    }
    /// Whether column `col` (an existing one) holds plain values: no links,
    /// backlinks, subtables or mixed values, whose cells change with other
    /// tables or hold tables.
    bool holds_values_only(size_t col) const noexcept;

    // ---- schema reads

    const ColumnSpec& get_spec() const noexcept { return *m_spec; }
    ColumnSpec& get_spec() noexcept { return *m_spec; }
    /// Named columns (backlink columns are not counted).
    size_t get_column_count() const noexcept { return m_spec->get_public_column_count(); }
    DataType get_column_type(size_t col) const;
    StringData get_column_name(size_t col) const;
    /// The first column called `name`, or npos.
    size_t get_column_index(StringData name) const;
    /// Throws detached accessor, column index out of range.
    bool is_nullable(size_t col) const;
    bool has_search_index(size_t col) const noexcept;

    /// A root table's own descriptor; a subtable's is the subdescriptor of its
    /// column, shared by every subtable of that column.
    DescriptorRef get_descriptor();
    ConstDescriptorRef get_descriptor() const;
    /// The descriptor of the schema of subtable column `col`.
    DescriptorRef get_subdescriptor(size_t col);

    /// The column accessor at `col`, without checks.
    ColumnBase& get_column_base(size_t col) const noexcept { return *m_cols[col]; }

    // ---- schema changes (through the table's descriptor)

    /// Answers the new column's index. A Table column gives every row an empty
    /// subtable; `subdesc` (when given) receives the new column's subdescriptor.
    size_t add_column(DataType type, StringData name, bool nullable = false);
    size_t add_column(DataType type, StringData name, DescriptorRef* subdesc, bool nullable = false);
    void insert_column(size_t col, DataType type, StringData name, bool nullable = false);
    void remove_column(size_t col);
    void add_search_index(size_t col);
    void remove_search_index(size_t col);

    // ---- file-format upgrades (run inside the group's upgrade transaction)

    /// Refills the search index of every indexed integer, bool and string column
    /// (and timestamp column when `old_file_format` is above 4) from its rows.
    void repopulate_search_indexes(int old_file_format);
    /// Replaces every OldDateTime column by a Timestamp column of the same name,
    /// nullability and index, holding the old values as seconds. Logged like the
    /// user changes it is made of.
    void convert_olddatetime_columns();

    /// Turns every string column with few distinct values (at most half as many
    /// as rows; any number when `enforce`) into an enumerated string column, which
    /// stores each distinct value once and per row only its index. Cells read the
    /// same before and after. Only a root table does anything; a root table logs
    /// the optimisation whether or not a column changed. Throws detached accessor.
    void optimize(bool enforce = false);

    // ---- rows

    /// Inserts `count` empty rows before `row` (`row` = size appends). Throws table
    /// has no columns, detached accessor, row index out of range (row > size).
    void insert_empty_row(size_t row, size_t count = 1);
    /// Appends a row whose column `key_col` (a non-nullable integer column) holds
    /// `key`; answers its index.
    size_t add_row_with_key(size_t key_col, int64_t key);
    /// Removes `row`, in order or by moving the last row into its place. Throws
    /// detached accessor, row index out of range.
    void erase_row(size_t row, bool move_last_over);
    /// Removes the rows listed in `rows` (npos entries skipped, duplicates
    /// removed once). Throws detached accessor, row index out of range (any
    /// entry), before removing anything.
    void batch_erase_rows(const Column<int64_t>& rows, bool move_last_over);
    void remove(size_t row) { erase_row(row, false); }
    void move_last_over(size_t row) { erase_row(row, true); }
    /// Throws detached accessor.
    void clear();
    /// Both throw detached accessor, then row index out of range; equal rows do nothing.
    void swap_rows(size_t row_1, size_t row_2);
    /// The row ends at `to`; the rows between shift by one towards `from`.
    void move_row(size_t from, size_t to);

    // ---- cells
    //
    // Writers check, in this order: detached accessor, wrong transaction state,
    // row index out of range, column index out of range, type mismatch, then the
    // value rules of the operation. `is_default` logs the write as a default set.

    void set_int(size_t col, size_t row, int64_t value, bool is_default = false);
    void set_bool(size_t col, size_t row, bool value, bool is_default = false);
    /// Throws column not nullable when the column does not accept null.
    void set_null(size_t col, size_t row, bool is_default = false);
    void set_optional_int(size_t col, size_t row, util::Optional<int64_t> value, bool is_default = false);
    void set_optional_bool(size_t col, size_t row, util::Optional<bool> value, bool is_default = false);
    /// Float and double writes store nothing when the value compares equal to
    /// the stored one (so 0.0 and -0.0 do not replace each other).
    void set_float(size_t col, size_t row, float value, bool is_default = false);
    void set_double(size_t col, size_t row, double value, bool is_default = false);
    void set_optional_float(size_t col, size_t row, util::Optional<float> value, bool is_default = false);
    void set_optional_double(size_t col, size_t row, util::Optional<double> value, bool is_default = false);
    /// Also throws null into non-nullable (column not nullable) and string too
    /// big (0xfffff0 bytes or more).
    void set_string(size_t col, size_t row, StringData value, bool is_default = false);
    /// Throws binary too big (0xfffff1 bytes or more) first, then as `set_string`.
    void set_binary(size_t col, size_t row, BinaryData value, bool is_default = false);
    /// A null timestamp needs a nullable column (column not nullable).
    void set_timestamp(size_t col, size_t row, Timestamp value, bool is_default = false);
    /// Stores a value of any type in a Mixed column; a Table value is a new empty
    /// table with a schema of its own (`get_subtable` reaches it). Also throws,
    /// before changing anything: column not nullable for a null string, string
    /// too big and binary too big as `set_string` and `set_binary`.
    void set_mixed(size_t col, size_t row, Mixed value, bool is_default = false);
    /// Inserts `text` at byte `pos` (at most the length; a null cell counts as
    /// empty). Throws string position out of range, string too big.
    void insert_substring(size_t col, size_t row, size_t pos, StringData text);
    /// Removes up to `size` bytes at `pos` (clamped to the end of the string).
    void remove_substring(size_t col, size_t row, size_t pos, size_t size = npos);
    /// Throws illegal combination on a null cell; the addition wraps.
    void add_int(size_t col, size_t row, int64_t delta);
    /// Writes the value into the row unless another row holds it already: then
    /// that row survives and this row and every other duplicate are removed.
    /// Answers the row that holds the value afterwards. Throws no search index
    /// when the column is not indexed.
    size_t set_int_unique(size_t col, size_t row, int64_t value);
    size_t set_null_unique(size_t col, size_t row);
    size_t set_string_unique(size_t col, size_t row, StringData value);

    /// Readers check detached accessor, row and column index, and type mismatch.
    int64_t get_int(size_t col, size_t row) const;
    bool get_bool(size_t col, size_t row) const;
    /// The value of an integer column, 0 for null.
    int64_t get_int_or_zero(size_t col, size_t row) const;
    util::Optional<int64_t> get_optional_int(size_t col, size_t row) const;
    util::Optional<bool> get_optional_bool(size_t col, size_t row) const;
    /// Points into node memory: valid until the next change of the table.
    StringData get_string(size_t col, size_t row) const;
    /// A value longer than one node is read whole into memory the column keeps
    /// until its next read.
    BinaryData get_binary(size_t col, size_t row) const;
    Timestamp get_timestamp(size_t col, size_t row) const;
    /// The value of a Mixed cell; a string or binary value points into node
    /// memory until the next change of the table. A cell holding a subtable reads
    /// as a Table value without content.
    Mixed get_mixed(size_t col, size_t row) const;
    /// The type of a Mixed cell's value (Int and Double whatever the sign).
    DataType get_mixed_type(size_t col, size_t row) const;
    float get_float(size_t col, size_t row) const;
    double get_double(size_t col, size_t row) const;
    /// None for the null bit pattern; any other NaN is a value.
    util::Optional<float> get_optional_float(size_t col, size_t row) const;
    util::Optional<double> get_optional_double(size_t col, size_t row) const;
    /// False for a column that is not nullable.
    bool is_null(size_t col, size_t row) const;

    /// The first row at or after `begin` whose integer column `col` holds `value`, or npos.
    size_t find_first_int(size_t col, int64_t value, size_t begin = 0) const;

    // ---- searches and aggregates over a whole column (table_search.cpp)
    //
    // No checks: the caller names a column of the matching kind. A degenerate
    // subtable answers npos and 0 (a null timestamp) and leaves out values alone.

    /// The first row holding `value`, or npos; through the search index when the
    /// column has one. A none value finds the first null.
    template <class T>
    size_t find_first(size_t col, T value) const;
    size_t find_first_integer(size_t col, int64_t value) const;
    size_t find_first_string(size_t col, StringData value) const;
    /// Throws type mismatch for a column that cannot hold null.
    size_t find_first_null(size_t col) const;
    int64_t sum_int(size_t col) const;
    double sum_float(size_t col) const;
    double sum_double(size_t col) const;
    /// Sum / count of the values that are not null (0 when there are none);
    /// `count` gets the count.
    double average_int(size_t col, size_t* count = nullptr) const;
    double average_float(size_t col, size_t* count = nullptr) const;
    double average_double(size_t col, size_t* count = nullptr) const;
    /// `row` gets the row of the value found (npos when none).
    int64_t minimum_int(size_t col, size_t* row = nullptr) const;
    int64_t maximum_int(size_t col, size_t* row = nullptr) const;
    float minimum_float(size_t col, size_t* row = nullptr) const;
    float maximum_float(size_t col, size_t* row = nullptr) const;
    double minimum_double(size_t col, size_t* row = nullptr) const;
    double maximum_double(size_t col, size_t* row = nullptr) const;
    Timestamp minimum_timestamp(size_t col, size_t* row = nullptr) const;
    Timestamp maximum_timestamp(size_t col, size_t* row = nullptr) const;
    /// One row per distinct value of the indexed column `col`, in index order.
    ConstTableView get_distinct_view(size_t col);
    /// The rows of `origin` linking to `row` through its link column `origin_col`
    /// (a link or link-list column into this table), in backlink order.
    TableView get_backlink_view(size_t row, Table& origin, size_t origin_col);
    /// The table reached by following the link, link-list or backlink columns
    /// of `chain` from this table; the last column need not be a link. Throws
    /// type mismatch for a column before the last that is not a link, column index
    /// out of range for a step past the table's columns.
    Table* get_link_chain_target(const std::vector<size_t>& chain);
    /// The table named `origin_table` whose column `origin_column` links here,
    /// with that column's index; none when no backlink column of this table
    /// comes from such a column.
    std::optional<std::pair<TableRef, size_t>> find_backlink_origin(StringData origin_table,
                                                                    StringData origin_column) const;

    // ---- query expression operands (core/query/query_columns.hpp defines them)
    //
    // A key path reaches an operand through the table's pending link chain:
    // each link step appends its column, and the next operand factory takes
    // the whole chain (leaving it empty, also when it throws) as the link path
    // from this table to the table that holds the operand's column.

    /// Appends a link, link-list or backlink column of the table the chain
    /// reaches so far.
    Table& link(size_t col)
    {
        m_link_chain.push_back(col);
        return *this;
    }
    /// The operand of column `col` of the chain's target table (for Link: the
    /// link path ending in the link or link-list column `col`). Throws type
    /// mismatch for a column of another type, column index out of range,
    /// detached accessor.
    template <class T>
    Columns<T> column_operand(size_t col);
    /// The link operand ending in the backlinks that column `origin_col` of
    /// `origin` keeps in the chain's target table. Throws column does not
    /// exist when there are none (the chain is then left as it was).
    Columns<Link> backlink_operand(const Table& origin, size_t origin_col);
    /// A sub-query count's path, through the link-list column `col`, with its
    /// query on the list's target table (core/query/query_subquery_count.hpp).
    /// Throws as `column_operand<Link>`.
    SubQueryOperand link_subquery_operand(size_t col, Query sub_query);
    /// The same through the backlinks of `origin`'s column `origin_col`;
    /// throws as `backlink_operand`.
    SubQueryOperand backlink_subquery_operand(const Table& origin, size_t origin_col, Query sub_query);
    /// Takes the pending link chain, leaving it empty.
    std::vector<size_t> take_link_chain() noexcept { return std::exchange(m_link_chain, {}); }
    /// The pending link chain as it stands.
    const std::vector<size_t>& pending_link_chain() const noexcept { return m_link_chain; }

    // ---- subtables

    /// The accessor of the table in a subtable cell, or in a mixed cell holding
    /// a table; none for other cells. Made on first use and shared while held.
    /// Throws detached accessor, row and column index out of range.
    TableRef get_subtable(size_t col, size_t row);
    /// Rows of that table, read without making an accessor; 0 for other cells.
    size_t get_subtable_size(size_t col, size_t row) const;

    // ---- links
    //
    // Link and link-list columns join group-level tables of one group; each has
    // a backlink column in its target table. Removing a row, clearing a table and
    // overwriting a strong link remove, recursively, every row that thereby loses
    // its last strong link.

    /// Answers the new column's index. Throws detached accessor (this table or
    /// the target), column index out of range, illegal type (not Link or
    /// LinkList), wrong kind of table (either table outside a group), group
    /// mismatch (tables of different groups), column name too long.
    size_t add_column_link(DataType type, StringData name, Table& target, LinkType link_type = link_Strong);
    void insert_column_link(size_t col, DataType type, StringData name, Table& target,
                            LinkType link_type = link_Strong);
    /// Strong or weak links from now on; logged when it changes.
    void set_link_type(size_t col, LinkType link_type);
    /// The target row, or npos for a null link.
    size_t get_link(size_t col, size_t row) const;
    bool is_null_link(size_t col, size_t row) const { return get_link(col, row) == npos; }
    /// Links `row` to `target_row` (npos: null). Throws as the other writers,
    /// then target row index out of range. Overwriting a strong link cascades.
    void set_link(size_t col, size_t row, size_t target_row, bool is_default = false);
    void nullify_link(size_t col, size_t row) { set_link(col, row, npos); }
    /// The shared view of `row`'s list.
    LinkViewRef get_linklist(size_t col, size_t row);
    /// Backlinks of `row` from column `origin_col` of `origin` (a link column
    /// into this table); throws row index out of range, column index out of range.
    size_t get_backlink_count_from(size_t row, const Table& origin, size_t origin_col) const;
    /// The `n`-th of them (n < their count).
    size_t get_backlink(size_t row, const Table& origin, size_t origin_col, size_t n) const;
    /// The table at the other end of link, link-list or backlink column `col`;
    /// null for other columns and for one a damaged file left unconnected.
    Table* get_link_target_table(size_t col) const noexcept;

    // ---- what link columns need of their tables

    void link_bind_ref() const noexcept override { bind_ref(); }
    void link_unbind_ref() const noexcept override { unbind_ref(); }
    size_t link_row_count() const noexcept override { return m_size; }
    void link_bump_version(bool bump_global) const noexcept override { adopt_version(bump_global); }
    void link_list_changed(size_t col) noexcept override;
    void link_mark_dirty() noexcept override;
    size_t link_index_in_group() const noexcept override { return get_index_in_group(); }
    const _impl::TransactLogTable& link_log_table() const noexcept override { return *this; }
    size_t get_backlink_count(size_t row, bool only_strong) const override;
    void collect_cascade_rows(size_t row, CascadeContext& context) override;
    void remove_cascade_rows(const CascadeContext& context) override;
    void link_batch_erase_rows(const IntegerColumn& rows) override { batch_erase_rows(rows, true); }

    // ---- hand-over to another session at the same version (core/group/table_handover.cpp,
    //      beside the shared group's, since the receiving side binds to a group)

    /// Replaces `patch` by one naming `table` (none for a null table). Throws
    /// std::runtime_error for a table a patch cannot name: "Table handover
    /// failed: not a group level table" (a free-standing or detached table, a
    /// table in a mixed cell), "Table handover failed: only first level
    /// subtables supported" (a subtable whose parent is not group-level).
    static void generate_handover_patch(const Table* table, std::unique_ptr<TableHandoverPatch>& patch);
    /// The table `patch` names in `group` (none for no patch), with the patch
    /// consumed. Throws LogicError detached accessor when the group is not
    /// attached, table index out of range for an index it does not have.
    static TableRef create_from_handover_patch(std::unique_ptr<TableHandoverPatch>& patch, Group& group);

    // ---- reference counting, detaching, registries

    void bind_ref() const noexcept { m_ref_count.fetch_add(1, std::memory_order_relaxed); }
    void unbind_ref() const noexcept;
    /// The references held now; for the thread that owns the group, which
    /// alone hands out references to its tables.
    uint64_t get_ref_count() const noexcept { return m_ref_count.load(std::memory_order_relaxed); }
    /// The ref of a root table's top node (0 for a subtable).
    NodeRef get_top_ref() const noexcept { return m_top.is_attached() ? m_top.get_ref() : NodeRef(0); }
    /// Leaves the nodes: the table, its descriptor and its row accessors are
    /// detached, its column accessors dropped.
    void detach() noexcept;

    void register_row_accessor(RowAccessor* row) const noexcept;
    void unregister_row_accessor(RowAccessor* row) const noexcept;
    /// Moves registered `row` to `new_row`.
    void move_row_accessor(RowAccessor* row, size_t new_row) const noexcept;
    /// `row`, detached by a removal that a rollback would undo, goes away.
    void forget_erased_row_accessor(RowAccessor* row) const noexcept;
    void detach_row_accessors() noexcept;
    /// The row accessors of `row`, which a logged removal of this write takes
    /// out (`in_order`: shifting the later rows), are detached until the
    /// write's rollback undoes that removal.
    void erase_row_accessors(size_t row, bool in_order) noexcept;
    void adjust_row_accessors_for_insert_rows(size_t row, size_t count) noexcept;
    /// `restorable`: the removal is one of this write's, which its rollback undoes.
    void adjust_row_accessors_for_erase_row(size_t row, bool restorable = false) noexcept;
    void adjust_row_accessors_for_move_last_over(size_t from, size_t to, bool restorable = false) noexcept;
    void adjust_row_accessors_for_swap_rows(size_t row_1, size_t row_2) noexcept;
    void adjust_row_accessors_for_move_row(size_t from, size_t to) noexcept;

    // ---- group wiring and accessor refresh

    /// Set while the accessor's column accessors may not match its nodes: during
    /// its creation by the group and between marking and refreshing it.
    bool get_dirty_mark() const noexcept { return m_dirty_mark; }
    void set_dirty_mark(bool mark) noexcept { m_dirty_mark = mark; }
    /// The table's position in its parent: a root table's in the group's table
    /// directory or its mixed cell's row, a subtable's row.
    void set_ndx_in_parent(size_t ndx) noexcept
    {
        if (m_top.is_attached())
            m_top.set_ndx_in_parent(ndx);
        else
            m_columns.set_ndx_in_parent(ndx);
    }
    /// True when a backlink column of this table comes from another table.
    bool is_cross_table_link_target() const noexcept;
    /// Re-reads every node from the parent (after the group moved to another
    /// version or links changed in the schema) and clears the dirty mark.
    void refresh_accessor_tree();
    /// After a commit of the table's own group: re-reads only the refs of nodes
    /// that moved (those at or above `old_baseline`).
    void update_from_parent(uint64_t old_baseline);

    /// Dirty mark on this table; subtable and mixed columns mark their subtables.
    void mark_recursive() noexcept;
    /// Link and link-list columns from `first` on mark their target tables.
    void mark_link_targets_from(size_t first) noexcept;
    /// Every column marks the tables at the other end of its links.
    void mark_linked_tables() noexcept;
    /// Rows inserted at `row` of the `prior_num_rows` there were.
    void adjust_accessors_for_insert_rows(size_t row, size_t count, size_t prior_num_rows) noexcept;
    void adjust_accessors_for_erase_row(size_t row) noexcept;
    void adjust_accessors_for_move_last_over(size_t from, size_t to) noexcept;
    void adjust_accessors_for_swap_rows(size_t row_1, size_t row_2) noexcept;
    void adjust_accessors_for_move_row(size_t from, size_t to) noexcept;
    /// Row accessors at `old_row` go to `new_row`, then the columns follow.
    void adjust_accessors_for_merge_rows(size_t old_row, size_t new_row) noexcept;
    void adjust_accessors_for_clear() noexcept;
    /// While a rollback undoes removal `removal` of write `write`, after its
    /// rows came back at `row`: the row accessors and list views it detached
    /// take their rows again (LinkListColumn::restore_erased_views), and the
    /// table views listing them are told (RowChange::Kind::restore_row).
    void restore_erased_views(uint64_t write, uint64_t removal, size_t row) noexcept;
    /// An empty column-accessor slot at `col` (made by the next refresh).
    /// `undo` while a rollback replays its inverse log.
    void insert_column_accessor_slot(size_t col, bool undo = false);
    void erase_column_accessor(size_t col, bool undo = false) noexcept;
    /// Leaves the table degenerate until refreshed: row accessors detached,
    /// column accessors and their child accessors dropped.
    void drop_column_accessors() noexcept;
    /// Column-accessor slots, backlink columns included. While a log is
    /// replayed they follow the replayed schema, and a slot may be empty.
    size_t get_column_accessor_count() const noexcept { return m_cols.size(); }
    /// The accessor in slot `col` (below the count), or null for an empty slot.
    ColumnBase* get_column_accessor(size_t col) const noexcept { return m_cols[col].get(); }

    /// The subtable accessor that column `col` holds cached for `row`, or none.
    TableRef cached_subtable_accessor(size_t col, size_t row) const noexcept;
    void drop_cached_subtable_accessor(size_t col, size_t row) noexcept;
    /// Applies `updater` along the column path [begin, end) through the cached
    /// subtables.
    void update_accessors(const size_t* begin, const size_t* end, AccessorUpdater& updater);
    /// A subtable takes its shared schema from its parent again (the schema
    /// accessors may have been rebuilt), and so do its cached subtables.
    void refresh_spec_from_parent();

    /// The registry of live views, which follow the row adjustments above
    /// through the row change log.
    void register_view(ViewObserver* view) const;
    void unregister_view(ViewObserver* view) const noexcept;
    void move_registered_view(ViewObserver* old_addr, ViewObserver* new_addr) const noexcept;
    /// Leaves every registered view without a table, its rows up to date.
    void detach_views() noexcept;
    /// The row changes not yet taken in by every registered view.
    const RowChangeLog& row_changes() const noexcept { return m_row_changes; }

    /// Adopts the allocator's table-version counter (advancing it first when
    /// `bump_global`) and passes a new version on to the parent table, and
    /// moves the rows' stamp.
    void bump_version(bool bump_global = true) const noexcept;
    /// As `bump_version` for a value set in column `col`: only that column's
    /// stamp moves when it is a value column.
    void bump_cell_version(size_t col);
    /// `bump_cell_version` for a column found to hold plain values.
    void bump_value_version(size_t col);
    /// The version part of `bump_version` alone: what a change reaching this
    /// table through a link does, which changes none of its own stamps.
    void adopt_version(bool bump_global) const noexcept;

    // ---- row primitives (no checks; used by removals and by accessor updates)

    void remove_row_by_move_last(size_t row, bool broken_reciprocal_backlinks);
    void remove_row_in_order(size_t row, bool broken_reciprocal_backlinks);
    void empty_all_columns(bool broken_reciprocal_backlinks);
    void relocate_row(size_t from, size_t to);

    // ---- schema primitives, called by `Descriptor`

    void do_insert_column(Descriptor& desc, size_t col, DataType type, StringData name, bool nullable);
    void erase_column_via_descriptor(Descriptor& desc, size_t col);
    void add_search_index_via_descriptor(Descriptor& desc, size_t col);
    void remove_search_index_via_descriptor(Descriptor& desc, size_t col);
    /// Applies `updater` to every subtable of the schema that `desc` describes.
    /// Throws std::runtime_error "Too many subdescriptor nesting levels" for a
    /// path it cannot record.
    void apply_to_subtables(const Descriptor& desc, SubtableUpdater& updater);

    /// Nodes of a new column of `num_rows` default values (null when nullable);
    /// 0 for a type that has no storage.
    static NodeRef create_column_storage(ColumnType type, size_t num_rows, bool nullable, Allocator& alloc);

    // ---- what the transaction log asks of a table

    size_t log_row_count() const noexcept override { return m_size; }
    size_t* log_record_path(size_t* begin, size_t* end) const noexcept override;
    size_t log_link_target_index(size_t col) const override;
    size_t log_link_backlink_column(size_t col) const override;
    size_t log_backlink_column(size_t origin_table_ndx, size_t origin_col) const override;

private:
    /// Throws InvalidDatabase unless the attached columns node holds a ref per
    /// column and search index of the schema.
    void check_columns_node() const;

    size_t m_size = 0;
    Array m_top;
    Array m_columns;
    ColumnSpec* m_spec = nullptr;
    std::unique_ptr<ColumnSpec> m_owned_spec;
    std::vector<std::unique_ptr<ColumnBase>> m_cols;
    /// Every column slot inserted (true) or removed, in order. A rollback
    /// takes back its write's shifts, the last first; `undoes` names the shift
    /// one of them takes back, so that what kept the index of a column the
    /// write removed finds that column again once it is back.
    struct ColumnShift {
        size_t col;
        bool inserted;
        bool undo = false;
        size_t undoes = npos;
    };
    std::vector<ColumnShift> m_column_shifts;
    void note_undo_shift(size_t col, bool inserted);
    mutable std::atomic<uint64_t> m_ref_count{0};
    std::weak_ptr<Descriptor> m_descriptor;
    mutable RowAccessorRegistry m_row_accessors;
    mutable std::mutex m_accessor_mutex;
    // The process that opened the session the table belongs to; 0 for a table
    // of no session (Allocator::session_process).
    const pid_t m_session_process;
    // That process, or for a table of no session the one that made it: while
    // the id in memory is this one, the table is in its own process, which
    // the registry calls learn by one compare.
    const pid_t m_home_process;
    mutable std::vector<ViewObserver*> m_views;
    RowChangeLog m_row_changes;
    /// The log's length at which every view takes it in: twice the rows the
    /// views listed at the last time, so that the cost is spread over at least
    /// as many changes as it walks entries.
    size_t m_row_change_bound = 1024;
    mutable uint64_t m_table_version = 0;
    // See get_rows_stamp.
    mutable uint64_t m_rows_stamp = 0;
    // Sized by a value set to a slot per column accessor; a table only read
    // needs none.
    std::vector<uint64_t> m_column_stamps;
    // The last stamp taken from this accessor's block, which every change
    // also stamps its table with (the own stamp); none taken yet, and the
    // next one starts a block.
    mutable uint64_t m_last_stamp = stamp_block_size - 1;
    // A value set takes a stamp below this one with no other check: the end
    // of the block while every column accessor has a stamp slot, else 0.
    uint64_t m_value_stamp_limit = 0;
    bool m_dirty_mark = false;
    std::vector<size_t> m_link_chain;

    Parent* get_parent() const noexcept;
    /// Stamps come in blocks of this many, one block per accessor at a time.
    static constexpr uint64_t stamp_block_size = uint64_t(1) << 24;
    uint64_t next_change_stamp() const noexcept;
    /// Takes a new block and the first stamp of it.
    [[gnu::cold, gnu::noinline]] uint64_t take_stamp_block() const noexcept;
    /// The rest of `adopt_version` once the counter moved past this table's
    /// version: once per table and observation, however many changes.
    [[gnu::noinline]] void take_new_version(uint64_t current) const noexcept;
    /// `bump_value_version`'s stamp when the block ends or a column
    /// accessor has no stamp slot yet.
    [[gnu::noinline]] void stamp_value_column(size_t col);
    /// The attribute's nullable bit (a Link column always counts as nullable).
    bool column_is_nullable(size_t col) const noexcept;
    Replication* get_repl() const noexcept { return get_alloc().get_replication(); }
    std::unique_ptr<ColumnBase> make_column_accessor(ColumnType type, size_t col, size_t ndx_in_parent);
    void free_nodes() noexcept;

    // Argument checks; each throws the matching LogicError.
    void check_attached() const;
    void check_cell(size_t col, size_t row) const;
    void check_column(size_t col) const;
    /// The checks of a changing call: detached accessor, then wrong transaction
    /// state when the allocator takes no changes (outside a write transaction
    /// of a shared group), then the row and column as the readers check them.
    void check_writable() const;
    void check_column_for_write(size_t col) const;
    void check_cell_for_write(size_t col, size_t row) const;
    void check_type(size_t col, ColumnType type) const;
    /// A string column, plain or enumerated; throws type mismatch otherwise.
    void check_string_type(size_t col) const;
    /// The integer column at `col`, either kind; throws type mismatch otherwise.
    ColumnType int_column_type(size_t col) const;

    /// Tells the replication that a cell is to become null (see
    /// Replication::prepare_set_int).
    void prepare_set_null(size_t col, size_t row);

    // Cell primitives: no checks, no version bump.
    void do_set_int(size_t col, size_t row, int64_t value);
    void do_set_null(size_t col, size_t row);
    template <class T>
    void set_basic(size_t col, size_t row, T value);
    template <class T>
    T get_basic(size_t col, size_t row) const;
    size_t do_find_first_int(size_t col, util::Optional<int64_t> value, size_t begin) const;
    /// First row at or after `begin` (below the size) of a string column holding `value`.
    size_t do_find_first_string(size_t col, StringData value, size_t begin) const;
    StringData do_get_string(size_t col, size_t row) const;
    /// Replaces string column `col` by an enumerated one when `auto_enumerate` agrees.
    bool enumerate_string_column(size_t col, bool enforce);
    /// Merges every other row holding a value into the first one; `find(begin)`
    /// answers the first row at or after `begin` that holds it. Answers the
    /// surviving row and whether there was one.
    template <class Find>
    std::pair<size_t, bool> merge_rows_holding_value(size_t row, Find&& find);
    void check_string_write(size_t col, size_t row, StringData value) const;
    void check_unique_write(size_t col, size_t row) const;

    /// Takes the accessor mutex, waiting while another thread holds it. In a
    /// process forked from the one that opened the table's session it only
    /// tries: false, not taken, when a thread of the opener held it at the
    /// fork. Nothing here will let go of it, and what it guards may be half
    /// changed, so the caller leaves that alone.
    bool lock_accessors() const noexcept;
    /// In a process other than the one that opened the table's session.
    bool forked_from_session() const noexcept;
    /// forked_from_session out of its home process (m_home_process).
    bool forked_from_session_slow() const noexcept;
    /// Runs `f` on the registry under the accessor mutex; `f` answers how many
    /// accessors it detached, whose references are released after.
    template <class F>
    void adjust_row_accessors(F&& f) noexcept;
    /// Row accessors at `from` go to `to`.
    void redirect_row_accessors(size_t from, size_t to) noexcept;
    template <class F>
    void for_each_column(F&& f) noexcept;
    /// Logs `change` for the registered views, which take it in when next
    /// read; past a bound, every view takes in the log and it starts afresh.
    /// A removal of `restorable_rows` rows that this write's rollback would
    /// undo is noted as such (RowChangeLog::note_restorable).
    void log_row_change(const RowChange& change, size_t restorable_rows = 0) noexcept;

    /// With `link_target`, the new column is a link or link-list column into it,
    /// which gets the paired backlink column.
    void insert_root_column(size_t col, ColumnType type, StringData name, bool nullable,
                            Table* link_target = nullptr);

    // Links (table_links.cpp).
    void insert_link_column_via_descriptor(Descriptor& desc, size_t col, DataType type, StringData name,
                                           Table& target, LinkType link_type);
    void add_backlink_column(size_t origin_table_ndx, size_t origin_col);
    void drop_backlink_column(size_t origin_table_ndx, size_t origin_col);
    /// Backlink columns in other tables follow this table's link columns from
    /// `old_first` on, which now start at `new_first`.
    void adjust_backlink_origin_columns(size_t old_first, size_t new_first);
    /// Connects a new link or backlink accessor at `col` with its opposite one,
    /// when the opposite table is ready for it.
    void pair_new_link_accessor(size_t col);
    static void pair_link_accessors(Table& origin, size_t link_col, Table& target, size_t backlink_col);
    Table* group_table(size_t table_ndx) const;
    /// Whether removals must plan a cascade (strong links, or a handler that
    /// wants to see every removal).
    bool removal_needs_cascade() const noexcept;
    bool cascade_handler_set() const noexcept;
    /// Hands the plan to the group's handler, then removes its rows.
    void run_cascade(CascadeContext& context);
    void remove_root_column(size_t col);
    void erase_column_nodes(size_t col);
    void create_search_index_of_column(size_t col);
    void drop_search_index_of_column(size_t col);

    // Subtables (table_subtables.cpp).
    void insert_subtable_schema_column(Descriptor& desc, size_t col, ColumnType type, bool nullable);
    void erase_subtable_schema_column(Descriptor& desc, size_t col);
    /// Walks the rest of a subdescriptor path from this table's rows.
    void update_subtables(const size_t* begin, const size_t* end, SubtableUpdater& updater);
    /// Adds or removes the search index of column `col` in every subtable of a
    /// one-level subdescriptor's schema, then marks the schema.
    void set_subtable_schema_search_index(Descriptor& desc, size_t col, bool add);
    void refresh_subtable_accessor_tree();
    void update_subtable_from_parent(uint64_t old_baseline);
    /// Leaves a subtable degenerate: no column accessors, no nodes.
    void make_degenerate() noexcept;

    friend class Descriptor;
    friend class RowAccessor;
};


// Every value set takes a stamp and adopts the version, so those paths are
// inline.

inline uint64_t Table::next_change_stamp() const noexcept
{
    // A stamp at the start of a block is past the end of this accessor's.
    const uint64_t stamp = m_last_stamp + 1;
    if (__builtin_expect((stamp & (stamp_block_size - 1)) == 0, 0))
        return take_stamp_block();
    m_last_stamp = stamp;
    return stamp;
}

inline void Table::bump_value_version(size_t col)
{
    const uint64_t stamp = m_last_stamp + 1;
    if (__builtin_expect(stamp < m_value_stamp_limit, 1)) {
        OMBIX_ASSERT_DEBUG(col < m_column_stamps.size());
        m_last_stamp = stamp;
        m_column_stamps[col] = stamp;
    }
    else {
        stamp_value_column(col);
    }
    adopt_version(true);
}

inline void Table::adopt_version(bool bump_global) const noexcept
{
    Allocator& alloc = get_alloc();
    if (bump_global)
        alloc.bump_content_version();
    const uint64_t current = alloc.get_content_version();
    if (m_table_version != current)
        take_new_version(current);
}

template <class T>
inline void BasicTableRef<T>::bind() noexcept
{
    if (m_table)
        m_table->bind_ref();
}

template <class T>
inline void BasicTableRef<T>::unbind() noexcept
{
    if (m_table)
        m_table->unbind_ref();
}

} // namespace ombix

#endif
