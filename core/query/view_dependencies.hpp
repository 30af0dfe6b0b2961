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

/// What conditions read: value columns of the queried table, and the tables
/// reached from it through single links (the queried table's link cells change
/// with its rows' stamp or with the rows of the table they reach).
struct QueryReads {
    std::vector<size_t> columns;
    std::vector<const Table*> tables;
};

class ViewDependencies {
public:
    /// Records the present stamps of the rows of the query's table and of
    /// the columns its conditions and `ordering`'s keys read, the query
    /// being unrestricted and bound; records nothing (every later change then
    /// counts) when anything read is not a value column of that table.
    void record(const Query& query, const DescriptorOrdering& ordering);
    /// Nothing recorded.
    void forget() noexcept;
    /// Whether something is recorded and `table` (the query's) changed none
    /// of it since.
    bool unchanged(const Table& table) const noexcept;

private:
    bool m_known = false;
    uint64_t m_rows_stamp = 0;
    /// Each column read, once, and its stamp.
    std::vector<std::pair<size_t, uint64_t>> m_columns;
    /// Each table reached, once, and the stamp of its own last change.
    std::vector<std::pair<ConstTableRef, uint64_t>> m_tables;
};

} // namespace ombix

#endif
