#ifndef OMBIX_COLUMN_TABLE_HPP
#define OMBIX_COLUMN_TABLE_HPP

#include "core/column/column_integer.hpp"
#include "core/table/table.hpp"

#include <cstddef>
#include <mutex>
#include <vector>

// Columns whose cells hold whole tables. A cell is 0 while its row has no
// subtable (it reads as an empty, degenerate table) and otherwise the ref of the
// subtable's nodes:
//
//   SubtableColumn          the subtable's column-refs node; every subtable of
//                           the column shares the column's subspec
//   SubtableColumnBase      (the data cells of a mixed column) a complete table
//                           top with its own schema; other cells are tagged
//                           integers
//
// The column is the parent of the accessors of its subtables and keeps them in a
// map from rows, guarded by a recursive mutex, so that every row change of its
// table moves, renumbers or detaches them. While the map is not empty the column
// holds one reference on its table, so cached subtables keep their parent alive.
//
// Rows are trusted (the table checks them). Allocation failures propagate.

namespace ombix {

class SubtableColumnBase : public IntegerColumn, public Table::Parent {
public:
    /// `table` owns the column (none for a free-standing column).
    SubtableColumnBase(Allocator& alloc, NodeRef ref, Table* table, size_t column_ndx);
    ~SubtableColumnBase() noexcept override;

    /// The accessor of the own-schema table whose top ref the cell holds, made
    /// and cached on first use.
    TableRef get_subtable_tableref(size_t row);

    bool is_nullable() const noexcept override { return false; }
    bool is_null(size_t row) const override { return get(row) == 0; }
    void insert_rows(size_t row, size_t count, size_t prior_num_rows, bool insert_nulls) override;
    void erase_rows(size_t row, size_t count, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    void move_last_row_over(size_t row, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    /// Detaches every cached subtable and frees every subtable's nodes.
    void clear(size_t num_rows, bool broken_reciprocal_backlinks) override;
    void swap_rows(size_t row_1, size_t row_2) override;
    bool supports_search_index() const noexcept override { return false; }
    SearchIndex* create_search_index() override { return nullptr; }
    void update_from_parent(uint64_t old_baseline) override;
    void refresh_accessor_tree(size_t column_ndx, const ColumnSpec& spec) override;

    /// The cached accessor of `row` with one more reference, or none.
    Table* get_subtable_accessor(size_t row) const noexcept override;
    void discard_subtable_accessor(size_t row) noexcept override;
    void adjust_accessors_insert_rows(size_t row, size_t count) noexcept override;
    void adjust_accessors_erase_row(size_t row) noexcept override;
    void adjust_accessors_move_over(size_t from, size_t to) noexcept override;
    void adjust_accessors_swap_rows(size_t row_1, size_t row_2) noexcept override;
    void adjust_accessors_move_row(size_t from, size_t to) noexcept override;
    void adjust_accessors_clear() noexcept override;
    void mark(int flags) noexcept override;
    bool discard_child_accessors() noexcept override;

    /// Runs `f` on every cached accessor, under the mutex.
    template <class F>
    void for_each_subtable(F&& f)
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        for (const Entry& e : m_map)
            f(*e.table);
    }
    /// Walks the rest of a column path into every cached subtable.
    void update_subtable_accessors(const size_t* path_begin, const size_t* path_end,
                                   Table::AccessorUpdater& updater);

    // ---- parent of the subtables

    void update_child_ref(size_t row, NodeRef new_ref) override { set(row, int64_t(new_ref)); }
    NodeRef get_child_ref(size_t row) const override { return NodeRef(get(row)); }
    std::pair<NodeRef, size_t> get_child_ref_and_index(size_t row) const override;
    Table* owning_table(size_t* column_ndx) noexcept override;
    void forget_child_accessor(Table* table) noexcept override;
    size_t* write_subtable_path(size_t* begin, size_t* end) const noexcept override;
    std::recursive_mutex* accessor_lifetime_lock() noexcept override { return &m_mutex; }

protected:
    struct Entry {
        size_t row;
        Table* table;
    };

    Table* const m_table;
    std::vector<Entry> m_map;
    mutable std::recursive_mutex m_mutex;

    /// Registers a new accessor; the caller holds the mutex and a reference on it.
    void register_subtable(size_t row, Table* table);
    /// Moves map entries and the accessors' index in their parent; `f` answers
    /// an entry's new row, or npos to detach it. Answers whether the map became
    /// empty (then the caller releases the table, after the lock).
    template <class F>
    bool adjust_map(F&& f, bool renumber) noexcept;
    /// Takes the mutex, as the table's accessor management lock
    /// (Table::lock_accessor_management).
    bool lock_map() noexcept;
    /// Drops the column's hold on its table when `emptied`; nothing may touch
    /// the column afterwards, since that can destroy it.
    void release_table_if(bool emptied) noexcept;
    /// Re-seats every cached accessor on its row after the nodes changed.
    void refresh_subtable_accessors();
};


class SubtableColumn : public SubtableColumnBase {
public:
    SubtableColumn(Allocator& alloc, NodeRef ref, Table* table, size_t column_ndx)
        : SubtableColumnBase(alloc, ref, table, column_ndx)
    {
    }

    /// The accessor of the shared-schema subtable of `row`, made and cached on
    /// first use; a row without a subtable reads as a degenerate table.
    TableRef get_subtable_tableref(size_t row);
    /// Row count of `row`'s subtable, read from its nodes without an accessor.
    size_t get_subtable_size(size_t row) const;
    /// Frees the nodes of `row`'s subtable (the cell keeps its value).
    void destroy_subtable(size_t row);

    /// Frees the subtable and stores 0; a cached accessor reads an empty table.
    void set_null(size_t row) override;
    void erase_rows(size_t row, size_t count, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    void move_last_row_over(size_t row, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    void refresh_accessor_tree(size_t column_ndx, const ColumnSpec& spec) override;
    ColumnSpec* shared_subtable_spec() override;

private:
    mutable size_t m_subspec_ndx = npos;

    size_t subspec_ndx() const noexcept;
};

} // namespace ombix

#endif
