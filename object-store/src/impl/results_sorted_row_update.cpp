#include "object-store/src/impl/results_sorted_row_update.hpp"
#include "object-store/src/impl/results_row_update.hpp"

#include <algorithm>

namespace ombix {
namespace _impl {

namespace {

constexpr uint64_t gone_row = IndexRangeSet::npos;

/// Numbers the rows as the table does after the step; a row it removed
/// becomes gone_row.
void renumber(std::vector<uint64_t>& rows, const ChangeSetBuilder& step)
{
    if (step.deletions.empty() && step.insertions.empty())
        return;
    for (uint64_t& row : rows) {
        if (step.deletions.contains(row))
            row = gone_row;
        else
            row = step.insertions.shift(step.deletions.unshift(row));
    }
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

} // namespace

ChangeSetBuilder update_sorted_rows(std::vector<uint64_t>& rows, const ChangeSetBuilder& step,
                                    const SortedRowTests& tests)
{
    renumber(rows, step);
    const std::vector<uint64_t> written = written_rows(step);
    auto find = [&](uint64_t row) {
        return size_t(std::lower_bound(rows.begin(), rows.end(), row, tests.before) - rows.begin());
    };

    // A listed row whose keys the step wrote may have to change places with
    // others: its old place cannot be found by its keys, and which rows count
    // as moved is for the comparison of the whole lists to say.
    const bool reordering = std::any_of(written.begin(), written.end(), [&](uint64_t row) {
        return !step.insertions.contains(row) && tests.keys_written(row);
    });
    if (reordering) {
        const std::vector<uint64_t> old_rows = rows;
        size_t out = 0;
        for (uint64_t row : old_rows) {
            if (row != gone_row && !std::binary_search(written.begin(), written.end(), row))
                rows[out++] = row;
        }
        rows.resize(out);
        std::vector<uint64_t> entered;
        for (uint64_t row : written) {
            if (tests.matches(row))
                entered.push_back(row);
        }
        std::sort(entered.begin(), entered.end(), tests.before);
        insert_in_order(rows, entered, tests.before);
        auto changed = [&](uint64_t row) { return step.modifications.contains(row) && tests.row_did_change(row); };
        return ChangeSetBuilder::calculate(old_rows, rows, changed, nullptr);
    }

    ChangeSetBuilder ret;
    IndexRangeSet gone;
    size_t out = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] == gone_row)
            gone.add(i);
        else
            rows[out++] = rows[i];
    }
    rows.resize(out);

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
    return ret;
}

} // namespace _impl
} // namespace ombix
