#ifndef OMBIX_QUERY_BLOCK_SCAN_HPP
#define OMBIX_QUERY_BLOCK_SCAN_HPP

#include "core/array/query_state.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

// Counting and collecting a block of rows at a time. When every node of a chain
// can test a whole block of rows in one pass over its column's leaves, a count
// or a find-all sets one verdict byte per row of the block, lets each node
// clear the bytes of the rows it rejects, cheapest node first, and consumes
// what is left: no call per row or per match, and no node re-entered to
// confirm another node's match.

namespace ombix {

class ParentNode;

/// The block test of a condition node.
class BlockScan {
public:
    /// Rows of a block: a few leaves of a column.
    static constexpr size_t block_rows = 1024;

    /// Sets matches[i] to 0 for each row `start + i` of [start, end) the node
    /// rejects, and leaves the other entries alone; an entry already 0 may be
    /// skipped. The rows lie below the table's size, end - start is at most
    /// `block_rows`, and the node's search was initialised (`init`).
    virtual void filter_block(size_t start, size_t end, uint8_t* matches) = 0;

protected:
    ~BlockScan() = default;
};

/// Runs a count or find-all (`action`, into `state`) over rows [start, end)
/// of the chain `nodes` block by block, and answers true; answers false,
/// having done nothing, when a node has no block test or the action is
/// another. The limit of `state` holds as in the row-by-row search.
bool aggregate_by_blocks(const std::vector<ParentNode*>& nodes, Action action, QueryState<int64_t>& state,
                         size_t start, size_t end);

} // namespace ombix

#endif
