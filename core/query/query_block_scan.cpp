#include "core/query/query_block_scan.hpp"

#include "core/query/query_engine.hpp"

#include <algorithm>
#include <cstring>

namespace ombix {

namespace {

/// Number of non-zero entries of matches[0, n), every entry 0 or 1.
size_t count_matches(const uint8_t* matches, size_t n) noexcept
{
    size_t total = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t bytes;
        std::memcpy(&bytes, matches + i, sizeof bytes);
        // Adds the eight bytes into the top one; each is 0 or 1, so no carry.
        total += size_t((bytes * 0x0101010101010101ULL) >> 56);
    }
    for (; i < n; ++i)
        total += matches[i];
    return total;
}

} // namespace

bool aggregate_by_blocks(const std::vector<ParentNode*>& nodes, Action action, QueryState<int64_t>& state,
                         size_t start, size_t end)
{
    if (action != Action::Count && action != Action::FindAll)
        return false;
    // A chain is a handful of nodes.
    constexpr size_t max_nodes = 16;
    if (nodes.size() > max_nodes)
        return false;
    // A node that finds its rows without reading the others (through a
    // search index) leads the search rather than filtering every block. Told
    // before any cast: a failed cast costs a good part of such a lookup.
    for (const ParentNode* node : nodes) {
        if (node->m_row_cost == 0.0)
            return false;
    }
    BlockScan* scans[max_nodes];
    double costs[max_nodes];
    for (size_t i = 0; i < nodes.size(); ++i) {
        scans[i] = dynamic_cast<BlockScan*>(nodes[i]);
        if (!scans[i])
            return false;
        costs[i] = nodes[i]->m_row_cost;
    }
    // Cheap tests first: a costly one may skip the rows already rejected.
    size_t order[max_nodes];
    for (size_t i = 0; i < nodes.size(); ++i)
        order[i] = i;
    std::stable_sort(order, order + nodes.size(), [&](size_t a, size_t b) { return costs[a] < costs[b]; });

    uint8_t matches[BlockScan::block_rows];
    for (size_t s = start; s < end;) {
        const size_t n = std::min(BlockScan::block_rows, end - s);
        std::memset(matches, 1, n);
        for (size_t i = 0; i < nodes.size(); ++i)
            scans[order[i]]->filter_block(s, s + n, matches);
        if (action == Action::Count) {
            const size_t room = state.m_limit - state.m_match_count;
            const size_t found = std::min(count_matches(matches, n), room);
            state.m_state += int64_t(found);
            state.m_match_count = size_t(state.m_state);
            if (found == room)
                return true;
        }
        else {
            for (size_t i = 0; i < n; ++i) {
                if (matches[i] && !state.match<Action::FindAll>(s + i, 0))
                    return true;
            }
        }
        s += n;
    }
    return true;
}

} // namespace ombix
