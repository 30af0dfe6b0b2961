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
// splits a few runs and moves them. The runs a removal takes out are kept with
// its position in the log, so that a restore of its rows later in the changes
// puts them back, and a caller can tell which removal a row went by.

namespace ombix {

class RowChangeMap {
public:
    static constexpr size_t npos = size_t(-1);

    RowChangeMap();

    /// Applies `change`, logged at `position`. A restore of rows removed by an
    /// earlier change given here puts those rows back; one of a removal before
    /// the changes leaves the rows it names as inserted (see `restore_earlier`).
    void apply(const RowChange& change, uint64_t position);
    /// In place of a restore of the `count` rows removed at `position`, before
    /// the changes: answers the stand-in that `map` takes for the first of them
    /// (the next ones follow it).
    size_t restore_earlier(size_t row, size_t count);
    /// Ends the changes; `map` and `removal_of` may be called from then on.
    void finish();
    /// The index now of the row that had index `row` before the changes (or
    /// the stand-in of a restored one), or npos when it was removed.
    size_t map(size_t row) const noexcept;
    /// The position of the change that removed `row` (which `map` answers npos
    /// for), and its index among the rows that change removed then; false
    /// when it was removed while its rows were not kept (by a merge).
    bool removal_of(size_t row, uint64_t& position, size_t& index);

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
    // The rows each removal took out, as they stood then, until restored.
    struct Removed {
        uint64_t position;
        int32_t tree;
        size_t rows;
    };
    std::vector<Removed> m_removed;
    size_t m_next_stand_in;
    // Built from m_removed on the first call of `removal_of`.
    struct PlacedRemoved {
        size_t first;
        size_t length;
        size_t index;
        uint64_t position;
    };
    std::vector<PlacedRemoved> m_placed_removed;
    bool m_removed_placed = false;
    std::vector<int32_t> m_stack; // of for_each_run

    int32_t make_run(size_t first, size_t length);
    size_t total(int32_t t) const noexcept { return t < 0 ? 0 : m_runs[size_t(t)].total; }
    void update(int32_t t) noexcept;
    /// Splits `t` into its first `count` rows and the rest.
    void split(int32_t t, size_t count, int32_t& first, int32_t& rest);
    int32_t merge(int32_t a, int32_t b) noexcept;
    /// Takes the single row at `row` out: `before` and `after` keep the rest.
    int32_t take_out(size_t row, int32_t& before, int32_t& after);
    /// Replaces the `count` rows at `row` by the first `count` of `rows`.
    void replace(size_t row, size_t count, int32_t rows);
    /// Calls `f(run, index)` for each run of `t` in order, with the index of
    /// its first row; stops after `limit` rows.
    template <class F>
    void for_each_run(int32_t t, size_t limit, F&& f);
};

} // namespace ombix

#endif
