#ifndef OMBIX_OBJECT_STORE_IMPL_RESULTS_ROW_UPDATE_HPP
#define OMBIX_OBJECT_STORE_IMPL_RESULTS_ROW_UPDATE_HPP

// Keeps the rows of a result in table order up to date with a small step of
// its table, without running its query over the whole table again: only the
// rows the step inserted or modified are checked against the query. This
// holds only for a query whose answer for a row depends on nothing but that
// row's own cells (no links, no restricting view), which the caller ensures.

#include "object-store/src/impl/change_set_builder.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace ombix {
namespace _impl {

/// `rows`: the result's table rows before the step, ascending. `step`: the
/// table's changes in that step, without moves. `matches` tells whether a row
/// (numbered after the step) is in the result now; `row_did_change` whether a
/// modified row that stays in the result counts as changed. On return `rows`
/// are the rows after the step, and the change set is the one comparing the
/// two lists row by row gives.
ChangeSetBuilder update_rows_in_table_order(std::vector<uint64_t>& rows, const ChangeSetBuilder& step,
                                            const std::function<bool(uint64_t)>& matches,
                                            const std::function<bool(uint64_t)>& row_did_change);

} // namespace _impl
} // namespace ombix

#endif
