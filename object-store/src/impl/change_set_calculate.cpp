#include "object-store/src/impl/change_set_builder.hpp"
#include "object-store/src/impl/matching_blocks.hpp"

#include <algorithm>
#include <cstdint>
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

/// Each kept row's number at its new index, equal rows alike and `count`
/// numbers in all, in 32 bits unless the list is too long for them.
struct RowNumbers {
    std::vector<uint32_t> narrow;
    std::vector<uint64_t> wide;
    uint64_t count = 0;
};

/// The blocks of the kept rows where rows repeat, `places` giving each old
/// place's new place; `numbers` holds each kept row's number at its new index.
template <class Number>
std::vector<_impl::MatchingBlock> repeated_row_blocks(const std::vector<RowPlacement>& kept,
                                                      const std::vector<RowPair>& places,
                                                      std::vector<Number> numbers, uint64_t count, uint64_t first,
                                                      const IndexRangeSet& modified)
{
    const uint64_t n = kept.size();
    // Kept indices rise no slower than their order, so the numbers close up
    // in place.
    for (uint64_t k = 0; k < n; ++k)
        numbers[k] = numbers[kept[k].index];
    numbers.resize(n);
    std::vector<Number> old_order;
    old_order.reserve(n);
    for (const RowPair& p : places)
        old_order.push_back(numbers[p.second]);
    return _impl::find_matching_blocks(std::move(old_order), std::move(numbers), count, first, modified);
}

/// Sorted results: rows outside the matching blocks become one deletion and
/// one insertion each; no moves. `row_numbers` serves where rows repeat.
void calculate_moves_sorted(const std::vector<RowPlacement>& kept, bool rows_repeat, RowNumbers& row_numbers,
                            ChangeSetBuilder& ret)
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

    std::vector<_impl::MatchingBlock> blocks;
    if (rows_repeat) {
        if (!row_numbers.narrow.empty())
            blocks = repeated_row_blocks(kept, places, std::move(row_numbers.narrow), row_numbers.count, first,
                                         ret.modifications);
        else
            blocks = repeated_row_blocks(kept, places, std::move(row_numbers.wide), row_numbers.count, first,
                                         ret.modifications);
    }
    else {
        std::vector<uint64_t> new_place;
        new_place.reserve(n);
        for (const RowPair& p : places)
            new_place.push_back(p.second);
        blocks = _impl::find_distinct_row_blocks(new_place, first, ret.modifications);
    }
    blocks.push_back({n, n, 0, 0});

    uint64_t i = first;
    uint64_t j = first;
    for (const _impl::MatchingBlock& block : blocks) {
        for (; i < block.old_start; ++i)
            ret.deletions.add(places[i].first);
        for (; j < block.new_start; ++j)
            ret.insertions.add(kept[j].index);
        i += block.length;
        j += block.length;
    }
}

/// Each kept row's number at its new index, equal rows alike and `count`
/// numbers in all; `by_row` holds the new rows, equal rows together.
template <class Number>
std::vector<Number> number_kept_rows(const std::vector<RowPlacement>& by_row, uint64_t size, uint64_t& count)
{
    std::vector<Number> numbers(size);
    uint64_t previous = 0;
    for (const RowPlacement& r : by_row) {
        if (r.old_index == npos)
            continue;
        if (count == 0 || r.row != previous)
            ++count;
        previous = r.row;
        numbers[r.index] = Number(count - 1);
    }
    return numbers;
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

/// Pairs the rows of two lists in which no row repeats through a table of
/// places indexed by row, where the rows are few enough for one: the pairing
/// then costs no sort of either list. `new_placements` stay in new order.
/// False, with nothing changed, where a row repeats or the rows are too far
/// apart for the table.
bool pair_distinct_rows(const std::vector<RowPlacement>& old_placements, std::vector<RowPlacement>& new_placements,
                        IndexRangeSet& removed, ChangeSetBuilder& ret)
{
    uint64_t end = 0;
    for (const RowPlacement& p : old_placements)
        end = std::max(end, p.row + 1);
    for (const RowPlacement& p : new_placements)
        end = std::max(end, p.row + 1);
    if (end > 4 * (old_placements.size() + new_placements.size()) + 64)
        return false;
    // Per row: its position among the old placements, and whether the new
    // list holds it.
    constexpr uint32_t none = uint32_t(-1);
    std::vector<uint32_t> old_at(size_t(end), none);
    std::vector<bool> in_new(size_t(end), false);
    if (old_placements.size() >= none)
        return false;
    for (size_t i = 0; i < old_placements.size(); ++i) {
        uint32_t& at = old_at[size_t(old_placements[i].row)];
        if (at != none)
            return false;
        at = uint32_t(i);
    }
    for (const RowPlacement& n : new_placements) {
        if (in_new[size_t(n.row)])
            return false;
        in_new[size_t(n.row)] = true;
    }
    for (RowPlacement& n : new_placements) {
        const uint32_t at = old_at[size_t(n.row)];
        if (at == none) {
            ret.insertions.add(n.index);
            continue;
        }
        n.old_index = old_placements[at].index;
        n.shifted_old_index = old_placements[at].shifted_old_index;
    }
    for (const RowPlacement& o : old_placements) {
        if (!in_new[size_t(o.row)])
            removed.add(o.index);
    }
    return true;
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
    std::vector<RowPlacement> new_placements;
    new_placements.reserve(new_rows.size());
    for (uint64_t j = 0; j < new_rows.size(); ++j)
        new_placements.push_back({new_rows[j], npos, j, 0});

    bool rows_repeat = false;
    RowNumbers row_numbers;
    if (!pair_distinct_rows(old_placements, new_placements, removed, ret)) {
        // Equal rows keep their list order, so the k-th occurrence of a row in
        // the old list pairs with its k-th occurrence in the new one.
        auto by_row = [](const RowPlacement& x, const RowPlacement& y) {
            return x.row != y.row ? x.row < y.row : x.index < y.index;
        };
        sort_unless_sorted(old_placements, by_row);
        // Where no row repeats, the sorted search needs no more than each row's
        // new place.
        rows_repeat =
            !move_candidates && std::adjacent_find(old_placements.begin(), old_placements.end(),
                                                   [](const RowPlacement& x, const RowPlacement& y) {
                                                       return x.row == y.row;
                                                   }) != old_placements.end();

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

        // The repeated-row search compares rows by a dense number, given here
        // while equal rows stand together; 32 bits serve all but the longest lists.
        if (rows_repeat) {
            if (new_rows.size() < _impl::max_narrow_places)
                row_numbers.narrow = number_kept_rows<uint32_t>(new_placements, new_rows.size(), row_numbers.count);
            else
                row_numbers.wide = number_kept_rows<uint64_t>(new_placements, new_rows.size(), row_numbers.count);
        }
    }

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
        calculate_moves_sorted(new_placements, rows_repeat, row_numbers, ret);

    ret.deletions.add(removed);
    return ret;
}

} // namespace ombix
