#include "object-store/src/impl/change_set_builder.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <numeric>
#include <set>
#include <utility>

namespace ombix {

namespace {

constexpr uint64_t npos = IndexRangeSet::npos;

/// One row of either list. For old rows `index` is the old position and
/// `shifted_old_index` that position less the removed rows before it; for new
/// rows `index` is the new position and the other two are copied from the
/// matching old row (none / 0 while unmatched).
struct RowPlacement {
    uint64_t row;
    uint64_t old_index;
    uint64_t index;
    uint64_t shifted_old_index;
};

struct MatchingBlock {
    uint64_t old_start;
    uint64_t new_start;
    uint64_t length;
    uint64_t modified_count;
};

using RowPair = std::pair<uint64_t, uint64_t>;

/// Results in table order arrive sorted already: a check is linear, a sort is not.
template <class T, class Less>
void sort_unless_sorted(std::vector<T>& v, Less less)
{
    if (!std::is_sorted(v.begin(), v.end(), less))
        std::sort(v.begin(), v.end(), less);
}

/// Rows in table order: a kept row whose place follows from the insertions
/// and removals before it stays; a move candidate that lands elsewhere is
/// reported as a move.
void calculate_moves_unsorted(const std::vector<RowPlacement>& kept, IndexRangeSet& removed,
                              const IndexRangeSet& candidates, ChangeSetBuilder& ret)
{
    uint64_t expected = 0;
    for (const RowPlacement& r : kept) {
        if (r.shifted_old_index == expected) {
            ++expected;
            continue;
        }
        if (!candidates.contains(r.row)) {
            expected = r.shifted_old_index + 1;
            continue;
        }
        // A row whose place follows from the changes around it stays, unless
        // it came before a row already kept: the kept rows must keep their
        // old order, or the change set would not turn the old list into the
        // new one.
        uint64_t calc = r.index - ret.insertions.count(0, r.index) + removed.count(0, r.old_index);
        if (r.shifted_old_index == calc && calc >= expected) {
            expected = calc + 1;
            continue;
        }
        ret.moves.push_back({r.old_index, r.index});
        ret.insertions.add(r.index);
        removed.add(r.old_index);
    }
}

/// Finds the longest runs of rows that kept their relative order between the
/// old order `a` and the new order, given as `b` (row, new place) sorted by
/// row. Ties in length go to the run holding fewer modified rows. Each search
/// scans its width, so the cost can grow as the square of the rows; it serves
/// lists in which a row repeats.
class MatchingBlockSearch {
public:
    MatchingBlockSearch(const std::vector<RowPair>& a, const std::vector<RowPair>& b,
                        const IndexRangeSet& modifications)
        : m_a(a), m_b(b), m_modifications(modifications)
    {
        // Where each row of a starts in b, found once rather than by every
        // search that visits the row.
        m_b_first.reserve(a.size());
        for (const RowPair& p : a) {
            auto it = std::lower_bound(b.begin(), b.end(), p.first,
                                       [](const RowPair& x, uint64_t r) { return x.first < r; });
            m_b_first.push_back(size_t(it - b.begin()));
        }
    }

    /// Every block of [begin1, end1) x [begin2, end2), ascending in both
    /// starts. The search runs with an explicit stack: the blocks nest as
    /// deep as there are blocks (about half the rows when neighbours swap
    /// places), far beyond what a thread's stack takes by recursion.
    std::vector<MatchingBlock> find_all(uint64_t begin1, uint64_t end1, uint64_t begin2, uint64_t end2)
    {
        struct Task {
            bool emit;
            MatchingBlock block;               // when emit
            uint64_t begin1, end1, begin2, end2; // when searching
        };
        std::vector<MatchingBlock> blocks;
        std::vector<Task> stack;
        stack.push_back({false, {}, begin1, end1, begin2, end2});
        while (!stack.empty()) {
            Task t = stack.back();
            stack.pop_back();
            if (t.emit) {
                blocks.push_back(t.block);
                continue;
            }
            MatchingBlock best = find_longest(t.begin1, t.end1, t.begin2, t.end2);
            if (best.length == 0)
                continue;
            // Pushed in reverse: the left part, then the block, then the right part.
            uint64_t after1 = best.old_start + best.length;
            uint64_t after2 = best.new_start + best.length;
            if (after1 < t.end1 && after2 < t.end2)
                stack.push_back({false, {}, after1, t.end1, after2, t.end2});
            stack.push_back({true, best, 0, 0, 0, 0});
            if (best.old_start > t.begin1 && best.new_start > t.begin2)
                stack.push_back({false, {}, t.begin1, best.old_start, t.begin2, best.new_start});
        }
        return blocks;
    }

private:
    const std::vector<RowPair>& m_a;
    const std::vector<RowPair>& m_b;
    const IndexRangeSet& m_modifications;
    std::vector<size_t> m_b_first;
    // (place in b, run length) of the runs ending at the previous and the
    // current row of a; swapped between rows to keep their capacity.
    std::vector<RowPair> m_previous;
    std::vector<RowPair> m_current;

    MatchingBlock find_longest(uint64_t begin1, uint64_t end1, uint64_t begin2, uint64_t end2)
    {
        MatchingBlock best{begin1, begin2, 0, 0};
        m_previous.clear();
        m_current.clear();
        for (uint64_t i = begin1; i < end1; ++i) {
            std::swap(m_previous, m_current);
            m_current.clear();
            const uint64_t row = m_a[i].first;
            for (auto it = m_b.begin() + long(m_b_first[i]); it != m_b.end() && it->first == row; ++it) {
                const uint64_t j = it->second;
                if (j < begin2)
                    continue;
                if (j >= end2)
                    break;
                uint64_t length = 1;
                if (j > 0) {
                    auto prev = std::lower_bound(m_previous.begin(), m_previous.end(), j - 1,
                                                 [](const RowPair& p, uint64_t pos) { return p.first < pos; });
                    if (prev != m_previous.end() && prev->first == j - 1)
                        length += prev->second;
                }
                m_current.emplace_back(j, length);

                if (length > best.length) {
                    best = {i - length + 1, j - length + 1, length, npos};
                }
                else if (length == best.length) {
                    if (best.modified_count == npos)
                        best.modified_count = m_modifications.count(best.new_start, best.new_start + length);
                    uint64_t c = m_modifications.count(j - length + 1, j + 1);
                    if (c < best.modified_count)
                        best = {i - length + 1, j - length + 1, length, c};
                }
            }
        }
        return best;
    }
};

/// The same blocks as MatchingBlockSearch for a list in which no row repeats,
/// in O(n log n). `new_place[i]` is where the i-th kept row of the old order
/// stands in the new order. Each row then lies on one run, a stretch of old
/// places whose new places follow one another, and a search's bounds always
/// fall between runs: a chosen block is a whole run, and every other run lies
/// wholly on one side of it in each order. So a search's longest block is its
/// best whole run, and taking the runs best first, a run is chosen exactly
/// when it keeps the order of the runs chosen before it: otherwise an earlier
/// choice cut it out of every search, and if not, it is the best run of the
/// search it lies in.
class DistinctRowBlockSearch {
public:
    DistinctRowBlockSearch(const std::vector<uint64_t>& new_place, uint64_t first,
                           const IndexRangeSet& modifications)
    {
        const uint64_t n = new_place.size();
        for (uint64_t i = first; i < n;) {
            uint64_t end = i + 1;
            while (end < n && new_place[end] == new_place[end - 1] + 1)
                ++end;
            m_runs.push_back({i, new_place[i], end - i, 0});
            i = end;
        }
        // Modified new places below each place, so a run's count is one subtraction.
        std::vector<uint64_t> modified_below(n + 1, 0);
        for (const IndexRangeSet::Range& r : modifications) {
            if (r.begin >= n)
                break;
            for (uint64_t k = r.begin; k < std::min(r.end, n); ++k)
                modified_below[k + 1] = 1;
        }
        for (uint64_t k = 0; k < n; ++k)
            modified_below[k + 1] += modified_below[k];
        for (MatchingBlock& run : m_runs)
            run.modified_count = modified_below[run.new_start + run.length] - modified_below[run.new_start];
    }

    /// The chosen blocks, ascending in both starts.
    std::vector<MatchingBlock> find_all() const
    {
        // Best first: longest, then fewest modified, then first. Both keys
        // are at most the rows, so two stable counting passes order them.
        uint64_t longest = 0;
        for (const MatchingBlock& run : m_runs)
            longest = std::max(longest, run.length);
        std::vector<size_t> by_rank(m_runs.size());
        std::iota(by_rank.begin(), by_rank.end(), size_t(0));
        by_rank = order_stably(by_rank, longest + 1, [this](size_t k) { return m_runs[k].modified_count; });
        by_rank = order_stably(by_rank, longest + 1, [&](size_t k) { return longest - m_runs[k].length; });
        // Chosen runs by old place; their new places rise with them.
        std::set<size_t> chosen;
        for (size_t k : by_rank) {
            const uint64_t place = m_runs[k].new_start;
            auto after = chosen.lower_bound(k);
            if (after != chosen.end() && m_runs[*after].new_start < place)
                continue;
            if (after != chosen.begin() && m_runs[*std::prev(after)].new_start > place)
                continue;
            chosen.insert(after, k);
        }
        std::vector<MatchingBlock> blocks;
        blocks.reserve(chosen.size() + 1);
        for (size_t k : chosen)
            blocks.push_back(m_runs[k]);
        return blocks;
    }

private:
    std::vector<MatchingBlock> m_runs; // in old order

    /// `runs` ordered by `key` (below `key_end`), equal keys keeping their order.
    template <class Key>
    static std::vector<size_t> order_stably(const std::vector<size_t>& runs, uint64_t key_end, Key key)
    {
        std::vector<size_t> start(key_end + 1, 0);
        for (size_t k : runs)
            ++start[key(k) + 1];
        for (uint64_t v = 0; v < key_end; ++v)
            start[v + 1] += start[v];
        std::vector<size_t> out(runs.size());
        for (size_t k : runs)
            out[start[key(k)]++] = k;
        return out;
    }
};

/// Sorted results: rows outside the matching blocks become one deletion and
/// one insertion each; no moves.
void calculate_moves_sorted(const std::vector<RowPlacement>& kept, bool rows_repeat, ChangeSetBuilder& ret)
{
    const uint64_t n = kept.size();
    // (old place, new place) in old order: old places are distinct.
    std::vector<RowPair> places;
    places.reserve(n);
    for (uint64_t k = 0; k < n; ++k)
        places.emplace_back(kept[k].old_index, k);
    sort_unless_sorted(places, [](const RowPair& x, const RowPair& y) { return x.first < y.first; });

    uint64_t first = 0;
    while (first < n && places[first].second == first)
        ++first;
    if (first == n)
        return; // the order did not change

    std::vector<MatchingBlock> blocks;
    if (rows_repeat) {
        std::vector<RowPair> a;
        a.reserve(n);
        for (const RowPair& p : places)
            a.emplace_back(kept[p.second].row, p.first);
        std::vector<RowPair> b;
        b.reserve(n);
        for (uint64_t k = 0; k < n; ++k)
            b.emplace_back(kept[k].row, k);
        std::sort(b.begin(), b.end());
        blocks = MatchingBlockSearch(a, b, ret.modifications).find_all(first, n, first, n);
    }
    else {
        std::vector<uint64_t> new_place;
        new_place.reserve(n);
        for (const RowPair& p : places)
            new_place.push_back(p.second);
        blocks = DistinctRowBlockSearch(new_place, first, ret.modifications).find_all();
    }
    blocks.push_back({n, n, 0, 0});

    uint64_t i = first;
    uint64_t j = first;
    for (const MatchingBlock& block : blocks) {
        for (; i < block.old_start; ++i)
            ret.deletions.add(places[i].first);
        for (; j < block.new_start; ++j)
            ret.insertions.add(kept[j].index);
        i += block.length;
        j += block.length;
    }
}

/// True when the rows other than npos rise strictly from one to the next.
bool rows_ascend(const std::vector<uint64_t>& rows) noexcept
{
    uint64_t last = 0;
    bool first = true;
    for (uint64_t row : rows) {
        if (row == npos)
            continue;
        if (!first && row <= last)
            return false;
        last = row;
        first = false;
    }
    return true;
}

/// Both lists ascending (a result in table order whose rows kept their places
/// in the table): the kept rows keep their order, so pairing them is one merge
/// and no row moves.
ChangeSetBuilder calculate_ascending(const std::vector<uint64_t>& old_rows, const std::vector<uint64_t>& new_rows,
                                     const std::function<bool(uint64_t)>& row_did_change)
{
    ChangeSetBuilder ret;
    size_t i = 0;
    size_t j = 0;
    for (;;) {
        while (i < old_rows.size() && old_rows[i] == npos)
            ret.deletions.add(i++);
        if (i == old_rows.size() || j == new_rows.size())
            break;
        if (old_rows[i] == new_rows[j]) {
            if (row_did_change(new_rows[j]))
                ret.modifications.add(j);
            ++i;
            ++j;
        }
        else if (old_rows[i] < new_rows[j]) {
            ret.deletions.add(i++);
        }
        else {
            ret.insertions.add(j++);
        }
    }
    for (; i < old_rows.size(); ++i)
        ret.deletions.add(i);
    for (; j < new_rows.size(); ++j)
        ret.insertions.add(j);
    return ret;
}

} // namespace

ChangeSetBuilder ChangeSetBuilder::calculate(const std::vector<uint64_t>& old_rows,
                                             const std::vector<uint64_t>& new_rows,
                                             const std::function<bool(uint64_t)>& row_did_change,
                                             const IndexRangeSet* move_candidates)
{
    if (rows_ascend(old_rows) && rows_ascend(new_rows))
        return calculate_ascending(old_rows, new_rows, row_did_change);

    ChangeSetBuilder ret;
    IndexRangeSet removed;

    std::vector<RowPlacement> old_placements;
    old_placements.reserve(old_rows.size());
    uint64_t gone_before = 0;
    for (uint64_t i = 0; i < old_rows.size(); ++i) {
        if (old_rows[i] == npos) {
            ret.deletions.add(i);
            ++gone_before;
        }
        else {
            old_placements.push_back({old_rows[i], npos, i, i - gone_before});
        }
    }
    // Equal rows keep their list order, so the k-th occurrence of a row in
    // the old list pairs with its k-th occurrence in the new one.
    auto by_row = [](const RowPlacement& x, const RowPlacement& y) {
        return x.row != y.row ? x.row < y.row : x.index < y.index;
    };
    sort_unless_sorted(old_placements, by_row);
    // The sorted search runs in O(n log n) only where no row repeats.
    const bool rows_repeat =
        !move_candidates && std::adjacent_find(old_placements.begin(), old_placements.end(),
                                               [](const RowPlacement& x, const RowPlacement& y) {
                                                   return x.row == y.row;
                                               }) != old_placements.end();

    std::vector<RowPlacement> new_placements;
    new_placements.reserve(new_rows.size());
    for (uint64_t j = 0; j < new_rows.size(); ++j)
        new_placements.push_back({new_rows[j], npos, j, 0});
    sort_unless_sorted(new_placements, by_row);

    // Pair the rows present in both lists.
    size_t i = 0;
    size_t j = 0;
    while (i < old_placements.size() && j < new_placements.size()) {
        RowPlacement& o = old_placements[i];
        RowPlacement& n = new_placements[j];
        if (o.row == n.row) {
            n.old_index = o.index;
            n.shifted_old_index = o.shifted_old_index;
            ++i;
            ++j;
        }
        else if (o.row < n.row) {
            removed.add(o.index);
            ++i;
        }
        else {
            ret.insertions.add(n.index);
            ++j;
        }
    }
    for (; i < old_placements.size(); ++i)
        removed.add(old_placements[i].index);
    for (; j < new_placements.size(); ++j)
        ret.insertions.add(new_placements[j].index);

    // The kept rows, in new order.
    new_placements.erase(std::remove_if(new_placements.begin(), new_placements.end(),
                                        [](const RowPlacement& r) { return r.old_index == npos; }),
                         new_placements.end());
    sort_unless_sorted(new_placements, [](const RowPlacement& x, const RowPlacement& y) { return x.index < y.index; });

    for (const RowPlacement& r : new_placements) {
        if (row_did_change(r.row))
            ret.modifications.add(r.index);
    }

    if (move_candidates)
        calculate_moves_unsorted(new_placements, removed, *move_candidates, ret);
    else
        calculate_moves_sorted(new_placements, rows_repeat, ret);

    ret.deletions.add(removed);
    return ret;
}

} // namespace ombix
