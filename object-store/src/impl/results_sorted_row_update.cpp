#include "object-store/src/impl/results_sorted_row_update.hpp"
#include "object-store/src/impl/results_row_update.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

namespace ombix {
namespace _impl {

namespace {

constexpr uint64_t gone_row = IndexRangeSet::npos;

/// Whether `row` is one of the ascending `rows`, the bounds checked first.
template <class Row>
bool among(const std::vector<Row>& rows, uint64_t row)
{
    return !rows.empty() && row >= rows.front() && row <= rows.back() &&
           std::binary_search(rows.begin(), rows.end(), Row(row));
}

/// The listed rows a step touched: those it removed from the table (or moved
/// into the place of a removed one), wrote, or changed through links.
struct TouchedRows {
    std::vector<uint64_t> taken;                     // old places of the rows removed or written, ascending
    IndexRangeSet gone;                              // old places of the rows removed and not moved
    std::vector<std::pair<uint64_t, uint64_t>> held; // (row, old place) of the written rows, by place
    std::vector<uint64_t> changed_staying;           // rows not taken but changed, by their number among those
    bool moved = false;                              // whether a listed row was moved
};

/// Rows by their lowest bits: a row the filter holds may be one of the rows
/// put in, or one that shares those bits with one; a row it does not hold is
/// none of them. It holds every row from `tail` on, too.
class RowFilter {
public:
    /// For `count` rows; past 4096 bits it grows only while below
    /// `max_bits`.
    RowFilter(uint64_t count, uint64_t max_bits, uint64_t tail)
        : m_tail(tail)
    {
        // Sixty-four bits a row keep all but one row in 64 of the others out.
        uint64_t bits = 4096;
        while (bits / 64 < count && bits < max_bits)
            bits *= 2;
        m_mask = bits - 1;
        m_words.resize(size_t(bits / 64));
    }
    /// Puts in the rows [begin, end).
    void add(uint64_t begin, uint64_t end)
    {
        if (end - begin > m_mask) {
            std::fill(m_words.begin(), m_words.end(), ~uint64_t(0));
            return;
        }
        for (uint64_t row = begin; row < end; ++row)
            m_words[size_t((row & m_mask) / 64)] |= uint64_t(1) << (row % 64);
    }
    /// The place of the first of `rows` [from, end) the filter holds, or
    /// `end`. The pass over every row is what a small step costs most: each
    /// row costs a few instructions, no branch that its number decides, and
    /// a read of a few words that stay in the nearest cache.
    size_t find_first(const uint64_t* rows, size_t from, size_t end) const noexcept
    {
        const uint64_t mask = m_mask;
        const uint64_t tail = m_tail;
        const uint64_t* const words = m_words.data();
        for (size_t p = from; p < end; ++p) {
            const uint64_t row = rows[p];
            if (((words[(row & mask) / 64] >> (row % 64)) & 1) | uint64_t(row >= tail))
                return p;
        }
        return end;
    }

private:
    uint64_t m_mask;
    uint64_t m_tail;
    std::vector<uint64_t> m_words;
};

/// Rows a step touched that a search by their numbers finds sooner than
/// the filter's pass: a search reads a row with a comparison, and ends where
/// it meets its row.
constexpr size_t few_touched_rows = 4;

/// The numbers of the rows removed, written or changed through links, when
/// they are no more than few_touched_rows; none otherwise.
std::vector<uint64_t> few_touched(const ChangeSetBuilder& step, const std::vector<uint64_t>& written,
                                  const std::vector<size_t>& changed_unwritten)
{
    std::vector<uint64_t> rows;
    // A cleared table counts every possible row as removed: each count is
    // checked before it is added.
    const uint64_t removed = step.deletions.count(0);
    if (removed > few_touched_rows || written.size() + changed_unwritten.size() > few_touched_rows - removed)
        return rows;
    for (uint64_t row : step.deletions.indexes())
        rows.push_back(row);
    rows.insert(rows.end(), written.begin(), written.end());
    rows.insert(rows.end(), changed_unwritten.begin(), changed_unwritten.end());
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

/// Finds the listed rows the step touched, by a search for each when they
/// are few and keep their numbers, otherwise in one pass, numbering the
/// others as the table does after the step. A row below the first one the step
/// renumbers keeps its number unless the step removed it, so the filter
/// passes over nearly all of them; the rows from that one on are numbered
/// anew. `renumbered`: whether the step renumbers a row it keeps that the list
/// can hold. `written` and `changed_unwritten` are ascending.
TouchedRows find_touched_rows(std::vector<uint64_t>& rows, const ChangeSetBuilder& step,
                              const RowRenumbering& renumbering, bool renumbered, const MovedRows& moves,
                              const std::vector<uint64_t>& written, const std::vector<size_t>& changed_unwritten)
{
    TouchedRows touched;
    uint64_t* const listed = rows.data();
    const size_t listed_count = rows.size();
    auto touch = [&](size_t p) {
        const uint64_t row = listed[p];
        uint64_t now = renumbering.number(row);
        if (now == RowRenumbering::npos) {
            now = moves.empty() ? gone_row : moves.to(row);
            if (now == gone_row) {
                touched.taken.push_back(p);
                touched.gone.add(p);
                return;
            }
            touched.moved = true;
        }
        listed[p] = now;
        if (among(written, now)) {
            touched.taken.push_back(p);
            touched.held.emplace_back(now, p);
        }
        else if (among(changed_unwritten, now)) {
            touched.changed_staying.push_back(p - touched.taken.size());
        }
    };

    if (!renumbered) {
        // Every listed row the step touched has one of a few numbers, which
        // the list holds once at most. All are found before any is numbered
        // anew: a moved row may take the number of one sought.
        const std::vector<uint64_t> sought = few_touched(step, written, changed_unwritten);
        if (!sought.empty()) {
            std::vector<size_t> found;
            for (uint64_t row : sought) {
                const size_t p = size_t(std::find(listed, listed + listed_count, row) - listed);
                if (p < listed_count)
                    found.push_back(p);
            }
            std::sort(found.begin(), found.end());
            for (size_t p : found)
                touch(p);
            return touched;
        }
    }

    // No more words than the pass reads rows. A cleared table counts every
    // possible row as removed.
    const uint64_t max_bits = 64 * uint64_t(rows.size());
    const uint64_t count = std::min(step.deletions.count(), max_bits) + written.size() + changed_unwritten.size();
    RowFilter touching(count, max_bits, renumbering.first_renumbered());
    for (const IndexRangeSet::Range& range : step.deletions)
        touching.add(range.begin, range.end);
    for (uint64_t row : written)
        touching.add(row, row + 1);
    for (size_t row : changed_unwritten)
        touching.add(row, row + 1);
    for (size_t p = touching.find_first(listed, 0, listed_count); p < listed_count;
         p = touching.find_first(listed, p + 1, listed_count))
        touch(p);
    return touched;
}

/// Inserts `entered` (ordered by `before`) into `rows` (ordered by it too),
/// each where the order puts it; answers their new positions, ascending.
std::vector<uint64_t> insert_in_order(std::vector<uint64_t>& rows, const std::vector<uint64_t>& entered,
                                      const std::function<bool(uint64_t, uint64_t)>& before)
{
    std::vector<uint64_t> places;
    places.reserve(entered.size());
    for (uint64_t row : entered)
        places.push_back(uint64_t(std::lower_bound(rows.begin(), rows.end(), row, before) - rows.begin()));
    // From the back, so that each row moves once.
    size_t end = rows.size();
    rows.resize(rows.size() + entered.size());
    for (size_t i = entered.size(); i-- > 0;) {
        const size_t place = size_t(places[i]);
        std::move_backward(rows.begin() + std::ptrdiff_t(place), rows.begin() + std::ptrdiff_t(end),
                           rows.begin() + std::ptrdiff_t(end + i + 1));
        rows[place + i] = entered[i];
        places[i] += i;
        end = place;
    }
    return places;
}

/// A row the step wrote that the result held before and holds still.
struct ReplacedRow {
    uint64_t old_place;
    uint64_t new_place;
    uint64_t staying_before_old; // rows that stay in their order, before its old place
    uint64_t staying_before_new; // ... and before its new place
    uint64_t new_rank;           // its place among the rows held before and after
};

/// Rows consecutive in both orders, listed in old order: a replaced row
/// alone, or staying rows [staying_begin, staying_begin + length) (numbered
/// among those that stay).
struct KeptStretch {
    uint64_t new_rank;
    uint64_t length;
    const ReplacedRow* replaced; // null for staying rows
    uint64_t staying_begin;
};

/// Stretches consecutive in old order whose new ranks follow one another.
struct KeptRun {
    uint64_t new_rank;
    uint64_t length;
    uint64_t modified_count;
    size_t stretch_begin;
    size_t stretch_end;
};

/// Entries of the ascending `values` at most `v`.
uint64_t count_at_most(const std::vector<uint64_t>& values, uint64_t v)
{
    return uint64_t(std::upper_bound(values.begin(), values.end(), v) - values.begin());
}

/// The rows after a step that wrote keys of listed rows: each written row is
/// taken out and placed again by its keys, while the others keep their order.
/// The change set is the one the comparison of the whole lists gives: rows
/// outside the chosen runs of rows that kept their relative order (the
/// longest first, then those holding fewest modified places, then the first)
/// are deleted and inserted. The runs are found from the few places where
/// written rows left or joined the staying ones, so the cost is one pass over
/// the rows and a logarithm per written row.
ChangeSetBuilder replace_written_rows(std::vector<uint64_t>& rows, const std::vector<uint64_t>& written,
                                      TouchedRows& touched, const ChangeSetBuilder& step, const MovedRows& moves,
                                      const SortedRowTests& tests)
{
    ChangeSetBuilder ret;
    ret.deletions.add(touched.gone);
    std::vector<uint64_t>& taken = touched.taken;
    std::vector<std::pair<uint64_t, uint64_t>>& held = touched.held;
    // The rows between those taken move up, a stretch at a time.
    size_t out = taken.empty() ? rows.size() : size_t(taken[0]);
    for (size_t t = 0; t < taken.size(); ++t) {
        const size_t end = t + 1 < taken.size() ? size_t(taken[t + 1]) : rows.size();
        out = size_t(std::copy(rows.begin() + std::ptrdiff_t(taken[t] + 1), rows.begin() + std::ptrdiff_t(end),
                               rows.begin() + std::ptrdiff_t(out)) -
                     rows.begin());
    }
    rows.resize(out);
    const uint64_t staying = out;
    std::sort(held.begin(), held.end());
    auto held_place = [&](uint64_t row) {
        auto it = std::lower_bound(held.begin(), held.end(), std::make_pair(row, uint64_t(0)));
        return it != held.end() && it->first == row ? it->second : gone_row;
    };

    std::vector<uint64_t> entered;
    for (uint64_t row : written) {
        const uint64_t old_place = held_place(row);
        if (tests.matches(row))
            entered.push_back(row);
        else if (old_place != gone_row)
            ret.deletions.add(old_place);
    }
    std::sort(entered.begin(), entered.end(), tests.before);
    const std::vector<uint64_t> new_places = insert_in_order(rows, entered, tests.before);

    // Replaced rows in new order; their staying neighbours by the count of
    // staying rows before them.
    std::vector<ReplacedRow> replaced;
    std::vector<uint64_t> entered_staying_before; // for every entered row, ascending
    std::vector<uint64_t> modified_places;        // ascending
    entered_staying_before.reserve(entered.size());
    for (size_t t = 0; t < entered.size(); ++t) {
        const uint64_t row = entered[t];
        const uint64_t staying_before = new_places[t] - t;
        entered_staying_before.push_back(staying_before);
        const uint64_t old_place = held_place(row);
        if (old_place == gone_row) {
            ret.insertions.add(new_places[t]);
            continue;
        }
        const uint64_t taken_before = uint64_t(std::lower_bound(taken.begin(), taken.end(), old_place) - taken.begin());
        replaced.push_back(
            {old_place, new_places[t], old_place - taken_before, staying_before, staying_before + replaced.size()});
        // A moved row's cells are those of the row it was, whose changes count.
        if ((step.modifications.contains(row) || moves.moved_here(row)) && tests.row_did_change(row)) {
            ret.modifications.add(new_places[t]);
            modified_places.push_back(new_places[t]);
        }
    }
    // Every changed row counts where the comparison of the whole lists looks
    // for modified rows, the rows that stay too.
    for (uint64_t i : touched.changed_staying) {
        const uint64_t place = i + count_at_most(entered_staying_before, i);
        ret.modifications.add(place);
        modified_places.push_back(place);
    }
    std::sort(modified_places.begin(), modified_places.end());
    std::vector<uint64_t> replaced_staying_before_new;
    replaced_staying_before_new.reserve(replaced.size());
    for (const ReplacedRow& r : replaced)
        replaced_staying_before_new.push_back(r.staying_before_new);
    std::vector<ReplacedRow*> by_old_place;
    by_old_place.reserve(replaced.size());
    for (ReplacedRow& r : replaced)
        by_old_place.push_back(&r);
    std::sort(by_old_place.begin(), by_old_place.end(),
              [](const ReplacedRow* x, const ReplacedRow* y) { return x->old_place < y->old_place; });

    // The stretches in old order: staying rows are cut wherever a replaced
    // row left or joined them.
    std::vector<uint64_t> cuts{0, staying};
    for (const ReplacedRow& r : replaced) {
        cuts.push_back(r.staying_before_old);
        cuts.push_back(r.staying_before_new);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::vector<KeptStretch> stretches;
    size_t next_replaced = 0;
    for (size_t k = 0; k < cuts.size(); ++k) {
        for (; next_replaced < by_old_place.size() && by_old_place[next_replaced]->staying_before_old <= cuts[k];
             ++next_replaced) {
            const ReplacedRow* r = by_old_place[next_replaced];
            stretches.push_back({r->new_rank, 1, r, 0});
        }
        if (k + 1 < cuts.size()) {
            const uint64_t begin = cuts[k];
            const uint64_t length = cuts[k + 1] - begin;
            stretches.push_back(
                {begin + count_at_most(replaced_staying_before_new, begin), length, nullptr, begin});
        }
    }

    std::vector<KeptRun> runs;
    for (size_t k = 0; k < stretches.size(); ++k) {
        const KeptStretch& s = stretches[k];
        if (!runs.empty() && runs.back().new_rank + runs.back().length == s.new_rank) {
            runs.back().length += s.length;
            runs.back().stretch_end = k + 1;
        }
        else {
            runs.push_back({s.new_rank, s.length, 0, k, k + 1});
        }
    }
    // The rows before the first that changed its place are no run of the
    // search.
    size_t first = !runs.empty() && runs[0].new_rank == 0 ? 1 : 0;
    if (first == runs.size())
        return ret;
    // A run's modified rows are counted as the comparison of the whole lists
    // counts them: their places in the new list, taken among the ranks.
    for (KeptRun& run : runs)
        run.modified_count = count_at_most(modified_places, run.new_rank + run.length - 1) -
                             (run.new_rank == 0 ? 0 : count_at_most(modified_places, run.new_rank - 1));
    std::vector<size_t> by_rank;
    for (size_t k = first; k < runs.size(); ++k)
        by_rank.push_back(k);
    std::sort(by_rank.begin(), by_rank.end(), [&](size_t x, size_t y) {
        if (runs[x].length != runs[y].length)
            return runs[x].length > runs[y].length;
        if (runs[x].modified_count != runs[y].modified_count)
            return runs[x].modified_count < runs[y].modified_count;
        return x < y;
    });
    std::set<size_t> chosen;
    for (size_t k : by_rank) {
        const uint64_t rank = runs[k].new_rank;
        auto after = chosen.lower_bound(k);
        if (after != chosen.end() && runs[*after].new_rank < rank)
            continue;
        if (after != chosen.begin() && runs[*std::prev(after)].new_rank > rank)
            continue;
        chosen.insert(after, k);
    }

    // The staying rows of a run left out are deleted and inserted too.
    std::vector<uint64_t> staying_before_taken; // ascending
    staying_before_taken.reserve(taken.size());
    for (size_t t = 0; t < taken.size(); ++t)
        staying_before_taken.push_back(taken[t] - t);
    for (size_t k = first; k < runs.size(); ++k) {
        if (chosen.count(k))
            continue;
        for (size_t s = runs[k].stretch_begin; s < runs[k].stretch_end; ++s) {
            const KeptStretch& stretch = stretches[s];
            if (stretch.replaced) {
                ret.deletions.add(stretch.replaced->old_place);
                ret.insertions.add(stretch.replaced->new_place);
                continue;
            }
            for (uint64_t i = stretch.staying_begin; i < stretch.staying_begin + stretch.length; ++i) {
                ret.deletions.add(i + count_at_most(staying_before_taken, i));
                ret.insertions.add(i + count_at_most(entered_staying_before, i));
            }
        }
    }
    return ret;
}

/// A search by the keys costs this many times what the test of one row's
/// mark in a pass over the rows costs, for each row it compares.
constexpr uint64_t comparison_cost = 32;

/// Marks as modified the places in `rows` of the rows of `changed` (ascending)
/// that are not `written` (ascending): rows whose keys the step left alone.
/// Few of them are each found where their keys put them; many, as rows a
/// change reached through a list of thousands, in one pass over the rows
/// with a mark per changed row.
template <class Find>
void mark_changed_unwritten(ChangeSetBuilder& ret, const std::vector<uint64_t>& rows,
                            const std::vector<uint64_t>& written, const std::vector<size_t>& changed, Find&& find)
{
    if (changed.empty() || rows.empty())
        return;
    uint64_t depth = 1;
    while ((uint64_t(1) << depth) < rows.size())
        ++depth;
    if (uint64_t(changed.size()) * depth * comparison_cost <= rows.size()) {
        for (size_t row : changed) {
            if (std::binary_search(written.begin(), written.end(), uint64_t(row)))
                continue;
            const size_t p = find(row);
            if (p < rows.size() && rows[p] == row)
                ret.modifications.add(p);
        }
        return;
    }
    const uint64_t end = uint64_t(changed.back()) + 1;
    std::vector<bool> marked(size_t(end), false);
    for (size_t row : changed)
        marked[row] = true;
    for (uint64_t row : written) {
        if (row < end)
            marked[size_t(row)] = false;
    }
    for (size_t p = 0; p < rows.size(); ++p) {
        if (rows[p] < end && marked[size_t(rows[p])])
            ret.modifications.add(p);
    }
}

} // namespace

ChangeSetBuilder update_sorted_rows(std::vector<uint64_t>& rows, const ChangeSetBuilder& step, uint64_t table_size,
                                    const SortedRowTests& tests, std::vector<uint64_t>& renamed)
{
    renamed.clear();
    const MovedRows moves(step);
    const std::vector<uint64_t> written = written_rows(step);
    auto find = [&](uint64_t row) {
        return size_t(std::lower_bound(rows.begin(), rows.end(), row, tests.before) - rows.begin());
    };

    // A listed row whose keys the step wrote may have to change places with
    // others, and its old place cannot be found by its keys. So may a listed
    // row the step moved: equal keys are ordered by row.
    const bool keys_written = std::any_of(written.begin(), written.end(), [&](uint64_t row) {
        return !step.insertions.contains(row) && tests.keys_written(row);
    });
    TouchedRows touched;
    if (keys_written || !step.deletions.empty() || !step.insertions.empty()) {
        // Rows inserted past the old end (a row appended) leave every listed
        // row its number: nothing listed is touched.
        const RowRenumbering renumbering(step);
        const bool renumbered =
            !renumbering.keeps_numbers_below(table_size + step.deletions.count(0) - step.insertions.count(0));
        static const std::vector<size_t> no_rows;
        if (keys_written || !step.deletions.empty() || renumbered)
            touched = find_touched_rows(rows, step, renumbering, renumbered, moves, written,
                                        tests.changed_unwritten ? *tests.changed_unwritten : no_rows);
    }
    if (keys_written || touched.moved) {
        ChangeSetBuilder ret = replace_written_rows(rows, written, touched, step, moves, tests);
        for (const CollectionChangeSet::Move& move : step.moves) {
            const size_t p = find(move.to);
            if (p < rows.size() && rows[p] == move.to && !ret.insertions.contains(p))
                renamed.push_back(p);
        }
        return ret;
    }

    ChangeSetBuilder ret;
    const IndexRangeSet& gone = touched.gone;
    if (!gone.empty()) {
        // The rows between those gone move up, a stretch at a time.
        auto out = rows.begin() + std::ptrdiff_t(gone.begin()->begin);
        for (auto range = gone.begin(); range != gone.end();) {
            auto from = rows.begin() + std::ptrdiff_t(range->end);
            ++range;
            out = std::copy(from, range == gone.end() ? rows.end() : rows.begin() + std::ptrdiff_t(range->begin),
                            out);
        }
        rows.erase(out, rows.end());
    }

    // Every listed row keeps its keys: the list is in order by the keys of
    // now, and a written row is found where they put it.
    std::vector<size_t> left;
    std::vector<uint64_t> entered;
    std::vector<uint64_t> changed;
    for (uint64_t row : written) {
        const size_t p = step.insertions.contains(row) ? rows.size() : find(row);
        const bool was = p < rows.size() && rows[p] == row;
        const bool is = tests.matches(row);
        if (was && !is)
            left.push_back(p);
        else if (!was && is)
            entered.push_back(row);
        else if (was && step.modifications.contains(row) && tests.row_did_change(row))
            changed.push_back(row);
    }
    if (!left.empty()) {
        std::sort(left.begin(), left.end());
        for (size_t p : left)
            ret.deletions.add(gone.shift(p));
        size_t kept = left[0];
        auto next = left.begin();
        for (size_t i = left[0]; i < rows.size(); ++i) {
            if (next != left.end() && *next == i)
                ++next;
            else
                rows[kept++] = rows[i];
        }
        rows.resize(kept);
    }
    ret.deletions.add(gone);
    std::sort(entered.begin(), entered.end(), tests.before);
    for (uint64_t place : insert_in_order(rows, entered, tests.before))
        ret.insertions.add(place);
    for (uint64_t row : changed)
        ret.modifications.add(find(row));
    if (tests.changed_unwritten)
        mark_changed_unwritten(ret, rows, written, *tests.changed_unwritten, find);
    return ret;
}

} // namespace _impl
} // namespace ombix
