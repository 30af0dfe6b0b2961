#ifndef OMBIX_OBJECT_STORE_COLLECTION_CHANGE_SET_HPP
#define OMBIX_OBJECT_STORE_COLLECTION_CHANGE_SET_HPP

#include "object-store/src/index_range_set.hpp"

#include <cstdint>
#include <vector>

namespace ombix {

/// How a collection changed between two versions. Old positions: `deletions`
/// (including every move's source) and `modifications`. New positions:
/// `insertions` (including every move's destination), `new_modifications`
/// (the same rows as `modifications`, never an inserted one) and
/// `column_modifications`, whose element c holds the rows whose column c
/// changed; columns past its length have no changes.
struct CollectionChangeSet {
    struct Move {
        uint64_t from;
        uint64_t to;
        bool operator==(const Move& o) const noexcept
        {
            return from == o.from && to == o.to;
        }
    };

    IndexRangeSet deletions;
    IndexRangeSet insertions;
    IndexRangeSet modifications;
    IndexRangeSet new_modifications;
    std::vector<Move> moves;
    std::vector<IndexRangeSet> column_modifications;

    /// True when nothing but per-column sets (or nothing at all) is recorded.
    bool empty() const noexcept
    {
        return deletions.empty() && insertions.empty() && modifications.empty() && new_modifications.empty() &&
               moves.empty();
    }
};

} // namespace ombix

#endif
