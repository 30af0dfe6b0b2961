#ifndef OMBIX_VIEW_DEPENDENCIES_HPP
#define OMBIX_VIEW_DEPENDENCIES_HPP

#include "core/table/table.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// What the rows of a query view were computed from, told column by column so
// that a change elsewhere in the table does not make the view search again: a
// loop that sets a property of each row of a sorted or filtered view, in one
// transaction, would otherwise search the whole table once per row. A view
// can be told so when its conditions and ordering keys read value columns of
// its own table, or any column reached through single links (a change of a
// table reached then counts whatever it changed); every other view follows its
// table's version as a whole.

namespace ombix {

class DescriptorOrdering;
class Query;

/// What conditions read: value columns of the queried table; its link and
/// link-list columns (a link set moves the rows' stamp, a list change the
/// column's); the tables reached from it through links, link lists and
/// backlinks, any of whose changes counts (their own link and list changes
/// move their own stamp); and the tables whose rows alone count (a target row
/// of a condition, which goes with its table's rows).
struct QueryReads {
    std::vector<size_t> columns;
    std::vector<size_t> link_columns;
    std::vector<const Table*> tables;
    std::vector<const Table*> row_tables;
};

class ViewDependencies {
public:
    /// Records the present stamps of the rows of the query's table and of
    /// the columns its conditions and `ordering`'s keys read, the query
    /// being unrestricted and bound; records nothing (every later change then
    /// counts) when anything read is not a value column of that table.
    void record(const Query& query, const DescriptorOrdering& ordering);
    /// As `record` for the rows of a link list of `origin` in column
    /// `list_col`, restricting `query` (which may be without conditions) or
    /// listed as they are: the list's cells, and its row in `origin`, count too.
    void record_list(const Query& query, const DescriptorOrdering& ordering, const Table& target,
                     const Table& origin, size_t list_col);
    /// Nothing recorded.
    void forget() noexcept;
    /// Whether something is recorded and `table` (the query's) changed none
    /// of it since.
    bool unchanged(const Table& table) const noexcept;
    bool is_known() const noexcept { return m_known; }
    /// Takes the present rows' stamp of `table` (the query's), whose listed
    /// rows the view has just removed and nothing else changed since it was
    /// last found unchanged: the other rows match as before unless the
    /// conditions or keys read `table` through links, which then counts as
    /// a change.
    void take_own_removals(const Table& table) noexcept;

private:
    bool m_known = false;
    /// Whether the query's table is reached from itself through links.
    bool m_reads_own_table = false;
    uint64_t m_rows_stamp = 0;
    /// Each column read, once, and its stamp.
    std::vector<std::pair<size_t, uint64_t>> m_columns;
    /// Each table reached, once, and the stamp of its own last change.
    std::vector<std::pair<ConstTableRef, uint64_t>> m_tables;
    /// Each table whose rows count, once, and its rows' stamp.
    std::vector<std::pair<ConstTableRef, uint64_t>> m_row_tables;
    /// A link list's origin column, its stamp, and its table's rows' stamp.
    ConstTableRef m_list_origin;
    size_t m_list_column = 0;
    uint64_t m_list_stamp = 0;
    uint64_t m_list_rows_stamp = 0;

    /// Records what `query` and `ordering` read of `table`; false when
    /// something read cannot be told by stamps.
    bool record_reads(const Query& query, const DescriptorOrdering& ordering, const Table& table);
};

} // namespace ombix

#endif
