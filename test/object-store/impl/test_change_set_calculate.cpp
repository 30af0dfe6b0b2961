#include "object-store/src/impl/change_set_builder.hpp"

#include "test/support/test_seed.hpp"
#include "test/support/change_set_check.hpp"
#include "test/support/index_range_set_util.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace ombix;
using namespace ombix::test;

namespace test_change_set_calculate {

namespace {

constexpr uint64_t npos = IndexRangeSet::npos;
constexpr uint64_t none = npos;
using Move = CollectionChangeSet::Move;

auto changed_rows(std::set<uint64_t> rows)
{
    return [rows = std::move(rows)](uint64_t row) { return rows.count(row) == 1; };
}

// ---- worked examples ----

struct Example {
    const char* name;
    Rows old_rows;
    Rows new_rows;
    std::set<uint64_t> changed;
    bool unsorted;
    Ranges candidates;
    Ranges deletions;
    Ranges insertions;
    Ranges modifications; // new positions, as the builder holds them
    std::vector<Move> moves;
};

TEST(ChangeSetCalculate, WorkedExamples)
{
    const std::vector<Example> examples = {
        {"identical lists, sorted", {4, 2, 9}, {4, 2, 9}, {9}, false, {}, {}, {}, {{2, 3}}, {}},
        {"identical lists, table order", {2, 4, 9}, {2, 4, 9}, {2}, true, {{0, 10}}, {}, {}, {{0, 1}}, {}},
        {"every old row removed", {none, none}, {1, 2, 3}, {}, false, {}, {{0, 2}}, {{0, 3}}, {}, {}},
        {"a, b, c to b, c, a", {0, 1, 2}, {1, 2, 0}, {}, false, {}, {{0, 1}}, {{2, 3}}, {}, {}},
        {"x, y to y, x keeps the first block found", {0, 1}, {1, 0}, {}, false, {}, {{1, 2}}, {{0, 1}}, {}, {}},
        {"equal blocks: the one with fewer changed rows wins",
         {0, 1, 2, 3}, {2, 3, 0, 1}, {1}, false, {}, {{0, 2}}, {{2, 4}}, {{3, 4}}, {}},
        {"last row moved into a removed row's place",
         {0, none, 2, 1}, {0, 1, 2}, {}, true, {{1, 2}}, {{1, 2}, {3, 4}}, {{1, 2}}, {}, {{3, 1}}},
        {"rows that only moved up for a removal are not moved",
         {5, 7, 9}, {7, 9}, {}, true, {{7, 8}, {9, 10}}, {{0, 1}}, {}, {}, {}},
        {"a candidate whose place seems to follow but lies before a kept row moves",
         {7, 6, 5}, {5, 6, 7}, {}, true, {{6, 8}}, {{0, 2}}, {{1, 3}}, {}, {{1, 1}, {0, 2}}},
        {"inserted and removed rows are never modified",
         {1, 2}, {2, 3}, {1, 2, 3}, false, {}, {{0, 1}}, {{1, 2}}, {{0, 1}}, {}},
        {"duplicates pair in list order", {7, 7, 3}, {7, 3, 7}, {}, false, {}, {{2, 3}}, {{1, 2}}, {}, {}},
        {"both lists empty", {}, {}, {}, false, {}, {}, {}, {}, {}},
    };
    for (const Example& ex : examples) {
        SCOPED_TRACE(ex.name);
        IndexRangeSet candidates;
        for (auto [b, e] : ex.candidates)
            for (uint64_t r = b; r < e; ++r)
                candidates.add(r);
        ChangeSetBuilder b = ChangeSetBuilder::calculate(ex.old_rows, ex.new_rows, changed_rows(ex.changed),
                                                         ex.unsorted ? &candidates : nullptr);
        EXPECT_EQ(ranges_of(b.deletions), ex.deletions);
        EXPECT_EQ(ranges_of(b.insertions), ex.insertions);
        EXPECT_EQ(ranges_of(b.modifications), ex.modifications);
        EXPECT_EQ(b.moves, ex.moves);
        EXPECT_TRUE(b.new_modifications.empty());
        EXPECT_TRUE(b.column_modifications.empty());
    }
}

TEST(ChangeSetCalculate, ErrorOfTheChangeTestReachesTheCaller)
{
    auto failing = [](uint64_t) -> bool { throw std::runtime_error("link target gone"); };
    EXPECT_THROW(ChangeSetBuilder::calculate({1, 2}, {2, 1}, failing, nullptr), std::runtime_error);
}

// ---- table order: results of a simulated table ----

/// A table of row identities with a query result over it. Removals move
/// the last row into the freed place and rows are appended, as in a table;
/// the table's own change builder supplies the move candidates.
struct TableRun {
    std::mt19937_64 rng;
    Rows table; // identity per row
    std::set<uint64_t> matching;
    std::set<uint64_t> changed;
    uint64_t next_id = 0;

    explicit TableRun(uint64_t seed) : rng(seed)
    {
        table.resize(pick(40));
        for (uint64_t& id : table) {
            id = next_id++;
            if (pick(3) != 0)
                matching.insert(id);
        }
    }
    uint64_t pick(uint64_t n)
    {
        return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng);
    }
    /// The result: matching identities in table order.
    Rows result() const
    {
        Rows out;
        for (uint64_t id : table)
            if (matching.count(id))
                out.push_back(id);
        return out;
    }
    uint64_t position_of(uint64_t id) const
    {
        auto it = std::find(table.begin(), table.end(), id);
        return it == table.end() ? npos : uint64_t(it - table.begin());
    }

    void step(ChangeSetBuilder& builder)
    {
        const uint64_t op = pick(10);
        const uint64_t size = table.size();
        if (op < 3 || size < 2) {
            builder.insert(size);
            table.push_back(next_id);
            if (pick(2) == 0)
                matching.insert(next_id);
            ++next_id;
        }
        else if (op < 6) {
            uint64_t row = pick(size);
            builder.move_last_over(row, size - 1);
            table[row] = table.back();
            table.pop_back();
        }
        else if (op < 8) {
            uint64_t a = pick(size);
            uint64_t b = (a + 1 + pick(size - 1)) % size;
            builder.swap(a, b);
            std::swap(table[a], table[b]);
        }
        else {
            // A change of a row: it may enter or leave the result.
            uint64_t id = table[pick(size)];
            builder.modify(position_of(id));
            changed.insert(id);
            if (pick(3) == 0 && !matching.erase(id))
                matching.insert(id);
        }
    }
};

TEST(ChangeSetCalculate, TableOrderResultsFollowTheTable)
{
    const uint64_t seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (int run = 0; run < 3000; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        TableRun t(seed + uint64_t(run));
        const Rows old_ids = t.result();
        ChangeSetBuilder table_changes;
        const uint64_t steps = t.pick(12);
        for (uint64_t k = 0; k < steps; ++k)
            t.step(table_changes);
        table_changes.flush_move_map();

        // Old rows by their table row now (none when removed from the
        // table), new rows by table row.
        Rows old_rows;
        for (uint64_t id : old_ids)
            old_rows.push_back(t.position_of(id));
        const Rows new_ids = t.result();
        Rows new_rows;
        for (uint64_t id : new_ids)
            new_rows.push_back(t.position_of(id));

        auto row_changed = [&](uint64_t row) { return t.changed.count(t.table[row]) == 1; };
        ChangeSetBuilder b =
            ChangeSetBuilder::calculate(old_rows, new_rows, row_changed, &table_changes.insertions);
        for (const Move& m : b.moves)
            ASSERT_TRUE(table_changes.insertions.contains(new_rows[m.to])) << "moved row is no candidate";
        auto id_changed = [&](uint64_t id) { return t.changed.count(id) == 1; };
        ASSERT_TRUE(turns_into(b.take_change_set(), old_ids, new_ids, id_changed, true))
            << "old rows " << show(old_rows) << " new rows " << show(new_rows) << " candidates "
            << show(table_changes.insertions);
    }
}

// ---- sorted order against a naive reference ----

struct Reference {
    IndexRangeSet deletions;
    IndexRangeSet insertions;
    IndexRangeSet modifications;
};

struct Kept {
    uint64_t row;
    uint64_t old_index;
    uint64_t index;
};

/// Longest runs of equal rows, searched exhaustively: for each place of the
/// old order and each later place of the new order, the run ending there;
/// longer wins, equal length goes to fewer modified new places, and the
/// first found stays on a full tie.
void reference_blocks(const std::vector<Kept>& a, const std::vector<Kept>& kept, const IndexRangeSet& modified,
                      uint64_t b1, uint64_t e1, uint64_t b2, uint64_t e2, std::vector<std::array<uint64_t, 3>>& out)
{
    uint64_t best_old = b1, best_new = b2, best_len = 0;
    for (uint64_t i = b1; i < e1; ++i) {
        for (uint64_t j = b2; j < e2; ++j) {
            if (a[i].row != kept[j].row)
                continue;
            uint64_t len = 1;
            while (i - len + 1 > b1 && j - len + 1 > b2 && a[i - len].row == kept[j - len].row)
                ++len;
            if (len > best_len) {
                best_old = i - len + 1;
                best_new = j - len + 1;
                best_len = len;
            }
            else if (len == best_len &&
                     modified.count(j - len + 1, j + 1) < modified.count(best_new, best_new + best_len)) {
                best_old = i - len + 1;
                best_new = j - len + 1;
            }
        }
    }
    if (best_len == 0)
        return;
    if (best_old > b1 && best_new > b2)
        reference_blocks(a, kept, modified, b1, best_old, b2, best_new, out);
    out.push_back({best_old, best_new, best_len});
    if (best_old + best_len < e1 && best_new + best_len < e2)
        reference_blocks(a, kept, modified, best_old + best_len, e1, best_new + best_len, e2, out);
}

/// The same search for lists in which no row repeats, as the calculation ran
/// it before it split the lists into runs: each search scans its old places
/// once, extending the run that ended at the place before. Its cost is the
/// searches times their width, so it serves as the model for long lists.
void scanned_blocks(const std::vector<uint64_t>& new_place, const IndexRangeSet& modified, uint64_t b1, uint64_t e1,
                    uint64_t b2, uint64_t e2, std::vector<std::array<uint64_t, 3>>& out)
{
    uint64_t best_old = b1, best_new = b2, best_len = 0;
    uint64_t len = 0;
    for (uint64_t i = b1; i < e1; ++i) {
        const uint64_t j = new_place[i];
        if (j < b2 || j >= e2) {
            len = 0;
            continue;
        }
        len = len > 0 && new_place[i - 1] + 1 == j ? len + 1 : 1;
        if (len > best_len) {
            best_old = i - len + 1;
            best_new = j - len + 1;
            best_len = len;
        }
        else if (len == best_len &&
                 modified.count(j - len + 1, j + 1) < modified.count(best_new, best_new + best_len)) {
            best_old = i - len + 1;
            best_new = j - len + 1;
        }
    }
    if (best_len == 0)
        return;
    if (best_old > b1 && best_new > b2)
        scanned_blocks(new_place, modified, b1, best_old, b2, best_new, out);
    out.push_back({best_old, best_new, best_len});
    if (best_old + best_len < e1 && best_new + best_len < e2)
        scanned_blocks(new_place, modified, best_old + best_len, e1, best_new + best_len, e2, out);
}

/// The search the calculation ran for lists in which rows repeat before it
/// followed the diagonal runs: each search scans its old places, finding the
/// runs that end at each from those that ended at the place before. Its cost
/// grows as the square of the rows, so it serves as the model for lists a
/// little too long for the exhaustive search.
class ScanningBlockSearch {
public:
    using RowPair = std::pair<uint64_t, uint64_t>;

    /// `a`: the rows in old order; `b`: (row, new place), sorted.
    ScanningBlockSearch(const Rows& a, const std::vector<RowPair>& b, const IndexRangeSet& modified)
        : m_a(a), m_b(b), m_modified(modified)
    {
    }

    void find_all(uint64_t b1, uint64_t e1, uint64_t b2, uint64_t e2, std::vector<std::array<uint64_t, 3>>& out)
    {
        struct Task {
            bool emit;
            std::array<uint64_t, 3> block;
            uint64_t b1, e1, b2, e2;
        };
        std::vector<Task> stack{{false, {}, b1, e1, b2, e2}};
        while (!stack.empty()) {
            const Task t = stack.back();
            stack.pop_back();
            if (t.emit) {
                out.push_back(t.block);
                continue;
            }
            const auto [old_start, new_start, length] = find_longest(t.b1, t.e1, t.b2, t.e2);
            if (length == 0)
                continue;
            if (old_start + length < t.e1 && new_start + length < t.e2)
                stack.push_back({false, {}, old_start + length, t.e1, new_start + length, t.e2});
            stack.push_back({true, {old_start, new_start, length}, 0, 0, 0, 0});
            if (old_start > t.b1 && new_start > t.b2)
                stack.push_back({false, {}, t.b1, old_start, t.b2, new_start});
        }
    }

private:
    const Rows& m_a;
    const std::vector<RowPair>& m_b;
    const IndexRangeSet& m_modified;

    std::array<uint64_t, 3> find_longest(uint64_t b1, uint64_t e1, uint64_t b2, uint64_t e2) const
    {
        std::array<uint64_t, 3> best{b1, b2, 0};
        uint64_t best_modified = 0;
        std::vector<RowPair> previous, current; // (new place, length of the run ending there)
        for (uint64_t i = b1; i < e1; ++i) {
            std::swap(previous, current);
            current.clear();
            auto it = std::lower_bound(m_b.begin(), m_b.end(), RowPair{m_a[i], 0});
            for (; it != m_b.end() && it->first == m_a[i]; ++it) {
                const uint64_t j = it->second;
                if (j < b2 || j >= e2)
                    continue;
                uint64_t length = 1;
                auto prev = std::lower_bound(previous.begin(), previous.end(), RowPair{j - 1, 0});
                if (j > 0 && prev != previous.end() && prev->first == j - 1)
                    length += prev->second;
                current.emplace_back(j, length);
                const uint64_t modified = m_modified.count(j - length + 1, j + 1);
                if (length > best[2] || (length == best[2] && modified < best_modified)) {
                    best = {i - length + 1, j - length + 1, length};
                    best_modified = modified;
                }
            }
        }
        return best;
    }
};

enum class BlockModel { exhaustive, scanned, scanned_with_repeats };

Reference reference_sorted(const Rows& old_rows, const Rows& new_rows, const std::set<uint64_t>& changed,
                           BlockModel model = BlockModel::exhaustive)
{
    Reference ref;
    // The k-th occurrence of a row in the old list pairs with its k-th
    // occurrence in the new list.
    std::map<uint64_t, std::vector<uint64_t>> old_places;
    for (uint64_t i = 0; i < old_rows.size(); ++i) {
        if (old_rows[i] == none)
            ref.deletions.add(i);
        else
            old_places[old_rows[i]].push_back(i);
    }
    std::map<uint64_t, size_t> used;
    std::vector<Kept> kept;
    for (uint64_t j = 0; j < new_rows.size(); ++j) {
        auto& places = old_places[new_rows[j]];
        size_t& k = used[new_rows[j]];
        if (k < places.size())
            kept.push_back({new_rows[j], places[k++], j});
        else
            ref.insertions.add(j);
    }
    for (auto& [row, places] : old_places)
        for (size_t k = used[row]; k < places.size(); ++k)
            ref.deletions.add(places[k]);
    for (const Kept& r : kept)
        if (changed.count(r.row))
            ref.modifications.add(r.index);

    std::vector<Kept> a = kept;
    std::sort(a.begin(), a.end(), [](const Kept& x, const Kept& y) { return x.old_index < y.old_index; });
    uint64_t first = 0;
    while (first < kept.size() && a[first].row == kept[first].row)
        ++first;
    if (first == kept.size())
        return ref;
    std::vector<std::array<uint64_t, 3>> blocks;
    if (model == BlockModel::exhaustive) {
        reference_blocks(a, kept, ref.modifications, first, kept.size(), first, kept.size(), blocks);
    }
    else if (model == BlockModel::scanned_with_repeats) {
        Rows old_order;
        for (const Kept& r : a)
            old_order.push_back(r.row);
        std::vector<ScanningBlockSearch::RowPair> b;
        for (uint64_t k = 0; k < kept.size(); ++k)
            b.emplace_back(kept[k].row, k);
        std::sort(b.begin(), b.end());
        ScanningBlockSearch(old_order, b, ref.modifications)
            .find_all(first, kept.size(), first, kept.size(), blocks);
    }
    else {
        std::map<uint64_t, uint64_t> new_rank;
        for (uint64_t k = 0; k < kept.size(); ++k)
            new_rank[kept[k].row] = k;
        std::vector<uint64_t> new_place;
        for (const Kept& r : a)
            new_place.push_back(new_rank.at(r.row));
        scanned_blocks(new_place, ref.modifications, first, kept.size(), first, kept.size(), blocks);
    }
    blocks.push_back({kept.size(), kept.size(), 0});
    uint64_t i = first, j = first;
    for (const auto& [old_start, new_start, length] : blocks) {
        for (; i < old_start; ++i)
            ref.deletions.add(a[i].old_index);
        for (; j < new_start; ++j)
            ref.insertions.add(kept[j].index);
        i += length;
        j += length;
    }
    return ref;
}

TEST(ChangeSetCalculate, SortedOrderMatchesTheExhaustiveBlockSearch)
{
    const uint64_t seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    for (int run = 0; run < 3000; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // Few distinct rows make duplicates; shuffled runs of an ordered list
        // make long matching blocks.
        const uint64_t rows = 1 + pick(30);
        Rows old_rows(pick(25));
        for (uint64_t& r : old_rows)
            r = pick(6) == 0 ? none : pick(rows);
        Rows new_rows;
        for (uint64_t r : old_rows)
            if (r != none && pick(5) != 0)
                new_rows.push_back(r);
        for (uint64_t k = pick(4); k > 0; --k)
            new_rows.insert(new_rows.begin() + long(pick(new_rows.size() + 1)), pick(rows + 5));
        for (uint64_t k = pick(3); k > 0 && new_rows.size() > 1; --k) {
            uint64_t from = pick(new_rows.size());
            uint64_t len = 1 + pick(std::min<uint64_t>(4, new_rows.size() - from));
            Rows run_rows(new_rows.begin() + long(from), new_rows.begin() + long(from + len));
            new_rows.erase(new_rows.begin() + long(from), new_rows.begin() + long(from + len));
            new_rows.insert(new_rows.begin() + long(pick(new_rows.size() + 1)), run_rows.begin(), run_rows.end());
        }
        std::set<uint64_t> changed;
        for (uint64_t r = 0; r < rows + 5; ++r)
            if (pick(4) == 0)
                changed.insert(r);

        ChangeSetBuilder b = ChangeSetBuilder::calculate(old_rows, new_rows, changed_rows(changed), nullptr);
        Reference ref = reference_sorted(old_rows, new_rows, changed);
        ASSERT_EQ(ranges_of(b.deletions), ranges_of(ref.deletions)) << show(old_rows) << " -> " << show(new_rows);
        ASSERT_EQ(ranges_of(b.insertions), ranges_of(ref.insertions)) << show(old_rows) << " -> " << show(new_rows);
        ASSERT_EQ(ranges_of(b.modifications), ranges_of(ref.modifications));
        ASSERT_TRUE(b.moves.empty());

        Rows old_ids = old_rows;
        for (uint64_t i = 0; i < old_ids.size(); ++i)
            if (old_ids[i] == none)
                old_ids[i] = npos - 1 - i; // removed rows get identities of their own
        auto id_changed = [&](uint64_t id) { return changed.count(id) == 1; };
        ASSERT_TRUE(turns_into(b.take_change_set(), old_ids, new_rows, id_changed, false));
    }
}

enum Shape { moved, neighbours, reversed_stretches, reversed, shuffled, shapes };

/// `rows` reordered as a sorted result is by a commit of the given shape.
template <class Pick, class Rng>
Rows reorder(Rows rows, Shape shape, Pick& pick, Rng& rng)
{
    const uint64_t n = rows.size();
    switch (shape) {
        case moved:
            for (uint64_t k = 1 + pick(4); k > 0 && n > 0; --k) {
                const uint64_t from = pick(n);
                const uint64_t len = 1 + pick(std::min<uint64_t>(3, n - from));
                Rows stretch(rows.begin() + long(from), rows.begin() + long(from + len));
                rows.erase(rows.begin() + long(from), rows.begin() + long(from + len));
                rows.insert(rows.begin() + long(pick(rows.size() + 1)), stretch.begin(), stretch.end());
            }
            break;
        case neighbours:
            for (uint64_t i = 0; i + 1 < n; ++i)
                if (pick(3) != 0)
                    std::swap(rows[i], rows[i + 1]), ++i;
            break;
        case reversed_stretches:
            for (uint64_t k = 1 + pick(5); k > 0 && n > 0; --k) {
                const uint64_t from = pick(n);
                const uint64_t len = 1 + pick(n - from);
                std::reverse(rows.begin() + long(from), rows.begin() + long(from + len));
            }
            break;
        case reversed:
            std::reverse(rows.begin(), rows.end());
            break;
        default:
            std::shuffle(rows.begin(), rows.end(), rng);
            break;
    }
    return rows;
}

// Long lists of distinct rows, in the shapes a sorted result takes after a
// commit: rows moved, neighbours exchanged, stretches reversed, the whole
// order reversed or shuffled, with rows inserted and removed around them and
// modified rows that decide between blocks of equal length. The change set
// must be the one the scanning search gives, and must turn the old list into
// the new one.
TEST(ChangeSetCalculate, DistinctRowsMatchTheScannedBlockSearch)
{
    const uint64_t seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    for (int run = 0; run < 400; ++run) {
        const auto shape = Shape(run % shapes);
        // Mostly short lists; some long enough that the modified places span
        // several chunks of a range set.
        const uint64_t n = run % 10 == 9 ? 500 + pick(1500) : 1 + pick(run % 2 == 0 ? 12 : 120);
        // Rows far apart as well as close together: a table of places serves
        // the second alone.
        const uint64_t spread = run % 3 == 2 ? 1009 : 1;
        SCOPED_TRACE("run " + std::to_string(run) + " shape " + std::to_string(shape) + " rows " +
                     std::to_string(n) + " spread " + std::to_string(spread));
        Rows old_rows(n);
        std::iota(old_rows.begin(), old_rows.end(), 0);
        Rows new_rows = reorder(old_rows, shape, pick, rng);
        // Removed rows, from the table (a gap in the old list) or from the
        // result only, and rows new to the result.
        for (uint64_t k = pick(4); k > 0; --k)
            old_rows[pick(n)] = none;
        for (uint64_t k = pick(4); k > 0 && !new_rows.empty(); --k)
            new_rows.erase(new_rows.begin() + long(pick(new_rows.size())));
        for (uint64_t k = pick(4); k > 0; --k)
            new_rows.insert(new_rows.begin() + long(pick(new_rows.size() + 1)), n + k);
        std::set<uint64_t> changed;
        const uint64_t density = 1 + pick(4); // 1: every row modified
        for (uint64_t r = 0; r < n + 5; ++r)
            if (pick(density) == 0)
                changed.insert(r * spread);
        for (Rows* rows : {&old_rows, &new_rows})
            for (uint64_t& row : *rows)
                if (row != none)
                    row *= spread;

        ChangeSetBuilder b = ChangeSetBuilder::calculate(old_rows, new_rows, changed_rows(changed), nullptr);
        Reference ref = reference_sorted(old_rows, new_rows, changed, BlockModel::scanned);
        ASSERT_EQ(ranges_of(b.deletions), ranges_of(ref.deletions));
        ASSERT_EQ(ranges_of(b.insertions), ranges_of(ref.insertions));
        ASSERT_EQ(ranges_of(b.modifications), ranges_of(ref.modifications));
        ASSERT_TRUE(b.moves.empty());

        Rows old_ids = old_rows;
        for (uint64_t i = 0; i < old_ids.size(); ++i)
            if (old_ids[i] == none)
                old_ids[i] = npos - 1 - i;
        auto id_changed = [&](uint64_t id) { return changed.count(id) == 1; };
        ASSERT_TRUE(turns_into(b.take_change_set(), old_ids, new_rows, id_changed, false));
    }
}

// Lists in which rows repeat (a list property holding one object several
// times), in the same shapes: a row repeated throughout, a few rows repeated
// once, rows repeated in stretches, pairs of rows repeated together, and one
// row making up the list; and long lists in which one row twice in a row, or
// three rows in a row, stand at many places between other rows, which make
// more equal short runs than the search lists one by one. The change set must
// be the one the scanning search gives, and must turn the old list into the
// new one.
TEST(ChangeSetCalculate, RepeatedRowsMatchTheScannedBlockSearch)
{
    const uint64_t seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    enum Repeats { many, few, stretches, pairs, one_row, doubled_row, tripled_stretch, kinds };
    for (int run = 0; run < 1500; ++run) {
        const auto shape = Shape(run % shapes);
        const auto repeats = Repeats(run / shapes % kinds);
        // The scanning search costs the square of a row's places: long lists
        // only where rows repeat a few times.
        const bool long_list = run % 10 == 9 && (repeats == few || repeats == stretches);
        // Long enough for many equal short runs.
        const bool many_short_runs = run % 8 == 7 && (repeats == doubled_row || repeats == tripled_stretch);
        const uint64_t n = long_list         ? 300 + pick(500)
                           : many_short_runs ? 450 + pick(200)
                                             : 1 + pick(run % 2 == 0 ? 12 : 80);
        SCOPED_TRACE("run " + std::to_string(run) + " shape " + std::to_string(shape) + " repeats " +
                     std::to_string(repeats) + " rows " + std::to_string(n));
        Rows old_rows;
        while (old_rows.size() < n) {
            switch (repeats) {
                case many:
                    old_rows.push_back(pick(n / 8 + 1));
                    break;
                case few:
                    old_rows.push_back(old_rows.size() > 0 && pick(20) == 0 ? old_rows[pick(old_rows.size())]
                                                                            : old_rows.size());
                    break;
                case stretches:
                    old_rows.insert(old_rows.end(), 1 + pick(4), pick(n / 3 + 1));
                    break;
                case pairs:
                    if (pick(2) == 0)
                        old_rows.insert(old_rows.end(), {1000 + 2 * pick(3), 1001 + 2 * pick(3)});
                    else
                        old_rows.push_back(old_rows.size());
                    break;
                case doubled_row:
                    old_rows.insert(old_rows.end(), {1000, 1000, old_rows.size()});
                    break;
                case tripled_stretch:
                    old_rows.insert(old_rows.end(), {1000, 1001, 1002, old_rows.size()});
                    break;
                default:
                    old_rows.push_back(pick(8) == 0 ? 1 + pick(3) : 0);
                    break;
            }
        }
        old_rows.resize(n);
        Rows new_rows = reorder(old_rows, shape, pick, rng);
        // Removed rows, and rows new to the list: new ones, or more places
        // of a row already there.
        for (uint64_t k = pick(4); k > 0; --k)
            old_rows[pick(n)] = none;
        for (uint64_t k = pick(4); k > 0 && !new_rows.empty(); --k)
            new_rows.erase(new_rows.begin() + long(pick(new_rows.size())));
        for (uint64_t k = pick(4); k > 0; --k) {
            const uint64_t row = pick(2) == 0 ? old_rows[pick(n)] : 2000 + k;
            new_rows.insert(new_rows.begin() + long(pick(new_rows.size() + 1)), row == none ? 0 : row);
        }
        std::set<uint64_t> changed;
        const uint64_t density = 1 + pick(4); // 1: every row modified
        for (uint64_t r : new_rows)
            if (pick(density) == 0)
                changed.insert(r);

        ChangeSetBuilder b = ChangeSetBuilder::calculate(old_rows, new_rows, changed_rows(changed), nullptr);
        Reference ref = reference_sorted(old_rows, new_rows, changed, BlockModel::scanned_with_repeats);
        ASSERT_EQ(ranges_of(b.deletions), ranges_of(ref.deletions)) << show(old_rows) << " -> " << show(new_rows);
        ASSERT_EQ(ranges_of(b.insertions), ranges_of(ref.insertions)) << show(old_rows) << " -> " << show(new_rows);
        ASSERT_EQ(ranges_of(b.modifications), ranges_of(ref.modifications));
        ASSERT_TRUE(b.moves.empty());

        Rows old_ids = old_rows;
        for (uint64_t i = 0; i < old_ids.size(); ++i)
            if (old_ids[i] == none)
                old_ids[i] = npos - 1 - i;
        auto id_changed = [&](uint64_t id) { return changed.count(id) == 1; };
        ASSERT_TRUE(turns_into(b.take_change_set(), old_ids, new_rows, id_changed, false));
    }
}

// Lists whose rows rise (a result in table order with no row moved in the
// table) pair in one pass; the outcome must be the reference's, in table
// order too, where every row may be a move candidate and none moves.
TEST(ChangeSetCalculate, RisingListsMatchTheReferenceInEitherOrder)
{
    const uint64_t seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    for (int run = 0; run < 3000; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const uint64_t rows = 1 + pick(40);
        Rows old_rows, new_rows;
        for (uint64_t r = 0; r < rows; ++r) {
            const uint64_t in = pick(4); // 0: old only, 1: new only, 2: both, 3: neither
            if (in == 0 || in == 2)
                old_rows.push_back(r);
            if (in == 1 || in == 2)
                new_rows.push_back(r);
            if (pick(8) == 0)
                old_rows.push_back(none);
        }
        std::set<uint64_t> changed;
        for (uint64_t r = 0; r < rows; ++r)
            if (pick(4) == 0)
                changed.insert(r);
        IndexRangeSet every_row;
        every_row.set_first(rows);

        const Reference ref = reference_sorted(old_rows, new_rows, changed);
        const IndexRangeSet* const orders[] = {nullptr, &every_row};
        for (const IndexRangeSet* candidates : orders) {
            ChangeSetBuilder b = ChangeSetBuilder::calculate(old_rows, new_rows, changed_rows(changed), candidates);
            ASSERT_EQ(ranges_of(b.deletions), ranges_of(ref.deletions)) << show(old_rows) << " -> " << show(new_rows);
            ASSERT_EQ(ranges_of(b.insertions), ranges_of(ref.insertions)) << show(old_rows) << " -> " << show(new_rows);
            ASSERT_EQ(ranges_of(b.modifications), ranges_of(ref.modifications));
            ASSERT_TRUE(b.moves.empty());
        }
    }
}

TEST(ChangeSetCalculate, ManyNestedBlocksFitOnASmallStack)
{
    // Neighbours exchanged: every block is one row long and each lies in the
    // right-hand part of the previous search, so the blocks nest about n / 2
    // deep. The search must not need stack in proportion to that.
    const uint64_t n = 4000;
    Rows old_rows(n);
    Rows new_rows(n);
    for (uint64_t i = 0; i < n; ++i) {
        old_rows[i] = i;
        new_rows[i] = i ^ 1;
    }
    struct Job {
        const Rows* old_rows;
        const Rows* new_rows;
        CollectionChangeSet result;
    } job{&old_rows, &new_rows, {}};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
    pthread_t thread;
    auto body = [](void* p) -> void* {
        Job& j = *static_cast<Job*>(p);
        j.result = ChangeSetBuilder::calculate(*j.old_rows, *j.new_rows, [](uint64_t) { return false; }, nullptr)
                       .take_change_set();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &job), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);

    EXPECT_EQ(job.result.deletions.count(0), n / 2);
    EXPECT_EQ(job.result.insertions.count(0), n / 2);
    EXPECT_TRUE(turns_into(job.result, old_rows, new_rows, [](uint64_t) { return false; }, false));
}

} // namespace

} // namespace test_change_set_calculate
