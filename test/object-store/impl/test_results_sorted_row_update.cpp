// Sorted results that follow small steps of their table by placing the rows
// the step wrote or moved by their keys: the rows must be those of a fresh
// sort, the change set the one comparing the whole lists gives, rows changed
// through links counted as changed too, and the result's row list edited by
// it must hold the new rows.

#include "object-store/src/impl/results_sorted_row_update.hpp"
#include "object-store/src/impl/results_row_update.hpp"

#include "test/support/change_set_check.hpp"
#include "test/support/index_range_set_util.hpp"
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace ombix;
using namespace ombix::test;

namespace test_results_sorted_row_update {

namespace {

constexpr uint64_t none = IndexRangeSet::npos;

/// A table row: two key columns (the first nullable, both with few values,
/// so that ties are common), the column the query tests, and an identity.
struct Item {
    uint64_t id;
    std::optional<int> rank;
    int group;
    bool listed;
};

enum Column : uint64_t { rank_column, group_column, listed_column };

struct SortKey {
    Column column;
    bool ascending;
};

/// -1, 0 or 1 as row a's key comes before, with or after row b's, null
/// before any value.
int compare_key(const std::vector<Item>& table, const SortKey& key, uint64_t a, uint64_t b)
{
    int c = 0;
    if (key.column == rank_column) {
        const auto& x = table[a].rank;
        const auto& y = table[b].rank;
        c = x == y ? 0 : !x ? -1 : !y ? 1 : *x < *y ? -1 : 1;
    }
    else {
        c = table[a].group == table[b].group ? 0 : table[a].group < table[b].group ? -1 : 1;
    }
    return key.ascending ? c : -c;
}

/// The order the result is given: by the keys, equal keys by row.
bool row_before(const std::vector<Item>& table, const std::vector<SortKey>& sort, uint64_t a, uint64_t b)
{
    for (const SortKey& key : sort) {
        if (const int c = compare_key(table, key, a, b))
            return c < 0;
    }
    return a < b;
}

/// What running the query and sorting afresh gives: a stable sort of the
/// matching rows in table order.
Rows fresh_sort(const std::vector<Item>& table, const std::vector<SortKey>& sort)
{
    Rows rows;
    for (uint64_t row = 0; row < table.size(); ++row)
        if (table[row].listed)
            rows.push_back(row);
    std::stable_sort(rows.begin(), rows.end(), [&](uint64_t a, uint64_t b) {
        for (const SortKey& key : sort) {
            if (const int c = compare_key(table, key, a, b))
                return c < 0;
        }
        return false;
    });
    return rows;
}

struct Commit {
    std::mt19937_64& rng;
    std::vector<Item>& table;
    uint64_t& next_id;
    ChangeSetBuilder step;

    uint64_t pick(uint64_t n)
    {
        return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng);
    }
    std::optional<int> some_rank()
    {
        return pick(5) == 0 ? std::nullopt : std::optional<int>(int(pick(6)));
    }
    void write(uint64_t row, Column column)
    {
        Item& item = table[row];
        if (column == rank_column)
            item.rank = some_rank();
        else if (column == group_column)
            item.group = int(pick(4));
        else
            item.listed = pick(3) != 0;
        step.modify(row, column);
    }

    /// A few writes: mostly keys, some the tested column, rows inserted,
    /// removed in order, removed by moving the last row into their place, and
    /// swapped.
    void run(uint64_t writes)
    {
        for (uint64_t w = 0; w < writes; ++w) {
            const uint64_t what = table.empty() ? 0 : pick(13);
            if (what == 0) {
                const uint64_t row = pick(table.size() + 1);
                table.insert(table.begin() + long(row), Item{next_id++, some_rank(), int(pick(4)), pick(2) == 0});
                step.insert(row);
            }
            else if (what == 1) {
                const uint64_t row = pick(table.size());
                table.erase(table.begin() + long(row));
                step.erase(row);
            }
            else if (what < 6) {
                write(pick(table.size()), rank_column);
            }
            else if (what < 8) {
                write(pick(table.size()), group_column);
            }
            else if (what < 10) {
                write(pick(table.size()), listed_column);
            }
            else if (what < 12) {
                const uint64_t row = pick(table.size());
                const uint64_t last = table.size() - 1;
                table[row] = table[last];
                table.pop_back();
                step.move_last_over(row, last);
            }
            else {
                const uint64_t a = pick(table.size());
                const uint64_t b = pick(table.size());
                if (a != b) {
                    std::swap(table[a], table[b]);
                    step.swap(a, b);
                }
            }
        }
        step.flush_move_map();
    }
};

TEST(ResultsSortedRowUpdate, KeyWritesAndMovedRowsGiveTheRowsOfAFreshSortAndTheChangesOfTheFullComparison)
{
    const uint64_t seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    const std::vector<std::vector<SortKey>> sorts = {
        {{rank_column, true}},
        {{rank_column, false}},
        {{rank_column, true}, {group_column, false}},
        {{group_column, false}, {rank_column, true}},
        {{group_column, true}},
    };
    for (int run = 0; run < 3000; ++run) {
        const std::vector<SortKey>& sort = sorts[size_t(run) % sorts.size()];
        // Mostly small tables, where every row is near a written one; some
        // large enough for long stretches of rows that stay, and some far
        // larger than the few rows they list, whose written rows lie farther
        // apart than the result is long.
        const bool sparse = run % 100 == 25;
        const uint64_t size = sparse          ? 4000 + pick(4000)
                              : run % 20 == 19 ? 300 + pick(300)
                                               : pick(run % 2 == 0 ? 10 : 60);
        SCOPED_TRACE("run " + std::to_string(run) + " rows " + std::to_string(size));
        uint64_t next_id = 0;
        std::vector<Item> table;
        for (uint64_t row = 0; row < size; ++row)
            table.push_back({next_id++, pick(5) == 0 ? std::nullopt : std::optional<int>(int(pick(6))),
                             int(pick(4)), sparse ? pick(100) == 0 : pick(3) != 0});
        const Rows old_rows = fresh_sort(table, sort);
        std::vector<uint64_t> old_ids;
        for (uint64_t row : old_rows)
            old_ids.push_back(table[row].id);

        Commit commit{rng, table, next_id, {}};
        commit.run(1 + pick(run % 50 == 49 ? 60 : run % 3 == 0 ? 6 : 2));
        const ChangeSetBuilder& step = commit.step;
        const Rows new_rows = fresh_sort(table, sort);
        auto moved = [&](uint64_t row) {
            return std::any_of(step.moves.begin(), step.moves.end(), [&](const auto& m) { return m.to == row; });
        };

        // Written or moved rows whose change counts, by id.
        std::set<uint64_t> counted;
        for (uint64_t row : step.modifications.indexes())
            if (table[row].id % 4 != 0)
                counted.insert(table[row].id);
        for (const auto& m : step.moves)
            if (table[m.to].id % 3 == 0)
                counted.insert(table[m.to].id);
        auto row_did_change = [&](uint64_t row) { return counted.count(table[row].id) == 1; };
        // Rows changed through links, in every other run: most of them not
        // written, whose changes count all the same; a written one among them
        // counts through row_did_change alone.
        std::vector<size_t> through_links;
        if (run % 2 == 1) {
            for (uint64_t row = 0; row < table.size(); ++row)
                if (pick(6) == 0)
                    through_links.push_back(size_t(row));
        }
        auto written = [&](uint64_t row) {
            return step.insertions.contains(row) || step.modifications.contains(row);
        };
        _impl::SortedRowTests tests{
            [&](uint64_t row) { return table[row].listed; },
            [&](uint64_t a, uint64_t b) { return row_before(table, sort, a, b); },
            [&](uint64_t row) {
                return std::any_of(sort.begin(), sort.end(), [&](const SortKey& key) {
                    return key.column < step.column_modifications.size() &&
                           step.column_modifications[key.column].contains(row);
                });
            },
            row_did_change,
            &through_links,
        };

        // The full comparison: the old rows at their numbers after the step.
        Rows renumbered;
        for (uint64_t id : old_ids) {
            auto it = std::find_if(table.begin(), table.end(), [&](const Item& item) { return item.id == id; });
            renumbered.push_back(it == table.end() ? none : uint64_t(it - table.begin()));
        }
        auto changed = [&](uint64_t row) {
            if (moved(row))
                return row_did_change(row);
            if (written(row))
                return step.modifications.contains(row) && row_did_change(row);
            return std::binary_search(through_links.begin(), through_links.end(), size_t(row));
        };
        ChangeSetBuilder full = ChangeSetBuilder::calculate(renumbered, new_rows, changed, nullptr);

        Rows rows = old_rows;
        std::vector<uint64_t> renamed;
        ChangeSetBuilder followed = _impl::update_sorted_rows(rows, step, table.size(), tests, renamed);
        ASSERT_EQ(rows, new_rows) << show(old_rows) << " -> " << show(new_rows);
        ASSERT_EQ(ranges_of(followed.deletions), ranges_of(full.deletions))
            << show(renumbered) << " -> " << show(new_rows);
        ASSERT_EQ(ranges_of(followed.insertions), ranges_of(full.insertions))
            << show(renumbered) << " -> " << show(new_rows);
        ASSERT_EQ(ranges_of(followed.modifications), ranges_of(full.modifications));
        ASSERT_TRUE(followed.moves.empty());

        // The result's row list, edited by what following the step gave.
        IntegerColumn list{Allocator::default_instance()};
        _impl::fill_row_list(list, old_rows);
        if (_impl::edit_row_list(list, step, followed, new_rows, renamed, table.size())) {
            Rows edited;
            for (size_t i = 0; i < list.size(); ++i)
                edited.push_back(uint64_t(list.get(i)));
            EXPECT_EQ(edited, new_rows) << "renamed " << show(Rows(renamed));
        }
        list.destroy();
        if (HasFailure())
            return;

    }
}

} // namespace

} // namespace test_results_sorted_row_update
