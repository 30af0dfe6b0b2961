/*
 * Folds a series of row changes into one lookup from a row's old index to its new one. The tree's
 * nodes sit in m_runs and name each other by index; a row's position is implied by the lengths
 * before it, so cutting and joining trees moves many rows at once. apply and restore_earlier edit
 * the tree under m_root, and removals park their cut-out trees in m_removed. finish then flattens
 * the tree into m_placed, which map searches, so it must follow the last change. removal_of
 * searches a similar list made from the parked trees.
 */
#include "core/table/row_change_map.hpp"

#include <algorithm>

namespace ombix {

namespace {

// Rows past the last one are never named by a change; one run standing for
// all of them saves knowing the table's size.
constexpr size_t every_row = size_t(1) << 62;

} // namespace

RowChangeMap::RowChangeMap()
    : m_next_stand_in(every_row)
{
    m_root = make_run(0, every_row);
}

// The push may reallocate m_runs, so a Run reference taken before a call here must not be used
// after it; callers hold indexes instead.
int32_t RowChangeMap::make_run(size_t first, size_t length)
{
    // xorshift: priorities only need to look random to keep the tree shallow.
    m_random ^= m_random << 13;
    m_random ^= m_random >> 17;
    m_random ^= m_random << 5;
    m_runs.push_back(Run{first, length, length, m_random, -1, -1});
    return int32_t(m_runs.size() - 1);
}

// Recounts this node from its children's totals only, so after a change of links it has to run on
// the lower nodes first.
void RowChangeMap::update(int32_t t) noexcept
{
    Run& run = m_runs[size_t(t)];
    run.total = run.length + total(run.left) + total(run.right);
}

void RowChangeMap::split(int32_t t, size_t count, int32_t& first, int32_t& rest)
{
    if (t < 0) {
        first = rest = -1;
        return;
    }
    const size_t left_total = total(m_runs[size_t(t)].left);
    const size_t length = m_runs[size_t(t)].length;
    // A cut exactly on a run's edge goes to one of the two outer branches, so no run of length 0
    // is split off.
    if (count <= left_total) {
        int32_t left_rest;
        split(m_runs[size_t(t)].left, count, first, left_rest);
        // The run is looked up again by index, as the recursion may have made a run and moved the
        // storage.
        m_runs[size_t(t)].left = left_rest;
        update(t);
        rest = t;
    }
    else if (count >= left_total + length) {
        int32_t right_first;
        split(m_runs[size_t(t)].right, count - left_total - length, right_first, rest);
        m_runs[size_t(t)].right = right_first;
        update(t);
        first = t;
    }
    else {
        // The cut falls inside this run: its tail becomes a run of its own,
        // first in what follows.
        const size_t head = count - left_total;
        const size_t old_first = m_runs[size_t(t)].first;
        // Inserted rows have no old index, so npos is passed on as it is. Otherwise the tail's
        // start moves along: a run of 10 rows from old row 20, cut after 3, leaves 20 to 22 here
        // and 23 to 29 in the tail.
        const int32_t tail = make_run(old_first == npos ? npos : old_first + head, length - head);
        Run& run = m_runs[size_t(t)];
        run.length = head;
        const int32_t right = run.right;
        run.right = -1;
        update(t);
        first = t;
        // The tail has a priority of its own, so only a merge puts it in the right place relative
        // to the old right subtree.
        rest = merge(tail, right);
    }
}

// Joins two trees, with the rows of `a` before those of `b`. The root of higher priority stays on
// top, which keeps the tree heap-ordered.
int32_t RowChangeMap::merge(int32_t a, int32_t b) noexcept
{
    if (a < 0)
        return b;
    if (b < 0)
        return a;
    if (m_runs[size_t(a)].priority > m_runs[size_t(b)].priority) {
        m_runs[size_t(a)].right = merge(m_runs[size_t(a)].right, b);
        update(a);
        return a;
    }
    m_runs[size_t(b)].left = merge(a, m_runs[size_t(b)].left);
    update(b);
    return b;
}

// m_root is stale after this call until the caller joins `before` and `after` again.
int32_t RowChangeMap::take_out(size_t row, int32_t& before, int32_t& after)
{
    int32_t rest;
    split(m_root, row, before, rest);
    int32_t single;
    split(rest, 1, single, after);
    return single;
}

void RowChangeMap::replace(size_t row, size_t count, int32_t rows)
{
    int32_t before;
    int32_t rest;
    split(m_root, row, before, rest);
    int32_t replaced;
    int32_t after;
    split(rest, count, replaced, after);
    int32_t kept;
    int32_t beyond;
    // A tree kept from a clear runs far past the table's last row, so only the rows asked for go
    // back in.
    split(rows, count, kept, beyond);
    m_root = merge(merge(before, kept), after);
}

void RowChangeMap::apply(const RowChange& change, uint64_t position)
{
    int32_t before;
    int32_t after;
    switch (change.kind) {
        case RowChange::Kind::insert_rows:
            split(m_root, change.row, before, after);
            m_root = merge(merge(before, make_run(npos, change.other)), after);
            return;
        case RowChange::Kind::erase_row:
            m_removed.push_back(Removed{position, take_out(change.row, before, after), 1});
            m_root = merge(before, after);
            return;
        case RowChange::Kind::move_last_over: {
            // Rows after the last one stay where they are, as the table has none.
            const size_t from = change.other;
            const size_t to = change.row;
            if (from == to) {
                m_removed.push_back(Removed{position, take_out(to, before, after), 1});
                m_root = merge(merge(before, make_run(npos, 1)), after);
                return;
            }
            // The last row comes out first and an inserted row fills its place, so that `to` still
            // names the same row. With rows A B C D E, to 1 and from 4, the result is A E C D and
            // a filler.
            const int32_t moved = take_out(from, before, after);
            m_root = merge(merge(before, make_run(npos, 1)), after);
            m_removed.push_back(Removed{position, take_out(to, before, after), 1});
            m_root = merge(merge(before, moved), after);
            return;
        }
        case RowChange::Kind::swap_rows: {
            const size_t lo = std::min(change.row, change.other);
            const size_t hi = std::max(change.row, change.other);
            if (lo == hi)
                return;
            // Taking the higher row first leaves the lower index valid within `before`.
            const int32_t high = take_out(hi, before, after);
            int32_t head;
            int32_t middle;
            split(before, lo, head, middle);
            int32_t low;
            int32_t between;
            split(middle, 1, low, between);
            m_root = merge(merge(merge(merge(head, high), between), low), after);
            return;
        }
        case RowChange::Kind::move_row: {
            const int32_t moved = take_out(change.row, before, after);
            m_root = merge(before, after);
            // The target index counts rows with the moved one already out: moving B from 1 to 3 in
            // A B C D E cuts A C D E after D and gives A C D B E.
            split(m_root, change.other, before, after);
            m_root = merge(merge(before, moved), after);
            return;
        }
        case RowChange::Kind::clear:
            // The whole tree is parked, with the count of real rows beside it, because its last
            // run reaches far beyond the table.
            m_removed.push_back(Removed{position, m_root, change.other});
            m_root = make_run(npos, every_row);
            return;
        case RowChange::Kind::restore_row:
        case RowChange::Kind::restore_cleared:
            // Removals are undone last first, so the one restored is found
            // near the end.
            for (size_t i = m_removed.size(); i-- > 0;) {
                if (m_removed[i].position == change.other) {
                    if (change.kind == RowChange::Kind::restore_row)
                        replace(change.row, 1, m_removed[i].tree);
                    else
                        replace(0, change.row, m_removed[i].tree);
                    // The tree's runs belong to m_root again, so removal_of must no longer find
                    // them here.
                    m_removed.erase(m_removed.begin() + std::ptrdiff_t(i));
                    return;
                }
            }
            return;
    }
}

// Gives the restored rows made-up old indexes, so that map can follow them through later changes
// like rows that were there from the start.
size_t RowChangeMap::restore_earlier(size_t row, size_t count)
{
    const size_t stand_in = m_next_stand_in;
    m_next_stand_in += count;
    replace(row, count, make_run(stand_in, count));
    return stand_in;
}

template <class F>
void RowChangeMap::for_each_run(int32_t t, size_t limit, F&& f)
{
    // In order, without recursion: the tree's depth is logarithmic only in
    // expectation.
    std::vector<int32_t>& stack = m_stack;
    // The stack is shared by all walks, so `f` must not start another one. Nor may it make runs,
    // as `run` is read again after the call.
    stack.clear();
    size_t index = 0;
    while ((t >= 0 || !stack.empty()) && index < limit) {
        while (t >= 0) {
            stack.push_back(t);
            t = m_runs[size_t(t)].left;
        }
        t = stack.back();
        stack.pop_back();
        const Run& run = m_runs[size_t(t)];
        f(run, index);
        index += run.length;
        t = run.right;
    }
}

void RowChangeMap::finish()
{
    m_placed.clear();
    for_each_run(m_root, npos, [&](const Run& run, size_t position) {
        if (run.first != npos)
            m_placed.push_back(Placed{run.first, run.length, position});
    });
    // The runs' old indexes do not overlap, so ordering by the first one is enough for a binary
    // search.
    std::sort(m_placed.begin(), m_placed.end(), [](const Placed& a, const Placed& b) { return a.first < b.first; });
}

// The sorted list is built once and not refreshed, so the changes must be complete before the
// first call.
bool RowChangeMap::removal_of(size_t row, uint64_t& position, size_t& index)
{
    if (!m_removed_placed) {
        m_removed_placed = true;
        m_placed_removed.reserve(m_removed.size());
        for (const Removed& removed : m_removed) {
            const Run& root = m_runs[size_t(removed.tree)];
            if (root.total == 1 && root.length == 1) {
                // One row, as most removals take.
                if (root.first != npos)
                    m_placed_removed.push_back(PlacedRemoved{root.first, 1, 0, removed.position});
                continue;
            }
            // The last run visited may reach past the limit and is cut to it: after a clear of 10
            // untouched rows, the starting run is noted with length 10.
            for_each_run(removed.tree, removed.rows, [&](const Run& run, size_t at) {
                if (run.first != npos)
                    m_placed_removed.push_back(
                        PlacedRemoved{run.first, std::min(run.length, removed.rows - at), at, removed.position});
            });
        }
        std::sort(m_placed_removed.begin(), m_placed_removed.end(),
                  [](const PlacedRemoved& a, const PlacedRemoved& b) { return a.first < b.first; });
    }
    auto it = std::upper_bound(m_placed_removed.begin(), m_placed_removed.end(), row,
                               [](size_t r, const PlacedRemoved& p) { return r < p.first; });
    if (it == m_placed_removed.begin())
        return false;
    --it;
    if (row >= it->first + it->length)
        return false;
    position = it->position;
    index = it->index + (row - it->first);
    return true;
}

// Takes the last run that starts at or before `row` and checks that it reaches that far; a gap
// means the row was removed. A run of 5 from old row 10, now at 7, sends row 12 to 9.
size_t RowChangeMap::map(size_t row) const noexcept
{
    auto it = std::upper_bound(m_placed.begin(), m_placed.end(), row,
                               [](size_t r, const Placed& p) { return r < p.first; });
    if (it == m_placed.begin())
        return npos;
    --it;
    if (row >= it->first + it->length)
        return npos;
    return it->position + (row - it->first);
}

} // namespace ombix
