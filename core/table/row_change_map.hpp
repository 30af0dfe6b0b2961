#ifndef OMBIX_ROW_CHANGE_MAP_HPP
#define OMBIX_ROW_CHANGE_MAP_HPP

#include "core/table/row_change_log.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

// Where each row of a table went through a run of row changes, composed so
// that a list of n row indexes follows k changes in O((n + k) log k) rather
// than n * k. The table's rows are kept as a sequence of runs, each of
// consecutive rows that existed before the changes (or of rows inserted since),
// in a tree ordered by position and balanced by random priorities; every change
// splits a few runs and moves them.

namespace ombix {

class RowChangeMap {
public:
    static constexpr size_t npos = size_t(-1);

    RowChangeMap();

    void apply(const RowChange& change);
    /// Ends the changes; `map` may be called from then on.
    void finish();
    /// The index now of the row that had index `row` before the changes, or
    /// npos when it was removed.
    size_t map(size_t row) const noexcept;

private:
    struct Run {
        size_t first;    // the row before the changes, npos for inserted rows
        size_t length;
        size_t total;    // of the run's subtree
        uint32_t priority;
        int32_t left;
        int32_t right;
    };
    struct Placed {
        size_t first;
        size_t length;
        size_t position;
    };
    std::vector<Run> m_runs;
    int32_t m_root = -1;
    uint32_t m_random = 0x9e3779b9;
    std::vector<Placed> m_placed;

    int32_t make_run(size_t first, size_t length);
    size_t total(int32_t t) const noexcept { return t < 0 ? 0 : m_runs[size_t(t)].total; }
    void update(int32_t t) noexcept;
    /// Splits `t` into its first `count` rows and the rest.
    void split(int32_t t, size_t count, int32_t& first, int32_t& rest);
    int32_t merge(int32_t a, int32_t b) noexcept;
    /// Takes the single row at `row` out: `before` and `after` keep the rest.
    int32_t take_out(size_t row, int32_t& before, int32_t& after);
};

} // namespace ombix

#endif
