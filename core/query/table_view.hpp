#ifndef OMBIX_TABLE_VIEW_HPP
#define OMBIX_TABLE_VIEW_HPP

#include "core/query/query.hpp"
#include "core/query/view_dependencies.hpp"
#include "core/query/views.hpp"
#include "core/table/link_view.hpp"
#include "core/table/row.hpp"
#include "core/table/table.hpp"
#include "core/timestamp.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// A table view: a list of row indexes of one table, derived from a source and
// kept with the version of that source it was computed at. The view follows the
// table's row insertions, moves and removals between computations (a removed
// row leaves a detached entry, -1, listing the row again when the rollback of
// the write that removed it brings it back) and computes its rows again on
// `sync_if_needed` once the source's version has moved, applying its ordering
// after every computation. A query view whose conditions and keys read value
// columns of its table, or what single links reach from it, computes again
// only when the table's rows, those columns or the tables reached changed
// (view_dependencies.hpp).
//
// Sources: the matches of a query over a range of rows; the rows of one link
// list; the origin rows linking to one target row through one link column
// (backlinks); one row per distinct value of an indexed column. The version of
// a link-list source is its origin table's, of a backlink source the target
// row's table's; a source that went away (a detached list or target row) has
// the version npos, and a view synced against it lists nothing and stays in
// sync from then on.
//
// A view belongs to one thread's transaction. It registers with its table, which
// logs its row insertions, moves and removals; the view applies those it has not
// seen, all in one pass, whenever its entries are read.
// Positions (results of searches, positions of maxima and minima) are positions
// in the view's list, not row indexes of the table.

namespace ombix {

class RowChangeMap;

enum class RowRemovalMode { ordered = 0, unordered = 1 };

class TableViewBase : public RowIndexes, public ViewObserver {
public:
    static constexpr size_t npos = size_t(-1);

    ~TableViewBase() noexcept override;

    /// The listed table; none for a detached view (moved from, or its table detached).
    Table* get_parent() const noexcept { return m_table.get(); }
    bool is_attached() const noexcept { return bool(m_table); }
    bool is_empty() const noexcept { return size() == 0; }
    size_t get_num_detached() const noexcept
    {
        take_in_row_changes();
        return m_num_detached;
    }
    /// The entry at `pos`: a row index, or -1 for a detached entry.
    int64_t get_source_ndx(size_t pos) const noexcept
    {
        take_in_row_changes();
        return m_row_indexes.get(pos);
    }
    /// Every entry, in order, into `entries` (resized to the view's size; a
    /// detached entry reads as uint64_t(-1)): one leaf lookup per leaf where
    /// `get_source_ndx` makes one per entry.
    void copy_entries(std::vector<uint64_t>& entries) const;
    /// The first position listing `row`, or npos.
    size_t find_by_source_ndx(size_t row) const
    {
        take_in_row_changes();
        return m_row_indexes.is_attached() ? m_row_indexes.find_first(int64_t(row)) : npos;
    }

    ColumnBase& get_column_base(size_t col) override;
    size_t size() const noexcept override;
    uint64_t sync_if_needed() override;
    bool is_in_sync() const override;
    /// The version of the view's source; npos when there is none.
    uint64_t outside_version() const;
    /// Computes the rows again from the source and applies the ordering. Throws
    /// detached accessor for a distinct view without a table.
    uint64_t do_sync();
    /// Whether the rows are listed in table order (no sort applies).
    bool is_in_table_order() const noexcept;
    /// Replaces the ordering by a copy of `ordering` and computes the rows again.
    void apply_descriptor_ordering(const DescriptorOrdering& ordering);
    const DescriptorOrdering& get_descriptor_ordering() const noexcept { return m_ordering; }
    /// The query the rows come from; one without a table for other sources.
    const Query& get_query() const noexcept { return m_query; }

    virtual std::unique_ptr<TableViewBase> clone() const = 0;

    // ---- hand-over to another session at the same version (table_view_handover.cpp)

    /// The receiving side's copy, of this view's class, with no table until
    /// `patch` (replaced by a new one and filled here) is applied. In mode
    /// `copy` it takes a copy of the rows, in mode `stay` none. Throws what
    /// the table, row, list and query patches throw.
    virtual std::unique_ptr<TableViewBase> clone_for_handover(std::unique_ptr<TableViewHandoverPatch>& patch,
                                                              ConstPayloadMode mode) const = 0;
    /// As above, the copy taking this view's rows: this view is left empty
    /// and computes its rows again at its next sync.
    virtual std::unique_ptr<TableViewBase> clone_for_handover(std::unique_ptr<TableViewHandoverPatch>& patch,
                                                              MutablePayloadMode mode) = 0;
    /// Binds a hand-over copy in `group` (a transaction at the source's
    /// version), consuming `patch`. The copy is current when the rows it
    /// carries were; otherwise its first sync computes them.
    void apply_handover_patch(std::unique_ptr<TableViewHandoverPatch>& patch, Group& group);

    // ---- search and aggregates over the listed rows, as listed (no sync first).
    // Detached entries and null cells are skipped. The caller names a column of
    // the matching type.

    /// The first position whose cell equals `value`, or npos.
    template <class T>
    size_t find_first(size_t col, T value) const;

    int64_t sum_int(size_t col) const;
    double sum_float(size_t col) const;
    double sum_double(size_t col) const;
    /// Of equal extremes the first listed is reported; `pos` gets its position,
    /// npos when no value was seen (the result is then 0).
    int64_t maximum_int(size_t col, size_t* pos = nullptr) const;
    int64_t minimum_int(size_t col, size_t* pos = nullptr) const;
    float maximum_float(size_t col, size_t* pos = nullptr) const;
    float minimum_float(size_t col, size_t* pos = nullptr) const;
    double maximum_double(size_t col, size_t* pos = nullptr) const;
    double minimum_double(size_t col, size_t* pos = nullptr) const;
    /// The null timestamp at npos when no value was seen.
    Timestamp maximum_timestamp(size_t col, size_t* pos = nullptr) const;
    Timestamp minimum_timestamp(size_t col, size_t* pos = nullptr) const;
    /// 0 when no value was seen; `count` gets the number of values averaged.
    double average_int(size_t col, size_t* count = nullptr) const;
    double average_float(size_t col, size_t* count = nullptr) const;
    double average_double(size_t col, size_t* count = nullptr) const;

    // ---- row changes of the table, called by the table only

    void apply_row_changes() const noexcept override;
    size_t listed_rows() const noexcept override { return size(); }
    TableRef release_table() noexcept override { return std::move(m_table); }

protected:
    /// Distinct view over `col` of `table`, registered with it.
    TableViewBase(Table& table, size_t distinct_col);
    /// View of the rows of `origin` linking to `row` of `target` through link
    /// column `origin_col`, registered with `origin`; not yet computed.
    TableViewBase(Table& origin, size_t origin_col, Table& target, size_t row);
    /// View of the target rows of an attached link list, registered with its
    /// target table; not yet computed.
    explicit TableViewBase(LinkViewRef list);
    /// View of the matches of `query` in rows [start, end), at most `limit`,
    /// registered with the query's table; not yet computed.
    TableViewBase(const Query& query, size_t start, size_t end, size_t limit);
    TableViewBase(const TableViewBase& other);
    TableViewBase(TableViewBase&& other) noexcept;
    /// The hand-over copies (see `clone_for_handover`).
    TableViewBase(const TableViewBase& source, TableViewHandoverPatch& patch, ConstPayloadMode mode);
    TableViewBase(TableViewBase& source, TableViewHandoverPatch& patch, MutablePayloadMode mode);

    TableRef m_table;
    /// Backlink view: the backlink column listing the origins, in the target table.
    const BacklinkColumn* m_linked_column = nullptr;
    /// Backlink view: the target row; detached when that row goes.
    RowAccessor m_linked_row;
    LinkViewRef m_linkview_source;
    size_t m_distinct_column = npos;
    DescriptorOrdering m_ordering;
    Query m_query;
    size_t m_start = 0;
    size_t m_end = npos;
    size_t m_limit = npos;
    std::optional<uint64_t> m_last_seen_version;
    /// For a query view: what its rows were computed from, so that changes
    /// of the table that touch none of it leave the view in sync.
    ViewDependencies m_dependencies;
    mutable size_t m_num_detached = 0;
    /// The position in the table's row change log up to which the rows follow
    /// the table.
    mutable uint64_t m_applied_row_changes = 0;
    /// A detached entry whose row a rollback may bring back: the position of
    /// the removal in the table's log, and the row's index among those it took.
    struct RestorableEntry {
        uint64_t removal;
        size_t entry;
        size_t index;
    };
    mutable std::vector<RestorableEntry> m_restorable_entries;

    /// Registers with the table, the rows being up to date with it.
    void register_with_table();
    /// Moves every entry to where `map` takes its row, detaching those removed.
    [[gnu::noinline]] void map_entries(const RowChangeLog& log, RowChangeMap& map) const noexcept;
    /// Notes detached `entry`, whose row had index `row` before the changes
    /// `map` composes, when the removal that took it may be undone.
    [[gnu::noinline]] void keep_restorable_entry(const RowChangeLog& log, RowChangeMap& map, size_t row,
                                                 size_t entry) const noexcept;
    /// Lists the rows again of the first `kept` restorable entries whose
    /// removals `map` restored (`restored`: each one's position in the log and
    /// the stand-in of its first row, by position).
    [[gnu::noinline]] void restore_entries(RowChangeMap& map, const std::vector<std::pair<uint64_t, size_t>>& restored,
                                           size_t kept) const noexcept;
    /// Lets go of the entries whose removals can no longer be undone.
    void forget_unrestorable_entries(const RowChangeLog& log) const noexcept;
    /// Applies the table's row changes logged since the rows last followed it.
    void take_in_row_changes() const noexcept
    {
        if (m_table && m_applied_row_changes != m_table->row_changes().end())
            apply_row_changes();
    }

private:
    /// Fills the parts of a hand-over patch that name the table, the source
    /// (linked row, link list) and the ordering.
    void generate_source_patches(TableViewHandoverPatch& patch) const;
    /// Gives the row list a node (in the default allocator) when it has none.
    void ensure_row_list();
    template <class C, class F>
    void for_each_value(size_t col, F&& f) const;
    template <class C, bool max>
    auto extreme(size_t col, size_t* pos) const;
    template <class C>
    double average(size_t col, size_t* count) const;
};

/// A view whose rows may be removed through it.
class TableView : public TableViewBase {
public:
    /// The matches of `query` in rows [start, end) (npos: to the last row), at
    /// most `limit` of them, in table order. Throws detached accessor when the
    /// query's table is detached.
    explicit TableView(const Query& query, size_t start = 0, size_t end = npos, size_t limit = npos);
    /// All matches of `query`, ordered by `ordering`: computed once, where
    /// applying the ordering afterwards would compute the rows twice.
    TableView(const Query& query, DescriptorOrdering ordering);
    /// The target rows of `list`, in list order, over the list's target table.
    /// Throws detached accessor when the list is detached.
    explicit TableView(LinkViewRef list);
    /// The matches of an unrestricted `query`, in table order or ordered by
    /// `ordering`, copied from `rows` (a row list of the default allocator)
    /// that the caller kept up to date with the table: nothing is searched or
    /// ordered, and the view counts as computed at the table's version.
    TableView(const Query& query, const IntegerColumn& rows, DescriptorOrdering ordering = {});
    TableView(const TableView& other) = default;
    TableView(TableView&& other) noexcept = default;
    std::unique_ptr<TableViewBase> clone() const override;
    std::unique_ptr<TableViewBase> clone_for_handover(std::unique_ptr<TableViewHandoverPatch>& patch,
                                                      ConstPayloadMode mode) const override;
    std::unique_ptr<TableViewBase> clone_for_handover(std::unique_ptr<TableViewHandoverPatch>& patch,
                                                      MutablePayloadMode mode) override;

    /// Removes every listed row from the table, in one batch; the view is empty
    /// afterwards and stays in sync when it was.
    void clear(RowRemovalMode mode = RowRemovalMode::unordered);

private:
    using TableViewBase::TableViewBase;
    friend class Table;
};

/// A view that offers no way to change its table; the distinct view is one.
class ConstTableView : public TableViewBase {
public:
    ConstTableView(const ConstTableView& other) = default;
    ConstTableView(ConstTableView&& other) noexcept = default;
    std::unique_ptr<TableViewBase> clone() const override;
    std::unique_ptr<TableViewBase> clone_for_handover(std::unique_ptr<TableViewHandoverPatch>& patch,
                                                      ConstPayloadMode mode) const override;
    std::unique_ptr<TableViewBase> clone_for_handover(std::unique_ptr<TableViewHandoverPatch>& patch,
                                                      MutablePayloadMode mode) override;

private:
    using TableViewBase::TableViewBase;
    friend class Table;
};

} // namespace ombix

#endif
