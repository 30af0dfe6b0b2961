#ifndef OMBIX_OBJECT_STORE_IMPL_RESULTS_SORTED_ROW_UPDATE_HPP
#define OMBIX_OBJECT_STORE_IMPL_RESULTS_SORTED_ROW_UPDATE_HPP

// Keeps the rows of a sorted result up to date with a small step of its table,
// without running its query and sorting again: only the rows the step inserted
// or modified are checked against the query, and placed by their keys among
// the others, which keep their order. This holds only for a query whose answer
// for a row depends on nothing but that row's own cells and rows of other
// tables the step left alone, sorted by columns of the table itself with ties
// in table order, which the caller ensures.

#include "object-store/src/impl/change_set_builder.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace ombix {
namespace _impl {

/// What a sorted result needs to know of its rows, numbered after the step.
struct SortedRowTests {
    /// Whether the row is in the result now.
    std::function<bool(uint64_t)> matches;
    /// Whether row a comes before row b by the keys now, equal keys by row.
    std::function<bool(uint64_t, uint64_t)> before;
    /// Whether the step wrote one of the row's keys.
    std::function<bool(uint64_t)> keys_written;
    /// Whether a modified or moved row that stays in the result counts as
    /// changed.
    std::function<bool(uint64_t)> row_did_change;
    /// Rows the step did not write that count as changed all the same (through
    /// links), ascending; null for none. A written row among them counts
    /// through row_did_change alone.
    const std::vector<size_t>* changed_unwritten = nullptr;
};

/// `rows`: the result's table rows before the step, in sorted order. `step`:
/// the table's changes in that step; a row it moved (into the place of one it
/// removed) is the same row under its new number. `table_size`: the table's
/// after the step. On return `rows` are the
/// rows after the step, in sorted order, the change set is the one
/// ChangeSetBuilder::calculate gives for the two lists, a row counting as
/// changed when it is a modified or moved one that row_did_change names, or
/// one of changed_unwritten, and `renamed` holds the places of moved rows the
/// change set neither inserts nor deletes: their places hold a new number.
ChangeSetBuilder update_sorted_rows(std::vector<uint64_t>& rows, const ChangeSetBuilder& step, uint64_t table_size,
                                    const SortedRowTests& tests, std::vector<uint64_t>& renamed);

} // namespace _impl
} // namespace ombix

#endif
