#ifndef OMBIX_OBJECT_STORE_IMPL_RESULTS_ROW_UPDATE_HPP
#define OMBIX_OBJECT_STORE_IMPL_RESULTS_ROW_UPDATE_HPP

// Keeps the rows of a result in table order up to date with a small step of
// its table, without running its query over the whole table again: only the
// rows the step inserted or modified are checked against the query. This
// holds only for a query whose answer for a row depends on nothing but that
// row's own cells and rows of other tables the step left alone (no
// restricting view), which the caller ensures.

#include "core/column/column_integer.hpp"
#include "object-store/src/impl/change_set_builder.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

namespace ombix {
namespace _impl {

/// The rows a step moved into the places of rows it removed, found by their
/// numbers before and after it: a step may move as many rows as it removes.
class MovedRows {
public:
    explicit MovedRows(const ChangeSetBuilder& step);

    bool empty() const noexcept
    {
        return m_by_from.empty();
    }
    /// The number after the step of the row numbered `old_row` before it,
    /// npos for a row the step did not move.
    uint64_t to(uint64_t old_row) const noexcept;
    /// Whether the row numbered `row` after the step is one it moved.
    bool moved_here(uint64_t row) const noexcept;

private:
    std::vector<CollectionChangeSet::Move> m_by_from;
    std::vector<uint64_t> m_targets; // ascending
};

/// `rows`: the result's table rows before the step, ascending. `step`: the
/// table's changes in that step, `moved` its moved rows; a row it moved (into the place of one it
/// removed) is the same row under its new number. `matches` tells whether a
/// row (numbered after the step) is in the result now; `row_did_change`
/// whether a modified or moved row that stays in the result counts as
/// changed. On return `rows` are the rows after the step, the change set is
/// the one ChangeSetBuilder::calculate gives for the two lists (the step's
/// insertions as move candidates), and `renamed` holds the places of moved
/// rows it neither inserts nor deletes: their places hold a new number.
ChangeSetBuilder update_rows_in_table_order(std::vector<uint64_t>& rows, const ChangeSetBuilder& step,
                                            const MovedRows& moved, const std::function<bool(uint64_t)>& matches,
                                            const std::function<bool(uint64_t)>& row_did_change,
                                            std::vector<uint64_t>& renamed);

/// A step's renumbering of the table's rows as a few stretches of old
/// numbers, each removed or shifted by one amount: a row's number after the
/// step costs a search among the stretches, not among the step's ranges.
class RowRenumbering {
public:
    static constexpr uint64_t npos = IndexRangeSet::npos;

    explicit RowRenumbering(const ChangeSetBuilder& step);

    /// The number after the step of the row numbered `row` before it; npos
    /// for a row the step removed (even one it moved).
    uint64_t number(uint64_t row) const noexcept
    {
        const Stretch* const first = m_stretches.data();
        const Stretch* const last = first + m_stretches.size() - 1;
        const Stretch* s;
        if (m_stretches.size() <= few) {
            // The first stretch begins at 0.
            s = last;
            while (s->begin > row)
                --s;
        }
        else {
            s = std::upper_bound(first + 1, last + 1, row, [](uint64_t r, const Stretch& x) { return r < x.begin; }) -
                1;
        }
        return s->removed ? npos : row + uint64_t(s->shift);
    }

    /// The lowest row the step keeps under another number, npos for none:
    /// below it every row keeps its number or was removed.
    uint64_t first_renumbered() const noexcept;

    /// Whether every row below `old_size` that the step kept keeps its
    /// number.
    bool keeps_numbers_below(uint64_t old_size) const noexcept;

    /// Numbers the ascending `rows` as the step does, dropping those it
    /// removed. The rows of a stretch are moved and shifted together, and
    /// those that keep both their place and their number are not touched.
    void renumber(std::vector<uint64_t>& rows) const noexcept;

private:
    struct Stretch {
        uint64_t begin;
        int64_t shift;
        bool removed;
    };
    // As many stretches as a step removing or inserting a few rows makes,
    // which a scan passes quicker than a search.
    static constexpr size_t few = 8;
    std::vector<Stretch> m_stretches; // ascending, the first at 0
};

/// The rows `step` inserted or modified, ascending, each once: those whose
/// place in a result it may have changed.
std::vector<uint64_t> written_rows(const ChangeSetBuilder& step);

/// Makes `list` (a row list of the default allocator, attached or not) hold
/// `rows`.
void fill_row_list(IntegerColumn& list, const std::vector<uint64_t>& rows);

/// Edits `list`, which held the rows before `step`, into `rows`, the rows after
/// it, by `changes` and `renamed` (what update_rows_in_table_order or
/// update_sorted_rows gave for the step). `table_size` is the table's after it.
/// Answers false, leaving the list as it was, when the edits would cost more
/// than filling it anew.
bool edit_row_list(IntegerColumn& list, const ChangeSetBuilder& step, const ChangeSetBuilder& changes,
                   const std::vector<uint64_t>& rows, const std::vector<uint64_t>& renamed, uint64_t table_size);

} // namespace _impl
} // namespace ombix

#endif
