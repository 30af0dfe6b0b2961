#include "object-store/src/impl/matching_blocks.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <numeric>
#include <queue>
#include <set>
#include <utility>

namespace ombix {
namespace _impl {

namespace {

/// Modified places below each place of [0, n], so that a block's count is
/// one subtraction.
template <class Count>
std::vector<Count> modified_places_below(const IndexRangeSet& modified, uint64_t n)
{
    std::vector<Count> below(n + 1, 0);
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
        const std::vector<uint64_t> modified_below = modified_places_below<uint64_t>(modifications, n);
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

/// A list of places for each key, ascending.
template <class Index>
class PlacesByKey {
public:
    /// The places of [begin, end) by `key_of(place)`, below `keys`; a place
    /// whose key is npos is left out.
    template <class KeyOf>
    PlacesByKey(uint64_t keys, uint64_t begin, uint64_t end, KeyOf key_of) : m_start(keys + 2, 0)
    {
        // Counted one key on, so that filling moves each key's start to the
        // next key's start and leaves the starts in place without a copy.
        for (uint64_t p = begin; p < end; ++p) {
            const uint64_t key = key_of(p);
            if (key != IndexRangeSet::npos)
                ++m_start[key + 2];
        }
        for (uint64_t k = 0; k <= keys; ++k)
            m_start[k + 1] += m_start[k];
        m_places.resize(m_start[keys + 1]);
        for (uint64_t p = begin; p < end; ++p) {
            const uint64_t key = key_of(p);
            if (key != IndexRangeSet::npos)
                m_places[m_start[key + 1]++] = Index(p);
        }
    }

    /// The first place of `key` within [begin, end), or npos.
    uint64_t first_within(uint64_t key, uint64_t begin, uint64_t end) const
    {
        const Index* to = this->end(key);
        const Index* it = std::lower_bound(this->begin(key), to, Index(begin));
        return it != to && *it < end ? uint64_t(*it) : IndexRangeSet::npos;
    }

    uint64_t count(uint64_t key) const
    {
        return m_start[key + 1] - m_start[key];
    }

    const Index* begin(uint64_t key) const
    {
        return m_places.data() + m_start[key];
    }
    const Index* end(uint64_t key) const
    {
        return m_places.data() + m_start[key + 1];
    }

private:
    std::vector<Index> m_start;
    std::vector<Index> m_places;
};

/// The same search where rows repeat. A row then stands on as many diagonal
/// runs (stretches along which the rows of both orders agree) as it has
/// places in the other order, and a search's bounds may cut a run.
///
/// Long blocks: a search takes the best piece of a run left within its
/// bounds, so taking pieces best first, each clipped to the searches of the
/// moment when it comes up, a piece still whole is the best of its search:
/// clipping only shortens, so nothing queued could beat it. A piece that a
/// choice cut is queued again as what is left of it.
///
/// Short blocks, of `length` rows, once no search holds a longer one: every
/// common stretch of that many rows within a search is a block, and the
/// search takes the first old place whose rows stand at new places holding
/// no modified place within its bounds (the first such new place), else one
/// modified place, and so on. The old places it passed over hold no such
/// stretch within the bounds of the search to its left either, so each old
/// place is passed over at most once for each count of modified places.
/// Many equal short runs (a pair of rows that follows itself at many places)
/// are found so without listing them; how long a block counts as short is
/// chosen so that the long runs are few.
///
/// Places, stretch numbers and counts are held as `Index`, 32 bits for any
/// list short of two billion places (both orders' places together, and the
/// numbers of their stretches, stay below twice the places): the search's
/// arrays are most of its cost on an easy reordering, more in fresh pages
/// than in work.
template <class Index>
class RepeatedRowBlockSearch {
public:
    RepeatedRowBlockSearch(std::vector<Index> old_order, std::vector<Index> new_order, uint64_t row_count,
                           uint64_t first, const IndexRangeSet& modified)
        : m_n(old_order.size())
        , m_first(first)
        , m_modified_below(modified_places_below<Index>(modified, m_n))
    {
        m_old_grams.reserve(max_short + 1);
        m_new_grams.reserve(max_short + 1);
        m_old_grams.push_back(std::move(old_order));
        m_new_grams.push_back(std::move(new_order));
        m_gram_counts.push_back(row_count);
        m_old_stretch_end = stretch_ends(m_old_grams[0]);
        m_new_stretch_end = stretch_ends(m_new_grams[0]);
    }

    std::vector<MatchingBlock> find_all()
    {
        const auto long_places = choose_long_length();
        // Done with numbering: their room serves the searches that follow.
        std::vector<Index>().swap(m_by_stretch);
        std::vector<Index>().swap(m_stretch_start);
        std::vector<Index>().swap(m_numbered_in);
        std::vector<Index>().swap(m_number);
        find_long_blocks(long_places);
        std::vector<MatchingBlock> blocks;
        blocks.reserve(m_chosen.size());
        std::vector<Search> searches;
        searches.reserve(m_chosen.size() + 1);
        uint64_t low1 = m_first;
        uint64_t low2 = m_first;
        for (const auto& entry : m_chosen) {
            const MatchingBlock& b = entry.second;
            blocks.push_back(b);
            searches.push_back({Index(low1), Index(b.old_start), Index(low2), Index(b.new_start), 0});
            low1 = b.old_start + b.length;
            low2 = b.new_start + b.length;
        }
        searches.push_back({Index(low1), Index(m_n), Index(low2), Index(m_n), 0});
        std::vector<Search> shorter;
        for (uint64_t length = m_long - 1; length > 0; --length) {
            find_short_blocks(length, searches, shorter, blocks);
            std::swap(searches, shorter);
        }
        std::sort(blocks.begin(), blocks.end(),
                  [](const MatchingBlock& x, const MatchingBlock& y) { return x.old_start < y.old_start; });
        return blocks;
    }

private:
    // Runs of more rows than this are queued one by one.
    static constexpr uint64_t max_short = 8;
    static constexpr Index none = Index(-1);

    /// A search of short blocks: [begin1, end1) x [begin2, end2), in which
    /// no block of the current length holds fewer than `fewest_modified`
    /// modified places.
    struct Search {
        Index begin1, end1, begin2, end2;
        Index fewest_modified;
    };

    const uint64_t m_n;
    const uint64_t m_first;
    const std::vector<Index> m_modified_below;
    // For each length k + 1, each place's stretch of that many rows as a
    // number (none where the stretch would pass the end), equal stretches
    // alike in both orders; and how many there are.
    std::vector<std::vector<Index>> m_old_grams;
    std::vector<std::vector<Index>> m_new_grams;
    std::vector<uint64_t> m_gram_counts;
    // Where the stretch of equal rows holding each place ends.
    std::vector<Index> m_old_stretch_end;
    std::vector<Index> m_new_stretch_end;
    // The shortest long block.
    uint64_t m_long = 2;
    // Long blocks chosen so far, by old start.
    std::map<uint64_t, MatchingBlock> m_chosen;
    // Numbering longer stretches: the places of both orders by their
    // shorter stretch, where each shorter stretch's places start, and for
    // each row the shorter stretch it last ended and the number given;
    // kept from one length to the next.
    std::vector<Index> m_by_stretch;
    std::vector<Index> m_stretch_start;
    std::vector<Index> m_numbered_in;
    std::vector<Index> m_number;

    static std::vector<Index> stretch_ends(const std::vector<Index>& ids)
    {
        std::vector<Index> end(ids.size());
        for (uint64_t k = ids.size(); k-- > 0;)
            end[k] = k + 1 < ids.size() && ids[k + 1] == ids[k] ? end[k + 1] : Index(k + 1);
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

    /// Numbers the stretches one row longer than the longest numbered yet.
    void number_longer_stretches()
    {
        const uint64_t length = m_old_grams.size() + 1;
        const std::vector<Index>* shorter[] = {&m_old_grams.back(), &m_new_grams.back()};
        const std::vector<Index>* rows[] = {&m_old_grams[0], &m_new_grams[0]};
        const uint64_t places = m_n + 1 > length ? m_n + 1 - length : 0;
        // Places of both orders (those of the new order after the old),
        // grouped by their shorter stretch in one counting pass; within a
        // group the last row tells the stretches apart, each row keeping the
        // group in which it was last numbered and its number there.
        auto shorter_of = [&](uint64_t at) -> uint64_t { return (*shorter[at / m_n])[at % m_n]; };
        auto last_of = [&](uint64_t at) -> uint64_t { return (*rows[at / m_n])[at % m_n + length - 1]; };
        const uint64_t shorter_keys = m_gram_counts.back();
        m_by_stretch.resize(2 * places);
        m_stretch_start.assign(shorter_keys + 1, 0);
        for (uint64_t order = 0; order < 2; ++order)
            for (uint64_t p = 0; p < places; ++p)
                ++m_stretch_start[shorter_of(order * m_n + p) + 1];
        for (uint64_t k = 0; k < shorter_keys; ++k)
            m_stretch_start[k + 1] += m_stretch_start[k];
        for (uint64_t order = 0; order < 2; ++order)
            for (uint64_t p = 0; p < places; ++p)
                m_by_stretch[m_stretch_start[shorter_of(order * m_n + p)]++] = Index(order * m_n + p);
        m_numbered_in.assign(m_gram_counts[0], none);
        m_number.resize(m_gram_counts[0]);

        std::vector<Index> ids[2] = {std::vector<Index>(m_n, none), std::vector<Index>(m_n, none)};
        uint64_t count = 0;
        for (Index at : m_by_stretch) {
            const uint64_t group = shorter_of(at);
            const uint64_t row = last_of(at);
            if (m_numbered_in[row] != group) {
                m_numbered_in[row] = Index(group);
                m_number[row] = Index(count++);
            }
            ids[at / m_n][at % m_n] = m_number[row];
        }
        m_old_grams.push_back(std::move(ids[0]));
        m_new_grams.push_back(std::move(ids[1]));
        m_gram_counts.push_back(count);
    }

    /// Whether the run through old place i and a new place of equal rows can
    /// start there only where a stretch of equal rows starts in the new order:
    /// i lies within a stretch of one row that reaches `length` rows on.
    bool within_stretch(uint64_t i, uint64_t length) const
    {
        return i > m_first && m_old_grams[0][i - 1] == m_old_grams[0][i] && m_old_stretch_end[i] - i >= length;
    }

    /// New places from `first` on, by their stretch of `length` rows; and the
    /// starts of stretches of equal rows, by their row.
    std::pair<PlacesByKey<Index>, PlacesByKey<Index>> long_places(uint64_t length) const
    {
        const std::vector<Index>& grams = m_new_grams[length - 1];
        const std::vector<Index>& rows = m_new_grams[0];
        const uint64_t end = m_n + 1 > m_first + length ? m_n + 1 - length : m_first;
        return {PlacesByKey<Index>(m_gram_counts[length - 1], m_first, end, [&](uint64_t j) { return grams[j]; }),
                PlacesByKey<Index>(m_gram_counts[0], m_first, end, [&](uint64_t j) {
                    return j == m_first || rows[j - 1] != rows[j] ? uint64_t(rows[j]) : IndexRangeSet::npos;
                })};
    }

    /// Takes as long blocks those of the fewest rows that keep the runs to
    /// list near the count of rows; answers the new places for them.
    std::pair<PlacesByKey<Index>, PlacesByKey<Index>> choose_long_length()
    {
        const uint64_t budget = 8 * m_n + 4096;
        for (m_long = 2;; ++m_long) {
            if (m_old_grams.size() < m_long)
                number_longer_stretches();
            auto places = long_places(m_long);
            if (m_long > max_short)
                return places;
            const PlacesByKey<Index>& by_gram = places.first;
            const PlacesByKey<Index>& starts = places.second;
            uint64_t pairs = 0;
            for (uint64_t i = m_first; i + m_long <= m_n && pairs <= budget; ++i)
                pairs += within_stretch(i, m_long) ? starts.count(m_old_grams[0][i])
                                                   : by_gram.count(m_old_grams[m_long - 1][i]);
            if (pairs <= budget)
                return places;
        }
    }

    /// How far the orders agree from old place i and new place j on, a
    /// stretch of equal rows at a time.
    uint64_t common_length(uint64_t i, uint64_t j) const
    {
        const std::vector<Index>& a = m_old_grams[0];
        const std::vector<Index>& b = m_new_grams[0];
        uint64_t length = 0;
        while (i < m_n && j < m_n && a[i] == b[j]) {
            const uint64_t step = std::min<uint64_t>(m_old_stretch_end[i] - i, m_new_stretch_end[j] - j);
            i += step;
            j += step;
            length += step;
        }
        return length;
    }

    /// The long runs within [first, n) x [first, n).
    std::vector<MatchingBlock> long_runs(const PlacesByKey<Index>& by_gram, const PlacesByKey<Index>& starts) const
    {
        std::vector<MatchingBlock> runs;
        const std::vector<Index>& a = m_old_grams[0];
        const std::vector<Index>& b = m_new_grams[0];
        for (uint64_t i = m_first; i + m_long <= m_n; ++i) {
            if (within_stretch(i, m_long)) {
                // The row before i is the row at i: a run starts beside the
                // start of a stretch of that row only.
                for (const Index* j = starts.begin(a[i]); j != starts.end(a[i]); ++j) {
                    if (m_new_stretch_end[*j] - *j >= m_long)
                        runs.push_back(block(i, *j, common_length(i, *j)));
                }
                continue;
            }
            const uint64_t gram = m_old_grams[m_long - 1][i];
            for (const Index* j = by_gram.begin(gram); j != by_gram.end(gram); ++j) {
                if (i == m_first || *j == m_first || a[i - 1] != b[*j - 1])
                    runs.push_back(block(i, *j, common_length(i, *j)));
            }
        }
        return runs;
    }

    /// What is left of `piece` within the searches of the moment, long
    /// pieces only.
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
            if (e - s >= int64_t(m_long))
                out.push_back(block(uint64_t(s), uint64_t(s + diagonal), uint64_t(e - s)));
            if (last || high1 >= end)
                break;
            low1 = int64_t(next->second.old_start + next->second.length);
            low2 = int64_t(next->second.new_start + next->second.length);
            ++next;
        }
    }

    void find_long_blocks(const std::pair<PlacesByKey<Index>, PlacesByKey<Index>>& places)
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
        std::priority_queue<MatchingBlock, std::vector<MatchingBlock>, decltype(worse)> queue(
            worse, long_runs(places.first, places.second));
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

    /// Chooses the blocks of `length` rows in `searches`, in none of which a
    /// longer block is left, emptying it; fills `shorter` with the searches
    /// left for shorter blocks.
    void find_short_blocks(uint64_t length, std::vector<Search>& searches, std::vector<Search>& shorter,
                           std::vector<MatchingBlock>& blocks) const
    {
        // New places by their stretch of `length` rows and its count of
        // modified places.
        const std::vector<Index>& new_grams = m_new_grams[length - 1];
        const std::vector<Index>& old_grams = m_old_grams[length - 1];
        const uint64_t end = m_n + 1 > m_first + length ? m_n + 1 - length : m_first;
        const PlacesByKey<Index> places(m_gram_counts[length - 1] * (length + 1), m_first, end, [&](uint64_t j) {
            return uint64_t(new_grams[j]) * (length + 1) + modified_count(j, length);
        });

        shorter.clear();
        while (!searches.empty()) {
            const Search s = searches.back();
            searches.pop_back();
            if (s.begin1 >= s.end1 || s.begin2 >= s.end2)
                continue;
            bool found = false;
            if (s.end1 - s.begin1 >= length && s.end2 - s.begin2 >= length) {
                for (uint64_t modified = s.fewest_modified; modified <= length && !found; ++modified) {
                    for (uint64_t i = s.begin1; i + length <= s.end1; ++i) {
                        const uint64_t j = places.first_within(uint64_t(old_grams[i]) * (length + 1) + modified,
                                                               s.begin2, s.end2 - length + 1);
                        if (j == IndexRangeSet::npos)
                            continue;
                        blocks.push_back(block(i, j, length));
                        // Those passed over hold none with so few modified
                        // places to the left either.
                        searches.push_back({s.begin1, Index(i), s.begin2, Index(j), Index(modified + 1)});
                        searches.push_back(
                            {Index(i + length), s.end1, Index(j + length), s.end2, Index(modified)});
                        found = true;
                        break;
                    }
                }
            }
            if (!found)
                shorter.push_back({s.begin1, s.end1, s.begin2, s.end2, 0});
        }
    }
};

} // namespace

std::vector<MatchingBlock> find_distinct_row_blocks(const std::vector<uint64_t>& new_place, uint64_t first,
                                                    const IndexRangeSet& modified)
{
    return DistinctRowBlockSearch(new_place, first, modified).find_all();
}

std::vector<MatchingBlock> find_matching_blocks(std::vector<uint32_t> old_order, std::vector<uint32_t> new_order,
                                                uint64_t row_count, uint64_t first, const IndexRangeSet& modified)
{
    return RepeatedRowBlockSearch<uint32_t>(std::move(old_order), std::move(new_order), row_count, first, modified)
        .find_all();
}

std::vector<MatchingBlock> find_matching_blocks(std::vector<uint64_t> old_order, std::vector<uint64_t> new_order,
                                                uint64_t row_count, uint64_t first, const IndexRangeSet& modified)
{
    return RepeatedRowBlockSearch<uint64_t>(std::move(old_order), std::move(new_order), row_count, first, modified)
        .find_all();
}

} // namespace _impl
} // namespace ombix
