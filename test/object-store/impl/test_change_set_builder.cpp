/*
 * Tests ChangeSetBuilder in two ways: small examples with results written out by hand, and random
 * operations replayed on a plain list of row identities that serves as the reference. An operation
 * goes to the builder and to the list alike; the finished change set must then turn the old list
 * into the new one. Before its change set is taken, a step is closed by flush_move_map for table
 * operations or drop_no_op_moves for list operations. The last tests split one run of operations
 * into steps and check that the merged builders still describe the whole run.
 */
#include "object-store/src/impl/change_set_builder.hpp"

#include "test/support/test_seed.hpp"
#include "test/support/change_set_check.hpp"
#include "test/support/index_range_set_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace ombix;
using namespace ombix::test;

namespace test_change_set_builder {

namespace {

// Serves both as an unknown size for clear and as "no particular column" for modify.
constexpr uint64_t npos = IndexRangeSet::npos;
using Move = CollectionChangeSet::Move;

// ---- worked examples ----

struct Expected {
    // Ranges are half open. Deletions, modifications and the from of a move are positions in the
    // old collection; insertions, new_modifications and the to of a move are positions in the new
    // one.
    Ranges deletions;
    Ranges insertions;
    Ranges modifications;
    Ranges new_modifications;
    std::vector<Move> moves;
};

struct Example {
    const char* name;
    std::function<CollectionChangeSet()> run;
    Expected expected;
};

// Builds one finished list step. Dropping the no-op moves closes it, where a table step would
// flush its move map instead.
ChangeSetBuilder list_step(std::function<void(ChangeSetBuilder&)> ops)
{
    ChangeSetBuilder b;
    ops(b);
    b.drop_no_op_moves();
    return b;
}

// Merges the steps oldest first, since the positions in each step refer to the collection the
// previous one left. The vector is taken by value because merge consumes its argument.
CollectionChangeSet merged(std::vector<ChangeSetBuilder> steps)
{
    ChangeSetBuilder acc;
    for (ChangeSetBuilder& s : steps)
        acc.merge(std::move(s));
    return acc.take_change_set();
}

TEST(ChangeSetBuilder, WorkedExamples)
{
    const std::vector<Example> examples = {
        {"erasing a row inserted in the same step",
         [] {
             // The row was never in the old collection, so nothing is left to report, not even a
             // deletion.
             ChangeSetBuilder b;
             b.insert(2);
             b.erase(2);
             return b.take_change_set();
         },
         {}},
        {"moving a row inserted in the same step",
         [] {
             // An inserted row has no old position to move from, so only its insertion shifts,
             // from 2 to 0.
             ChangeSetBuilder b;
             b.insert(2);
             b.move(2, 0);
             return b.take_change_set();
         },
         {{}, {{0, 1}}, {}, {}, {}}},
        {"A to B then B to C is one move",
         [] {
             // The second move starts where the first ended, so the pair is reported from the old
             // position 1 to the final position 6, and position 4 leaves no trace.
             ChangeSetBuilder b;
             b.move(1, 4);
             b.move(4, 6);
             return b.take_change_set();
         },
         {{{1, 2}}, {{6, 7}}, {}, {}, {{1, 6}}}},
        {"swapping two table rows twice leaves nothing",
         [] {
             ChangeSetBuilder b;
             b.swap(1, 3);
             b.swap(3, 1);
             b.flush_move_map();
             return b.take_change_set();
         },
         {}},
        {"move_last_over of the last row is a removal",
         [] {
             // Row and last row are the same, so nothing moves into the gap, and the modification
             // goes away with the row.
             ChangeSetBuilder b;
             b.modify(4);
             b.move_last_over(4, 4);
             b.flush_move_map();
             return b.take_change_set();
         },
         {{{4, 5}}, {}, {}, {}, {}}},
        {"move_last_over moves the last row",
         [] {
             // Old row 4 fills the gap at 1. Both 1 and 4 are deletions, and the row comes back as
             // an insertion at 1. Its modification is not listed separately, because position 1 is
             // already an insertion.
             ChangeSetBuilder b;
             b.modify(4);
             b.move_last_over(1, 4);
             b.flush_move_map();
             return b.take_change_set();
         },
         {{{1, 2}, {4, 5}}, {{1, 2}}, {}, {}, {{4, 1}}}},
        {"an ordered removal below a table move carries the move down",
         [] {
             // Rows 0 1 2 3 4 become 0 4 2 3 and then 4 2 3. The moved row slides from 1 to 0,
             // while old rows 0 and 1 are gone.
             ChangeSetBuilder b;
             b.move_last_over(1, 4);
             b.erase(0);
             b.flush_move_map();
             return b.take_change_set();
         },
         {{{0, 2}, {4, 5}}, {{0, 1}}, {}, {}, {{4, 0}}}},
        {"an ordered removal of a row moved in the same step leaves its old position deleted",
         [] {
             // Rows 0 1 2 3 4 become 0 4 2 3 and then 0 2 3. The row erased at 1 is old row 4, so
             // both 1 and 4 stay deleted and the move disappears.
             ChangeSetBuilder b;
             b.move_last_over(1, 4);
             b.erase(1);
             b.flush_move_map();
             return b.take_change_set();
         },
         {{{1, 2}, {4, 5}}, {}, {}, {}, {}}},
        {"clear with a known size after one insertion",
         [] {
             // The size given is the current one. Of the 3 rows, 1 was inserted in this step, so
             // the old collection had 2 and the deletion is 0 to 2.
             ChangeSetBuilder b;
             b.insert(0);
             b.clear(3);
             return b.take_change_set();
         },
         {{{0, 2}}, {}, {}, {}, {}}},
        {"clear without a size deletes everything",
         [] {
             // Without a size the number of old rows cannot be worked out, so the deletion runs to
             // npos.
             ChangeSetBuilder b;
             b.insert(0);
             b.clear(npos);
             return b.take_change_set();
         },
         {{{0, npos}}, {}, {}, {}, {}}},
        {"an inserted then modified row is only an insertion",
         [] {
             // Row 3 stood at 2 before the insertion at 1, so it is listed as 2 in the old
             // positions and 3 in the new ones.
             ChangeSetBuilder b;
             b.insert(1);
             b.modify(1);
             b.modify(3);
             return b.take_change_set();
         },
         {{}, {{1, 2}}, {{2, 3}}, {{3, 4}}, {}}},
        {"merging into an empty builder takes the other",
         [] {
             // The table step is merged without being flushed first. Its swap is still pending in
             // the move map and appears as moves only once the receiving builder is flushed.
             ChangeSetBuilder table;
             table.swap(0, 2);
             ChangeSetBuilder acc;
             acc.merge(std::move(table));
             acc.flush_move_map(); // the move map came along
             return acc.take_change_set();
         },
         {{{0, 1}, {2, 3}}, {{0, 1}, {2, 3}}, {}, {}, {{0, 2}, {2, 0}}}},
        {"merging an empty builder changes nothing",
         [] {
             return merged({list_step([](auto& b) { b.move(0, 2); }), ChangeSetBuilder()});
         },
         {{{0, 1}}, {{2, 3}}, {}, {}, {{0, 2}}}},
        {"a later move of a row inserted earlier disappears",
         [] {
             // For the whole span the row is new, so the move of the second step only shifts the
             // insertion from 1 to 3.
             return merged({list_step([](auto& b) { b.insert(1); }), list_step([](auto& b) { b.move(1, 3); })});
         },
         {{}, {{3, 4}}, {}, {}, {}}},
        {"an insertion at 0 then its removal is nothing",
         [] {
             return merged({list_step([](auto& b) { b.insert(0); }), list_step([](auto& b) { b.erase(0); })});
         },
         {}},
        {"a move there and back is nothing",
         [] {
             // The second step's move starts at 2, where the first put old row 0, and returns it
             // to 0, so the deletion, insertion and move all cancel.
             return merged({list_step([](auto& b) { b.move(0, 2); }), list_step([](auto& b) { b.move(2, 0); })});
         },
         {}},
        {"moves of two steps chain and keep the modification",
         [] {
             // Old row 0 stands at 2 after the first step and at 1 after the second, which gives
             // the single move from 0 to 1.
             return merged({list_step([](auto& b) {
                                b.move(0, 2);
                                b.modify(2);
                            }),
                            list_step([](auto& b) { b.move(2, 1); })});
         },
         {{{0, 1}}, {{1, 2}}, {}, {}, {{0, 1}}}},
    };
    for (const Example& ex : examples) {
        SCOPED_TRACE(ex.name);
        CollectionChangeSet cs = ex.run();
        EXPECT_EQ(ranges_of(cs.deletions), ex.expected.deletions) << show(cs);
        EXPECT_EQ(ranges_of(cs.insertions), ex.expected.insertions) << show(cs);
        EXPECT_EQ(ranges_of(cs.modifications), ex.expected.modifications) << show(cs);
        EXPECT_EQ(ranges_of(cs.new_modifications), ex.expected.new_modifications) << show(cs);
        EXPECT_EQ(cs.moves, ex.expected.moves) << show(cs);
    }
}

TEST(ChangeSetBuilder, ConstructorListsTheEndsOfMoves)
{
    // Just the moves are passed in. The constructor has to add 3 and 5 to the deletions and 0 and
    // 7 to the insertions, so that a move always shows as a pair of both.
    ChangeSetBuilder b({}, {}, {}, {{3, 0}, {5, 7}});
    EXPECT_EQ(ranges_of(b.deletions), (Ranges{{3, 4}, {5, 6}}));
    EXPECT_EQ(ranges_of(b.insertions), (Ranges{{0, 1}, {7, 8}}));
}

TEST(ChangeSetBuilder, EmptyIgnoresColumnSets)
{
    CollectionChangeSet cs;
    cs.column_modifications.resize(2);
    // A column set alone does not make the change set non-empty; the row must also be in one of
    // the row sets, as the next addition shows.
    cs.column_modifications[1].add(4);
    EXPECT_TRUE(cs.empty());
    cs.new_modifications.add(4);
    EXPECT_FALSE(cs.empty());
}

TEST(ChangeSetBuilder, ColumnsFollowRowsAndInsertedColumns)
{
    ChangeSetBuilder b;
    b.modify(2, 1);
    b.modify(5, 3);
    // The row modified at 2 is now at 3 and the one modified at 5 is now at 6. Their column sets
    // have to shift along with the row sets.
    b.insert(0);          // rows move up
    b.insert_column(2);   // column 3 becomes 4
    b.insert_column(9);   // past the known columns: nothing
    b.modify(0, 0);       // an inserted row keeps its column changes
    CollectionChangeSet cs = b.take_change_set();
    // Column 3 was the highest known and the insertion at 2 pushed it to 4, so there are 5 sets.
    // Columns 2 and 3 exist but are empty.
    ASSERT_EQ(cs.column_modifications.size(), 5u);
    EXPECT_EQ(ranges_of(cs.column_modifications[0]), (Ranges{{0, 1}}));
    EXPECT_EQ(ranges_of(cs.column_modifications[1]), (Ranges{{3, 4}}));
    EXPECT_TRUE(cs.column_modifications[2].empty());
    EXPECT_TRUE(cs.column_modifications[3].empty());
    EXPECT_EQ(ranges_of(cs.column_modifications[4]), (Ranges{{6, 7}}));
    // Row 0 is missing here because it was inserted; only its column set records the change.
    EXPECT_EQ(ranges_of(cs.new_modifications), (Ranges{{3, 4}, {6, 7}}));
}

TEST(ChangeSetBuilder, MergeKeepsColumnChangesOfInsertedRowsThatMoveLater)
{
    // Step one inserts two rows and changes column 0 of the first; step two
    // exchanges them. The change follows the row to position 1.
    ChangeSetBuilder first;
    first.insert(0, 2);
    first.modify(0, 0);
    ChangeSetBuilder second;
    second.swap(0, 1);
    second.flush_move_map();
    first.merge(std::move(second));
    CollectionChangeSet cs = first.take_change_set();
    // Both rows are new, so exchanging them leaves the insertions as they are and yields no moves.
    // Only the column set shows that the rows changed places.
    EXPECT_EQ(ranges_of(cs.insertions), (Ranges{{0, 2}}));
    EXPECT_TRUE(cs.moves.empty());
    ASSERT_EQ(cs.column_modifications.size(), 1u);
    EXPECT_EQ(ranges_of(cs.column_modifications[0]), (Ranges{{1, 2}}));
}

TEST(ChangeSetBuilder, UntrackedMovesKeepOnlyModifications)
{
    ChangeSetBuilder b;
    // The modified row goes from 5 to 7 by the insertions, to 1 by the swap, and to 0 when it is
    // moved over row 0. With tracking off, only that final position is reported.
    b.modify(5);
    b.insert(0, 2, false);
    b.swap(7, 1, false);
    b.move_last_over(0, 1, false);
    b.flush_move_map();
    CollectionChangeSet cs = b.take_change_set();
    EXPECT_TRUE(cs.deletions.empty());
    EXPECT_TRUE(cs.insertions.empty());
    EXPECT_TRUE(cs.moves.empty());
    EXPECT_EQ(ranges_of(cs.new_modifications), (Ranges{{0, 1}}));
}

// ---- one table step mixing kinds of moves ----

/// Table operations recorded on a builder and done on the row identities
/// 0 .. size - 1 (inserted rows get fresh ones).
struct TableStep {
    ChangeSetBuilder b;
    Rows rows;
    uint64_t next_id;

    // The identity of a starting row is its old index, and numbering of inserted rows continues
    // from size, so old and new rows cannot be confused.
    explicit TableStep(uint64_t size)
        : rows(size)
        , next_id(size)
    {
        for (uint64_t i = 0; i < size; ++i)
            rows[i] = i;
    }
    void insert(uint64_t at)
    {
        b.insert(at);
        rows.insert(rows.begin() + long(at), next_id++);
    }
    void move_last_over(uint64_t row)
    {
        // The last index is taken before the list shrinks. If row is itself the last one, the
        // assignment changes nothing and only the removal remains.
        b.move_last_over(row, rows.size() - 1);
        rows[row] = rows.back();
        rows.pop_back();
    }
    void swap(uint64_t x, uint64_t y)
    {
        b.swap(x, y);
        std::swap(rows[x], rows[y]);
    }
    void move(uint64_t from, uint64_t to)
    {
        // The target counts positions after the row has been taken out, which is why the list
        // erases first and inserts second. With 3 rows, moving 0 to 2 puts the row at the end.
        b.move(from, to);
        const uint64_t id = rows[from];
        rows.erase(rows.begin() + long(from));
        rows.insert(rows.begin() + long(to), id);
    }
};

TEST(ChangeSetBuilder, TableStepsMixingMovesTurnTheOldRowsIntoTheNew)
{
    struct Case {
        const char* name;
        uint64_t size;
        std::function<void(TableStep&)> ops;
    };
    const Case cases[] = {
        // The last row goes 5 -> 3, two insertions carry it back to index 5,
        // but past one row fewer below it.
        {"a moved-over row pushed back to its old index", 6,
         [](TableStep& t) {
             t.move_last_over(3);
             t.insert(0);
             t.insert(3);
         }},
        {"a moved-over row pushed back to its old index, now before a row it followed", 3,
         [](TableStep& t) {
             // Rows 0 1 2 become 2 1, and the two insertions put old row 2 back at index 2 but
             // ahead of row 1. An equal index alone therefore does not prove that a row stayed in
             // place.
             t.move_last_over(0);
             t.insert(0);
             t.insert(0);
         }},
        {"a swap, then an ordered move of a swapped row", 3,
         [](TableStep& t) {
             // Rows 0 1 2 become 2 1 0 and then 0 2 1. Row 0 is back in front, and rows 1 and 2
             // have changed their order.
             t.swap(2, 0);
             t.move(2, 0);
         }},
        {"an ordered move, then a swap of the moved row", 3,
         [](TableStep& t) {
             // Rows 0 1 2 become 2 0 1 and then 1 0 2. Row 2 returns to its index, while 0 and 1
             // end up exchanged.
             t.move(2, 0);
             t.swap(2, 0);
         }},
        {"a move-over, then an ordered move of the moved row", 5,
         [](TableStep& t) {
             // Rows 0 1 2 3 4 become 0 4 2 3 and then 0 2 3 4, so the remaining rows are in their
             // old order and only row 1 is missing.
             t.move_last_over(1);
             t.move(1, 3);
         }},
        {"an ordered move, then a move-over of the moved row", 5,
         [](TableStep& t) {
             // Rows 0 1 2 3 4 become 1 2 3 4 0 and then 1 0 3 4. The row moved over is the one the
             // ordered move had just put last.
             t.move(0, 4);
             t.move_last_over(1);
         }},
        {"an ordered move to the end, then the removal of its row", 3,
         [](TableStep& t) {
             // The removed row is the one just moved to the end, so the net effect is the removal
             // of old row 0.
             t.move(0, 2);
             t.move_last_over(2);
         }},
        {"an ordered move, then its row removed by a move-over", 5,
         [](TableStep& t) {
             // Rows 0 1 2 3 4 become 0 4 1 2 3 and then 0 3 1 2. Old row 4 has to end as a
             // deletion although it had been moved, and row 3 takes its place.
             t.move(4, 1);
             t.move_last_over(1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TableStep t(c.size);
        const Rows old_rows = t.rows;
        c.ops(t);
        // The moves of move_last_over and swap are held in the move map, so it has to be flushed
        // before the change set is taken.
        t.b.flush_move_map();
        EXPECT_TRUE(turns_into(t.b.take_change_set(), old_rows, t.rows, [](uint64_t) { return false; }, true));
    }
}

// ---- differential test: operations replayed on a list of row identities ----

/// The collection as a list of row identities; rows of the old collection
/// are 0 .. n - 1, inserted rows get fresh identities.
struct Replay {
    // The only source of randomness for the operations. Two replays with the same seed and flags
    // draw the same operations as long as their lists have equal sizes.
    std::mt19937_64 rng;
    bool table;
    bool column_inserts;
    Rows rows;
    uint64_t next_id;
    // Holds identities rather than indexes, so later insertions, removals and moves need no
    // adjustment here.
    std::set<uint64_t> modified;
    std::vector<std::set<uint64_t>> columns;
    std::string log; // the operations so far, for failure messages

    Replay(uint64_t seed, bool table_ops, bool allow_column_inserts)
        : rng(seed), table(table_ops), column_inserts(allow_column_inserts)
    {
        // Starts with 0 to 24 rows, so an empty collection occurs too.
        rows.resize(pick(25));
        for (uint64_t i = 0; i < rows.size(); ++i)
            rows[i] = i;
        next_id = rows.size();
    }

    // Gives a number from 0 to n - 1. n must be at least 1, as n - 1 would wrap around for 0.
    uint64_t pick(uint64_t n)
    {
        return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng);
    }

    /// Forgets what was modified, for a builder that starts here.
    void start_step()
    {
        // The rows and next_id stay, because identities have to remain unique over all the steps
        // of a run.
        modified.clear();
        columns.clear();
    }

    void insert(ChangeSetBuilder& b, uint64_t at, uint64_t count)
    {
        b.insert(at, count);
        log += " insert(" + std::to_string(at) + "," + std::to_string(count) + ")";
        for (uint64_t k = 0; k < count; ++k)
            rows.insert(rows.begin() + long(at + k), next_id++);
    }
    void move_last_over(ChangeSetBuilder& b, uint64_t row)
    {
        uint64_t last = rows.size() - 1;
        b.move_last_over(row, last);
        log += " move_last_over(" + std::to_string(row) + "," + std::to_string(last) + ")";
        rows[row] = rows[last];
        rows.pop_back();
    }

    // Draws one operation and applies it to both the builder and the list. An empty collection can
    // only be inserted into. A draw of 8 or 9 that does not clear or insert a column falls through
    // to the removals below.
    void step(ChangeSetBuilder& b)
    {
        const uint64_t size = rows.size();
        const uint64_t op = pick(20);
        if (op < 4 || size == 0) {
            // Inserts one row in three of four cases and 1 to 5 otherwise. The position may equal
            // size, which appends.
            insert(b, pick(size + 1), 1 + pick(pick(4) == 0 ? 5 : 1));
        }
        else if (op < 8) {
            uint64_t row = pick(size);
            uint64_t column = pick(3) == 0 ? npos : pick(4);
            b.modify(row, column);
            log += " modify(" + std::to_string(row) + "," + std::to_string(int64_t(column)) + ")";
            modified.insert(rows[row]);
            if (column != npos) {
                // Column sets appear on first use, as in the builder, whose columns the later
                // comparison pairs up by index.
                if (column >= columns.size())
                    columns.resize(column + 1);
                columns[column].insert(rows[row]);
            }
        }
        else if (op == 8 && pick(6) == 0) {
            b.clear(size);
            log += " clear(" + std::to_string(size) + ")";
            rows.clear();
            modified.clear();
            columns.clear();
        }
        else if (op == 9 && column_inserts) {
            uint64_t at = pick(5);
            b.insert_column(at);
            log += " insert_column(" + std::to_string(at) + ")";
            // Only columns at or after the new one shift. An index past the known columns changes
            // nothing, which is also expected of the builder.
            if (at < columns.size())
                columns.insert(columns.begin() + long(at), std::set<uint64_t>());
        }
        else if (!table || op == 10 || op == 15) {
            // Tables also remove rows in order and move them in order.
            uint64_t from = pick(size);
            // Splits the draws for both kinds of collection: lists erase below 14 and move from 14
            // on, while tables arrive here with 10, which erases, or 15, which moves.
            if (op < 14) {
                b.erase(from);
                log += " erase(" + std::to_string(from) + ")";
                rows.erase(rows.begin() + long(from));
            }
            else {
                uint64_t to = pick(size);
                b.move(from, to);
                log += " move(" + std::to_string(from) + "," + std::to_string(to) + ")";
                uint64_t id = rows[from];
                rows.erase(rows.begin() + long(from));
                rows.insert(rows.begin() + long(to), id);
            }
        }
        else if (op < 14) {
            move_last_over(b, pick(size));
        }
        else if (op < 18 && size >= 2) {
            uint64_t x = pick(size);
            // The offset from x is 1 to size - 1, so y differs from x. With size 5, x 3 and a pick
            // of 2, y is 6 % 5 = 1. This needs the two rows checked above.
            uint64_t y = (x + 1 + pick(size - 1)) % size;
            b.swap(x, y);
            log += " swap(" + std::to_string(x) + "," + std::to_string(y) + ")";
            std::swap(rows[x], rows[y]);
        }
        else {
            // Merge a row into a row inserted in this step, then remove the
            // merged row, as a primary-key conflict does.
            const uint64_t into = size;
            insert(b, into, 1);
            const uint64_t from = pick(size);
            b.merge_row_into(from, into);
            log += " merge_row_into(" + std::to_string(from) + "," + std::to_string(into) + ")";
            // The new row takes over the identity of the merged one, and removing from then moves
            // it back into that slot. With rows 0 1 2 and from 1, the list goes 0 1 2 3, then 0 1
            // 2 1, then 0 1 2, so the net order is unchanged.
            rows[into] = rows[from];
            move_last_over(b, from);
        }
    }

    // Closes the step as its kind requires; in a merge run the bar in the log shows where one step
    // ends.
    void finish(ChangeSetBuilder& b)
    {
        log += " |";
        if (table)
            b.flush_move_map();
        else
            b.drop_no_op_moves();
    }
};

::testing::AssertionResult columns_match(const CollectionChangeSet& cs, const Rows& rows,
                                         const std::vector<std::set<uint64_t>>& columns)
{
    // Covers the columns known to either side. A column that one side lacks counts as empty there,
    // so a trailing empty set is no mismatch.
    const size_t n = std::max(cs.column_modifications.size(), columns.size());
    for (size_t c = 0; c < n; ++c) {
        IndexRangeSet expected;
        // Walks the current rows only, so identities that were modified and later removed are not
        // expected in the result.
        for (uint64_t j = 0; c < columns.size() && j < rows.size(); ++j)
            if (columns[c].count(rows[j]))
                expected.add(j);
        IndexRangeSet got = c < cs.column_modifications.size() ? cs.column_modifications[c] : IndexRangeSet();
        if (ranges_of(got) != ranges_of(expected))
            return ::testing::AssertionFailure()
                   << "column " << c << ": " << show(got) << " should be " << show(expected);
    }
    return ::testing::AssertionSuccess();
}

// Records a random run in a single builder and checks its rows, columns and modifications against
// the list. The seed is in the trace and the log in the failure message, so a failing run can be
// repeated.
void run_builder_replays(bool table)
{
    const uint64_t seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (int run = 0; run < 3000; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        Replay replay(seed + uint64_t(run), table, true);
        // Copied before the first operation, since the replay changes its list in place.
        const Rows old_rows = replay.rows;
        ChangeSetBuilder b;
        const uint64_t steps = 1 + replay.pick(30);
        for (uint64_t k = 0; k < steps; ++k)
            replay.step(b);
        replay.finish(b);
        CollectionChangeSet cs = b.take_change_set();
        auto changed = [&](uint64_t id) { return replay.modified.count(id) == 1; };
        ASSERT_TRUE(turns_into(cs, old_rows, replay.rows, changed, true)) << replay.log;
        ASSERT_TRUE(columns_match(cs, replay.rows, replay.columns)) << replay.log;
        if (table) {
            // Table moves must come out ordered by old position; for lists no order is checked.
            ASSERT_TRUE(std::is_sorted(cs.moves.begin(), cs.moves.end(),
                                       [](const Move& x, const Move& y) { return x.from < y.from; }));
        }
        // Taking the change set must leave the builder empty.
        ASSERT_TRUE(b.empty());
    }
}

TEST(ChangeSetBuilder, ListOperationsTurnTheOldListIntoTheNew)
{
    run_builder_replays(false);
}

TEST(ChangeSetBuilder, TableOperationsTurnTheOldListIntoTheNew)
{
    run_builder_replays(true);
}

/// Builders of consecutive steps, merged, describe the whole: the merged
/// change set turns the first list into the last, as the change set of one
/// builder that recorded every operation does. The two need not be equal:
/// merging drops moves that keep a row's relative place, so the merged set
/// may report fewer moved rows.
void run_merge_replays(bool table)
{
    const uint64_t seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (int run = 0; run < 2000; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // Two replays of the same operations: one builder for everything,
        // one per step. Column inserts are left out: each builder only knows
        // the columns it has seen, so a column insert is not reconciled
        // across steps.
        Replay whole(seed + uint64_t(run), table, false);
        // Built from the same seed as whole, so both go through the same operations and differ
        // only in how these are spread over builders.
        Replay stepwise(seed + uint64_t(run), table, false);
        const Rows old_rows = whole.rows;
        ChangeSetBuilder single;
        ChangeSetBuilder acc;
        // A generator of its own, so that choosing the lengths of the steps takes no draws from
        // the two replays and they stay in line.
        std::mt19937_64 shape(seed ^ uint64_t(run));
        const uint64_t step_count = 1 + shape() % 5;
        for (uint64_t s = 0; s < step_count; ++s) {
            ChangeSetBuilder step;
            stepwise.start_step();
            const Rows step_start = stepwise.rows;
            const uint64_t ops = 1 + shape() % 12;
            for (uint64_t k = 0; k < ops; ++k) {
                whole.step(single);
                stepwise.step(step);
            }
            stepwise.finish(step);
            auto changed_in_step = [&](uint64_t id) { return stepwise.modified.count(id) == 1; };
            // Checks the step on a copy, because taking the change set would empty the builder
            // that is merged next.
            ASSERT_TRUE(turns_into(ChangeSetBuilder(step).take_change_set(), step_start, stepwise.rows,
                                   changed_in_step, true));
            acc.merge(std::move(step));
            ASSERT_TRUE(step.empty());
            // If the two replays ever drifted apart, the comparisons after the loop would mean
            // nothing.
            ASSERT_EQ(whole.rows, stepwise.rows);
        }
        // The single builder is closed once, after all operations, while each merged step was
        // closed before its merge. That is why acc needs no flush below.
        whole.finish(single);
        // Uses whole, which remembers the modifications of the entire run; stepwise has forgotten
        // those before its last step.
        auto changed = [&](uint64_t id) { return whole.modified.count(id) == 1; };
        CollectionChangeSet merged_cs = acc.take_change_set();
        ASSERT_TRUE(turns_into(merged_cs, old_rows, whole.rows, changed, true)) << stepwise.log;
        ASSERT_TRUE(columns_match(merged_cs, whole.rows, whole.columns)) << stepwise.log;
        CollectionChangeSet single_cs = single.take_change_set();
        ASSERT_TRUE(turns_into(single_cs, old_rows, whole.rows, changed, true)) << whole.log;
        ASSERT_TRUE(columns_match(single_cs, whole.rows, whole.columns)) << whole.log;
    }
}

TEST(ChangeSetBuilder, MergedListStepsDescribeTheWhole)
{
    run_merge_replays(false);
}

TEST(ChangeSetBuilder, MergedTableStepsDescribeTheWhole)
{
    run_merge_replays(true);
}

} // namespace

} // namespace test_change_set_builder
