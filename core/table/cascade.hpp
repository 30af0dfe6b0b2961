#ifndef OMBIX_CASCADE_HPP
#define OMBIX_CASCADE_HPP

// The plan of a removal that cascades through strong links. A row lives as
// long as one strong link points at it; before any row is removed, the whole
// set of rows to remove is collected (each column kind breaking the links of
// the rows it is asked about and following the strong ones), then the rows are
// removed in one pass from the last planned row to the first, so that earlier
// plan entries keep their row numbers.

#include <cstddef>
#include <utility>
#include <vector>

namespace ombix {

class LinkColumnBase;
class LinkedTable;

/// A link into a planned row that was still unbroken when the planned row's
/// columns were visited.
struct BrokenLink {
    const LinkedTable* origin_table;
    /// npos when the backlink column has no origin column.
    size_t origin_col_ndx;
    size_t origin_row;
    size_t old_target_row;
};

class CascadeContext {
public:
    static constexpr size_t npos = size_t(-1);

    /// (group-level table index << 1 | ordered-removal bit, row index), sorted by
    /// table index then row index; the bit is ignored by every comparison. Only
    /// the row a caller removes first may carry the bit (1: ordered erase, 0:
    /// the table's last row moves over it).
    std::vector<std::pair<size_t, size_t>> rows;
    /// Filled only when `record_links` is set.
    std::vector<BrokenLink> links;
    /// A table into which nothing cascades (all its rows are going).
    const LinkedTable* skip_table = nullptr;
    /// A link-list cell whose list is being cleared and must not be collected again.
    const LinkColumnBase* skip_list_column = nullptr;
    size_t skip_list_row = npos;
    bool record_links = false;

    /// Whether row `row` of table `table_ndx` is planned.
    bool is_planned(size_t table_ndx, size_t row) const noexcept
    {
        auto i = find(table_ndx, row);
        return i != rows.end() && same(*i, table_ndx, row);
    }

    /// Plans the row (bit clear) at its sorted place; false when it was planned already.
    bool plan(size_t table_ndx, size_t row)
    {
        auto i = find(table_ndx, row);
        if (i != rows.end() && same(*i, table_ndx, row))
            return false;
        rows.insert(i, {table_ndx << 1, row});
        return true;
    }

private:
    using Entry = std::pair<size_t, size_t>;

    static bool same(const Entry& e, size_t table_ndx, size_t row) noexcept
    {
        return (e.first >> 1) == table_ndx && e.second == row;
    }
    /// First entry not ordered before (table_ndx, row).
    std::vector<Entry>::const_iterator find(size_t table_ndx, size_t row) const noexcept
    {
        size_t lo = 0, hi = rows.size();
        while (lo < hi) {
            const size_t mid = lo + (hi - lo) / 2;
            const size_t t = rows[mid].first >> 1;
            if (t < table_ndx || (t == table_ndx && rows[mid].second < row))
                lo = mid + 1;
            else
                hi = mid;
        }
        return rows.begin() + std::ptrdiff_t(lo);
    }
};

} // namespace ombix

#endif
