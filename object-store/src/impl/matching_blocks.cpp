#include "object-store/src/impl/matching_blocks.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <numeric>
#include <queue>
#include <set>

namespace ombix {
namespace _impl {

namespace {

/// Modified places below each place of [0, n], so that a block's count is
/// one subtraction.
std::vector<uint64_t> modified_places_below(const IndexRangeSet& modified, uint64_t n)
{
    std::vector<uint64_t> below(n + 1, 0);
    for (const IndexRangeSet::Range& r : modified) {
        if (r.begin >= n)
            break;
        for (uint64_t k = r.begin; k < std::min(r.end, n); ++k)
            below[k + 1] = 1;
    }
    for (uint64_t k = 0; k < n; ++k)
        below[k + 1] += below[k];
    return below;
}

/// Each row of a list in which no row repeats lies on one run, a stretch of
/// old places whose new places follow one another, and a search's bounds
/// always fall between runs: a chosen block is a whole run, and every other
/// run lies wholly on one side of it in each order. So a search's longest
/// block is its best whole run, and taking the runs best first, a run is
/// chosen exactly when it keeps the order of the runs chosen before it:
/// otherwise an earlier choice cut it out of every search, and if not, it is
/// the best run of the search it lies in.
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
        const std::vector<uint64_t> modified_below = modified_places_below(modifications, n);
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

/// The same search where rows repeat. A row then stands on as many diagonal
/// runs (stretches along which the rows of both orders agree) as it has
/// places in the other order, and a search's bounds may cut a run.
///
/// Blocks of two rows or more: a search takes the best piece of a run left
/// within its bounds, so taking pieces best first, each clipped to the
/// searches of the moment when it comes up, a piece still whole is the best
/// of its search: clipping only shortens, so nothing queued could beat it.
/// A piece that a choice cut is queued again as what is left of it.
///
/// Single rows: once no search holds a block of two, a search takes the
/// first old place whose row stands at an unmodified new place within its
/// bounds (the first such new place), else the first whose row stands at any
/// new place. The old places it passed over hold no such row within the
/// bounds of the search to its left either, so each old place is passed over
/// at most once for each of the two kinds of new place.
class RepeatedRowBlockSearch {
public:
    RepeatedRowBlockSearch(const std::vector<uint64_t>& old_order, const std::vector<uint64_t>& new_order,
                           uint64_t first, const IndexRangeSet& modified)
        : m_n(old_order.size())
        , m_first(first)
        , m_modified_below(modified_places_below(modified, m_n))
    {
        // Rows numbered densely, so that their places fit in arrays.
        std::vector<uint64_t> distinct = old_order;
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        m_distinct = distinct.size();
        auto number = [&](const std::vector<uint64_t>& rows, std::vector<uint64_t>& ids) {
            ids.reserve(rows.size());
            for (uint64_t row : rows)
                ids.push_back(uint64_t(std::lower_bound(distinct.begin(), distinct.end(), row) - distinct.begin()));
        };
        number(old_order, m_old);
        number(new_order, m_new);
        m_old_stretch_end = stretch_ends(m_old);
        m_new_stretch_end = stretch_ends(m_new);
    }

    std::vector<MatchingBlock> find_all()
    {
        find_long_blocks();
        std::vector<MatchingBlock> blocks;
        blocks.reserve(m_chosen.size());
        for (const auto& entry : m_chosen)
            blocks.push_back(entry.second);
        find_single_blocks(blocks);
        std::sort(blocks.begin(), blocks.end(),
                  [](const MatchingBlock& x, const MatchingBlock& y) { return x.old_start < y.old_start; });
        return blocks;
    }

private:
    const uint64_t m_n;
    const uint64_t m_first;
    const std::vector<uint64_t> m_modified_below;
    uint64_t m_distinct = 0;
    std::vector<uint64_t> m_old;
    std::vector<uint64_t> m_new;
    // Where the stretch of equal rows holding each place ends.
    std::vector<uint64_t> m_old_stretch_end;
    std::vector<uint64_t> m_new_stretch_end;
    // Blocks of two rows or more chosen so far, by old start.
    std::map<uint64_t, MatchingBlock> m_chosen;

    static std::vector<uint64_t> stretch_ends(const std::vector<uint64_t>& ids)
    {
        std::vector<uint64_t> end(ids.size());
        for (uint64_t k = ids.size(); k-- > 0;)
            end[k] = k + 1 < ids.size() && ids[k + 1] == ids[k] ? end[k + 1] : k + 1;
        return end;
    }

    uint64_t modified_count(uint64_t new_start, uint64_t length) const
    {
        return m_modified_below[new_start + length] - m_modified_below[new_start];
    }

    MatchingBlock block(uint64_t old_start, uint64_t new_start, uint64_t length) const
    {
        return {old_start, new_start, length, modified_count(new_start, length)};
    }

    /// How far the orders agree from old place i and new place j on, a
    /// stretch of equal rows at a time.
    uint64_t common_length(uint64_t i, uint64_t j) const
    {
        uint64_t length = 0;
        while (i < m_n && j < m_n && m_old[i] == m_new[j]) {
            const uint64_t step = std::min(m_old_stretch_end[i] - i, m_new_stretch_end[j] - j);
            i += step;
            j += step;
            length += step;
        }
        return length;
    }

    /// The runs of two rows or more within [first, n) x [first, n), found
    /// from the pairs of neighbouring rows of the new order.
    std::vector<MatchingBlock> long_runs() const
    {
        std::vector<MatchingBlock> runs;
        if (m_n < m_first + 2)
            return runs;
        // New places j by the rows at j and j + 1; and where a pair of equal
        // rows starts a stretch, by its row.
        std::vector<uint64_t> pairs;
        std::vector<uint64_t> stretch_starts;
        pairs.reserve(m_n - m_first - 1);
        for (uint64_t j = m_first; j + 1 < m_n; ++j) {
            pairs.push_back(j);
            if (m_new[j] == m_new[j + 1] && (j == m_first || m_new[j - 1] != m_new[j]))
                stretch_starts.push_back(j);
        }
        auto pair_less = [this](uint64_t x, uint64_t y) {
            return m_new[x] != m_new[y] ? m_new[x] < m_new[y] : m_new[x + 1] < m_new[y + 1];
        };
        std::stable_sort(pairs.begin(), pairs.end(), pair_less);
        std::stable_sort(stretch_starts.begin(), stretch_starts.end(),
                         [this](uint64_t x, uint64_t y) { return m_new[x] < m_new[y]; });

        for (uint64_t i = m_first; i + 1 < m_n; ++i) {
            const uint64_t row = m_old[i];
            const uint64_t next = m_old[i + 1];
            if (i > m_first && m_old[i - 1] == row && next == row) {
                // Within a stretch of equal rows, a run starts only beside the
                // start of such a stretch in the new order.
                auto it = std::lower_bound(stretch_starts.begin(), stretch_starts.end(), row,
                                           [this](uint64_t j, uint64_t r) { return m_new[j] < r; });
                for (; it != stretch_starts.end() && m_new[*it] == row; ++it)
                    runs.push_back(block(i, *it, common_length(i, *it)));
                continue;
            }
            auto it = std::lower_bound(pairs.begin(), pairs.end(), i, [this](uint64_t j, uint64_t old_place) {
                const uint64_t r = m_old[old_place];
                return m_new[j] != r ? m_new[j] < r : m_new[j + 1] < m_old[old_place + 1];
            });
            for (; it != pairs.end() && m_new[*it] == row && m_new[*it + 1] == next; ++it) {
                const uint64_t j = *it;
                if (i == m_first || j == m_first || m_old[i - 1] != m_new[j - 1])
                    runs.push_back(block(i, j, common_length(i, j)));
            }
        }
        return runs;
    }

    /// What is left of `piece` within the searches of the moment, pieces of
    /// two rows or more only.
    void clip(const MatchingBlock& piece, std::vector<MatchingBlock>& out) const
    {
        const int64_t diagonal = int64_t(piece.new_start) - int64_t(piece.old_start);
        const int64_t end = int64_t(piece.old_start + piece.length);
        auto next = m_chosen.upper_bound(piece.old_start);
        int64_t low1 = int64_t(m_first);
        int64_t low2 = int64_t(m_first);
        if (next != m_chosen.begin()) {
            const MatchingBlock& before = std::prev(next)->second;
            low1 = int64_t(before.old_start + before.length);
            low2 = int64_t(before.new_start + before.length);
        }
        for (;;) {
            const bool last = next == m_chosen.end();
            const int64_t high1 = last ? int64_t(m_n) : int64_t(next->second.old_start);
            const int64_t high2 = last ? int64_t(m_n) : int64_t(next->second.new_start);
            const int64_t s = std::max({int64_t(piece.old_start), low1, low2 - diagonal});
            const int64_t e = std::min({end, high1, high2 - diagonal});
            if (e - s >= 2)
                out.push_back(block(uint64_t(s), uint64_t(s + diagonal), uint64_t(e - s)));
            if (last || high1 >= end)
                break;
            low1 = int64_t(next->second.old_start + next->second.length);
            low2 = int64_t(next->second.new_start + next->second.length);
            ++next;
        }
    }

    void find_long_blocks()
    {
        // Top of the queue: longest, then fewest modified, then first by
        // old and by new place.
        auto worse = [](const MatchingBlock& x, const MatchingBlock& y) {
            if (x.length != y.length)
                return x.length < y.length;
            if (x.modified_count != y.modified_count)
                return x.modified_count > y.modified_count;
            if (x.old_start != y.old_start)
                return x.old_start > y.old_start;
            return x.new_start > y.new_start;
        };
        std::priority_queue<MatchingBlock, std::vector<MatchingBlock>, decltype(worse)> queue(worse, long_runs());
        std::vector<MatchingBlock> left;
        while (!queue.empty()) {
            const MatchingBlock piece = queue.top();
            queue.pop();
            left.clear();
            clip(piece, left);
            if (left.size() == 1 && left[0].old_start == piece.old_start && left[0].length == piece.length)
                m_chosen.emplace(piece.old_start, piece);
            else
                for (const MatchingBlock& rest : left)
                    queue.push(rest);
        }
    }

    /// The places of each row in the new order, ascending: all of them, and
    /// the unmodified ones.
    struct Places {
        std::vector<uint64_t> start; // by row, into `places`
        std::vector<uint64_t> places;

        /// The first place of `row` within [begin, end), or end.
        uint64_t first_within(uint64_t row, uint64_t begin, uint64_t end) const
        {
            auto from = places.begin() + std::ptrdiff_t(start[row]);
            auto to = places.begin() + std::ptrdiff_t(start[row + 1]);
            auto it = std::lower_bound(from, to, begin);
            return it != to && *it < end ? *it : end;
        }
    };

    Places new_places(bool unmodified_only) const
    {
        Places p;
        p.start.assign(m_distinct + 1, 0);
        auto wanted = [&](uint64_t j) { return !unmodified_only || modified_count(j, 1) == 0; };
        for (uint64_t j = m_first; j < m_n; ++j)
            if (wanted(j))
                ++p.start[m_new[j] + 1];
        for (uint64_t r = 0; r < m_distinct; ++r)
            p.start[r + 1] += p.start[r];
        p.places.resize(p.start[m_distinct]);
        std::vector<uint64_t> fill(p.start.begin(), p.start.end() - 1);
        for (uint64_t j = m_first; j < m_n; ++j)
            if (wanted(j))
                p.places[fill[m_new[j]]++] = j;
        return p;
    }

    void find_single_blocks(std::vector<MatchingBlock>& blocks) const
    {
        struct Search {
            uint64_t begin1, end1, begin2, end2;
            bool unmodified_exhausted; // no row of it stands at an unmodified new place within it
        };
        std::vector<Search> searches;
        uint64_t low1 = m_first;
        uint64_t low2 = m_first;
        for (const auto& entry : m_chosen) {
            const MatchingBlock& b = entry.second;
            searches.push_back({low1, b.old_start, low2, b.new_start, false});
            low1 = b.old_start + b.length;
            low2 = b.new_start + b.length;
        }
        searches.push_back({low1, m_n, low2, m_n, false});

        const Places all = new_places(false);
        const Places unmodified = new_places(true);
        while (!searches.empty()) {
            Search s = searches.back();
            searches.pop_back();
            if (s.begin1 >= s.end1 || s.begin2 >= s.end2)
                continue;
            if (!s.unmodified_exhausted) {
                bool found = false;
                for (uint64_t i = s.begin1; i < s.end1; ++i) {
                    const uint64_t j = unmodified.first_within(m_old[i], s.begin2, s.end2);
                    if (j == s.end2)
                        continue;
                    blocks.push_back({i, j, 1, 0});
                    searches.push_back({s.begin1, i, s.begin2, j, true});
                    searches.push_back({i + 1, s.end1, j + 1, s.end2, false});
                    found = true;
                    break;
                }
                if (found)
                    continue;
            }
            // Every row of the search stands at modified new places only;
            // those passed over stand at none within it, nor to the left.
            for (uint64_t i = s.begin1; i < s.end1; ++i) {
                const uint64_t j = all.first_within(m_old[i], s.begin2, s.end2);
                if (j == s.end2)
                    continue;
                blocks.push_back(block(i, j, 1));
                searches.push_back({i + 1, s.end1, j + 1, s.end2, true});
                break;
            }
        }
    }
};

} // namespace

std::vector<MatchingBlock> find_distinct_row_blocks(const std::vector<uint64_t>& new_place, uint64_t first,
                                                    const IndexRangeSet& modified)
{
    return DistinctRowBlockSearch(new_place, first, modified).find_all();
}

std::vector<MatchingBlock> find_matching_blocks(const std::vector<uint64_t>& old_order,
                                                const std::vector<uint64_t>& new_order, uint64_t first,
                                                const IndexRangeSet& modified)
{
    return RepeatedRowBlockSearch(old_order, new_order, first, modified).find_all();
}

} // namespace _impl
} // namespace ombix
