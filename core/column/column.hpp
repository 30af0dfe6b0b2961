#ifndef OMBIX_COLUMN_HPP
#define OMBIX_COLUMN_HPP

#include "core/array/array.hpp"
#include "core/array/bptree_insert_state.hpp"
#include "core/column/column_type.hpp"
#include "core/util/string_data.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

// The interface through which a table drives each of its columns: row changes,
// search indexes, accessor refresh after a transaction, cascading removal and
// writing out. Every column accessor derives from `ColumnBase`; the virtual
// operations below keep their declaration order.
//
// Column operations trust their caller (the table) for row numbers, value sizes
// and nullability. Columns are used by the thread that owns their group and hold
// no locks.

namespace ombix {

namespace _impl {
class ArrayWriterBase;
}
class CascadeContext;
class ColumnSpec;
class SearchIndex;
class Table;

class ColumnBase {
public:
    static constexpr size_t npos = Array::npos;

    /// Caller storage for index bytes of values not stored as bytes (the 8 bytes
    /// of an integer, the 12 of a timestamp).
    using IndexDataBuffer = std::array<char, 12>;

    /// Supplies the leaves of a new column. Each column kind implements it.
    class CreateHandler {
    public:
        /// Ref of a new leaf of `count` elements, each holding the handler's value.
        virtual NodeRef create_leaf(size_t count) = 0;

    protected:
        ~CreateHandler() = default;
    };

    virtual size_t size() const = 0;
    /// Throws LogicError "Data type mismatch" unless the column stores strings.
    virtual void set_string(size_t row, StringData value);
    virtual bool is_nullable() const noexcept;
    virtual bool is_null(size_t row) const;
    /// Throws LogicError "Attempted to insert null into non-nullable column" unless
    /// the column accepts null.
    virtual void set_null(size_t row);
    /// Inserts `count` default rows before `row` (`row` = `prior_num_rows` appends).
    virtual void insert_rows(size_t row, size_t count, size_t prior_num_rows, bool insert_nulls) = 0;
    virtual void erase_rows(size_t row, size_t count, size_t prior_num_rows, bool broken_reciprocal_backlinks) = 0;
    /// The last row's value replaces `row`'s, then the last row is removed.
    virtual void move_last_row_over(size_t row, size_t prior_num_rows, bool broken_reciprocal_backlinks) = 0;
    virtual void clear(size_t num_rows, bool broken_reciprocal_backlinks) = 0;
    virtual void swap_rows(size_t row_1, size_t row_2) = 0;
    /// Frees the column's nodes; the accessor is left without nodes.
    virtual void destroy() noexcept = 0;
    virtual ~ColumnBase() = default;

    /// The bytes the search index keys on (a null `StringData` for null).
    virtual StringData get_index_data(size_t row, IndexDataBuffer& buffer) const = 0;
    virtual bool supports_search_index() const noexcept;
    virtual bool has_search_index() const noexcept = 0;
    /// A new index filled from every row; the column keeps ownership.
    virtual SearchIndex* create_search_index() = 0;
    /// Drops the index accessor; its nodes stay (the table frees them).
    virtual void destroy_search_index() noexcept = 0;
    virtual const SearchIndex* get_search_index() const noexcept = 0;
    virtual SearchIndex* get_search_index() noexcept = 0;
    /// Attaches an index accessor to an existing index node tree.
    virtual void set_search_index_ref(NodeRef ref, ArrayParent* parent, size_t ndx_in_parent) = 0;

    virtual Allocator& get_alloc() const noexcept = 0;
    virtual NodeRef get_ref() const noexcept = 0;
    virtual NodeHandle get_mem() const noexcept = 0;
    /// Installs a new root accessor (it takes the old one's parent and index, and
    /// the parent receives the new ref).
    virtual void replace_root_array(std::unique_ptr<Array> new_root) = 0;
    /// Deep copy of the column's nodes into `alloc`.
    virtual NodeHandle clone_deep(Allocator& alloc) const = 0;
    virtual void detach() noexcept = 0;
    virtual bool is_attached() const noexcept = 0;
    /// Writes rows [slice_offset, slice_offset + slice_size) as a self-contained column.
    virtual NodeRef write(size_t slice_offset, size_t slice_size, size_t table_size,
                          _impl::ArrayWriterBase& out) const = 0;
    virtual void set_parent(ArrayParent* parent, size_t ndx_in_parent) noexcept = 0;
    virtual size_t get_ndx_in_parent() const noexcept = 0;
    /// The column moved within the column-refs node.
    virtual void set_ndx_in_parent(size_t ndx) noexcept = 0;
    /// Re-reads refs from the parent after the group moved to a new version.
    virtual void update_from_parent(uint64_t old_baseline) = 0;

    /// A row is being removed: break its links and collect rows to remove in cascade.
    virtual void collect_cascade_from_row(size_t row, CascadeContext& context);
    virtual void collect_cascade_from_all_rows(size_t num_rows, CascadeContext& context);
    virtual Table* get_subtable_accessor(size_t row) const noexcept;
    virtual void discard_subtable_accessor(size_t row) noexcept;
    virtual void adjust_accessors_insert_rows(size_t row, size_t count) noexcept;
    virtual void adjust_accessors_erase_row(size_t row) noexcept;
    virtual void adjust_accessors_move_over(size_t from, size_t to) noexcept;
    virtual void adjust_accessors_swap_rows(size_t row_1, size_t row_2) noexcept;
    virtual void adjust_accessors_move_row(size_t from, size_t to) noexcept;
    virtual void adjust_accessors_merge_rows(size_t old_row, size_t new_row) noexcept;
    virtual void adjust_accessors_clear() noexcept;
    /// Flag bits: 1 subtables (recursive), 2 link targets, 4 link origins.
    virtual void mark(int flags) noexcept;
    virtual void bump_link_origin_table_version() noexcept;
    /// 1 when row 1 sorts before row 2, 0 when equal, -1 otherwise; null sorts first.
    virtual int compare_values(size_t row_1, size_t row_2) const = 0;
    /// Re-attaches accessors after a transaction may have changed the table.
    virtual void refresh_accessor_tree(size_t column_ndx, const ColumnSpec& spec) = 0;
    virtual void verify() const = 0;
    virtual void verify_in_table(const Table& table, size_t column_ndx) const;
    virtual void diagnostic_hook_a() const = 0;
    virtual void diagnostic_hook_b() const = 0;
    /// Drops cached child accessors (link views, subtables). False when some
    /// stay: in a process forked while a thread of the session's opener was
    /// changing them, they still name this column as their parent, which must
    /// then outlive them.
    virtual bool discard_child_accessors() noexcept;
    virtual void diagnostic_hook_c() const = 0;

    size_t get_column_index() const noexcept { return m_column_ndx; }
    void set_column_index(size_t column_ndx) noexcept { m_column_ndx = column_ndx; }

    /// Builds the nodes of a new column of `size` rows: a compact tree, every leaf
    /// full but the last. Answers the root ref. Allocation failures free what was
    /// built and propagate.
    static NodeRef create(Allocator& alloc, size_t size, CreateHandler& handler);
    /// Row count of a stored column, from its type and root ref alone.
    static size_t get_size_from_type_and_ref(ColumnType type, NodeRef ref, Allocator& alloc,
                                             bool nullable);

protected:
    ColumnBase() noexcept = default;
    ColumnBase(const ColumnBase&) = delete;
    ColumnBase& operator=(const ColumnBase&) = delete;

    /// Position of the column in its table; npos until set.
    size_t m_column_ndx = npos;
};


/// A column that owns one root accessor and never has a search index.
class ColumnBaseSimple : public ColumnBase {
public:
    void destroy() noexcept override;
    ~ColumnBaseSimple() override = default;

    bool has_search_index() const noexcept override { return get_search_index() != nullptr; }
    SearchIndex* create_search_index() override { return nullptr; }
    void destroy_search_index() noexcept override {}
    const SearchIndex* get_search_index() const noexcept override { return nullptr; }
    SearchIndex* get_search_index() noexcept override { return nullptr; }
    void set_search_index_ref(NodeRef, ArrayParent*, size_t) override {}

    Allocator& get_alloc() const noexcept override { return m_array->get_alloc(); }
    NodeRef get_ref() const noexcept override { return m_array->get_ref(); }
    NodeHandle get_mem() const noexcept override { return {m_array->get_header(), m_array->get_ref()}; }
    void replace_root_array(std::unique_ptr<Array> new_root) override;
    NodeHandle clone_deep(Allocator& alloc) const override;
    void detach() noexcept override;
    bool is_attached() const noexcept override { return m_array->is_attached(); }
    void set_parent(ArrayParent* parent, size_t ndx_in_parent) noexcept override
    {
        m_array->set_parent(parent, ndx_in_parent);
    }
    size_t get_ndx_in_parent() const noexcept override { return m_array->get_ndx_in_parent(); }
    void set_ndx_in_parent(size_t ndx) noexcept override { m_array->set_ndx_in_parent(ndx); }
    void update_from_parent(uint64_t old_baseline) override { m_array->refresh_from_parent(old_baseline); }
    void refresh_accessor_tree(size_t column_ndx, const ColumnSpec&) override { m_column_ndx = column_ndx; }

    /// After the root split into itself and `new_sibling`: a new inner root over
    /// both (the tree's new-root step applied to this column's root accessor).
    void introduce_new_root(NodeRef new_sibling, BpTreeInsertState& state, bool is_append);

    Array* get_root_array() const noexcept { return m_array.get(); }

protected:
    explicit ColumnBaseSimple(std::unique_ptr<Array> root) noexcept : m_array(std::move(root)) {}

    std::unique_ptr<Array> m_array;
};


/// Base of every integer-backed column: owns an optional search index. The typed
/// column adds its tree after this base and supplies the root operations.
class ColumnBaseWithIndex : public ColumnBase {
public:
    void destroy() noexcept override;
    ~ColumnBaseWithIndex() override;

    bool supports_search_index() const noexcept override { return true; }
    bool has_search_index() const noexcept override { return m_search_index != nullptr; }
    void destroy_search_index() noexcept override;
    const SearchIndex* get_search_index() const noexcept override { return m_search_index.get(); }
    SearchIndex* get_search_index() noexcept override { return m_search_index.get(); }
    void set_search_index_ref(NodeRef ref, ArrayParent* parent, size_t ndx_in_parent) override;
    /// The index root sits right after the column's root in the column-refs node.
    void set_ndx_in_parent(size_t ndx) noexcept override;
    void update_from_parent(uint64_t old_baseline) override;
    void refresh_accessor_tree(size_t column_ndx, const ColumnSpec& spec) override;

    /// Frees this column's nodes, then takes over `other`'s search index.
    void move_assign(ColumnBaseWithIndex& other) noexcept;

protected:
    ColumnBaseWithIndex() noexcept;

    std::unique_ptr<SearchIndex> m_search_index;
};

} // namespace ombix

#endif
