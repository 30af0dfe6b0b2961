#include "object-store/src/impl/results_row_update.hpp"

#include <algorithm>

namespace ombix {
namespace _impl {

namespace {

constexpr uint64_t no_row = IndexRangeSet::npos;

size_t lower_bound(const std::vector<uint64_t>& rows, uint64_t row)
{
    return size_t(std::lower_bound(rows.begin(), rows.end(), row) - rows.begin());
}

uint64_t first_member(const IndexRangeSet& set)
{
    return set.empty() ? no_row : set.begin()->begin;
}

/// Drops the rows the step removed from the table, their old positions going
/// into `gone`, and numbers the others as the table does after the step. Rows
/// below the step's first removal and insertion keep their numbers.
void renumber(std::vector<uint64_t>& rows, const ChangeSetBuilder& step, IndexRangeSet& gone)
{
    for (const IndexRangeSet::Range& range : step.deletions) {
        for (size_t p = lower_bound(rows, range.begin), end = lower_bound(rows, range.end); p < end; ++p)
            gone.add(p);
    }
    size_t out = lower_bound(rows, std::min(first_member(step.deletions), first_member(step.insertions)));
    // Both walks go up with the rows, so each range is passed once.
    auto deletion = step.deletions.begin();
    uint64_t deleted_below = 0;
    auto insertion = step.insertions.begin();
    uint64_t inserted_below = 0;
    for (size_t in = out; in < rows.size(); ++in) {
        const uint64_t row = rows[in];
        while (deletion != step.deletions.end() && deletion->end <= row) {
            deleted_below += deletion->size();
            ++deletion;
        }
        if (deletion != step.deletions.end() && deletion->begin <= row)
            continue;
        const uint64_t kept = row - deleted_below;
        while (insertion != step.insertions.end() && insertion->begin <= kept + inserted_below) {
            inserted_below += insertion->size();
            ++insertion;
        }
        rows[out++] = kept + inserted_below;
    }
    rows.resize(out);
}


/// `rows` less `left` plus `entered` (all ascending), rewriting only from the
/// first row either touches.
void merge(std::vector<uint64_t>& rows, const std::vector<uint64_t>& left, const std::vector<uint64_t>& entered)
{
    if (left.empty() && entered.empty())
        return;
    const uint64_t first = std::min(left.empty() ? no_row : left[0], entered.empty() ? no_row : entered[0]);
    const size_t start = lower_bound(rows, first);
    const std::vector<uint64_t> tail(rows.begin() + std::ptrdiff_t(start), rows.end());
    rows.resize(start);
    auto l = left.begin();
    auto e = entered.begin();
    for (uint64_t row : tail) {
        for (; e != entered.end() && *e < row; ++e)
            rows.push_back(*e);
        if (l != left.end() && *l == row)
            ++l;
        else
            rows.push_back(row);
    }
    rows.insert(rows.end(), e, entered.end());
}

bool more_ranges_than(const IndexRangeSet& set, size_t n)
{
    for (auto range = set.begin(); range != set.end(); ++range) {
        if (n-- == 0)
            return true;
    }
    return false;
}

} // namespace

std::vector<uint64_t> written_rows(const ChangeSetBuilder& step)
{
    std::vector<uint64_t> rows;
    for (uint64_t row : step.insertions.indexes())
        rows.push_back(row);
    for (uint64_t row : step.modifications.indexes())
        rows.push_back(row);
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

ChangeSetBuilder update_rows_in_table_order(std::vector<uint64_t>& rows, const ChangeSetBuilder& step,
                                            const std::function<bool(uint64_t)>& matches,
                                            const std::function<bool(uint64_t)>& row_did_change)
{
    ChangeSetBuilder ret;
    IndexRangeSet gone;
    renumber(rows, step, gone);

    // The other rows keep their place in the result: only a row whose cells
    // the step wrote can join or leave it.
    std::vector<uint64_t> left;
    std::vector<uint64_t> entered;
    std::vector<uint64_t> changed;
    for (uint64_t row : written_rows(step)) {
        const size_t p = lower_bound(rows, row);
        const bool was = p < rows.size() && rows[p] == row;
        const bool is = matches(row);
        if (was && !is) {
            left.push_back(row);
            ret.deletions.add(gone.shift(p));
        }
        else if (!was && is) {
            entered.push_back(row);
        }
        else if (was && step.modifications.contains(row) && row_did_change(row)) {
            changed.push_back(row);
        }
    }
    ret.deletions.add(gone);
    merge(rows, left, entered);
    for (uint64_t row : entered)
        ret.insertions.add(lower_bound(rows, row));
    for (uint64_t row : changed)
        ret.modifications.add(lower_bound(rows, row));
    return ret;
}

void fill_row_list(IntegerColumn& list, const std::vector<uint64_t>& rows)
{
    Allocator& alloc = Allocator::default_instance();
    if (list.is_attached())
        list.destroy();
    list.get_tree().init_from_ref(alloc, IntegerColumn::create(alloc));
    // A leaf's worth at a time: one append per row would descend the tree
    // for each.
    int64_t chunk[1000];
    for (size_t done = 0; done < rows.size();) {
        const size_t n = std::min(rows.size() - done, sizeof chunk / sizeof chunk[0]);
        for (size_t i = 0; i < n; ++i)
            chunk[i] = int64_t(rows[done + i]);
        list.get_tree().append(chunk, n);
        done += n;
    }
}

bool edit_row_list(IntegerColumn& list, const ChangeSetBuilder& step, const ChangeSetBuilder& changes,
                   const std::vector<uint64_t>& rows)
{
    // Each erase or insert shifts within one leaf, each renumbering passes
    // over every leaf.
    constexpr uint64_t max_edits = 64;
    constexpr size_t max_renumberings = 4;
    if (!list.is_attached() || changes.deletions.count(0) + changes.insertions.count(0) > max_edits ||
        more_ranges_than(step.deletions, max_renumberings) || more_ranges_than(step.insertions, max_renumberings))
        return false;

    std::vector<IndexRangeSet::Range> deleted(changes.deletions.begin(), changes.deletions.end());
    for (auto range = deleted.rbegin(); range != deleted.rend(); ++range) {
        for (uint64_t pos = range->end; pos-- > range->begin;)
            list.erase(size_t(pos));
    }
    // The rows left are those kept: renumbered past the removed table rows
    // from the top down, then past the inserted ones from the bottom up, each
    // range in the numbering it was given in.
    std::vector<IndexRangeSet::Range> removed(step.deletions.begin(), step.deletions.end());
    for (auto range = removed.rbegin(); range != removed.rend(); ++range)
        list.get_tree().adjust_ge(int64_t(range->end), -int64_t(range->size()));
    for (const IndexRangeSet::Range& range : step.insertions)
        list.get_tree().adjust_ge(int64_t(range.begin), int64_t(range.size()));
    for (uint64_t pos : changes.insertions.indexes())
        list.insert(size_t(pos), int64_t(rows[pos]));
    return true;
}

} // namespace _impl
} // namespace ombix
