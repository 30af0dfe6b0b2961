#ifndef OMBIX_VIEW_DEPENDENCIES_HPP
#define OMBIX_VIEW_DEPENDENCIES_HPP

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// What the rows of a query view were computed from, told column by column so
// that a change elsewhere in the table does not make the view search again: a
// loop that sets a property of each row of a sorted or filtered view, in one
// transaction, would otherwise search the whole table once per row. Only views
// whose conditions and ordering keys read value columns of their own table can
// be told so; every other view follows its table's version as a whole.

namespace ombix {

class DescriptorOrdering;
class Query;
class Table;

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
};

} // namespace ombix

#endif
