#ifndef OMBIX_OBJECT_STORE_IMPL_MATCHING_BLOCKS_HPP
#define OMBIX_OBJECT_STORE_IMPL_MATCHING_BLOCKS_HPP

// The runs of rows that kept their relative order between the old and the new
// order of a sorted result, which its change set leaves in place.

#include "object-store/src/index_range_set.hpp"

#include <cstdint>
#include <vector>

namespace ombix {
namespace _impl {

/// Rows [old_start, old_start + length) of the old order stand, in the same
/// order, at [new_start, new_start + length) of the new one.
struct MatchingBlock {
    uint64_t old_start;
    uint64_t new_start;
    uint64_t length;
    uint64_t modified_count;
};

/// The blocks of a list in which no row repeats, where `new_place[i]` is the
/// new place of the row at old place i and the first `first` rows kept their
/// places. The same blocks as find_matching_blocks gives, in O(n log n).
std::vector<MatchingBlock> find_distinct_row_blocks(const std::vector<uint64_t>& new_place, uint64_t first,
                                                    const IndexRangeSet& modified);

/// Lists of fewer places than this number their rows in 32 bits.
constexpr uint64_t max_narrow_places = uint64_t(1) << 31;

/// The blocks of `old_order` and `new_order` (the same rows, any of which may
/// repeat, numbered densely below `row_count`) whose first `first` places
/// agree, ascending in both starts. A search takes the longest block of
/// [first, n) x [first, n), ties going to the block holding fewest places of
/// `modified` among its new places, then to the first by old and by new
/// place; then it searches to the left and to the right of that block alike.
/// Runs in O(n log n) times the length up to which blocks are found without
/// listing each run (at most eight rows, chosen so that the runs listed stay
/// few): only a stretch of more rows, repeated with other rows around it at
/// k places of both orders, costs k * k. The 32-bit form takes fewer than
/// max_narrow_places places.
std::vector<MatchingBlock> find_matching_blocks(std::vector<uint32_t> old_order, std::vector<uint32_t> new_order,
                                                uint64_t row_count, uint64_t first, const IndexRangeSet& modified);
std::vector<MatchingBlock> find_matching_blocks(std::vector<uint64_t> old_order, std::vector<uint64_t> new_order,
                                                uint64_t row_count, uint64_t first, const IndexRangeSet& modified);

} // namespace _impl
} // namespace ombix

#endif
