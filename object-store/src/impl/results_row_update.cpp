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

/// A row of the result the step moved into the place of a removed one: its
/// place in the result before the step, and its number after it.
struct MovedRow {
    uint64_t old_place;
    uint64_t row;
};

/// Drops the rows the step removed from the table, their old positions going
/// into `dropped`, those of rows gone from the table into `gone` too, and the
/// rows moved into the place of a removed row into `moved`; numbers the others
/// as the table does after the step.
void renumber(std::vector<uint64_t>& rows, const ChangeSetBuilder& step, const MovedRows& moves,
              IndexRangeSet& gone, IndexRangeSet& dropped, std::vector<MovedRow>& moved)
{
    for (const IndexRangeSet::Range& range : step.deletions) {
        for (size_t p = lower_bound(rows, range.begin), end = lower_bound(rows, range.end); p < end; ++p) {
            dropped.add(p);
            // A moved row is the same row under its new number.
            const uint64_t to = moves.to(rows[p]);
            if (to != no_row)
                moved.push_back({p, to});
            else
                gone.add(p);
        }
    }
    // Rows below the step's first removal and insertion keep their numbers:
    // a step that appends rows renumbers none.
    const uint64_t first = std::min(step.deletions.empty() ? no_row : step.deletions.begin()->begin,
                                    step.insertions.empty() ? no_row : step.insertions.begin()->begin);
    if (!rows.empty() && rows.back() >= first)
        RowRenumbering(step).renumber(rows);
}

/// Whether the old rows, each at its number after the step (moved rows
/// under their new one, removed ones left out), still ascend: then comparing
/// the lists pairs every kept row in one merge, and no row moves. `rows` are
/// the others as renumber() left them, `moved` in old order.
bool still_ascending(const std::vector<uint64_t>& rows, const IndexRangeSet& gone, const IndexRangeSet& dropped,
                     const std::vector<MovedRow>& moved)
{
    const uint64_t old_size = rows.size() + dropped.count(0);
    auto number_at = [&](uint64_t place) {
        auto m = std::lower_bound(moved.begin(), moved.end(), place,
                                  [](const MovedRow& r, uint64_t p) { return r.old_place < p; });
        if (m != moved.end() && m->old_place == place)
            return m->row;
        return rows[size_t(place - dropped.count(0, place))];
    };
    for (const MovedRow& m : moved) {
        // The nearest old rows the step kept, past the removed ones a range
        // at a time.
        uint64_t below = m.old_place;
        if (below > 0) {
            auto range = gone.find(below - 1);
            if (range != gone.end() && range->begin < below)
                below = range->begin;
        }
        if (below > 0 && number_at(below - 1) >= m.row)
            return false;
        uint64_t above = m.old_place + 1;
        auto range = gone.find(above);
        if (range != gone.end() && range->begin <= above)
            above = range->end;
        if (above < old_size && number_at(above) <= m.row)
            return false;
    }
    return true;
}

/// `rows` less `left` plus `entered` (all ascending), rewriting only from the
/// first row either touches, a stretch of rows at a time.
void merge(std::vector<uint64_t>& rows, const std::vector<uint64_t>& left, const std::vector<uint64_t>& entered)
{
    if (left.empty() && entered.empty())
        return;
    // A few rows each move the rows after them in place, which costs less
    // than copying those rows out and back.
    constexpr size_t few = 4;
    if (left.size() + entered.size() <= few) {
        for (auto l = left.rbegin(); l != left.rend(); ++l)
            rows.erase(rows.begin() + std::ptrdiff_t(lower_bound(rows, *l)));
        for (uint64_t row : entered)
            rows.insert(rows.begin() + std::ptrdiff_t(lower_bound(rows, row)), row);
        return;
    }
    const uint64_t first = std::min(left.empty() ? no_row : left[0], entered.empty() ? no_row : entered[0]);
    const size_t start = lower_bound(rows, first);
    const std::vector<uint64_t> tail(rows.begin() + std::ptrdiff_t(start), rows.end());
    rows.resize(start);
    auto l = left.begin();
    auto e = entered.begin();
    auto t = tail.begin();
    while (l != left.end() || e != entered.end()) {
        auto leaving = l != left.end() ? std::lower_bound(t, tail.end(), *l) : tail.end();
        auto entering = e != entered.end() ? std::lower_bound(t, tail.end(), *e) : tail.end();
        auto next = std::min(leaving, entering);
        rows.insert(rows.end(), t, next);
        t = next;
        // An entering row comes before the row at its place, which may be
        // the one leaving there.
        if (e != entered.end() && entering == next) {
            rows.push_back(*e++);
        }
        else {
            ++t;
            ++l;
        }
    }
    rows.insert(rows.end(), t, tail.end());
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

RowRenumbering::RowRenumbering(const ChangeSetBuilder& step)
{
    // Both walks go up with the rows, so each range is passed once: a
    // stretch ends where a removal begins or where the kept rows reach an
    // insertion.
    auto deletion = step.deletions.begin();
    uint64_t deleted_below = 0;
    auto insertion = step.insertions.begin();
    uint64_t inserted_below = 0;
    uint64_t row = 0;
    for (;;) {
        if (deletion != step.deletions.end() && deletion->begin == row) {
            m_stretches.push_back({row, 0, true});
            deleted_below += deletion->size();
            row = deletion->end;
            ++deletion;
            continue;
        }
        const uint64_t kept = row - deleted_below;
        while (insertion != step.insertions.end() && insertion->begin <= kept + inserted_below) {
            inserted_below += insertion->size();
            ++insertion;
        }
        m_stretches.push_back({row, int64_t(inserted_below) - int64_t(deleted_below), false});
        uint64_t next = deletion != step.deletions.end() ? deletion->begin : no_row;
        if (insertion != step.insertions.end())
            next = std::min(next, insertion->begin - inserted_below + deleted_below);
        if (next == no_row)
            break;
        row = next;
    }
}

uint64_t RowRenumbering::first_renumbered() const noexcept
{
    for (const Stretch& s : m_stretches) {
        if (!s.removed && s.shift != 0)
            return s.begin;
    }
    return npos;
}

bool RowRenumbering::keeps_numbers_below(uint64_t old_size) const noexcept
{
    return first_renumbered() >= old_size;
}

void RowRenumbering::renumber(std::vector<uint64_t>& rows) const noexcept
{
    uint64_t* const data = rows.data();
    const size_t size = rows.size();
    size_t in = 0;
    size_t out = 0;
    for (size_t s = 0; s < m_stretches.size() && in < size; ++s) {
        const Stretch& stretch = m_stretches[s];
        const size_t end =
            s + 1 < m_stretches.size()
                ? size_t(std::lower_bound(data + in, data + size, m_stretches[s + 1].begin) - data)
                : size;
        if (!stretch.removed) {
            // The stretch closes up over the rows removed before it, and its
            // numbers shift by one amount.
            if (stretch.shift != 0) {
                const uint64_t shift = uint64_t(stretch.shift);
                for (size_t p = in; p < end; ++p)
                    data[out + (p - in)] = data[p] + shift;
            }
            else if (out != in) {
                std::copy(data + in, data + end, data + out);
            }
            out += end - in;
        }
        in = end;
    }
    rows.resize(out);
}

MovedRows::MovedRows(const ChangeSetBuilder& step)
    : m_by_from(step.moves)
{
    std::sort(m_by_from.begin(), m_by_from.end(), [](const auto& x, const auto& y) { return x.from < y.from; });
    m_targets.reserve(m_by_from.size());
    for (const CollectionChangeSet::Move& move : m_by_from)
        m_targets.push_back(move.to);
    std::sort(m_targets.begin(), m_targets.end());
}

uint64_t MovedRows::to(uint64_t old_row) const noexcept
{
    auto move = std::lower_bound(m_by_from.begin(), m_by_from.end(), old_row,
                                 [](const CollectionChangeSet::Move& m, uint64_t row) { return m.from < row; });
    return move != m_by_from.end() && move->from == old_row ? move->to : no_row;
}

bool MovedRows::moved_here(uint64_t row) const noexcept
{
    return std::binary_search(m_targets.begin(), m_targets.end(), row);
}

namespace {

/// The moves comparing the whole lists finds for rows the step moved that
/// the result holds before and after, when the old rows no longer ascend:
/// a moved row stays where the rows kept around it put it, and moves
/// otherwise. `ret` holds the other changes, and `left` the old places of the
/// rows that left the result.
void find_moves(const std::vector<uint64_t>& rows, std::vector<MovedRow> kept_moved, const IndexRangeSet& gone,
                const IndexRangeSet& dropped, const IndexRangeSet& left, ChangeSetBuilder& ret)
{
    struct Placed {
        uint64_t new_place;
        uint64_t old_place;
        uint64_t shifted_old_place; // less the rows gone from the table before it
        bool moves;
    };
    std::vector<Placed> placed;
    IndexRangeSet unsteady_new = ret.insertions; // places of the rows that are not in both lists in order
    for (const MovedRow& m : kept_moved) {
        const uint64_t place = lower_bound(rows, m.row);
        placed.push_back({place, m.old_place, m.old_place - gone.count(0, m.old_place), false});
        unsteady_new.add(place);
    }
    std::sort(placed.begin(), placed.end(), [](const Placed& x, const Placed& y) { return x.new_place < y.new_place; });
    IndexRangeSet unsteady_old = dropped;
    unsteady_old.add(left);
    IndexRangeSet removed = left;
    for (size_t k = 0; k < placed.size(); ++k) {
        Placed& r = placed[k];
        // One past the old place of the nearest row before it that stays,
        // passing inserted rows a range at a time.
        uint64_t expected = 0;
        size_t earlier = k;
        for (uint64_t q = r.new_place; q > 0;) {
            auto inserted = ret.insertions.find(q - 1);
            if (inserted != ret.insertions.end() && inserted->begin < q) {
                q = inserted->begin;
                continue;
            }
            --q;
            while (earlier > 0 && placed[earlier - 1].new_place > q)
                --earlier;
            if (earlier > 0 && placed[earlier - 1].new_place == q) {
                expected = placed[earlier - 1].shifted_old_place + 1;
                break;
            }
            const uint64_t old_place = unsteady_old.shift(q - unsteady_new.count(0, q));
            expected = old_place - gone.count(0, old_place) + 1;
            break;
        }
        if (r.shifted_old_place == expected)
            continue;
        const uint64_t calc = r.new_place - ret.insertions.count(0, r.new_place) + removed.count(0, r.old_place);
        if (r.shifted_old_place == calc && calc >= expected)
            continue;
        r.moves = true;
        ret.moves.push_back({r.old_place, r.new_place});
        ret.insertions.add(r.new_place);
        ret.deletions.add(r.old_place);
        removed.add(r.old_place);
    }
}

} // namespace

ChangeSetBuilder update_rows_in_table_order(std::vector<uint64_t>& rows, const ChangeSetBuilder& step,
                                            const MovedRows& moves, const std::function<bool(uint64_t)>& matches,
                                            const std::function<bool(uint64_t)>& row_did_change,
                                            std::vector<uint64_t>& renamed)
{
    ChangeSetBuilder ret;
    IndexRangeSet gone;
    IndexRangeSet dropped;
    std::vector<MovedRow> moved;
    renumber(rows, step, moves, gone, dropped, moved);
    const bool ascending = moved.empty() || still_ascending(rows, gone, dropped, moved);
    std::sort(moved.begin(), moved.end(), [](const MovedRow& x, const MovedRow& y) { return x.row < y.row; });

    // The other rows keep their place in the result: only a row whose cells
    // the step wrote, or that it moved, can join or leave it.
    std::vector<uint64_t> left;
    std::vector<uint64_t> entered;
    std::vector<uint64_t> changed;
    std::vector<MovedRow> kept_moved;
    IndexRangeSet left_places;
    for (uint64_t row : written_rows(step)) {
        auto m = std::lower_bound(moved.begin(), moved.end(), row,
                                  [](const MovedRow& r, uint64_t n) { return r.row < n; });
        if (m != moved.end() && m->row == row) {
            if (!matches(row)) {
                left_places.add(m->old_place);
                continue;
            }
            kept_moved.push_back(*m);
            // Its cells are those of the row it was, whose changes count.
            if (row_did_change(row))
                changed.push_back(row);
            continue;
        }
        const size_t p = lower_bound(rows, row);
        const bool was = p < rows.size() && rows[p] == row;
        const bool is = matches(row);
        if (was && !is) {
            left.push_back(row);
            left_places.add(dropped.shift(p));
        }
        else if (!was && is) {
            entered.push_back(row);
        }
        else if (was && step.modifications.contains(row) && row_did_change(row)) {
            changed.push_back(row);
        }
    }
    std::vector<uint64_t> joining = entered;
    for (const MovedRow& m : kept_moved)
        joining.push_back(m.row);
    std::sort(joining.begin(), joining.end());
    merge(rows, left, joining);
    ret.deletions.add(gone);
    ret.deletions.add(left_places);
    for (uint64_t row : entered)
        ret.insertions.add(lower_bound(rows, row));
    for (uint64_t row : changed)
        ret.modifications.add(lower_bound(rows, row));
    if (!ascending)
        find_moves(rows, kept_moved, gone, dropped, left_places, ret);
    renamed.clear();
    for (const MovedRow& m : kept_moved) {
        const uint64_t place = lower_bound(rows, m.row);
        if (!ret.insertions.contains(place))
            renamed.push_back(place);
    }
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
                   const std::vector<uint64_t>& rows, const std::vector<uint64_t>& renamed, uint64_t table_size)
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
    // range in the numbering it was given in. Each pass reads every leaf, and
    // most steps (a row appended, or removed by moving the last into its
    // place) renumber no row the list can hold.
    const bool renumbers = !step.deletions.empty() || !step.insertions.empty();
    if (renumbers && !RowRenumbering(step).keeps_numbers_below(table_size + step.deletions.count(0) -
                                                               step.insertions.count(0))) {
        std::vector<IndexRangeSet::Range> removed(step.deletions.begin(), step.deletions.end());
        for (auto range = removed.rbegin(); range != removed.rend(); ++range)
            list.get_tree().adjust_ge(int64_t(range->end), -int64_t(range->size()));
        for (const IndexRangeSet::Range& range : step.insertions)
            list.get_tree().adjust_ge(int64_t(range.begin), int64_t(range.size()));
    }
    for (uint64_t pos : changes.insertions.indexes())
        list.insert(size_t(pos), int64_t(rows[pos]));
    for (uint64_t pos : renamed)
        list.set(size_t(pos), int64_t(rows[pos]));
    return true;
}

} // namespace _impl
} // namespace ombix
